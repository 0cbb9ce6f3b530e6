// SPDX-License-Identifier: MIT
// The child process that decodes confines itself before the first byte of the picture
// reaches a decoder: from then on it can change no file, reach no network, other process
// or program, raise no limit, and spend a bounded amount of processor time.
#pragma once

// RAVELIN_UNCONFINED=1 in the environment turns all confinement off.
bool confinement_is_off();

// Confines the calling child for the rest of its run, as far as the kernel allows, and says what
// was applied at debug level. It gives up every capability, and a child of root root's user and
// groups. What it would later load from files that it may then no longer read (character set
// converters, message catalogs, the time zone) is loaded first. Its processor time is limited to
// `processor_seconds`, a hard limit, and no file may grow larger than `input_fd`, the input, is.
void confine_child(unsigned processor_seconds, int input_fd);
