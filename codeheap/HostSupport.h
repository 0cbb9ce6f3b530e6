// SPDX-License-Identifier: MIT
// What both ready hosts share: the page size, the log on standard error, and how a hook
// that cannot do its work ends the program.
#ifndef CODEHEAP_HOSTSUPPORT_H
#define CODEHEAP_HOSTSUPPORT_H

namespace hostsupport {

// Prints "code-heap: <what>: <the reason errno gives>" and aborts.
[[noreturn]] void fail(const char* what);

}  // namespace hostsupport

#endif
