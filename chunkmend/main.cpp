// chunkmend: a PNG datastream on standard input, the same with every iTXt length
// field repaired on standard output. Takes no arguments and always exits 0.
#include <cstdio>

#include "mend.h"

int main() {
  chunkmend::mend_stream(stdin, stdout);
  return 0;
}
