// defsub-check: finds every problem of one or more texts, with its place,
// through the same scanner and directive interpreter that defsub runs, and
// writes none of their text. The reports go to the standard error stream in
// the form compilers use, so that editors and build logs can point at them.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "dict.h"
#include "lex.yy.h"

namespace {

constexpr std::string_view usage =
    "Usage: defsub-check [FILE ...]\n"
    "Reports every problem that defsub would meet in each FILE (the standard\n"
    "input when none is named, or for -), as FILE:LINE:COLUMN: error: ... or\n"
    "FILE:LINE:COLUMN: warning: ..., and writes none of the text:\n"
    "  error    a malformed directive, at the byte that makes it so\n"
    "  warning  a directive with too few items, a redefinition, a definition\n"
    "           that closes an alias cycle, a directive after other text\n"
    "Exit status: 0 when nothing was found, 1 when anything was, 2 when an\n"
    "input could not be opened or read.\n"
    "  --help     show this and exit\n"
    "  --version  show the version and exit\n";

enum outcome { CLEAN = 0, PROBLEMS = 1, UNREADABLE = 2 };

outcome check_one(const char* path) {
  bool standard_input = std::strcmp(path, "-") == 0;
  const char* label = standard_input ? "<stdin>" : path;
  FILE* in = standard_input ? stdin : std::fopen(path, "r");
  if (in == nullptr) {
    std::fprintf(stderr, "defsub-check: cannot open %s: %s\n", path, std::strerror(errno));
    return UNREADABLE;
  }
  init_check(in, label);
  init_dict();
  yylex();
  if (!standard_input) std::fclose(in);
  if (int error = check_read_error(); error != 0) {
    std::fprintf(stderr, "defsub-check: cannot read %s: %s\n", label, std::strerror(error));
    return UNREADABLE;
  }
  return check_problem_count() != 0 ? PROBLEMS : CLEAN;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::puts("defsub-check " DEFSUB_VERSION);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--") == 0) {
    first = 2;
  } else if (argc > 1 && argv[1][0] == '-' && argv[1][1] != 0) {
    std::fprintf(stderr, "defsub-check: unknown option %s\n%.*s", argv[1], static_cast<int>(usage.size()), usage.data());
    return UNREADABLE;
  }
  outcome worst = CLEAN;
  if (first == argc) {
    worst = check_one("-");
  } else {
    for (int k = first; k < argc; ++k) {
      outcome o = check_one(argv[k]);
      if (o > worst) worst = o;
    }
  }
  return worst;
}
