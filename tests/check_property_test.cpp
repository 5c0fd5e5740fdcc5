// defsub-check over random templates, in process, against what defsub does
// with them: the check is silent on a text exactly when defsub ends it
// normally, says nothing, makes every directive line vanish whole, and no
// store of it closes an alias cycle; and each kind of mistake, put at any
// line of a clean template, is reported once, at its line.

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "generator.h"
#include "in_process.h"

namespace {

// The definitions that a template's lines store, in order, as far as the
// alias links go: enough to tell whether a store closes a cycle, found
// here by walking the links, apart from the table's own flags.
struct alias_model {
  std::map<std::string, std::string> target;  // the aliases; other definitions are absent
  bool closed = false;

  void store(const std::string& name, const std::string& value) {
    if (value.empty() || !(std::isalpha(static_cast<unsigned char>(value[0])) || value[0] == '_')) {
      target.erase(name);
      return;
    }
    target[name] = value;
    std::string at = value;
    for (std::size_t steps = 0; steps <= target.size(); ++steps) {
      if (at == name) {
        closed = true;
        return;
      }
      auto next = target.find(at);
      if (next == target.end()) return;
      at = next->second;
    }
  }
};

// A line, whether it holds a directive, and what it stores.
struct line {
  std::string text;
  bool directive;
  std::vector<std::pair<std::string, std::string>> stores;
};

const char* const names[] = {"A", "B", "C", "long_name_1", "x"};
const char* const values[] = {"1", "-7", "+0", "\"s\"", "\"\"", "A", "B", "C", "x", "99999999999999999999"};
// Ordinary lines, which hold no directive: a name inside a string, "# define"
// and "#defineA" stay text.
const char* const texts[] = {"A B C x", "plain words", "\"A\" A", "# define A 1", "#defineA 1", "", "  x  ",
                             "x = A; y = \"#define B 2\";", "12 -3 +4 A1", "\tlong_name_1\t"};

std::string blanks(generator& g) { return g.below(3) == 0 ? std::string(1 + g.below(3), g.below(2) ? ' ' : '\t') : ""; }

line directive(generator& g, const std::string& name, const std::string& value) {
  return {blanks(g) + "#define " + name + " " + value + blanks(g), true, {{name, value}}};
}

// A line of any kind, clean or with a mistake of each kind that defsub-check
// reports: too few items, malformed, text before the name or after the
// value, a directive after other text (redefinitions and cycles come from
// the few names the lines share).
line random_line(generator& g, bool clean_kinds) {
  std::string n = g.pick(names);
  std::string v = g.pick(values);
  static const unsigned clean[] = {0, 10, 11, 12};
  switch (clean_kinds ? clean[g.below(4)] : g.below(16)) {
    case 0:
    case 1:
    case 2: return {g.pick(texts), false, {}};
    case 3: return {"#define " + n + blanks(g), true, {}};
    case 4: {
      static const char* const bad[] = {"!", "(", "\"open", "\r", "+", "1.5", "\x7f", "\xc3\xa9", "/", ";"};
      std::string b = g.pick(bad);
      return {"#define " + n + " " + b, true, b == "1.5" ? std::vector<std::pair<std::string, std::string>>{{n, "1"}}
                                                          : std::vector<std::pair<std::string, std::string>>{}};
    }
    case 5: return {"#define " + n + " " + v + " !", true, {{n, v}}};
    case 6: return {"#define " + n + " \"a\\\"b\"", true, {{n, "\"a\\\""}}};
    case 7: {
      static const char* const after[] = {"30s", "0xCAFE", "1e3", "1 2", "\"hi\" \"there\"", "B EXTRA", "-1 +2"};
      std::string a = g.pick(after);
      std::string stored = a.substr(0, a.find_first_not_of("+-0123456789", 1));
      if (a[0] == '"') stored = "\"hi\"";
      if (a[0] == 'B') stored = "B";
      return {"#define " + n + " " + a, true, {{n, stored}}};
    }
    case 8: return {"#define 5 " + n + " " + v, true, {{n, v}}};
    case 9: return {std::string(g.pick(texts)) + " #define " + n + " " + v, true, {{n, v}}};
    case 10: {
      std::string m = g.pick(names);
      std::string w = g.pick(values);
      return {"#define " + n + " " + v + " #define " + m + " " + w, true, {{n, v}, {m, w}}};
    }
    case 11: return {"#define " + n + " #define " + n + " " + v, true, {{n, v}}};
    default: return directive(g, n, v);
  }
}

// Where the input buffer of 16384 bytes is refilled: a long line of text
// now and then moves the lines after it across the place.
line padding(generator& g) { return {std::string(16300 + g.below(160), 'w'), false, {}}; }

struct templ {
  std::vector<line> lines;
  bool last_newline = true;
  std::string text() const {
    std::string t;
    for (std::size_t k = 0; k < lines.size(); ++k)
      t += lines[k].text + (k + 1 < lines.size() || last_newline ? "\n" : "");
    return t;
  }
};

// The output of each line of a text, from the output of the text with a
// line of its own after each: a directive line writes no newline, so the
// sentinel ends what it wrote. No line of the templates holds its bytes.
const std::string sentinel = "\x7f@@\n";

std::vector<std::string> outputs_by_line(const templ& t) {
  std::string marked;
  for (std::size_t k = 0; k < t.lines.size(); ++k) {
    marked += t.lines[k].text;
    if (k + 1 < t.lines.size() || t.last_newline) marked += "\n" + sentinel;
  }
  input_plan plan;
  plan.data = marked;
  std::string out = run_filter(plan).out;
  std::vector<std::string> by_line;
  for (std::size_t at = 0;;) {
    std::size_t end = out.find(sentinel, at);
    if (end == std::string::npos) {
      by_line.push_back(out.substr(at));
      break;
    }
    by_line.push_back(out.substr(at, end - at));
    at = end + sentinel.size();
  }
  return by_line;
}

filter_outcome check_of(const std::string& text, std::uint64_t pieces) {
  input_plan plan;
  plan.data = text;
  plan.pieces_seed = pieces;
  plan.check_label = "t";
  return run_filter(plan);
}

TEST(CheckProperty, SilentExactlyWhenEveryDirectiveLineVanishesCleanly) {
  int silent = 0;
  int reported = 0;
  for (std::uint64_t seed = 1; seed <= 2500; ++seed) {
    generator g{seed * 7919};
    templ t;
    // Templates of few mistakes or many, and some of clean kinds of line
    // only, where redefinitions and cycles are the mistakes.
    const std::size_t mistakes_in = 1 + g.below(8);
    for (std::size_t n = 1 + g.below(12); n-- > 0;)
      t.lines.push_back(g.below(40) == 0 ? padding(g) : random_line(g, g.below(8) >= mistakes_in));
    t.last_newline = g.below(8) != 0;
    const std::string text = t.text();

    input_plan plan;
    plan.data = text;
    filter_outcome run = run_filter(plan);
    bool vanish = true;
    alias_model model;
    for (const line& each : t.lines)
      for (const auto& [name, value] : each.stores) model.store(name, value);
    if (run.status == 0) {  // else the output stops at the malformed line
      std::vector<std::string> out = outputs_by_line(t);
      ASSERT_EQ(out.size(), t.lines.size() + (t.last_newline ? 1 : 0)) << printable(text);
      for (std::size_t k = 0; k < t.lines.size(); ++k)
        if (t.lines[k].directive && !out[k].empty()) vanish = false;
    }
    const bool clean = run.status == 0 && run.err.empty() && vanish && !model.closed;
    filter_outcome checked = check_of(text, g.below(2) != 0 ? seed : 0);
    ASSERT_EQ(checked.status, 0) << printable(text);
    ASSERT_EQ(checked.err.empty(), clean) << printable(text) << "\ndefsub: " << printable(run.err) << " status "
                                          << run.status << (vanish ? "" : ", a line written")
                                          << (model.closed ? ", a cycle closed" : "") << "\ncheck: "
                                          << printable(checked.err);
    (clean ? silent : reported) += 1;
  }
  // Both sides are well represented.
  EXPECT_GT(silent, 300);
  EXPECT_GT(reported, 300);
}

// A clean template: distinct names defined once each, used by later text,
// no alias among them that could close a cycle, and plain text between.
templ clean_template(generator& g) {
  templ t;
  std::size_t defined = 0;
  for (std::size_t n = 2 + g.below(14); n-- > 0;) {
    switch (g.below(5)) {
      case 0: t.lines.push_back(g.below(12) == 0 ? padding(g) : line{"text of its own, \"K1\" 12", false, {}}); break;
      case 1:
        if (defined > 0) {
          t.lines.push_back({"use K" + std::to_string(g.below(defined)) + " here", false, {}});
          break;
        }
        [[fallthrough]];
      default: {
        static const char* const plain_values[] = {"1", "-7", "+0", "\"s\"", "\"\"", "99999999999999999999"};
        std::string name = "K" + std::to_string(defined);
        // An alias only to a name defined before, which never leads back.
        std::string value =
            defined > 0 && g.below(3) == 0 ? "K" + std::to_string(g.below(defined)) : g.pick(plain_values);
        t.lines.push_back(directive(g, name, value));
        ++defined;
      }
    }
  }
  t.last_newline = g.below(6) != 0;
  return t;
}

// One mistake of a given kind on one line, with names of its own; the
// redefinition takes a name defined before it, and is left out where
// there is none.
struct mistake {
  const char* kind;
  const char* line;  // M is its own name
};
const mistake mistakes[] = {
    {"too few items", "#define M"},
    {"too few items", "  #define \t"},
    {"malformed", "#define M !"},
    {"malformed", "#define M 1 2 /"},
    {"malformed", "#define M \"a\\\"b\""},
    {"closes an alias cycle", "#define M M"},
    {"directive after other text", "text #define M 1"},
    {"text after the value", "#define M 30s"},
    {"text after the value", "#define M 0xCAFE"},
    {"text after the value", "#define M 1 2"},
    {"text after the value", "#define M \"hi\" \"there\""},
    {"text after the value", "#define M TARGET EXTRA"},
    {"text before the name", "#define 5 M 1"},
    {"redefinition", "#define K0 5"},
};

TEST(CheckProperty, EachMistakeOnceAtItsLine) {
  int placed = 0;
  for (std::uint64_t seed = 1; seed <= 600; ++seed) {
    generator g{seed * 104729};
    templ t = clean_template(g);
    const std::string clean_text = t.text();
    ASSERT_EQ(check_of(clean_text, 0).err, "") << printable(clean_text);
    const mistake& m = mistakes[seed % (sizeof mistakes / sizeof *mistakes)];
    std::size_t at = g.below(t.lines.size() + 1);
    if (std::string(m.kind) == "redefinition") {
      std::size_t first = 0;
      while (first < t.lines.size() && t.lines[first].text.find("#define K0 ") == std::string::npos) ++first;
      if (first == t.lines.size()) continue;
      at = first + 1 + g.below(t.lines.size() - first);
    }
    t.lines.insert(t.lines.begin() + static_cast<std::ptrdiff_t>(at), line{m.line, true, {}});
    if (at == t.lines.size() - 1 && !t.last_newline && std::string(m.kind) == "too few items")
      t.last_newline = true;  // cut by the end of the input, it is no mistake
    const std::string text = t.text();
    filter_outcome checked = check_of(text, g.below(2) != 0 ? seed : 0);
    const std::string place = "t:" + std::to_string(at + 1) + ":";
    ASSERT_EQ(checked.err.find('\n'), checked.err.size() - 1) << m.line << "\n" << printable(text) << "\n"
                                                              << printable(checked.err);
    EXPECT_EQ(checked.err.substr(0, place.size()), place) << printable(text) << "\n" << printable(checked.err);
    EXPECT_NE(checked.err.find(m.kind), std::string::npos) << printable(checked.err);
    ++placed;
  }
  EXPECT_GT(placed, 500);
}

}  // namespace
