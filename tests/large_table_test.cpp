// A table of many names, whose look-ups the skimmer may start blocks ahead
// of itself: the output must still be what the token-by-token scan gives,
// byte for byte, asking ahead or not, and the directives' look-ahead must
// survive the stores that replace the items it has asked for.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "in_process.h"
#include "knobs.h"
#include "lex.yy.h"
#include "dict/private.h"
#include "lex/private.h"

namespace {

std::uint64_t next_random(std::uint64_t& s) {  // splitmix64
  std::uint64_t z = (s += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

// 150000 names (the table and its index grow many times), integers, strings and
// aliases, some redefined; then text that uses them at random among
// undefined names, numbers glued to names, strings, NUL bytes, names of up
// to 70 bytes and a directive now and then. Stretches of mostly undefined
// names come between, so that the copy asks the filter first in some and
// not in others.
std::string make_text(std::uint64_t seed) {
  std::uint64_t r = seed;
  auto below = [&](std::uint64_t n) { return next_random(r) % n; };
  const std::size_t count = 150000;
  std::vector<std::string> names;
  for (std::size_t k = 0; k < count; ++k)
    names.push_back(std::string(1, "aZ_"[k % 3]) + std::to_string(k) + (k % 97 == 0 ? std::string(60, 'x') : ""));
  std::string text;
  auto define = [&](std::size_t k) {
    text += "#define " + names[k] + " ";
    switch (below(5)) {
      case 0:
        text += "\"s" + std::to_string(k) + "\"";
        break;
      case 1:
        text += names[below(count)];
        break;
      default:
        text += std::to_string(static_cast<long>(below(1000000)) - 500000);
        break;
    }
    text += "\n";
  };
  for (std::size_t k = 0; k < count; ++k) define(k);
  while (text.size() < 6000000) {
    bool mostly_undefined = text.size() / 400000 % 3 == 1;
    switch (below(12)) {
      case 0:
        text += "\"q " + names[below(count)] + "\" ";
        break;
      case 1:
        text += std::to_string(below(100)) + names[below(count)] + " ";
        break;
      case 2:
        text += std::string(1, '\0') + "+ ";
        break;
      case 3:
        text += "undefined" + std::to_string(below(1000)) + ", ";
        break;
      case 4:
        text += "\n";
        break;
      case 5:
        if (below(20) == 0) define(below(count));
        break;
      default:
        text +=
            (mostly_undefined ? "free" + std::to_string(below(5000)) : names[below(count)]) + (below(2) ? " = " : ";");
        break;
    }
  }
  return text + "\n";
}

filter_outcome run(const std::string& text, bool token_by_token, std::uint64_t pieces_seed = 0) {
  input_plan plan;
  plan.data = text;
  plan.pieces_seed = pieces_seed;
  return run_filter(plan, token_by_token);
}

TEST(LargeTable, WalksAskingAheadOrNotGiveWhatTheTokenScanGives) {
  std::string text = make_text(11);
  filter_outcome slow = run(text, true);
  ASSERT_EQ(slow.status, 0);
  for (int ask : {0, 1}) {
    for (int make : {0, 1}) {
      knobs::ask_ahead = ask;
      knobs::keep_entries = make;
      std::string way = "asking ahead " + std::to_string(ask) + ", making entries " + std::to_string(make);
      filter_outcome fast = run(text, false);
      EXPECT_TRUE(fast.out == slow.out) << way << ": the outputs differ (" << fast.out.size() << " and "
                                        << slow.out.size() << " bytes)";
      EXPECT_EQ(fast.err, slow.err);
      EXPECT_EQ(fast.status, slow.status);
      EXPECT_TRUE(run(text, false, 5) == slow) << way << ", read in pieces";
    }
  }
  knobs::ask_ahead = knobs::keep_entries = -1;
}

// Where the index cannot grow in its own pages, it is made anew from the
// items: the same names found.
TEST(LargeTable, TheIndexMadeAnewFindsWhatItHeld) {
  std::string text = make_text(12);
  filter_outcome slow = run(text, true);
  ASSERT_EQ(slow.status, 0);
  knobs::index_made_anew = true;
  filter_outcome fast = run(text, false);
  knobs::index_made_anew = false;
  EXPECT_TRUE(fast == slow) << "the outputs differ (" << fast.out.size() << " and " << slow.out.size() << " bytes)";
}

// Directive lines in a row, in a large table: their names are read ahead
// and their look-ups started before the stores between them, which here redefine the same few names from alias to
// integer to string and back (the aliases now and then a cycle), so that the items a look-up ahead holds are replaced
// and taken again for other values.
TEST(LargeTable, DirectivesInARowRedefineTheNamesReadAhead) {
  std::string text;
  for (std::size_t k = 0; k < 140000; ++k) text += "#define n" + std::to_string(k) + " " + std::to_string(k) + "\n";
  for (int round = 0; round < 4000; ++round) {
    for (int k = 0; k < 4; ++k) {
      std::string name = "r" + std::to_string(k);
      switch ((round + k) % 3) {
        case 0:
          text += "#define " + name + " r" + std::to_string((k + 1) % 4) + "\n";
          break;
        case 1:
          text += "#define " + name + " " + std::to_string(round) + "\n";
          break;
        default:
          text += "#define " + name + " \"s" + std::to_string(round) + "\"\n";
          break;
      }
    }
    if (round % 40 == 0) text += "r0 r1 r2 r3 n" + std::to_string(round) + "\n";
  }
  filter_outcome slow = run(text, true);
  ASSERT_EQ(slow.status, 0);
  EXPECT_TRUE(run(text, false) == slow);
  EXPECT_TRUE(run(text, false, 3) == slow) << "read in pieces";
  // The stores took the keys read ahead: every name lies in its chain.
  std::int64_t seen = 0;
  for (std::int64_t b = 0; b < dict_bucket_count(); ++b)
    for (const dict_item* item = dict_bucket(b); item != nullptr; item = item->next, ++seen) {
      std::int64_t h = 0;
      for (const char* c = item->name; *c != 0; ++c) h = (h * 37 + static_cast<unsigned char>(*c)) % dict_bucket_count();
      ASSERT_EQ(h, b) << item->name;
    }
  EXPECT_EQ(seen, dict_item_count());
}

}  // namespace
