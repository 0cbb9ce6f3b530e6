// What the hostile test loader tries, shared by the loader and the tests that read its
// results back from the thumbnail.
#pragma once

namespace hostile {

constexpr char kMagic[] = "RAVELIN-HOSTILE\n";
constexpr char kMimeType[] = "image/x-ravelin-hostile";

// In the order of the thumbnail's pixels.
constexpr const char* kAttempts[] = {"read", "create", "overwrite", "tcp",
                                     "unix", "exec",   "mem",       "signal"};

}  // namespace hostile
