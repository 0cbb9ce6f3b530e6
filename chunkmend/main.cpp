// chunkmend: a PNG datastream on standard input, the same with every iTXt length
// field repaired on standard output. Takes no arguments and always exits 0, unless
// its reader goes away: SIGPIPE then ends it, as it ends cat.
#include <unistd.h>

#include "mend.h"

int main() {
  chunkmend::mend_stream(STDIN_FILENO, STDOUT_FILENO);
  return 0;
}
