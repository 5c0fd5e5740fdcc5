// The whole program, run as a separate process: every case gives the same
// output, messages and status from a file, a pipe and a slow pipe.

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "run_process.h"

namespace {

using namespace std::string_literals;

const std::string malformed = "Error: Malformed directive\n";
const std::string too_few = "Error: too few items in directive\n";

struct filter_case {
  const char* what;
  std::string input;
  std::string out;
  std::string err;
  int status;
};

std::string warning(const std::string& name, const std::string& value, int line) {
  return "Warning: redefinition of " + name + " to " + value + " at line " + std::to_string(line) + "\n";
}

// Warnings enough to fill the messages' buffer many times, among them some
// longer than the whole buffer, and ordinary text between them.
filter_case many_warnings() {
  filter_case c{"warnings beyond the messages' buffer", "", "", "", 0};
  const std::string long_literal = "\"" + std::string(5000, 'w') + "\"";
  std::string used = "NAME_1";  // what the text line writes for NAME_1
  for (int k = 0; k < 300; ++k) {
    std::string name = "NAME_" + std::to_string(k % 3);
    std::string value = k % 50 == 7 ? long_literal : std::to_string(k);
    c.input += "#define " + name + " " + value + "\ntext NAME_1\n";
    if (k >= 3) c.err += warning(name, value, 2 * k + 1);
    if (k % 3 == 1) used = value;
    c.out += "text " + used + "\n";
  }
  return c;
}

const std::vector<filter_case> filter_cases = {
    {"empty input", "", "", "", 0},
    {"plain text passes through", "a + b;\n\tc\n", "a + b;\n\tc\n", "", 0},
    {"road of one input", "#define N 7\n#define M N\nx = M;\n", "x = 7;\n", "", 0},
    {"directive line vanishes with its newline", "#define X 1\nX\n", "1\n", "", 0},
    {"keyword without a blank after it", "#define\n#defineX 1\n", "#define\n#defineX 1\n", "", 0},
    {"blanks around the items", " \t#define \t X \t 1 \t\nX\n", "1\n", "", 0},
    {"directive ended by CR LF", "a\n#define X 1\r\n", "a\n", malformed, 1},
    {"ordinary CR LF lines", "a\r\nb\r\n", "a\r\nb\r\n", "", 0},
    {"sign without digits as value", "#define X +\n", "", malformed, 1},
    {"comment after the value", "#define X 1 // note\n", "", malformed, 1},
    {"fraction as value", "#define X 1.5\n", "", malformed, 1},
    {"hex prefix", "#define X 0x10\nX\n", "x100\n", "", 0},
    {"leading zeros are decimal", "#define X 007\n#define Y +5\nX Y\n", "7 5\n", "", 0},
    {"integer in place of the name", "#define 5 X\nX\n", "5X\n", too_few, 0},
    {"keyword alone", "#define   \nok\n", "ok\n", too_few, 0},
    {"keyword drops a name without value", "#define X #define Y 2\nX Y\n", "X 2\n", "", 0},
    {"last line without newline, no value", "#define X", "", "", 0},
    {"last line without newline, stored", "a\n#define X 1", "a\n", "", 0},
    {"empty string value", "#define S \"\"\nS\n", "\"\"\n", "", 0},
    {"unclosed string value", "#define X \"a\n", "", malformed, 1},
    {"string in text is not expanded",
     "#define X 3\n\"X #define Y 1\" X Y\n", "\"X #define Y 1\" 3 Y\n", "", 0},
    {"lone quote in text", "#define X 3\n\"X\n", "\"3\n", "", 0},
    {"integers and signs in text", "#define X 3\n2X -X +12 X1\n", "23 -3 +12 X1\n", "", 0},
    {"malformed after text", "hello X\n#define X 1 ;\nlater\n", "hello X\n", malformed, 1},
    {"keyword in mid-line", "a = 1; #define B 2\nB\n", "a = 1;2\n", "", 0},
    {"items after the value run together",
     "#define B 9\n#define A 1 2 \"s\" B\nA\n", "2\"s\"91\n", "", 0},
    {"items where the name is expected", "#define 5 \"s\" X 1\nX\n", "5\"s\"1\n", "", 0},
    {"name of a directive is not replaced", "#define X 1\n#define X 2\nX\n", "2\n", warning("X", "2", 2), 0},
    {"alias stored as written",
     "#define A 1\n#define B A\n#define A 2\nB\n", "2\n", warning("A", "2", 3), 0},
    {"too few items, then more text", "#define X\nX\n#define\tY \nY\n", "X\nY\n", too_few + too_few, 0},
    {"second directive on the line", "#define A 1 #define B 2\nA B\n", "1 2\n", "", 0},
    {"NUL bytes in text", "a\0b\n\0"s, "a\0b\n\0"s, "", 0},
    {"NUL byte in a directive", "#define X \0\n"s, "", malformed, 1},
    {"byte 255 in a directive", "#define X\xff 1\n", "", malformed, 1},
    {"UTF-8 around an identifier", "#define X 1\n\xc3\xa9X\xc3\xa9\n", "\xc3\xa9" "1\xc3\xa9\n", "", 0},
    {"NUL bytes inside a string value",
     "#define S \"a\0b\"\nS\n#define S \"c\0\"\nS\n"s, "\"a\0b\"\n\"c\0\"\n"s, warning("S", "\"c\0\""s, 3), 0},
    {"integers beyond 64 bits keep their value",
     "#define A 99999999999999999999\n#define B -000123456789012345678901\n#define C -0\n"
     "#define D +0009223372036854775807\n#define E -9223372036854775808\n#define F 9223372036854775808\n"
     "#define G -00000000000000000000000\nA B C D E F G\n",
     "99999999999999999999 -123456789012345678901 0 9223372036854775807 -9223372036854775808 "
     "9223372036854775808 0\n",
     "", 0},
    {"integers of every count of digits up to 19",
     "#define N1 9\n#define N2 98\n#define N3 987\n#define N4 9876\n"
     "#define N5 98765\n#define N6 987654\n#define N7 9876543\n#define N8 98765432\n"
     "#define N9 987654321\n#define N10 9876543210\n#define N11 98765432109\n#define N12 987654321098\n"
     "#define N13 9876543210987\n#define N14 98765432109876\n#define N15 987654321098765\n#define N16 9876543210987654\n"
     "#define N17 98765432109876543\n#define N18 987654321098765432\n#define N19 9876543210987654321\n"
     "N1 N2 N3 N4 N5 N6 N7 N8 N9 N10 N11 N12 N13 N14 N15 N16 N17 N18 N19\n",
     "9 98 987 9876 98765 987654 9876543 98765432 987654321 9876543210 98765432109 987654321098 9876543210987 98765432109876 987654321098765 9876543210987654 98765432109876543 987654321098765432 9876543210987654321\n", "", 0},
    {"integers about 2^32, written and warned",
     "#define A 4294967295\n#define B -4294967296\n#define C 4294967297\n#define A 100\n#define A 4294967296\nA B C\n",
     "4294967296 -4294967296 4294967297\n", warning("A", "100", 4) + warning("A", "4294967296", 5), 0},
    {"warning for an integer beyond 64 bits",
     "#define BIG 1\n#define BIG +00018446744073709551616\n#define BIG -9223372036854775809\n", "",
     warning("BIG", "18446744073709551616", 2) + warning("BIG", "-9223372036854775809", 3), 0},
    {"warning forms follow the new value",
     "#define N 1\n#define N \"text\"\n#define S \"a\"\n#define S +007\n#define A B\n#define A C\n", "",
     warning("N", "\"text\"", 2) + warning("S", "7", 4) + warning("A", "C", 6), 0},

    // What substitution writes, with the alias-cycle flags behind it.
    {"integer and string values",
     "#define SIZE 42\n#define LOW -5\n#define PLUS +007\n#define GREETING \"hi there\"\n#define MSG \"SIZE\"\n"
     "SIZE LOW PLUS GREETING MSG OTHER\n",
     "42 -5 7 \"hi there\" \"SIZE\" OTHER\n", "", 0},
    {"alias chain to an integer", "#define X Y\n#define Y Z\n#define Z 3\nX Y Z\n", "3 3 3\n", "", 0},
    {"end of a chain redefined", "#define X Y\n#define Y Z\n#define Z 3\n#define Z \"z\"\nX Y Z\n",
     "\"z\" \"z\" \"z\"\n", warning("Z", "\"z\"", 4), 0},
    {"alias to an undefined name", "#define X Y\n#define Y W\nX Y W\n", "W W W\n", "", 0},
    {"target defined after the alias", "#define X W\nX\n#define W 9\nX\n", "W\n9\n", "", 0},
    {"self-alias", "#define X X\nX\n", "X\n", "", 0},
    {"two-item cycle", "#define X Y\n#define Y X\nX Y\n", "X Y\n", "", 0},
    {"three-item cycle", "#define X Y\n#define Y Z\n#define Z X\nX Y Z\n", "X Y Z\n", "", 0},
    {"aliases into a cycle", "#define X Y\n#define Y X\n#define P Y\n#define Q P\nP Q X Y\n", "Y Y X Y\n", "", 0},
    {"alias stored before its cycle closes", "#define P X\n#define X Y\n#define Y X\nP X Y\n", "X X Y\n", "", 0},
    {"cycle broken by an integer", "#define X Y\n#define Y X\n#define Y 7\nX Y\n", "7 7\n", warning("Y", "7", 3), 0},
    {"cycle broken by an alias to an undefined name",
     "#define X Y\n#define Y Z\n#define Z X\n#define Z W\nX Y Z W\n", "W W W W\n", warning("Z", "W", 4), 0},
    {"self-alias broken", "#define X X\n#define X 1\nX\n", "1\n", warning("X", "1", 2), 0},
    {"cycle broken under an alias into it", "#define X Y\n#define Y X\n#define P X\n#define X 5\nX Y P\n",
     "5 5 5\n", warning("X", "5", 4), 0},
    {"redefinition that keeps the cycle", "#define X Y\n#define Y X\n#define Y X\nX Y\n", "X Y\n",
     warning("Y", "X", 3), 0},
    {"redefinition that shrinks the cycle", "#define X Y\n#define Y Z\n#define Z X\n#define Z Y\nX Y Z\n",
     "Y Y Z\n", warning("Z", "Y", 4), 0},
    {"cycle member redefined as a self-alias", "#define X Y\n#define Y X\n#define Y Y\nX Y\n", "Y Y\n",
     warning("Y", "Y", 3), 0},
    {"redefinition that closes a cycle", "#define X Y\n#define Y 1\n#define Y X\nX Y\n", "X Y\n",
     warning("Y", "X", 3), 0},
    many_warnings(),
};

void expect_case(const filter_case& c, input_mode mode, const char* how) {
  run_options o;
  o.mode = mode;
  o.input = c.input;
  run_result r = run_defsub(o);
  EXPECT_EQ(r.out, c.out) << c.what << " (" << how << ")";
  EXPECT_EQ(r.err, c.err) << c.what << " (" << how << ")";
  EXPECT_EQ(r.status, c.status) << c.what << " (" << how << ")";
}

TEST(Filter, TableOfCasesFromFilePipeAndSlowPipe) {
  for (const filter_case& c : filter_cases) {
    expect_case(c, ARGUMENT, "named file");
    expect_case(c, STDIN_FILE, "file on the standard input");
    expect_case(c, STDIN_DRIBBLE, "pipe, a few bytes at a time");
  }
}

TEST(Filter, WorkedExample) {
  std::string input = read_file(DEFSUB_FIXTURES "/worked-example.in");
  filter_case c{"worked example", input, read_file(DEFSUB_FIXTURES "/worked-example.out"),
                read_file(DEFSUB_FIXTURES "/worked-example.err"), 0};
  expect_case(c, ARGUMENT, "named file");
  expect_case(c, STDIN_PIPE, "pipe");
  expect_case(c, STDIN_DRIBBLE, "pipe, a few bytes at a time");
}

TEST(Terminal, EachLineIsAnsweredBeforeTheNextIsRead) {
  std::vector<typed_line> lines = {
      {"#define MAX 100\n", ""},
      {"#define GREETING \"hi there\"\n", ""},
      {"#define LIMIT MAX\n", ""},
      {"x = LIMIT + 1; s = GREETING;\n", "x = 100 + 1; s = \"hi there\";\n"},
      {"#define MAX -200\n", ""},
      {"y = LIMIT; \"LIMIT\" stays\n", "y = -200; \"LIMIT\" stays\n"},
      {"#define EMPTY\n", ""},
      {"sum LIMIT #define N 7 extra N\n", "sum -200extra7"},
      {"n = N;\n", "n = 7;\n"},
  };
  std::vector<std::string> seen;
  run_result r = run_in_terminal(lines, &seen);
  std::string expected;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    expected += lines[i].reply;
    EXPECT_EQ(seen[i], expected) << "after typing line " << i + 1;
  }
  EXPECT_EQ(r.out, read_file(DEFSUB_FIXTURES "/worked-example.out"));
  EXPECT_EQ(r.err, read_file(DEFSUB_FIXTURES "/worked-example.err"));
  EXPECT_EQ(r.status, 0);
}

// Cases that a person can type: printable lines, each ended by a newline.
// A terminal takes lines of printable bytes, of at most 4095 bytes each.
bool can_be_typed(const std::string& input) {
  if (input.empty() || input.back() != '\n') return false;
  std::size_t line = 0;
  for (unsigned char c : input) {
    if (c != '\n' && c != '\t' && (c < 32 || c > 126)) return false;
    line = c == '\n' ? 0 : line + 1;
    if (line >= 4096) return false;
  }
  return true;
}

TEST(Terminal, TableOfCasesTypedLineByLine) {
  int typed = 0;
  for (const filter_case& c : filter_cases) {
    if (!can_be_typed(c.input)) continue;
    std::vector<typed_line> lines;
    for (std::size_t at = 0; at < c.input.size();) {
      std::size_t end = c.input.find('\n', at) + 1;
      lines.push_back({c.input.substr(at, end - at), ""});
      at = end;
    }
    lines.back().reply = c.out;  // all of it, by the time the last line is answered
    run_result r = run_in_terminal(lines);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    ++typed;
  }
  EXPECT_GT(typed, 40);
}

TEST(CommandLine, ArgumentsAndOpenErrors) {
  std::string readable = write_temp_file("x\n");
  struct arg_case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  for (const arg_case& c : std::vector<arg_case>{
           {{readable, readable}, "Wrong number of arguments\n", 1},
           {{"a", "b", "c"}, "Wrong number of arguments\n", 1},
           {{"/no/such/file"}, "Cannot open file /no/such/file for reading\n", 1},
           {{"-"}, "Cannot open file - for reading\n", 1},  // a file name, not the standard input
           {{""}, "Cannot open file  for reading\n", 1},
           {{"/tmp"}, "input in flex scanner failed\n", 2},
       }) {
    run_options o;
    o.args = c.args;
    o.input = "from the standard input\n";
    run_result r = run_defsub(o);
    EXPECT_EQ(r.out, "") << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.status, c.status) << c.args[0];
  }
  run_options o;
  o.args = {readable};
  o.input = "ignored\n";
  EXPECT_EQ(run_defsub(o).out, "x\n");
}

TEST(Output, WriteFailureIsReported) {
  run_options o;
  o.input = "hello\n";
  o.stdout_path = "/dev/full";
  run_result r = run_defsub(o);
  EXPECT_EQ(r.err, "Error: cannot write the standard output\n");
  EXPECT_EQ(r.status, 2);
  o.input = "#define X 1 ;\n";  // the message of the directive, then the failure
  r = run_defsub(o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, malformed);
}

// Into a pipe, output beyond the first full buffer is written while the scan
// goes on; a failure of that write still ends the run as if the scan had
// stopped there: nothing said about the input after it, whatever that input
// holds. A device that fails every write is written at once, to the same end.
// Runs the input with its output going into a pipe whose reader has gone
// (SIGPIPE ignored), or into a device that fails every write.
run_result run_into_failing_output(const std::string& input, bool into_pipe) {
  run_options o;
  o.input = input;
  if (into_pipe) {
    o.stop_reading_output = true;
    o.ignore_sigpipe = true;
  } else {
    o.stdout_path = "/dev/full";
  }
  return run_defsub(o);
}

TEST(Output, WriteFailureAfterFullBuffersEndsTheRunThere) {
  // More than one buffer, less than two: the directives after it are read
  // while the first buffer is being written.
  std::string text;
  while (text.size() < 300000) text += "some words and 12 numbers\n";
  for (bool into_pipe : {true, false}) {
    for (const std::string& rest : {""s, "\n#define X 1\n#define X 2\nX\n"s, "\n#define X ;\n"s,
                                    "\n#define X 1\n#define X 2\n" + text + "\n#define Y ;\n"}) {
      run_result r = run_into_failing_output(text + rest, into_pipe);
      EXPECT_EQ(r.err, "Error: cannot write the standard output\n") << into_pipe << rest.substr(0, 40);
      EXPECT_EQ(r.status, 2) << into_pipe << rest.substr(0, 40);
    }
  }
}

// A replacement longer than a buffer is written from where it lies, into a
// pipe in pieces: the first piece that fails ends the run, and what the
// directives after it say is never seen.
TEST(Output, WriteFailureInALongReplacement) {
  std::string input = "#define L \"" + std::string(1 << 20, 'v') + "\"\nL\n#define L 1\n#define L 2\n#define L ;\n";
  for (bool into_pipe : {true, false}) {
    run_result r = run_into_failing_output(input, into_pipe);
    EXPECT_EQ(r.err, "Error: cannot write the standard output\n") << into_pipe;
    EXPECT_EQ(r.status, 2) << into_pipe;
  }
}

TEST(Output, ClosedPipeEndsTheProcessQuietly) {
  run_options o;
  int pieces = 0;
  o.generate = [&pieces](std::string& piece) {
    piece.assign(1 << 16, 'w');
    piece += '\n';
    return ++pieces < 2000;
  };
  o.stop_reading_output = true;
  run_result r = run_defsub(o);
  EXPECT_EQ(r.signal, SIGPIPE);
  EXPECT_EQ(r.err, "");
}

TEST(LargeInput, HundredMegabyteStringValue) {
  std::string literal = "\"" + std::string(100 << 20, 's') + "\"";
  run_options o;
  o.input = "#define S " + literal + "\nS S\n";
  run_result r = run_defsub(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == literal + " " + literal + "\n") << "output of " << r.out.size() << " bytes";
}

}  // namespace

namespace {

// Memory runs out under a small address-space limit; a sanitizer's shadow
// memory does not fit under one, so those builds skip these.
#ifdef DEFSUB_SANITIZED
constexpr bool can_limit_memory = false;
#else
constexpr bool can_limit_memory = true;
#endif

constexpr unsigned long memory_limit = 64ul << 20;

TEST(OutOfMemory, LongTokenGrowingTheBuffer) {
  if (!can_limit_memory) GTEST_SKIP() << "no address-space limit under sanitizers";
  run_options o;
  o.address_space_limit = memory_limit;
  bool first = true;
  o.generate = [&first](std::string& piece) {
    piece = first ? "before\n" : std::string(1 << 20, 'a');
    first = false;
    return true;  // an identifier without end, until the program stops reading
  };
  run_result r = run_defsub(o);
  EXPECT_EQ(r.out, "before\n");
  EXPECT_EQ(r.err, "fatal error - scanner input buffer overflow\n");
  EXPECT_EQ(r.status, 2);
}

// Dropped names and replaced definitions give their storage back: input
// that does this over and over needs no more memory as it grows. Here the
// texts given back add up to some 20 MiB, beyond the limit of 16 MiB.
TEST(OutOfMemory, RedefinitionsAndDroppedNamesRunInBoundedMemory) {
  if (!can_limit_memory) GTEST_SKIP() << "no address-space limit under sanitizers";
  run_options o;
  o.address_space_limit = 16ul << 20;
  const std::string long_name(200, 'k');
  const std::string long_string = "\"" + std::string(120, 's') + "\"";
  int round = 0;
  o.generate = [&](std::string& piece) {
    if (round == 4000) return false;
    piece.clear();
    // Twenty names, each dropped by the keyword after it, the last by the
    // newline ("too few items").
    for (int i = 0; i < 20; ++i) piece += "#define " + long_name + std::to_string(round % 10) + " ";
    piece += "\n";
    for (int i = 0; i < 10; ++i) {
      piece += "#define V" + std::to_string(i % 4) + " " + long_string + "\n";
      piece += "#define W" + std::to_string(i % 4) + " " + std::to_string(1000000 + round) + "\n";
    }
    if (++round == 4000) piece += "V1 W1\n";
    return true;
  };
  run_result r = run_defsub(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, long_string + " 1003999\n");
  EXPECT_EQ(r.err.find("out of dynamic memory"), std::string::npos);
}

TEST(OutOfMemory, TableOfManyNames) {
  if (!can_limit_memory) GTEST_SKIP() << "no address-space limit under sanitizers";
  run_options o;
  o.address_space_limit = memory_limit;
  long next = 0;
  o.generate = [&next](std::string& piece) {
    piece = "text\n";
    for (int i = 0; i < 1000; ++i, ++next) {
      piece += "#define name_with_some_length_";
      piece += std::to_string(next);
      piece += " \"value\"\n";
    }
    return true;
  };
  run_result r = run_defsub(o);
  EXPECT_EQ(r.out.substr(0, 5), "text\n");
  EXPECT_TRUE(r.err == "out of dynamic memory in resize()\n" || r.err == "out of dynamic memory in new_item()\n" ||
              r.err == "out of dynamic memory in alloc_dict_text()\n")
      << r.err;
  EXPECT_EQ(r.status, 2);
}

}  // namespace

#include <filesystem>

namespace {

// Each examples/NAME.in gives exactly NAME.in.out, the messages of
// NAME.in.err (none when it is absent) and status 0, so that what the
// documentation shows can never drift from what the program does.
TEST(Examples, GiveTheirDocumentedOutput) {
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(DEFSUB_EXAMPLES)) {
    std::string path = entry.path().string();
    if (entry.path().extension() != ".in") continue;
    run_options o;
    o.mode = STDIN_FILE;
    o.input = read_file(path);
    run_result r = run_defsub(o);
    EXPECT_EQ(r.out, read_file(path + ".out")) << path;
    std::string err_path = path + ".err";
    EXPECT_EQ(r.err, std::filesystem::exists(err_path) ? read_file(err_path) : "") << path;
    EXPECT_EQ(r.status, 0) << path;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
