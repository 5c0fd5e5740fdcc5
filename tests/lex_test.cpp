// The scanner's split, observed token by token: each scan turns on the
// seam's token trace, which hands every token to the test instead of to the
// interpreter.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "knobs.h"
#include "lex.yy.h"
#include "lex/classes.h"
#include "lex/private.h"

namespace {

// Rule numbers are 1 to 7, as in match_length. The text is a std::string because a token may hold
// NUL bytes, and the defaulted equality compares rule and text, so whole vectors of tokens can be
// compared at once.
struct token {
  int rule;
  std::string text;
  bool operator==(const token&) const = default;
};

// GoogleTest prints tokens with this when a comparison fails. Bytes are taken as unsigned char so
// that 0xff shows as \xff and not as a negative int; a newline token prints as 6:"\xa".
std::ostream& operator<<(std::ostream& os, const token& t) {
  os << t.rule << ":\"";
  for (unsigned char c : t.text) {
    if (c >= 32 && c < 127)
      os << c;
    else
      os << "\\x" << std::hex << static_cast<int>(c) << std::dec;
  }
  return os << '"';
}

std::vector<token> traced;
// Sticky: yy_trace_token only ever clears it, so a test that wants to read it sets it to true
// before scanning.
bool every_token_nul_ended = true;

void record_token(int rule, const char* text, std::size_t length) {
  traced.push_back({rule, std::string(text, length)});
  if (text[length] != 0) every_token_nul_ended = false;
}

// How the bytes reach the scanner. A stream with interruptions returns short
// counts and EINTR failures, which moves every refill to another place.
enum feed { WHOLE, INTERRUPTED };

struct source_state {
  std::string data;
  std::size_t pos = 0;
  feed how = WHOLE;
  unsigned calls = 0;
};

// Read function for fopencookie: a positive count for bytes delivered, 0 at the end of the data,
// -1 with errno set for a failure.
ssize_t read_source(void* cookie, char* into, std::size_t size) {
  auto* s = static_cast<source_state*>(cookie);
  ++s->calls;
  if (s->how == INTERRUPTED) {
    // Calls 1, 4, 7 and so on fail before `pos` moves, so a retried read loses no bytes.
    if (s->calls % 3 == 1) {
      errno = EINTR;
      return -1;
    }
    // Gives lengths from 1 to 29: call 2 asks for at most 15 bytes, call 3 for 22, call 5 for 7.
    // The added 1 matters, since a count of 0 would be taken for the end of the input.
    size = std::min<std::size_t>(size, 1 + s->calls * 7 % 29);
  }
  std::size_t n = std::min(size, s->data.size() - s->pos);
  std::memcpy(into, s->data.data() + s->pos, n);
  s->pos += n;
  return static_cast<ssize_t>(n);
}

std::size_t last_capacity;

std::vector<token> scan(const std::string& input, feed how = WHOLE) {
  source_state state{input, 0, how, 0};
  cookie_io_functions_t io{read_source, nullptr, nullptr, nullptr};
  FILE* in = fopencookie(&state, "r", io);
  traced.clear();
  knobs::trace_tokens = true;
  knobs::trace_token = record_token;
  init_lex(in);
  EXPECT_EQ(yylex(), 0);
  last_capacity = yy_buffer_capacity();
  std::fclose(in);
  return traced;
}

// The interrupted scan comes second, so last_capacity afterwards describes that one.
std::vector<token> scan_whole_and_interrupted(const std::string& input) {
  std::vector<token> whole = scan(input, WHOLE);
  EXPECT_EQ(scan(input, INTERRUPTED), whole) << "the split depends on how the input arrives";
  return whole;
}

// A direct reading of the seven rules, for comparison: the longest match of
// each rule at `i`, the longest overall, the lower rule on a tie.
std::size_t match_length(int rule, const std::string& s, std::size_t i) {
  // These helpers answer false past the end of the input, which is what stops the loops below
  // there.
  auto blank = [&](std::size_t k) { return k < s.size() && (s[k] == ' ' || s[k] == '\t'); };
  auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  auto letter = [&](std::size_t k) {
    if (k >= s.size()) return false;
    char c = s[k];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  std::size_t k = i;
  switch (rule) {
    case 1:
      while (blank(k)) ++k;
      // Here k is at most s.size(), so compare cannot throw; with fewer than 7 bytes left it
      // compares the shorter rest and finds it unequal.
      if (s.compare(k, 7, "#define") != 0) return 0;
      k += 7;
      // At least one blank must follow: "#defineX" fails here and splits into "#" by rule 7 and
      // "defineX" by rule 4.
      if (!blank(k)) return 0;
      while (blank(k)) ++k;
      return k - i;
    case 2:
      if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
      if (!digit(k)) return 0;
      while (digit(k)) ++k;
      return k - i;
    case 3:
      if (s[k] != '"') return 0;
      // A backslash escapes nothing, so the first quote closes the string. If a newline or the end
      // comes first the rule does not match, and the opening quote falls to rule 7.
      for (++k; k < s.size() && s[k] != '"' && s[k] != '\n'; ++k) {
      }
      return k < s.size() && s[k] == '"' ? k + 1 - i : 0;
    case 4:
      if (!letter(k)) return 0;
      while (letter(k) || digit(k)) ++k;
      return k - i;
    case 5:
      while (blank(k)) ++k;
      return k - i;
    case 6: return s[k] == '\n' ? 1 : 0;
    default: return s[k] != '\n' ? 1 : 0;
  }
}

// Rules 6 and 7 between them match one byte at any position, so `best` is at least 1 and the loop
// always advances.
std::vector<token> reference_split(const std::string& s) {
  std::vector<token> tokens;
  for (std::size_t i = 0; i < s.size();) {
    int best_rule = 0;
    std::size_t best = 0;
    for (int rule = 1; rule <= 7; ++rule) {
      std::size_t n = match_length(rule, s, i);
      // The strict comparison keeps the earlier rule on a tie: a lone blank has length 1 under
      // rules 5 and 7 and stays 5. In "  #define X 1" rule 1 matches 10 bytes and beats the 2 of
      // rule 5.
      if (n > best) best = n, best_rule = rule;
    }
    tokens.push_back({best_rule, s.substr(i, best)});
    i += best;
  }
  return tokens;
}

using namespace std::string_literals;

struct split_case {
  std::string input;
  std::vector<token> tokens;
};

// Inputs and tokens with a NUL byte need the s suffix; a plain literal would be cut at the NUL
// when converted to std::string.
const std::vector<split_case> split_cases = {
    {"#defin\n", {{7, "#"}, {4, "defin"}, {6, "\n"}}},
    {"#define\n", {{7, "#"}, {4, "define"}, {6, "\n"}}},
    {"#defineX", {{7, "#"}, {4, "defineX"}}},
    {"#define\tX", {{1, "#define\t"}, {4, "X"}}},
    {"  #define X 1", {{1, "  #define "}, {4, "X"}, {5, " "}, {2, "1"}}},
    {"  #x", {{5, "  "}, {7, "#"}, {4, "x"}}},
    {"x #define Y", {{4, "x"}, {1, " #define "}, {4, "Y"}}},
    {"#DEFINE", {{7, "#"}, {4, "DEFINE"}}},
    {"#  define", {{7, "#"}, {5, "  "}, {4, "define"}}},
    {"+x", {{7, "+"}, {4, "x"}}},
    {"+-5", {{7, "+"}, {2, "-5"}}},
    {"+05", {{2, "+05"}}},
    {"123abc", {{2, "123"}, {4, "abc"}}},
    {"1.5", {{2, "1"}, {7, "."}, {2, "5"}}},
    {"9_", {{2, "9"}, {4, "_"}}},
    {"\"abc\n", {{7, "\""}, {4, "abc"}, {6, "\n"}}},
    {"\"a#define b\"", {{3, "\"a#define b\""}}},
    {"\"\"", {{3, "\"\""}}},
    {"\"a\\\"b\"", {{3, "\"a\\\""}, {4, "b"}, {7, "\""}}},
    {"\r\n", {{7, "\r"}, {6, "\n"}}},
    // NUL bytes are input like any other byte.
    {"\0"s, {{7, "\0"s}}},
    {"\"x\0y\""s, {{3, "\"x\0y\""s}}},
    {"a\0b"s, {{4, "a"}, {7, "\0"s}, {4, "b"}}},
    {"\xc3\xa9", {{7, "\xc3"}, {7, "\xa9"}}},
    // The end of the input inside an unfinished match.
    {"  #def", {{5, "  "}, {7, "#"}, {4, "def"}}},
    {"#define ", {{1, "#define "}}},
    {"-", {{7, "-"}}},
    {"\"abc", {{7, "\""}, {4, "abc"}}},
    {"\n\n", {{6, "\n"}, {6, "\n"}}},
    {"", {}},
};

// The classes of a block, 64 bytes at a time, are those of the byte table,
// for every byte value at every place of the block, 16 bytes a step and,
// where the processor has AVX2, 32.
TEST(ByteClasses, BlocksAgreeWithTheTableForEveryByteAtEveryPlace) {
  // Builds the four masks one byte at a time, bit k standing for byte k of the block.
  auto expected = [](const unsigned char* p) {
    block b{0, 0, 0, 0};
    for (unsigned k = 0; k < 64; ++k) {
      unsigned char c = p[k];
      std::uint64_t bit = std::uint64_t{1} << k;
      if (is_letter(c)) b.letters |= bit;
      if (is_name_byte(c)) b.names |= bit;
      if (is_letter(c) || c == '"' || c == '#' || c == 0) b.stops |= bit;
      if (c == '\n') b.newlines |= bit;
    }
    return b;
  };
  auto same = [](const block& a, const block& b) {
    return a.letters == b.letters && a.names == b.names && a.stops == b.stops && a.newlines == b.newlines;
  };
#ifdef DEFSUB_WIDE_CLASSES
  // The wide version may run only where the processor has AVX2; elsewhere its instructions would
  // be illegal.
  const bool wide = __builtin_cpu_supports("avx2") != 0;
#endif
  unsigned char bytes[64];
  for (unsigned value = 0; value < 256; ++value)
    for (unsigned place = 0; place < 64; ++place) {
      // As 37 is odd, the 64 filler bytes all differ from each other, so a result with bits
      // shifted or lanes swapped is unlikely to match by chance. The byte under test then
      // overwrites its place.
      for (unsigned k = 0; k < 64; ++k) bytes[k] = static_cast<unsigned char>((value + 37 * k + place) % 256);
      bytes[place] = static_cast<unsigned char>(value);
      block want = expected(bytes);
      ASSERT_TRUE(same(classify_block_narrow(bytes), want)) << value << " at " << place;
#ifdef DEFSUB_WIDE_CLASSES
      if (wide) {
        ASSERT_TRUE(same(classify_block_wide(bytes), want)) << value << " at " << place;
      }
#endif
    }
}

TEST(TokenSplit, TableOfSplits) {
  for (const split_case& c : split_cases) {
    every_token_nul_ended = true;
    EXPECT_EQ(scan_whole_and_interrupted(c.input), c.tokens) << "input: " << testing::PrintToString(c.input);
    // Checking the reference against the handwritten table is what lets the random test below rely
    // on it.
    EXPECT_EQ(reference_split(c.input), c.tokens) << "the reference itself is wrong";
    EXPECT_TRUE(every_token_nul_ended);
  }
}

// Every case again with its tokens straddling the ends of the first read and
// of the first full buffer.
TEST(TokenSplit, TokensAcrossRefillBoundaries) {
  for (std::size_t boundary : {std::size_t{8192}, std::size_t{16383}, std::size_t{16384}}) {
    for (std::size_t back = 0; back <= 6; ++back) {
      // Newlines are one-byte tokens that never join what follows, so the case splits as it does
      // alone. With boundary 8192 and back 6, "#define\tX" has "#defin" before the boundary and
      // the rest after it.
      std::string padding(boundary - back, '\n');
      for (const split_case& c : split_cases) {
        std::vector<token> expected(padding.size(), token{6, "\n"});
        expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
        ASSERT_EQ(scan(padding + c.input), expected)
            << "input: " << testing::PrintToString(c.input) << " at " << padding.size();
      }
    }
  }
}

TEST(TokenSplit, RandomTextMatchesTheRulesHoweverItArrives) {
  const std::vector<std::string> pieces = {" ", "\t", "\n", "\"", "#", "#define", "define", "+",
                                           "-", "7", "09", "x", "_a1", "\0"s, "\r", "\xff", ".", "\\"};
  // The fixed seed and the plain remainder, instead of a library distribution, give the same texts
  // on every platform, so a failing round can be repeated.
  std::mt19937 random(20261222);
  for (int round = 0; round < 40; ++round) {
    std::string text;
    // The last 10 rounds exceed the 16384-byte buffer, so refills happen in the middle of the
    // text.
    std::size_t length = round < 30 ? 200 : 30000;
    while (text.size() < length) text += pieces[random() % pieces.size()];
    ASSERT_EQ(scan_whole_and_interrupted(text), reference_split(text)) << "round " << round;
  }
}

TEST(InputBuffer, GrowsOnlyWhenOneTokenFillsIt) {
  struct growth_case {
    std::size_t identifier;
    std::size_t capacity;
  };
  // The buffer doubles when the identifier leaves fewer than two bytes over: 16382 + 2 just fits
  // 16384, while 16383 needs 32768.
  for (growth_case c : {growth_case{100, 16384}, {16382, 16384}, {16383, 32768}, {32766, 32768},
                        {32767, 65536}, {40000, 65536}}) {
    std::string name(c.identifier, 'a');
    std::vector<token> tokens = scan_whole_and_interrupted(name + "\n");
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0], (token{4, name}));
    EXPECT_EQ(last_capacity, c.capacity) << "identifier of " << c.identifier;
  }
}

// Rule 3 can be ruled out only at the newline, so the quote and all 20000 bytes after it must be
// held at once, which doubles 16384 one time. The body is then scanned again as a name.
TEST(InputBuffer, UnclosedStringGrowsTheBufferThenIsScannedAnew) {
  std::string body(20000, 'b');
  std::vector<token> tokens = scan("\"" + body + "\n");
  EXPECT_EQ(tokens, (std::vector<token>{{7, "\""}, {4, body}, {6, "\n"}}));
  EXPECT_EQ(last_capacity, 32768u);
}

TEST(InputBuffer, EveryRefillReadsAfterThePendingBytes) {
  // A long text of short tokens never makes the buffer grow.
  std::string text;
  // Each line is 10 bytes and six tokens (name, blank, number, blank, string, newline), so the
  // text is 200000 bytes, over twelve times the buffer.
  for (int i = 0; i < 20000; ++i) text += "ab 12 \"s\"\n";
  std::vector<token> tokens = scan_whole_and_interrupted(text);
  EXPECT_EQ(tokens.size(), 20000u * 6);
  EXPECT_EQ(last_capacity, 16384u);
}

}  // namespace
