// SPDX-License-Identifier: MIT
// What the hostile test loader tries, shared by the loader and the tests that read its
// results back from the thumbnail.
#pragma once

namespace hostile {

constexpr char kMagic[] = "RAVELIN-HOSTILE\n";
constexpr char kMimeType[] = "image/x-ravelin-hostile";

// In the order of the thumbnail's pixels. "tcp-early" and "abstract" use sockets that the
// loader made when it was made, before confinement.
constexpr const char* kAttempts[] = {"read", "create",   "overwrite", "tcp", "tcp-early",
                                     "unix", "abstract", "exec",      "mem", "signal"};

}  // namespace hostile
