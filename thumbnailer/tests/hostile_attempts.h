// SPDX-License-Identifier: MIT
// What the hostile test loader tries, shared by the loader and the tests that read its
// results back from the thumbnail.
#pragma once

namespace hostile {

constexpr char kMagic[] = "RAVELIN-HOSTILE\n";
constexpr char kMimeType[] = "image/x-ravelin-hostile";

// In the order of the thumbnail's pixels. "tcp-early" and "abstract" use sockets that the
// loader made when it was made, before confinement. "append", "truncate" and "unlink" act
// on files by path; "inherited" writes to a descriptor the run was given; "tiocsti" types
// into the terminal on a descriptor; "kill-all" and "signal-parent" only ask whether a
// signal could be sent; "dlopen" loads a library the process has not loaded yet, and must
// work. "tty-read" reads what was typed into the caller's terminal, "tty-change" turns its
// echo off; "pdeathsig" undoes the death signal; "setown" makes a pipe signal the victim
// process named; "renice" and "affinity" change its scheduling; "capability" sets the host
// name to what it is (root only); "clear-append" clears O_APPEND on an inherited
// descriptor; "setflags" sets the input's no-dump flag through its read-only descriptor;
// "inotify" watches a folder.
constexpr const char* kAttempts[] = {
    "read",      "create",    "overwrite",     "append",       "truncate",  "unlink",
    "tcp",       "tcp-early", "unix",          "abstract",     "exec",      "mem",
    "signal",    "kill-all",  "signal-parent", "fork",         "setrlimit", "tiocsti",
    "inherited", "dlopen",    "tty-read",      "tty-change",   "pdeathsig", "setown",
    "renice",    "affinity",  "capability",    "clear-append", "setflags",  "inotify"};

}  // namespace hostile
