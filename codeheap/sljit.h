// SPDX-License-Identifier: MIT
/* sljit's executable memory from codeheap.
 *
 * Include this ahead of sljit's own headers when building sljit or PCRE2, e.g.
 *   CPPFLAGS="-include codeheap/sljit.h $(pkg-config --cflags codeheap-sljit)"
 * and link with `pkg-config --libs codeheap-sljit codeheap-posix-host` (or
 * codeheap-dualmap-host): the host is chosen at link time. Every executable allocation of
 * sljit then comes from one codeheap heap shared by all threads, and no mapping is ever
 * writable and executable at once.
 *
 * Threads: several threads may compile at the same time on either host. On the dual-mapped
 * host, code runs on any thread at any time. On the toggling (POSIX) host a compile or a
 * free makes the chunks it writes to writable until it ends, and those chunks may hold
 * other code: no JIT code may run on one thread while another thread compiles or frees.
 *
 * The entry points are for the library's own sljit: like every symbol of codeheap's archives
 * they have hidden visibility, so a shared library with codeheap inside exports none of
 * them, and several such libraries (and a program with its own codeheap) each keep theirs.
 *
 * Running out never ends the process: a request that finds no memory returns null, and
 * sljit (PCRE2: its interpreter) carries on without it.
 *
 * fork: the child runs all code completed before fork() returned; neither process changes
 * the other's code afterwards. On the dual-mapped host nothing is copied at fork(): each
 * process copies the code memory when it first changes it.
 *
 * With CODEHEAP_SLJIT_REPORT naming a file, the process checks /proc/self/maps for a
 * writable and executable mapping whenever code may run next, and at exit appends one line
 * of counts to that file:
 *   codeheap-sljit: requests R large L largest B failed F freed D wx-checks C wx-mappings M
 * (allocation requests, those larger than a chunk's code area, the largest in bytes, those
 * refused, frees, mapping checks, and writable and executable mappings seen). */
#ifndef CODEHEAP_SLJIT_H
#define CODEHEAP_SLJIT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Writable start of a code area of at least `size` bytes; null (counted in the report)
 * when no memory for it can be had. */
void* codeheap_sljit_malloc_exec(unsigned long size);
/* Gives back the code that starts at `executable`. */
void codeheap_sljit_free_exec(void* executable);
/* Executable address minus writable address of the code area at `writable`. */
long codeheap_sljit_exec_offset(void* writable);
/* sljit's write/execute switch: enable_exec = 1 when code [from, to) is complete (the
 * unused rest of its area is given back) or a patch ends; 0 before a patch. from and to
 * may each be the writable or the executable address (sljit passes either, depending on
 * the architecture); both are taken back to the writable address. On the POSIX host the
 * two are the same. */
void codeheap_sljit_update_wx_flags(void* from, void* to, int enable_exec);

#ifdef __cplusplus
}
#endif

#define SLJIT_EXECUTABLE_ALLOCATOR 0
/* Makes sljit apply SLJIT_EXEC_OFFSET; without it the dual-mapped host could not work. */
#define SLJIT_PROT_EXECUTABLE_ALLOCATOR 1
#define SLJIT_MALLOC_EXEC(size, exec_allocator_data) codeheap_sljit_malloc_exec(size)
#define SLJIT_FREE_EXEC(ptr, exec_allocator_data) codeheap_sljit_free_exec(ptr)
#define SLJIT_EXEC_OFFSET(ptr) codeheap_sljit_exec_offset(ptr)
#define SLJIT_UPDATE_WX_FLAGS(from, to, enable_exec) \
  codeheap_sljit_update_wx_flags((from), (to), (enable_exec))

#endif
