// defsub-check: finds every problem of one or more texts, with its place,
// through the same scanner and interpreter as defsub, writing none of the
// text. Reports take the compilers' form, so editors and build logs can point at them.

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "dict.h"
#include "lex.yy.h"

namespace {

constexpr std::string_view usage =
    "Usage: defsub-check [--unused] [FILE ...]\n"
    "Reports every problem that defsub would meet in each FILE (the standard\n"
    "input when none is named, or for -), as FILE:LINE:COLUMN: error: ... or\n"
    "FILE:LINE:COLUMN: warning: ..., and writes none of the text:\n"
    "  error    a malformed directive, at the byte that makes it so\n"
    "  warning  a directive with too few items, a redefinition, a definition\n"
    "           that closes an alias cycle, a directive after other text,\n"
    "           text that a directive line writes\n"
    "Exit status: 0 when nothing was found, 1 when anything was, 2 when an\n"
    "input could not be opened or read, or memory ran out.\n"
    "  --unused   warn of every definition that the text after it never uses\n"
    "  --help     show this and exit\n"
    "  --version  show the version and exit\n"
    "  --         every argument after it is a file\n";

enum outcome { CLEAN = 0, PROBLEMS = 1, UNREADABLE = 2 };

outcome check_one(const char* path, bool standard_input) {
  const char* label = standard_input ? "<stdin>" : path;
  FILE* in = standard_input ? stdin : std::fopen(path, "r");
  if (in == nullptr) {
    std::fprintf(stderr, "defsub-check: cannot open %s: %s\n", path, std::strerror(errno));
    return UNREADABLE;
  }
  // Running out of memory ends this file's check only: the next starts from an empty table.
  std::jmp_buf out_of_memory;
  if (setjmp(out_of_memory) != 0) {
    set_check_memory_jump(nullptr);
    if (!standard_input) std::fclose(in);
    std::fprintf(stderr, "defsub-check: cannot check %s past line %lld: out of memory\n", label,
                 static_cast<long long>(line_no));
    return UNREADABLE;
  }
  set_check_memory_jump(&out_of_memory);
  init_check(in, label);
  init_dict();
  yylex();
  set_check_memory_jump(nullptr);
  if (!standard_input) std::fclose(in);
  if (int error = check_read_error(); error != 0) {
    std::fprintf(stderr, "defsub-check: cannot read %s: %s\n", label, std::strerror(error));
    return UNREADABLE;
  }
  return check_problem_count() != 0 ? PROBLEMS : CLEAN;
}

// For --help and --version: a closed or full standard output is an error.
int show(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "defsub-check: cannot write the standard output: %s\n", std::strerror(errno));
    return UNREADABLE;
  }
  return CLEAN;
}

bool is_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

}  // namespace

int main(int argc, char** argv) {
  // Options may stand anywhere before "--"; every argument after it is a file, "-" included.
  int options_end = argc;
  for (int k = 1; k < options_end; ++k) {
    std::string_view arg = argv[k];
    if (!is_option(arg)) continue;
    if (arg == "--help") return show(usage);
    if (arg == "--version") return show("defsub-check " DEFSUB_VERSION "\n");
    if (arg == "--unused") {
      check_unused_definitions(true);
    } else if (arg == "--") {
      options_end = k;
    } else {
      std::fprintf(stderr, "defsub-check: unknown option %s\n%.*s", argv[k], static_cast<int>(usage.size()),
                   usage.data());
      return UNREADABLE;
    }
  }
  outcome worst = CLEAN;
  int files = 0;
  for (int k = 1; k < argc; ++k) {
    if (k == options_end || (k < options_end && is_option(argv[k]))) continue;
    ++files;
    outcome o = check_one(argv[k], k < options_end && std::strcmp(argv[k], "-") == 0);
    if (o > worst) worst = o;
  }
  return files == 0 ? check_one("-", true) : worst;
}
