// The iTXt length repair filter over two stdio streams.
#ifndef CHUNKMEND_MEND_H
#define CHUNKMEND_MEND_H

#include <cstdio>

namespace chunkmend {

// Copies a PNG datastream from `in` to `out` chunk by chunk, rewriting the length
// field of every iTXt chunk to the smallest data length, from the declared one up,
// at which the chunk's stored CRC matches. Stops after IEND or when input ends.
// Reports nothing; write errors are ignored. Not reentrant: it works in one static
// buffer.
void mend_stream(std::FILE* in, std::FILE* out);

}  // namespace chunkmend

#endif
