// The filter over in-memory streams, for the tests and the fuzz target.
#ifndef CHUNKMEND_TESTS_MEND_IN_MEMORY_H
#define CHUNKMEND_TESTS_MEND_IN_MEMORY_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mend.h"

namespace chunkmend_test {

inline std::string mend(const std::string& input) {
  std::string padded = input.empty() ? std::string(1, '\0') : input;  // fmemopen refuses size 0
  std::FILE* in = fmemopen(padded.data(), input.size(), "rb");
  char* out_data = nullptr;
  std::size_t out_size = 0;
  std::FILE* out = open_memstream(&out_data, &out_size);
  chunkmend::mend_stream(in, out);
  std::fclose(in);
  std::fclose(out);
  std::string output(out_data, out_size);
  std::free(out_data);
  return output;
}

}  // namespace chunkmend_test

#endif
