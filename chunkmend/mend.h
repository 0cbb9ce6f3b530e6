// SPDX-License-Identifier: MIT
// The iTXt length repair filter between two file descriptors.
#ifndef CHUNKMEND_MEND_H
#define CHUNKMEND_MEND_H

#include "stream.h"

namespace chunkmend {

// Copies a PNG datastream from `in` to `out` chunk by chunk, rewriting the length
// field of every iTXt chunk to the smallest data length, from the declared one up,
// at which the chunk's stored CRC matches. Stops after IEND, when input ends or
// at the first read or write error, which it returns; everything read before a
// read error has then been written. Where `in` can seek, it is left just after
// the last byte the filter consumed: after IEND, at the end of input, or after a
// write error just after the last byte written. Not reentrant: it works in static
// buffers.
Failure mend_stream(int in, int out);

}  // namespace chunkmend

#endif
