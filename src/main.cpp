// The driver: chooses the input (the file named by the only argument, or the
// standard input), prepares the scanner and the empty table, and runs one scan.

#include <cerrno>
#include <cstdio>

#include "dict.h"
#include "lex.yy.h"

int main(int argc, char** argv) {
  FILE* input = stdin;
  if (argc == 2) {
    input = std::fopen(argv[1], "r");
    // No memory for the stream is no fault of the file: fail as any lack of memory does.
    if (input == nullptr && errno == ENOMEM) yy_fatal_error("out of dynamic memory in yy_create_buffer()");
    if (input == nullptr) {
      std::fprintf(stderr, "Cannot open file %s for reading\n", argv[1]);
      return 1;
    }
  } else if (argc != 1) {
    std::fputs("Wrong number of arguments\n", stderr);
    return 1;
  }
  init_lex(input);
  init_dict();
  yylex();
  return 0;
}
