// The fast ways through ordinary text (fixed pieces with or without the
// filter, aliases linked in the index) and through directive lines of the
// common shape must give what the token-by-token scan gives, byte for byte,
// whatever the mix of defined and undefined names, and however the input
// arrives. The table is checked after every store.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "generator.h"
#include "dict/private.h"
#include "in_process.h"
#include "knobs.h"
#include "lex.yy.h"
#include "lex/private.h"

namespace {

// Names around the lengths where the index and the fixed pieces change
// their way: 8 and 16 bytes, 64 (a block), and a few beyond.
std::vector<std::string> make_names(generator& g) {
  static const std::size_t lengths[] = {1, 2, 3, 5, 7, 8, 9, 12, 15, 16, 17, 20, 33, 63, 64, 65, 70};
  std::vector<std::string> names;
  for (std::size_t k = 0; k < 60; ++k) {
    std::size_t length = lengths[g.below(sizeof lengths / sizeof *lengths)];
    std::string name(1, "abXY_"[g.below(5)]);
    while (name.size() < length) name += "ab_Z09"[g.below(6)];
    names.push_back(name);
  }
  return names;
}

std::string make_value(generator& g, const std::vector<std::string>& names) {
  switch (g.below(5)) {
    case 0:
      return std::to_string(static_cast<long>(g.below(2000000)) - 1000000);
    case 1:
      return (g.chance(50) ? "+" : "-") + std::to_string(g.below(100));
    case 2:
      return "\"" + std::string(g.below(50), 'v') + "\"";  // shorter and longer than 32 bytes
    default:
      return names[g.below(names.size())];  // an alias: chains and cycles
  }
}

std::string make_directive(generator& g, const std::vector<std::string>& names) {
  std::string line = g.chance(20) ? " \t" : "";
  line += "#define";
  line += g.chance(20) ? "\t " : " ";
  line += names[g.below(names.size())];
  std::string value = make_value(g, names);
  line += value[0] == '"' && g.chance(30) ? "" : " ";
  line += value;
  switch (g.below(12)) {
    case 0:
      line += "  ";
      break;  // blanks before the newline
    case 1:
      line += " tail 12";
      break;  // items after the value
    case 2:
      line += "x";
      break;  // a value that goes on
    case 3:   // a byte of no item: the run ends there
      if (g.chance(2)) line += "\r";
      break;
    default:
      break;
  }
  return line + "\n";
}

// Ordinary text: identifiers of the vocabulary and others, digits glued to
// letters, strings (some unclosed), NUL bytes, long runs of other bytes,
// and now and then a `#` that opens no directive.
std::string make_line(generator& g, const std::vector<std::string>& names, unsigned defined_percent) {
  std::string line;
  std::size_t items = 1 + g.below(12);
  for (std::size_t k = 0; k < items; ++k) {
    switch (g.below(10)) {
      case 0: {  // strings within a block, and beyond the next one, holding names, `#` and NUL
        std::size_t length = g.chance(15) ? g.below(400) : g.below(40);
        line += '"';
        for (std::size_t b = 0; b < length; ++b) line += g.chance(95) ? "s X_1"[g.below(5)] : "#\0"[g.below(2)];
        if (g.chance(80)) line += '"';
        break;
      }
      case 1:
        line += std::to_string(g.below(1000)) + (g.chance(50) ? names[g.below(names.size())] : "");
        break;
      case 2:
        line += std::string(g.below(80), g.chance(50) ? ' ' : '*');
        break;
      case 3:
        line += g.chance(10) ? std::string(1, '\0') : std::string(g.chance(10) ? "#" : "+-");
        break;
      default:
        line += g.chance(defined_percent) ? names[g.below(names.size())] : "word" + std::to_string(g.below(50));
        break;
    }
    line += " ,;("[g.below(4)];
  }
  return line + "\n";
}

std::string make_text(std::uint64_t seed) {
  generator g{seed};
  std::vector<std::string> names = make_names(g);
  // The share of defined identifiers moves between stretches, so that the
  // copy changes its way back and forth.
  std::string text;
  std::size_t size = 2000 + g.below(60000);
  unsigned defined_percent = 0;
  while (text.size() < size) {
    if (g.chance(2)) defined_percent = static_cast<unsigned>(g.below(101));
    text += g.chance(8) ? make_directive(g, names) : make_line(g, names, defined_percent);
  }
  return text;
}

filter_outcome run(const std::string& text, bool token_by_token, std::uint64_t pieces_seed = 0) {
  input_plan plan;
  plan.data = text;
  plan.pieces_seed = pieces_seed;
  return run_filter(plan, token_by_token);
}

void expect_same_ways(const std::string& text, const std::string& what) {
  filter_outcome slow = run(text, true);
  filter_outcome fast = run(text, false);
  EXPECT_EQ(fast.out, slow.out) << what;
  EXPECT_EQ(fast.err, slow.err) << what;
  EXPECT_EQ(fast.status, slow.status) << what;
  filter_outcome pieces = run(text, false, 7);
  EXPECT_EQ(pieces, slow) << what << " (read in pieces)";
  // Where the processor classifies 32 bytes at a time, the fast copy must
  // still give the same with 16.
  knobs::narrow_classes = true;
  filter_outcome narrow = run(text, false);
  knobs::narrow_classes = false;
  EXPECT_EQ(narrow, slow) << what << " (16 bytes at a time)";
  // The walk that asks ahead for its look-ups keeps its blocks on a grid of
  // its own, which every directive and string it passes must meet again.
  knobs::ask_ahead = 1;
  filter_outcome asking = run(text, false);
  knobs::ask_ahead = 0;
  filter_outcome not_asking = run(text, false);
  knobs::ask_ahead = -1;
  knobs::keep_entries = 0;
  filter_outcome no_entries = run(text, false);
  knobs::keep_entries = -1;
  EXPECT_EQ(asking, slow) << what << " (asking ahead)";
  EXPECT_EQ(not_asking, slow) << what << " (not asking ahead)";
  EXPECT_EQ(no_entries, slow) << what << " (making no entries)";
}

std::size_t stores_seen;
std::size_t tokens_seen;

// This build's switches are the seam's variables, not the program's
// constants: else every comparison here would hold the fast ways against
// themselves. Each switch set takes effect in the filter's own files.
TEST(Seam, TheSwitchesReachTheFilter) {
  const std::string text = "#define A B\n#define B C\n#define C 1\nA A A A A A A A\n";
  input_plan plan;
  plan.data = text;
  stores_seen = tokens_seen = 0;
  knobs::after_store = [] { ++stores_seen; };
  EXPECT_EQ(run_filter(plan).out, "1 1 1 1 1 1 1 1\n");
  knobs::after_store = [] {};
  EXPECT_EQ(stores_seen, 3u);

  knobs::trace_tokens = true;
  knobs::trace_token = [](int, const char*, std::size_t) { ++tokens_seen; };
  EXPECT_EQ(run_filter(plan).out, "");  // every token traced, none through its action
  knobs::trace_tokens = false;
  EXPECT_GT(tokens_seen, 16u);

  // With no values kept ready, every use walks from A: in steps of its
  // own token by token, through the note of the first walk on the fast way.
  knobs::keep_entries = 0;
  run_filter(plan, false);
  const std::uint64_t noted = alias_steps_taken();
  knobs::keep_entries = -1;
  run_filter(plan, true);
  EXPECT_LT(noted, alias_steps_taken());
}

TEST(FastPath, RandomTextsGiveWhatTheTokenScanGives) {
  std::size_t completed = 0;
  for (std::uint64_t seed = 1; seed <= 150; ++seed) {
    std::string text = make_text(seed);
    expect_same_ways(text, "seed " + std::to_string(seed));
    completed += run(text, false).status == 0;
  }
  EXPECT_GT(completed, 100u);  // most texts run to their end
}

// Few names, most of them aliases of each other, stored again and again:
// chains that grow, join, close into cycles and break, each followed by
// uses. The walks through them go by the notes of earlier walks here and
// name by name in the token-by-token way.
TEST(FastPath, RandomAliasGraphsGiveWhatTheTokenScanGives) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    generator g{seed * 7919};
    const std::size_t names = 4 + g.below(40);
    auto name = [&] { return "n" + std::to_string(g.below(names)); };
    std::string text;
    for (int line = 0; line < 1500; ++line) {
      if (g.chance(45)) {
        text += "#define " + name() + " " + name() + "\n";
      } else if (g.chance(20)) {
        text += "#define " + name() + " " + std::to_string(g.below(1000)) + "\n";
      } else {
        text += name() + " " + name() + " " + name() + "\n";
      }
    }
    expect_same_ways(text, "alias graph, seed " + std::to_string(seed));
  }
}

// Aliases whose targets change after the index has linked them: a value
// for another, a value for an alias, a cycle closed and broken, a target
// defined only after its alias, and growth of the index, which undoes the
// links. Each use stands in a text long enough for the fast copy.
TEST(FastPath, LinkedAliasesFollowTheirTargets) {
  const std::string filler = "\n" + std::string(300, '.') + "\n";
  auto use = [&](const std::string& names) { return filler + names + filler; };
  std::string text;
  text += "#define A B\n#define B 1\n" + use("A B A");
  text += "#define B \"two\"\n" + use("A B");
  text += "#define B C\n" + use("A B C");  // B an alias now: A goes two steps
  text += "#define C A\n" + use("A B C");  // a cycle: each written as itself
  text += "#define C 3\n" + use("A B C");  // broken again
  for (int k = 0; k < 200; ++k) text += "#define N" + std::to_string(k) + " " + std::to_string(k) + "\n";
  text += use("A B C N7 N150");  // after the index has grown
  text += "#define B N7\n" + use("A B");
  text += "#define Q R\n" + use("Q R") + "#define R 9\n" + use("Q R");
  expect_same_ways(text, "aliases");
  filter_outcome fast = run(text, false);
  EXPECT_EQ(fast.status, 0);
  EXPECT_NE(fast.out.find("\n1 1 1\n"), std::string::npos);
  EXPECT_NE(fast.out.find("\n\"two\" \"two\"\n"), std::string::npos);
  EXPECT_NE(fast.out.find("\nA B C\n"), std::string::npos);
  EXPECT_NE(fast.out.find("\n7 7\n"), std::string::npos);
  EXPECT_NE(fast.out.find("\nR R\n"), std::string::npos);
  EXPECT_NE(fast.out.find("\n9 9\n"), std::string::npos);
}

// Directive lines of the common shape and their near misses, each among
// enough text for the fast copy, against the token-by-token scan.
TEST(FastPath, DirectiveLinesAndTheirNearMisses) {
  static const char* const lines[] = {
      "#define X 1\n",
      "  #define X 1\n",
      "#define\tX\t-2 \t\n",
      "#define X \"s\"\n",
      "#define X\"s\"\n",
      "#define X Y\n",
      "#define X 12abc\n",
      "#define X 1 2\n",
      "#define X +\n",
      "#define X 1.5\n",
      "#define X \"open\n",
      "#define X\n",
      "#define\n",
      "#defineX 1\n",
      "#define 1 2\n",
      "#define X 1\r\n",
      "#define X 0009\n",
      "#define X -0\n",
      "#define X 99999999999999999999\n",
  };
  const std::string filler = std::string(250, '-') + " X Y\n";
  for (const char* line : lines) expect_same_ways(filler + line + filler + line + filler, line);
}

// Strings in a row, which the walk passes by its masks within a block:
// runs of quotes, strings that hold names or stop at a line end, at every
// place across a block's bounds and the ends of the buffered bytes.
TEST(FastPath, StringsInRowsAtEveryPlace) {
  static const char* const lines[] = {
      "\"\"\"\"\"\"\"\"\n",   "\"\"\"\n",
      "\"X\"\"X\" X\"X\"X\n", "\"\" \"\"X\"\"\n",
      "\"a#b\"\"\\0\"X\n",    "\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"\"X\"\n",
  };
  std::string text = "#define X 1\n";
  for (std::size_t shift = 0; shift < 70; ++shift)
    for (const char* line : lines) text += std::string(shift, '-') + line;
  expect_same_ways(text, "strings in rows");
  std::string near_end = "#define X 1\n" + std::string(8192 - 12 - 5, '-') + "\"\"\"\"\"X\"\"\n";
  expect_same_ways(near_end, "strings in rows at the end of a read");
}

// An alias's replacement is kept ready until a name on its walk is stored
// again: every store of a name on the walk, before it or at its end, must
// make the next use walk again, and stores of names off the walk, cycles
// closed and broken through it, and walks too long to keep must leave every
// use what the token-by-token scan gives.
TEST(FastPath, AliasesReadyUntilANameOnTheirWalkIsStored) {
  const std::string filler = "\n" + std::string(100, '.') + "\n";
  auto use = [&](const std::string& names) { return filler + names + filler; };
  std::string text = "#define A B\n#define B C\n#define C D\n" + use("A A B C D");
  static const char* const stores[] = {
      "#define D 4",
      "#define X 1",
      "#define C 3",
      "#define B \"b\"",
      "#define B C",
      "#define D A",
      "#define D 5",
      "#define C E",
      "#define E F",
      "#define F G",
      "#define G 7",
      "#define G A",
      "#define E 2",
      "#define A B",
      "#define Y A",
      "#define B Y",
      "#define Y 8",
      "#define D -0",
      // A walk too long to keep by its names, to a value longer than an
      // entry holds, then to a cycle off the walk, broken again.
      "#define B C",
      "#define C E",
      "#define E F",
      "#define G \"a string longer than an entry's room\"",
      "#define H I",
      "#define I H",
      "#define G H",
      "#define I 6",
      "#define Z 0",
      "#define H G",
      // A name longer than an entry holds, on a cycle of its own.
      "#define a_name_longer_than_the_room_of_an_entry a_name_longer_than_the_room_of_an_entry",
  };
  for (const char* store : stores)
    text += std::string(store) + "\n" + use("A A Y B C D E F G A H I a_name_longer_than_the_room_of_an_entry A");
  expect_same_ways(text, "aliases kept ready");
}

// More alias entries than their watches have room for, at names that are
// never stored again: once the room runs out every entry watched goes, and
// a store after that must still reach the entries made since.
TEST(FastPath, AliasesBeyondTheRoomOfTheirWatches) {
  std::string text;
  auto name = [](const char* head, int k) { return head + std::to_string(k); };
  constexpr int aliases = 12000;
  for (int k = 0; k < aliases; ++k)
    text += "#define " + name("a", k) + " " + name("b", k) + "\n#define " + name("b", k) + " " + name("c", k) +
            "\n#define " + name("c", k) + " " + std::to_string(k) + "\n";
  // In groups used a few times each, so that entries are made and used.
  for (int group = 0; group < aliases; group += 200)
    for (int round = 0; round < 4; ++round)
      for (int k = group; k < group + 200; ++k) text += name("a", k) + (k % 16 == 15 ? "\n" : " ");
  for (int k = 0; k < aliases; k += 97)
    text += "#define " + name("c", k) + " \"now " + std::to_string(k) + "\"\n" + name("a", k) + " " + name("a", k + 1) +
            "\n#define " + name("b", k + 1) + " " + name("c", k) + "\n" + name("a", k + 1) + "\n";
  expect_same_ways(text, "aliases beyond their watches");
}

// Redefinitions, each line ending at every byte shortly before the ends of
// the scanner's reads and of its buffer, where the name may lie within
// sixteen bytes of the last byte read: the look-up reads words at a name.
TEST(FastPath, RedefinitionsAtTheEndsOfTheBufferedBytes) {
  static const char* const names[] = {"A", "abcdefgh", "abcdefghijklmno", "abcdefghijklmnop", "abcdefghijklmnopq"};
  static const char* const values[] = {"7", "\"s\"", "B"};
  for (std::size_t boundary : {std::size_t{8192}, std::size_t{16384}, std::size_t{24576}}) {
    for (const char* name : names) {
      std::string head = "#define B 1\n#define " + std::string(name) + " 0\n";
      for (std::size_t k = 0; k <= 20; ++k) {
        std::string line = "#define " + std::string(name) + " " + values[k % 3] + "\n";
        std::string text = head;
        while (text.size() + 100 + line.size() + k < boundary) text += std::string(99, '-') + "\n";
        text += std::string(boundary - k - line.size() - text.size() - 1, '-') + "\n" + line;
        text += std::string(name) + " B\n" + std::string(300, '-') + "\n";
        expect_same_ways(text,
                         std::string(name) + " ending " + std::to_string(k) + " before " + std::to_string(boundary));
      }
    }
  }
}

// Text in which most identifiers are defined, so that every one is
// written from its entry, defined or not: names used before their first
// definition, and between a definition and a redefinition as an alias,
// must come out as what holds at each use, not as what their entries last
// held.
TEST(FastPath, NamesUsedBeforeTheirDefinitionInDenseText) {
  std::string dense;
  for (int k = 0; k < 40; ++k) dense += "#define D" + std::to_string(k) + " " + std::to_string(k) + "\n";
  std::string uses;
  for (int k = 0; k < 40; ++k) uses += "D" + std::to_string(k) + (k % 8 == 7 ? "\n" : " ");
  std::string text = dense;
  for (int round = 0; round < 200; ++round) text += uses + "late lat3 D1late late\n";
  text += "#define late 5\n" + uses + "late lat3 late\n" + uses;
  text += "#define lat3 late\n" + uses + "lat3 late\n" + uses;
  text += "#define late \"s\"\n" + uses + "lat3 late\n" + uses;
  expect_same_ways(text, "names used before their definition");
  filter_outcome fast = run(text, false);
  EXPECT_NE(fast.out.find("late lat3 D1late late\n"), std::string::npos);
  EXPECT_NE(fast.out.find("5 lat3 5\n"), std::string::npos);
  EXPECT_NE(fast.out.find("5 5\n"), std::string::npos);
  EXPECT_NE(fast.out.find("\"s\" \"s\"\n"), std::string::npos);
}

// A text that defines its names as it goes and uses the latest at once,
// so that their entries are made as they are stored: names used before
// their definition, redefined, made aliases of and aliases to, with values
// that fit an entry's room and strings that do not.
TEST(FastPath, NamesReadyFromTheirDefinition) {
  std::string text;
  auto name = [](int k) { return "v" + std::to_string(k); };
  for (int k = 0; k < 3000; ++k) {
    if (k % 7 == 3) text += name(k + 2) + " early\n";  // before its definition
    if (k % 5 == 0) {
      text += "#define " + name(k) + " \"" + std::string(static_cast<std::size_t>(k % 40), 's') + "\"\n";
    } else if (k % 11 == 4) {
      text += "#define " + name(k) + " " + name(k - 1) + "\n";
    } else {
      text += "#define " + name(k) + " " + std::to_string(k * 7919 - 40000) + "\n";
    }
    if (k % 13 == 6) text += "#define " + name(k - 2) + " " + std::to_string(k) + "\n";
    if (k % 17 == 9) text += "#define " + name(k - 3) + " " + name(k) + "\n";
    text += name(k) + " = " + name(k - 1) + " + " + name(k - 2) + " - " + name(k - 3) + ";\n";
    if (k % 19 == 10) {  // a new alias whose walk stops at a cycle, which a store of its other name breaks
      const std::string a = "c" + std::to_string(k) + "a", b = "c" + std::to_string(k) + "b";
      const std::string w = "w" + std::to_string(k);
      text += "#define " + a + " " + b + "\n#define " + b + " " + a + "\n#define " + w + " " + a + "\n";
      text += w + " " + w + "\n#define " + b + " " + std::to_string(k) + "\n" + w + "\n";
    }
  }
  expect_same_ways(text, "names defined as the text goes");
  filter_outcome fast = run(text, false);
  EXPECT_NE(fast.out.find("\n23669486 = 23661567 + 23653648 - 23645729;\n"), std::string::npos);
  EXPECT_NE(fast.out.find("\" + 2996 - 23661567;\n"), std::string::npos);  // v2996 redefined
  EXPECT_NE(fast.out.find("\nc2974a c2974a\n2974\n"), std::string::npos);
}

// Names of 60 to 130 bytes, defined and not, starting at every byte of a
// block: their ends lie in the block, in the next one, or past it.
TEST(FastPath, LongNamesAtEveryPlaceOfABlock) {
  std::string text;
  std::vector<std::string> names;
  for (std::size_t length : {60, 63, 64, 65, 100, 127, 128, 130}) {
    names.push_back("N" + std::string(length - 2, 'x') + static_cast<char>('a' + names.size()));
    if (names.size() % 2 == 0) text += "#define " + names.back() + " v" + std::to_string(names.size()) + "\n";
  }
  for (std::size_t shift = 0; shift < 64; ++shift)
    for (const std::string& name : names) text += std::string(shift, '-') + name + " " + name + "-\n";
  expect_same_ways(text, "long names");
}

}  // namespace
