// Bad and large inputs through the whole program: every byte value in each
// place, binary files, lines of megabytes, a million names, long alias
// chains and cycles, and (when asked for) a token beyond 2^31 bytes.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "run_process.h"

namespace {

const std::string malformed = "Error: Malformed directive\n";
const std::string too_few = "Error: too few items in directive\n";

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

std::string repeated(std::string_view piece, std::size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

run_result run_with(const std::string& input, input_mode mode = STDIN_PIPE) {
  run_options o;
  o.mode = mode;
  o.input = input;
  return run_defsub(o);
}

// ---- Every byte value ----

TEST(EveryByte, InTextComesOutAsTheRulesSay) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // No directive: every byte comes out as it went in.
  run_result r = run_with(all + "\n" + all);
  EXPECT_TRUE(r.out == all + "\n" + all) << "bytes lost or changed";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // Each byte between two uses of a defined name: a letter or digit joins
  // them into another identifier; any other byte separates them.
  std::string input = "#define A 1\n";
  std::string expected;
  for (int b = 0; b < 256; ++b) {
    auto c = static_cast<unsigned char>(b);
    input += std::string("A") + static_cast<char>(c) + "A\n";
    if (is_letter(c) || is_digit(c))
      expected += std::string("A") + static_cast<char>(c) + "A\n";
    else
      expected += std::string("1") + static_cast<char>(c) + "1\n";
  }
  r = run_with(input);
  EXPECT_TRUE(r.out == expected) << "a byte between identifiers";
  EXPECT_EQ(r.status, 0);
}

TEST(EveryByte, InAStringValueIsKeptAsItIs) {
  std::string literal = "\"";
  for (int b = 0; b < 256; ++b)
    if (b != '"' && b != '\n') literal += static_cast<char>(b);
  literal += "\"";
  run_result r = run_with("#define S " + literal + "\nS " + literal + "\n");
  EXPECT_TRUE(r.out == literal + " " + literal + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// One run per byte value, as the name and as the value of a directive.
TEST(EveryByte, InADirectiveIsAnItemOrEndsTheRun) {
  struct outcome {
    std::string out;
    std::string err;
    int status;
  };
  for (int b = 0; b < 256; ++b) {
    auto c = static_cast<unsigned char>(b);
    std::string byte(1, static_cast<char>(c));
    // As the value, then used.
    outcome value;
    if (is_letter(c))
      value = {byte + "\n", "", 0};  // an alias to an undefined name, or X itself: a self-alias
    else if (is_digit(c))
      value = {byte + "\n", "", 0};
    else if (c == ' ' || c == '\t' || c == '\n')
      value = {c == '\n' ? "\nX\n" : "X\n", too_few, 0};
    else
      value = {"", malformed, 1};  // a lone sign, quote or #, and every other byte
    run_result r = run_with("#define X " + byte + "\nX\n");
    EXPECT_TRUE(r.out == value.out && r.err == value.err && r.status == value.status)
        << "value byte " << b << ": out \"" << r.out << "\" err \"" << r.err << "\" status " << r.status;

    // As the name, then used.
    outcome name;
    if (is_letter(c))
      name = {"1\n", "", 0};
    else if (is_digit(c))
      name = {byte + "1" + byte + "\n", too_few, 0};  // echoed while the name is awaited
    else if (c == ' ' || c == '\t')
      name = {"1" + byte + "\n", too_few, 0};
    else if (c == '\n')
      name = {" 1\n\n\n", too_few, 0};
    else
      name = {"", malformed, 1};
    r = run_with("#define " + byte + " 1\n" + byte + "\n");
    EXPECT_TRUE(r.out == name.out && r.err == name.err && r.status == name.status)
        << "name byte " << b << ": out \"" << r.out << "\" err \"" << r.err << "\" status " << r.status;
  }
}

// ---- Binary files ----

bool has_keyword(const std::string& s) {
  for (std::size_t at = s.find("#define"); at != std::string::npos; at = s.find("#define", at + 1))
    if (at + 7 < s.size() && (s[at + 7] == ' ' || s[at + 7] == '\t')) return true;
  return false;
}

TEST(BinaryFile, OwnExecutablePassesThroughUnchanged) {
  std::string binary = read_file(DEFSUB_BINARY);
  ASSERT_GT(binary.size(), 10000u);
  // Nothing in it opens a directive, so the text dictates: unchanged, status 0.
  ASSERT_FALSE(has_keyword(binary)) << "the executable now holds a directive keyword; pick another file";
  for (input_mode mode : {ARGUMENT, STDIN_FILE, STDIN_PIPE}) {
    run_options o;
    o.mode = mode;
    o.input = binary;
    run_result r = run_defsub(o);
    EXPECT_TRUE(r.out == binary) << "mode " << mode << ": " << r.out.size() << " of " << binary.size() << " bytes";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  // A definition in front of it and a use behind it: the binary's bytes do
  // not disturb the directive state.
  ASSERT_EQ(binary.find("absent_name"), std::string::npos);
  run_result r = run_with("#define absent_name 5\n" + binary + "\nabsent_name\n");
  EXPECT_TRUE(r.out == binary + "\n5\n");
  EXPECT_EQ(r.status, 0);
}

// ---- Long lines ----

TEST(LongLine, SeveralMegabytesInOneLine) {
  struct line_case {
    const char* what;
    std::string input;
    std::string out;
  };
  const std::size_t mb = 1 << 20;
  std::string name(5 * mb, 'n');
  std::string digits(3 * mb, '9');
  std::string literal = "\"" + std::string(4 * mb, 's') + "\"";
  // A name long enough for a storage block of its own, then longer names
  // that begin with it: a comparison that read the stored name for the
  // length of the longer one ran off its block.
  std::string block_name(300000, 'b');
  std::string longer_names;
  for (char c : std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_"))
    longer_names += block_name + c + "__ ";
  const std::vector<line_case> cases = {
      {"longer names that begin with a long defined one", "#define " + block_name + " 1\n" + longer_names + "\n",
       longer_names + "\n"},
      {"many short tokens", "#define ab xy\n" + repeated("ab ", 3 * mb) + "\n", repeated("xy ", 3 * mb) + "\n"},
      {"one identifier of 5 MB, defined", "#define " + name + " 1\n" + name + " " + name + "x\n",
       "1 " + name + "x\n"},
      {"a 3 MB integer in text and as a value", digits + "\n#define D " + digits + "\nD\n",
       digits + "\n" + digits + "\n"},
      {"a 4 MB string in text", literal + "\n", literal + "\n"},
      {"blanks of 3 MB inside a directive", "#define" + std::string(3 * mb, ' ') + "X" + std::string(3 * mb, '\t') +
                                                "1" + std::string(mb, ' ') + "\nX\n",
       "1\n"},
      {"an unclosed quote before 4 MB", "\"" + std::string(4 * mb, 'q') + "\n", "\"" + std::string(4 * mb, 'q') + "\n"},
  };
  for (const line_case& c : cases) {
    for (input_mode mode : {STDIN_PIPE, ARGUMENT}) {
      run_result r = run_with(c.input, mode);
      EXPECT_TRUE(r.out == c.out) << c.what << ": " << r.out.size() << " bytes instead of " << c.out.size();
      EXPECT_EQ(r.err, "") << c.what;
      EXPECT_EQ(r.status, 0) << c.what;
    }
  }
}

// ---- Many names ----

TEST(ManyNames, AMillionDistinctNames) {
  const long n = 1000000;
  std::string input;
  for (long i = 0; i < n; ++i) input += "#define name_" + std::to_string(i) + " " + std::to_string(i * 7) + "\n";
  std::string uses;
  std::string expected;
  for (long i = 0; i < n; i += 9973) {
    uses += "name_" + std::to_string(i) + " ";
    expected += std::to_string(i * 7) + " ";
  }
  run_result r = run_with(input + uses + "name_" + std::to_string(n) + "\n", ARGUMENT);
  EXPECT_EQ(r.out, expected + "name_" + std::to_string(n) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// ---- Long alias chains and cycles ----

// Built by appending: GCC 12 warns falsely about "literal" + std::string.
std::string numbered(const char* prefix, long n) {
  std::string name = prefix;
  name += std::to_string(n);
  return name;
}

std::string link(const char* prefix, long from, const std::string& to) {
  return "#define " + numbered(prefix, from) + " " + to + "\n";
}

TEST(AliasChains, LongChainsAndCyclesOfThousands) {
  // c0 -> c1 -> ... -> c99999 -> 42, stored from the front.
  const long n = 100000;
  std::string input;
  for (long i = 0; i + 1 < n; ++i) input += link("c", i, numbered("c", i + 1));
  input += link("c", n - 1, "42");
  input += "c0 c50000\n";
  // Closing the chain into one cycle of all its names: written unexpanded.
  input += link("c", n - 1, "c0");
  input += "c0 c50000 c99999\n";
  // Breaking it in the middle: everything leads to the new value.
  input += link("c", 50000, "7");
  input += "c0 c50001 c99999\n";
  std::string expected = "42 42\nc0 c50000 c99999\n7 7 7\n";

  // r0 <- r1 <- ... <- r9999, stored from the far end, so that every store
  // walks the whole chain behind it; then the end closes a cycle.
  const long m = 10000;
  input += "#define r0 \"end\"\n";
  for (long i = 1; i < m; ++i) input += link("r", i, numbered("r", i - 1));
  input += "r9999\n";
  input += link("r", 0, "r9999");
  input += "r9999 r0\n";
  expected += "\"end\"\nr9999 r0\n";

  // A thousand cycles of three, and an alias into each.
  for (long i = 0; i < 1000; ++i) {
    std::string k = std::to_string(i);
    input += "#define x" + k + " y" + k + "\n#define y" + k + " z" + k + "\n#define z" + k + " x" + k + "\n";
    input += "#define p" + k + " y" + k + "\n";
  }
  input += "x0 p0 z999 p999\n";
  expected += "x0 y0 z999 y999\n";

  run_result r = run_with(input, ARGUMENT);
  EXPECT_EQ(r.out, expected);
  std::string warnings = "Warning: redefinition of c99999 to c0 at line " + std::to_string(n + 2) +
                         "\nWarning: redefinition of c50000 to 7 at line " + std::to_string(n + 4) + "\n" +
                         "Warning: redefinition of r0 to r9999 at line " + std::to_string(n + 7 + m) + "\n";
  EXPECT_EQ(r.err, warnings);
  EXPECT_EQ(r.status, 0);
}

// A chain stored in the order of its links, each name an alias of the one
// before, as a generated header writes one: the walks that follow it go
// in one step over the stretch that an earlier long walk went through, so
// every store and use after a change of the chain must see that change.
TEST(AliasChains, ChainStoredInTheOrderOfItsLinksSeesEveryChange) {
  const long n = 5000;
  std::string input = "#define b0 1\n";
  for (long i = 1; i < n; ++i) input += link("b", i, numbered("b", i - 1));
  std::string p_chain = "#define p0 1\n";
  for (long i = 1; i < 100; ++i) p_chain += link("p", i, numbered("p", i - 1));
  std::string q_chain = "#define q0 1\n";
  for (long i = 1; i < 100; ++i) q_chain += link("q", i, numbered("q", i - 1));
  const struct {
    std::string lines, uses, expected;
  } steps[] = {
      {"", "b4999 b2500", "1 1"},
      {"#define b2500 \"mid\"\n", "b4999 b2501 b2500 b2499", "\"mid\" \"mid\" \"mid\" 1"},
      {"#define b1 z\n", "b2499 b4999", "z \"mid\""},                   // the last alias before the end
      {"#define z 5\n", "b2499 b1", "5 5"},                             // the name at the end, new
      {"#define z b2499\n", "b2499 b1 z b4999", "b2499 b1 z \"mid\""},  // a cycle through the stretch
      {"#define b2500 b2499\n", "b4999 top", "b2499 top"},
      {"#define b1000 7\n#define top b4999\n", "b4999 b1 z top", "7 7 7 7"},  // the cycle broken
      {"#define b3000 b10\n", "b4999 b3001 b2999", "7 7 7"},
      {"#define b10 \"ten\"\n", "b4999 b11 b9 top", "\"ten\" \"ten\" 7 \"ten\""},
      {p_chain, "p99", "1"},
      {"#define p0 p60\n", "p99 p30", "p60 p30"},  // a cycle closed within the stretch
      {q_chain, "q99", "1"},
      {"#define q1 q50\n", "q99 q1 q30", "q50 q1 q30"},  // closed by the last alias of the stretch
  };
  std::string expected;
  for (const auto& step : steps) {
    input += step.lines + step.uses + "\n";
    expected += step.expected + "\n";
  }
  run_result r = run_with(input, ARGUMENT);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.status, 0);
}

// ---- A token beyond 2^31 bytes ----

// A 2 GiB buffer, as much output on disk, or 2^32 lines, some seconds
// each: run with DEFSUB_HUGE_TESTS=1.
constexpr std::size_t huge_length = (std::size_t{1} << 31) + 4099;

// Sends `head`, then `length` bytes of `fill`, then `tail`.
std::function<bool(std::string&)> huge_input(const std::string& head, char fill, const std::string& tail,
                                             std::size_t length = huge_length) {
  auto sent = std::make_shared<std::size_t>(0);
  auto head_sent = std::make_shared<bool>(false);
  return [=](std::string& piece) {
    if (!*head_sent) {
      piece = head;
      *head_sent = true;
      return true;
    }
    if (*sent < length) {
      std::size_t n = std::min<std::size_t>(length - *sent, 1 << 20);
      piece.assign(n, fill);
      *sent += n;
      return true;
    }
    piece = tail;
    return false;
  };
}

TEST(HugeToken, BeyondTwoGigabytes) {
  if (std::getenv("DEFSUB_HUGE_TESTS") == nullptr)
    GTEST_SKIP() << "a token beyond 2^31 bytes takes 2 GiB of memory and 2 GiB of disk, so it runs only on "
                    "request: DEFSUB_HUGE_TESTS=1 build/release/tests/stress_tests --gtest_filter='HugeToken.*'";
  // Blanks between the name and the value of a directive: one token, held
  // whole, of which nothing is written.
  run_options o;
  o.generate = huge_input("before\n#define X", ' ', "-5\nX\n");
  run_result r = run_defsub(o);
  EXPECT_EQ(r.out, "before\n-5\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // An identifier in ordinary text, written whole; the output goes to a file.
  o.generate = huge_input("#define X 1\nX ", 'h', " X\n");
  o.stdout_path = write_temp_file("");
  r = run_defsub(o);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  std::ifstream out(o.stdout_path, std::ios::binary);
  std::string start(4, 0);
  std::string end(4, 0);
  out.read(start.data(), 4);
  out.seekg(-4, std::ios::end);
  out.read(end.data(), 4);
  EXPECT_EQ(static_cast<std::size_t>(out.tellg()), huge_length + 5);
  EXPECT_EQ(start, "1 hh");
  EXPECT_EQ(end, "h 1\n");
  std::remove(o.stdout_path.c_str());
}

// More lines than 32 bits count: the number past both of an int's wrap
// points (2^31 and 2^32) comes out exactly.
TEST(HugeToken, MoreLinesThan32BitsCount) {
  if (std::getenv("DEFSUB_HUGE_TESTS") == nullptr)
    GTEST_SKIP() << "2^32 lines take some seconds of input, so this runs only on request: "
                    "DEFSUB_HUGE_TESTS=1 build/release/tests/stress_tests --gtest_filter='HugeToken.*'";
  run_options o;
  o.generate = huge_input("#define X 0\n", '\n', "#define X 1\n#define X 2\n", (std::size_t{1} << 32) + 2);
  o.stdout_path = "/dev/null";
  run_result r = run_defsub(o);
  EXPECT_EQ(r.err,
            "Warning: redefinition of X to 1 at line 4294967300\n"
            "Warning: redefinition of X to 2 at line 4294967301\n");
  EXPECT_EQ(r.status, 0);
}

}  // namespace
