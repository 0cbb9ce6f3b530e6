// SPDX-License-Identifier: MIT
// ravelin confines itself before the first byte of the picture reaches a decoder: from then
// on it can write only its thumbnail into the output's folder, reach no network, other
// process or program, and spend a bounded amount of processor time.
#pragma once

// Confines the process for the rest of its run, as far as the kernel allows, and says what
// was applied at debug level. `output_folder_fd` is the output's folder opened with O_PATH,
// or -1 when it could not be opened (then no file at all can be made). `input` names the
// input in the report of a run that takes too long. RAVELIN_UNCONFINED=1 in the
// environment turns all of it off.
void confine(int output_folder_fd, const char* input);

// Returns what `work(argument)` returns, computed in a child process. Whatever the work
// starts and opens (GIO's D-Bus threads and connections, for URIs of GVfs's back ends) ends
// with the child: a thread that confinement does not reach or a connection to the session
// bus would be a way out for the process that decodes.
char* run_in_child_process(char* (*work)(const char*), const char* argument);
