// defsub-check: its reports, places and statuses, case by case; and, over
// random texts, agreement with what defsub itself meets in them.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "generator.h"
#include "run_process.h"

namespace {

// With no arguments the tool reads standard input and labels its reports "<stdin>", so a caller
// can pass text alone; with files in `args`, the input is left empty.
run_result check(const std::string& input, std::vector<std::string> args = {}) {
  run_options o;
  o.program = DEFSUB_CHECK_BINARY;
  o.input = input;
  o.args = std::move(args);
  return run_defsub(o);
}

// Leaves the program at the default of run_options, so the same text can go through both programs
// and the two results be compared.
run_result filter(const std::string& input) {
  run_options o;
  o.input = input;
  return run_defsub(o);
}

// An empty report stands for an input without problems, from which the test below also derives the
// expected status 0.
struct check_case {
  const char* input;
  const char* report;  // after "<stdin>:" on each line
};

TEST(Check, ReportsEachProblemAtItsPlace) {
  const check_case cases[] = {
      {"#define A 1\nA\n", ""},
      {"#define A 1\n#define A 2\n", "2:1: warning: redefinition of A to 2; it was defined at line 1\n"},
      {"#define A 1\n\n  #define A \"s\"\n#define A B\n",
       "3:3: warning: redefinition of A to \"s\"; it was defined at line 1\n"
       "4:1: warning: redefinition of A to B; it was defined at line 3\n"},
      {"#define A +007\n#define A -0\n", "2:1: warning: redefinition of A to 0; it was defined at line 1\n"},
      // "#define" needs a blank after it: alone on its line it is text.
      {"#define\n#define \n#define X\n",
       "2:1: warning: too few items in directive: it needs a name and a value; nothing is defined\n"
       "3:1: warning: too few items in directive: it needs a name and a value; nothing is defined\n"},
      {"#define X !\nX\n", "1:11: error: malformed directive: '!' cannot stand in a directive; the rest of the line is skipped\n"},
      {"#define X \"open\n", "1:11: error: malformed directive: '\"' opens a string that does not end on its line; the rest "
                            "of the line is skipped\n"},
      {"#define X 1\r\n", "1:12: error: malformed directive: '\\r' cannot stand in a directive; the rest of the line is skipped\n"},
      {"#define X \x01\n#define Y \xe9\n",
       "1:11: error: malformed directive: '\\x01' cannot stand in a directive; the rest of the line is skipped\n"
       "2:11: error: malformed directive: '\\xe9' cannot stand in a directive; the rest of the line is skipped\n"},
      // The rest of a malformed line is passed over, keyword and all; the
      // next line is checked again.
      {"#define X ( #define Y 1\n#define Y 2 )\n#define Y 3\n",
       "1:11: error: malformed directive: '(' cannot stand in a directive; the rest of the line is skipped\n"
       "2:13: error: malformed directive: ')' cannot stand in a directive; the rest of the line is skipped\n"
       "3:1: warning: redefinition of Y to 3; it was defined at line 2\n"},
      {"see `#define MAX 10` here\n",
       "1:6: warning: directive after other text on its line: the text is written, and the next line follows it directly\n"
       "1:20: error: malformed directive: '`' cannot stand in a directive; the rest of the line is skipped\n"},
      // A second directive on a line follows no written text: the line vanishes.
      {"#define A 1 #define B 2\n#define X #define Y 2\n", ""},
      {"#define A B\n#define B C\n#define C A\n#define C 1\n#define C A\n",
       "3:1: warning: C closes an alias cycle: C -> A -> B -> C\n"
       "4:1: warning: redefinition of C to 1; it was defined at line 3\n"
       "5:1: warning: C closes an alias cycle: C -> A -> B -> C\n"
       "5:1: warning: redefinition of C to A; it was defined at line 4\n"},
      {"#define S S\n", "1:1: warning: S closes an alias cycle: S -> S\n"},
      // What a directive line writes, once a line, at the first item written.
      {"#define TIMEOUT 30s\nhost = x\n#define MAGIC 0xCAFE\n#define E 1e3",
       "1:19: warning: text after the value is written to the output: 's'; TIMEOUT is defined as 30, as integer "
       "values are decimal only; the next line follows it directly\n"
       "3:16: warning: text after the value is written to the output: 'xCAFE'; MAGIC is defined as 0, as integer "
       "values are decimal only; the next line follows it directly\n"
       "4:12: warning: text after the value is written to the output: 'e3'; E is defined as 1, as integer values "
       "are decimal only; the next line follows it directly\n"},
      {"#define PAIR 1 2 \n#define GREETING \"hi\" \"there\"\n\t#define ALIAS TARGET EXTRA\n#define H 0 1 -2 x\n",
       "1:16: warning: text after the value is written to the output: '2'; the next line follows it directly\n"
       "2:23: warning: text after the value is written to the output: '\"there\"'; the next line follows it directly\n"
       "3:23: warning: text after the value is written to the output: 'EXTRA'; the next line follows it directly\n"
       "4:13: warning: text after the value is written to the output: '1 -2 x'; the next line follows it directly\n"},
      {"#define 5 X 1\n#define \"s\" Y\n",
       "1:9: warning: text before the name is written to the output: '5 X 1'; the next line follows it directly\n"
       "2:9: warning: text before the name is written to the output: '\"s\" Y'; the next line follows it directly\n"
       "2:1: warning: too few items in directive: it needs a name and a value; nothing is defined\n"},
      // The shown text is cut, and escaped as in a C string.
      {"#define L 1 \"it's\t\" 123456789012345678901234567890123456789\n",
       "1:13: warning: text after the value is written to the output: '\"it\\'s\\t\" 12345678901234567890123456789012...'"
       "; the next line follows it directly\n"},
      // Once a line, in order with the reports of a second directive; none
      // where the line is malformed, which is its report.
      {"#define A 1 2 #define A 3 4\n#define B 1 2 !\n",
       "1:13: warning: text after the value is written to the output: '2'; the next line follows it directly\n"
       "1:15: warning: redefinition of A to 3; it was defined at line 1\n"
       "2:15: error: malformed directive: '!' cannot stand in a directive; the rest of the line is skipped\n"},
      // A backslash before a string value's closing quote meant an escape.
      {"#define QUOTED \"a\\\"b\"\n#define P \"C:\\\" x\n",
       "1:21: error: malformed directive: '\"' opens a string that does not end on its line; a string has no "
       "escapes, so the value ended at the quote after the backslash, column 19; the rest of the line is skipped\n"
       "2:17: warning: text after the value is written to the output: 'x'; the next line follows it directly\n"},
      // No directive: "# define" with a blank, "#defineX", a string.
      {"# define X 1\n#defineX 1\n\"#define X 1\"\n", ""},
  };
  for (const check_case& c : cases) {
    run_result r = check(c.input);
    std::string expected;
    std::istringstream lines(c.report);
    for (std::string line; std::getline(lines, line);) expected += "<stdin>:" + line + "\n";
    EXPECT_EQ(r.err, expected) << c.input;
    EXPECT_EQ(r.out, "") << c.input;
    EXPECT_EQ(r.status, expected.empty() ? 0 : 1) << c.input;
  }
}

TEST(Check, ColumnsAndLinesAcrossTheBuffersReads) {
  // A directive after 20000 bytes of text on its line, then far down.
  std::string text = std::string(20000, 'x') + " #define A 1\n" + std::string(30000, '\n') + std::string(9000, ' ') +
                     "#define A 2\n";
  run_result r = check(text);
  EXPECT_EQ(r.err,
            "<stdin>:1:20002: warning: directive after other text on its line: the text is written, and the next "
            "line follows it directly\n"
            "<stdin>:30002:9001: warning: redefinition of A to 2; it was defined at line 1\n");
}

TEST(Check, FilesStatusesAndOptions) {
  std::string clean = write_temp_file("#define A 1\nA\n");
  std::string broken = write_temp_file("#define A !\n");
  run_result r = check("", {clean, "/nonexistent/file", broken, "/"});
  EXPECT_EQ(r.err, "defsub-check: cannot open /nonexistent/file: No such file or directory\n" + broken +
                       ":1:11: error: malformed directive: '!' cannot stand in a directive; the rest of the line is "
                       "skipped\n"
                       "defsub-check: cannot read /: Is a directory\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(check("", {clean, broken}).status, 1);
  EXPECT_EQ(check("", {clean}).status, 0);
  r = check("#define A\n", {"-"});
  EXPECT_EQ(r.err.substr(0, 14), "<stdin>:1:1: w");
  r = check("", {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Usage: defsub-check [--unused] [FILE ...]"), std::string::npos);
  r = check("", {"--version"});
  EXPECT_EQ(r.out.substr(0, 13), "defsub-check ");
  r = check("", {"--frobnicate"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(0, 36), "defsub-check: unknown option --frobn");
  // Options before "--" anywhere; after it, "-" and "--help" are files.
  r = check("", {clean, "--unused"});
  EXPECT_EQ(r.status, 0);
  r = check("#define A\n", {"--", "-", "--help"});
  EXPECT_EQ(r.err, "defsub-check: cannot open -: No such file or directory\n"
                   "defsub-check: cannot open --help: No such file or directory\n");
  EXPECT_EQ(r.status, 2);
  std::remove(clean.c_str());
  std::remove(broken.c_str());
}

// --help and --version into a full or a closed standard output: an error.
TEST(Check, ShowsItsTextOrSaysItCannot) {
  for (const char* option : {"--help", "--version"}) {
    run_options full;
    full.program = DEFSUB_CHECK_BINARY;
    full.args = {option};
    full.stdout_path = "/dev/full";
    run_result r = run_defsub(full);
    EXPECT_EQ(r.err, "defsub-check: cannot write the standard output: No space left on device\n") << option;
    EXPECT_EQ(r.status, 2) << option;
    run_options closed = full;
    closed.stdout_path.clear();
    closed.closed_fds = {1};
    r = run_defsub(closed);
    EXPECT_EQ(r.err, "defsub-check: cannot write the standard output: Bad file descriptor\n") << option;
    EXPECT_EQ(r.status, 2) << option;
  }
}

// With --unused, every definition that no text after it reaches, at its
// directive, after every other report, in line order.
TEST(Check, ReportsDefinitionsNeverUsed) {
  std::string chain;  // long enough for the walks' notes
  for (int i = 0; i < 40; ++i) chain += "#define A" + std::to_string(i) + " A" + std::to_string(i + 1) + "\n";
  chain += "#define A40 1\nA0\nA1\n#define A30 7\nA0\n";
  const std::string changed_at_end = chain + "#define A40 2\n";
  const check_case cases[] = {
      {"#define A 1\n  #define B 2\nB\n",
       "1:1: warning: A is defined and never used: no text after this definition reaches it, itself or through an "
       "alias\n"},
      // Reached through aliases and after a directive's value; not before
      // its definition, inside a string, as a directive's name or value.
      {"#define C D\n#define D 3\n#define E C\nE\nX \"Y\"\n#define X 1\n#define Y Z\n#define Z 1 C\n",
       "8:13: warning: text after the value is written to the output: 'C'; the next line follows it directly\n"
       "6:1: warning: X is defined and never used: no text after this definition reaches it, itself or through an "
       "alias\n"
       "7:1: warning: Y is defined and never used: no text after this definition reaches it, itself or through an "
       "alias\n"
       "8:1: warning: Z is defined and never used: no text after this definition reaches it, itself or through an "
       "alias\n"},
      // A definition replaced before any use, though the name was used
      // before and after: its value ready to write is no use of the new one.
      {"#define B 2\nB B\n#define B 5\n#define B 6\nB\n#define U 1\nU U\n#define U 2\n",
       "3:1: warning: redefinition of B to 5; it was defined at line 1\n"
       "4:1: warning: redefinition of B to 6; it was defined at line 3\n"
       "8:1: warning: redefinition of U to 2; it was defined at line 6\n"
       "3:1: warning: B is defined and never used: no text after this definition reaches it, itself or through an "
       "alias\n"
       "8:1: warning: U is defined and never used: no text after this definition reaches it, itself or through an "
       "alias\n"},
      // A long chain, walked in one step once noted, and changed midway.
      {chain.c_str(), "44:1: warning: redefinition of A30 to 7; it was defined at line 31\n"},
      {changed_at_end.c_str(),
       "44:1: warning: redefinition of A30 to 7; it was defined at line 31\n"
       "46:1: warning: redefinition of A40 to 2; it was defined at line 41\n"
       "46:1: warning: A40 is defined and never used: no text after this definition reaches it, itself or through "
       "an alias\n"},
      // Names on a cycle, written unexpanded, are used where they stand.
      {"#define P Q\n#define Q P\nP\n",
       "2:1: warning: Q closes an alias cycle: Q -> P -> Q\n"
       "2:1: warning: Q is defined and never used: no text after this definition reaches it, itself or through an "
       "alias\n"},
  };
  for (const check_case& c : cases) {
    run_result r = check(c.input, {"--unused"});
    std::string expected;
    std::istringstream lines(c.report);
    for (std::string line; std::getline(lines, line);) expected += "<stdin>:" + line + "\n";
    EXPECT_EQ(r.err, expected) << c.input;
    EXPECT_EQ(r.status, expected.empty() ? 0 : 1) << c.input;
    EXPECT_EQ(check(c.input).err.find(" never used"), std::string::npos) << c.input;
  }
}

// Each examples/NAME with a NAME.check gives exactly that report.
TEST(Check, ExamplesGiveTheirDocumentedReport) {
  // Counted so that an empty or misplaced directory fails the test instead of passing it with
  // nothing compared.
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(DEFSUB_EXAMPLES)) {
    std::string path = entry.path().string();
    // This passes over examples without a documented report, and also the .check files themselves,
    // unless one has a .check of its own.
    if (!std::filesystem::exists(path + ".check")) continue;
    // Shown as run in examples/: the file's own name labels its report.
    run_result r = check("", {path});
    std::string report = r.err;
    std::string name = entry.path().filename().string();
    // Replaces each occurrence, since every line of a report starts with the path. The file's name
    // is shorter than its path, so the report shrinks each time and the loop ends.
    for (std::size_t at; (at = report.find(path)) != std::string::npos;) report.replace(at, path.size(), name);
    EXPECT_EQ(report, read_file(path + ".check")) << path;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

// ---- Agreement with defsub over random texts ----

std::string random_text(std::uint64_t seed) {
  generator g{seed};
  static const char* const names[] = {"A", "B", "C", "long_name_1", "x"};
  // The last value is too large for 64 bits, so both programs must also agree on a number out of
  // range.
  static const char* const values[] = {"1", "-7", "+0", "\"s\"", "\"\"", "A", "B", "C", "x", "99999999999999999999"};
  static const char* const bad[] = {"!", "(", "\"open", "\r", "+", "1.5", "\x7f", "\xc3\xa9", "/", ";"};
  static const char* const text[] = {"A B C x", "plain words", "\"A\" A", "# define A 1", "#defineA 1", "", "  x  "};
  std::string out;
  for (std::size_t lines = 3 + g.below(30); lines-- > 0;) {
    std::string line;
    // Cases 0 to 4 have one chance in nine each, and the default, a well-formed directive, the
    // other four. With more malformed lines, most texts would stop early and compare little.
    switch (g.below(9)) {
      case 0: line = g.pick(text); break;
      case 1: line = std::string("#define ") + g.pick(names); break;
      case 2: line = std::string("#define ") + g.pick(names) + " " + g.pick(bad); break;
      case 3: line = std::string(g.pick(text)) + " #define " + g.pick(names) + " " + g.pick(values); break;
      // The definition is complete before the bad item, so it may redefine a name on the very line
      // where the error follows; both programs must count it.
      case 4: line = std::string("#define ") + g.pick(names) + " " + g.pick(values) + " " + g.pick(bad); break;
      default: line = std::string(g.below(2) ? "  " : "") + "#define " + g.pick(names) + " " + g.pick(values); break;
    }
    out += line + "\n";
  }
  return out;
}

// The messages of defsub's kinds, as "LINE kind": its redefinition warnings
// carry their line, its "too few items" errors none.
std::vector<std::string> defsub_kinds(const std::string& err) {
  std::vector<std::string> kinds;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 looks for the words at the start of the line only.
    if (line.rfind("Warning: redefinition of ", 0) == 0)
      kinds.push_back(line.substr(line.rfind(' ') + 1) + " redefinition");
    else if (line == "Error: too few items in directive")
      kinds.push_back("too few");
  }
  // Lines of other kinds, such as the final one about a malformed directive, are left out; the
  // caller looks at that one itself.
  return kinds;
}

struct check_report {
  std::vector<std::string> kinds;  // as defsub_kinds, up to the first error
  // 0 means that no error was found, as lines count from 1.
  long first_error_line = 0;
};

// Reads on only to the first error, since defsub stops there while the check goes on with the next
// line. Warnings after it have no counterpart to be compared with.
check_report check_kinds(const std::string& err) {
  check_report report;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    // In "<stdin>:12:1: warning: ..." the number lies between the first colon and the second,
    // giving "12". This relies on a label that has no colon itself.
    std::size_t line_at = line.find(':') + 1;
    std::string number = line.substr(line_at, line.find(':', line_at) - line_at);
    if (line.find(": error: ") != std::string::npos) {
      report.first_error_line = std::stol(number);
      break;
    }
    // Warnings of alias cycles and of directives after other text are passed over, because
    // defsub_kinds collects nothing that would match them.
    if (line.find(": warning: redefinition of ") != std::string::npos) report.kinds.push_back(number + " redefinition");
    if (line.find(": warning: too few items") != std::string::npos) report.kinds.push_back("too few");
  }
  return report;
}

// The text must have at least n newlines: a failed find gives npos, and npos + 1 is 0, which would
// start over. With n = 0 the result is empty; for "a\nb\n" and n = 1 it is "a\n".
std::string first_lines(const std::string& text, long n) {
  std::size_t end = 0;
  for (long k = 0; k < n; ++k) end = text.find('\n', end) + 1;
  return text.substr(0, end);
}

// defsub stops at a malformed directive exactly where the check finds its
// first error (the texts before that line run clean, that line included
// stops), and up to there both meet the same redefinitions, at the same
// lines, and the same directives with too few items.
TEST(Check, AgreesWithDefsubOnRandomTexts) {
  int stopped = 0;
  for (std::uint64_t seed = 1; seed <= 150; ++seed) {
    std::string text = random_text(seed);
    run_result run = filter(text);
    run_result checked = check(text);
    check_report report = check_kinds(checked.err);
    // The order is compared as well as the content, so the "too few" entries, which carry no line,
    // are still held in place by their neighbours.
    ASSERT_EQ(defsub_kinds(run.err), report.kinds) << text;
    if (run.status == 1) {
      ++stopped;
      // The 27 characters are the length of that message with its newline: it must be the last
      // thing written.
      ASSERT_EQ(run.err.substr(run.err.size() - 27), "Error: Malformed directive\n") << text;
      // Has to hold before the next lines subtract 1 from it and cut the text there.
      ASSERT_GT(report.first_error_line, 0) << text;
      EXPECT_EQ(filter(first_lines(text, report.first_error_line - 1)).status, 0) << text;
      // Together with the run before, this pins the stop to one line: without it the text passes,
      // with it the text fails.
      EXPECT_EQ(filter(first_lines(text, report.first_error_line)).status, 1) << text;
    } else {
      ASSERT_EQ(run.status, 0) << text;
      EXPECT_EQ(report.first_error_line, 0) << text;
    }
    EXPECT_EQ(checked.status, checked.err.empty() ? 0 : 1) << text;
  }
  // Guards the generator, not the programs: both branches above must have been taken, the stopping
  // one more than 50 times and the other at least once.
  EXPECT_GT(stopped, 50);
  EXPECT_LT(stopped, 150);
}

}  // namespace
