// Writes the benchmark's inputs: deterministic for a given kind, size and
// seed, so that two runs (or two machines) time the very same bytes.
//
//   gen_corpus KIND SIZE SEED > FILE
//   gen_corpus sweep SIZE SEED NAMES > FILE
//   gen_corpus sweep-random SIZE SEED NAMES > FILE
//   gen_corpus lines SIZE SEED LINE STRINGS > FILE
//
// KIND is code, prose, longlines, manynames or longtoken; SIZE is the
// approximate output size in bytes (for manynames the size of the text after
// the definitions; for longtoken the length of the string value; for sweep
// the size of the text around the directives, which come on top; lines are
// of about LINE bytes, STRINGS percent of their items strings). Every
// directive written is well formed, so a run over any corpus ends with
// status 0; the redefinition warnings it draws are counted on stderr. For
// sweep, sweep-random and manynames, stderr also tells the names, the
// directives, the bytes of text and the uses of defined names in the text,
// which bench/run.sh reads.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

// ---- Random numbers ----

static std::uint64_t rng_state;  // splitmix64: fast, and fixed by the seed alone

static std::uint64_t next_random() {
  std::uint64_t z = (rng_state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

static std::uint64_t below(std::uint64_t n) { return next_random() % n; }
static bool chance(unsigned percent) { return below(100) < percent; }

// ---- Output ----

static std::string out;          // the pending output, written in large pieces
static std::uint64_t written;    // bytes already handed to stdout
static std::uint64_t redefinitions;  // directives that redefine a name

static void flush_out() {
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) {
    std::perror("gen_corpus");
    std::exit(1);
  }
  written += out.size();
  out.clear();
}

static std::uint64_t total() { return written + out.size(); }

static void put(const std::string& s) { out += s; }
static void put(const char* s) { out += s; }
static void put(char c) { out += c; }
static void put_number(long n) { out += std::to_string(n); }

static void end_line() {
  out += '\n';
  if (out.size() >= (1u << 20)) flush_out();
}

// ---- Vocabulary ----

static const char* const syllables[] = {
    "ba", "co", "de", "fi", "gu", "ha", "ki", "lo", "ma", "ne", "pi", "qu", "ra", "si",
    "tu", "va", "we", "xi", "yo", "ze", "st", "ar", "en", "th", "or", "le", "in", "al",
};

static std::string make_word(unsigned syllable_count) {
  std::string w;
  for (unsigned i = 0; i < syllable_count; ++i) w += syllables[below(sizeof syllables / sizeof *syllables)];
  return w;
}

// Identifiers in the styles real code mixes: UPPER_CASE constants,
// lower_case variables, CamelCase types, with digits in their tails.
static std::string make_name(std::uint64_t index) {
  std::string w = make_word(1 + static_cast<unsigned>(below(3)));
  std::string name;
  switch (index % 3) {
    case 0:
      for (char c : w) name += static_cast<char>(c - 'a' + 'A');
      name += '_';
      break;
    case 1:
      name = w + "_";
      break;
    default:
      name = w;
      name[0] = static_cast<char>(name[0] - 'a' + 'A');
      break;
  }
  name += std::to_string(index);
  return name;
}

static std::vector<std::string> make_names(std::size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) names.push_back(make_name(i));
  return names;
}

static const std::string& pick(const std::vector<std::string>& v) { return v[below(v.size())]; }

static void put_string_literal(unsigned min_words, unsigned max_words) {
  put('"');
  unsigned words = min_words + static_cast<unsigned>(below(max_words - min_words + 1));
  for (unsigned i = 0; i < words; ++i) {
    if (i > 0) put(' ');
    put(make_word(1 + static_cast<unsigned>(below(3))));
  }
  put('"');
}

// The directive line of `name` with an integer, string or alias value; the
// alias's target is drawn only when one is wanted, so that the random
// numbers, and so the corpus, stay what they were.
template <typename Target>
static void put_definition(const std::string& name, Target target) {
  put("#define ");
  put(name);
  put(' ');
  unsigned kind = static_cast<unsigned>(below(10));
  if (kind < 5) {
    put_number(static_cast<long>(below(200000)) - 1000);
  } else if (kind < 8) {
    put_string_literal(1, 4);
  } else {
    put(target());
  }
  end_line();
}

// One directive with an integer, string or alias value. Aliases point at
// other names of the same vocabulary, so chains and the odd cycle occur.
static void put_define(const std::vector<std::string>& names, std::vector<char>& defined) {
  std::size_t k = below(names.size());
  if (defined[k]) ++redefinitions;
  defined[k] = 1;
  put_definition(names[k], [&]() -> const std::string& { return pick(names); });
}

// ---- Corpora ----

static const char* const operators[] = {" = ", " + ", " - ", " * ", " / ", " == ", " < ", " && ", ", "};

// The code shape is shared by code and sweep, which differ only in which
// names the text uses and when a directive comes: `Names` supplies both.
// Code's draws must stay in their order, or its bytes (and earlier figures)
// would change.
template <class Names>
static void put_expression(Names& names, const std::vector<std::string>& locals, unsigned terms) {
  for (unsigned t = 0; t < terms; ++t) {
    if (t > 0) put(operators[1 + below(sizeof operators / sizeof *operators - 1)]);
    unsigned kind = static_cast<unsigned>(below(10));
    if (kind < 5) {
      put(names.use());
    } else if (kind < 7) {
      put(pick(locals));
    } else if (kind < 9) {
      put_number(static_cast<long>(below(1000)));
    } else {
      put_string_literal(1, 3);
    }
  }
}

static const std::vector<std::string> code_locals = {
    "i", "j", "n", "len", "buf", "ptr", "count", "result", "tmp", "x", "y"};

template <class Names>
static void put_code_line(Names& names) {
  static const char* const indents[] = {"", "    ", "        ", "\t", "\t\t"};
  put(indents[below(5)]);
  switch (below(8)) {
    case 0:
      put("if (");
      put_expression(names, code_locals, 2 + static_cast<unsigned>(below(2)));
      put(") {");
      break;
    case 1:
      put("}");
      break;
    case 2:
      put("return ");
      put_expression(names, code_locals, 1 + static_cast<unsigned>(below(3)));
      put(';');
      break;
    case 3:
      put(names.use());
      put('(');
      put_expression(names, code_locals, 1 + static_cast<unsigned>(below(4)));
      put(");");
      break;
    case 4:
      put("/* ");
      put(make_word(2));
      put(' ');
      put(names.use());
      put(" */");
      break;
    default:
      put(pick(code_locals));
      put(" = ");
      put_expression(names, code_locals, 2 + static_cast<unsigned>(below(4)));
      put(';');
      break;
  }
  end_line();
}

// Code: 2000 names, any of them used anywhere, a directive on every 20th line.
struct CodeNames {
  std::vector<std::string> names = make_names(2000);
  std::vector<char> defined = std::vector<char>(names.size());
  const std::string& use() { return pick(names); }
};

static void make_code(std::uint64_t size) {
  CodeNames names;
  std::uint64_t line = 0;
  while (total() < size) {
    ++line;
    if (line % 20 == 0) {
      put_define(names.names, names.defined);
      continue;
    }
    put_code_line(names);
  }
}

// What bench/run.sh reads of a corpus whose text uses defined names: its
// time is read against as many look-ups at random in a table of NAMES.
static void print_text_info(const char* kind, std::uint64_t names, std::uint64_t directives, std::uint64_t text,
                            std::uint64_t uses) {
  std::fprintf(stderr, "%s: %llu names, %llu directives, %llu bytes of text, %llu uses\n", kind,
               static_cast<unsigned long long>(names), static_cast<unsigned long long>(directives),
               static_cast<unsigned long long>(text), static_cast<unsigned long long>(uses));
}

// Sweep: the code shape with a table of any size. Directive j defines name
// j modulo NAMES, so each name is new once and is then redefined in turn;
// the text uses the names of the last directives, so that the names in use
// stay as many (and as likely to be in the caches) at every table size,
// and only the table's size changes from one sweep point to the next.
struct SweepNames {
  static constexpr std::size_t window = 2000;  // the code corpus's vocabulary
  // A name defined and not yet used waits at most this many directives for
  // a use: with millions of names there is about one use for each
  // directive, and an unbounded queue would have its names used ever later.
  static constexpr std::size_t waiting = 16;

  std::vector<std::string> names;
  std::vector<std::size_t> recent;  // the names of the last `window` directives, in a ring
  std::deque<std::size_t> unused;   // defined since the text last used them
  std::uint64_t directives = 0;
  std::uint64_t uses = 0;  // of names, every one defined when used

  explicit SweepNames(std::size_t count) : names(make_names(count)) { recent.reserve(window); }

  // The first directive comes before the first line of text, so the text
  // always has a recent name to use.
  const std::string& recent_name() { return names[recent[below(recent.size())]]; }

  const std::string& use() {
    ++uses;
    if (unused.empty()) return recent_name();
    std::size_t k = unused.front();
    unused.pop_front();
    return names[k];
  }

  // As put_define, with an alias standing for a recent name, so that chains
  // and the odd cycle form among the names in use (the very first alias
  // stands for the next directive's name, not yet defined).
  void put_directive() {
    std::size_t k = static_cast<std::size_t>(directives % names.size());
    if (directives >= names.size()) ++redefinitions;
    put_definition(names[k], [&]() -> const std::string& {
      return recent.empty() ? names[(k + 1) % names.size()] : recent_name();
    });
    if (recent.size() < window) {
      recent.push_back(k);
    } else {
      recent[directives % window] = k;
    }
    unused.push_back(k);
    if (unused.size() > waiting) unused.pop_front();
    ++directives;
  }
};

// SIZE counts the text alone, so that every sweep point substitutes the
// same text whatever its number of directives: two million directives take
// some 50 MB by themselves, which 10 MB of input could not hold. The
// directives are spread evenly over the text: one on every 20th line as in
// code, and more where needed for NAMES of them.
static void make_sweep(std::uint64_t size, std::uint64_t name_count) {
  SweepNames names(static_cast<std::size_t>(name_count));
  // Directives due once `text` bytes of text are written: the first before
  // any text, the last (the NAMESth) by the end.
  const double per_byte = static_cast<double>(name_count) / static_cast<double>(size);
  auto due = [&](std::uint64_t text) {
    auto share = static_cast<std::uint64_t>(per_byte * static_cast<double>(text));
    return share + 1 < name_count ? share + 1 : name_count;
  };
  std::uint64_t text = 0;
  std::uint64_t line = 0;
  while (text < size || names.directives < name_count || !names.unused.empty()) {
    ++line;
    if (line % 20 == 0 || names.directives < due(text)) {
      names.put_directive();
      continue;
    }
    std::uint64_t before = total();
    put_code_line(names);
    text += total() - before;
  }
  print_text_info("sweep", name_count, names.directives, text, names.uses);
}

// Sweep-random: the same names and code shape, with every directive on top
// and the text using names at random from the whole table, so that a use
// seldom finds its name in a cache: the table's size at the memory's pace.
// Aliases stand for any name, as in code.
struct RandomNames {
  std::vector<std::string> names;
  std::uint64_t uses = 0;
  explicit RandomNames(std::size_t count) : names(make_names(count)) {}
  const std::string& use() {
    ++uses;
    return pick(names);
  }
};

static void make_sweep_random(std::uint64_t size, std::uint64_t name_count) {
  RandomNames names(static_cast<std::size_t>(name_count));
  for (const std::string& name : names.names)
    put_definition(name, [&]() -> const std::string& { return pick(names.names); });
  std::uint64_t text = 0;
  while (text < size) {
    std::uint64_t before = total();
    put_code_line(names);
    text += total() - before;
  }
  print_text_info("sweep-random", name_count, name_count, text, names.uses);
}

static void make_prose(std::uint64_t size) {
  std::vector<std::string> words;
  for (int i = 0; i < 600; ++i) words.push_back(make_word(1 + static_cast<unsigned>(below(4))));
  std::vector<std::string> names = make_names(50);
  std::vector<char> defined(names.size());
  std::uint64_t line = 0;
  while (total() < size) {
    ++line;
    if (line % 1000 == 0) {
      put_define(names, defined);
      continue;
    }
    if (line % 12 == 0) {  // a blank line between paragraphs
      end_line();
      continue;
    }
    std::size_t length = 0;
    bool capital = true;
    while (length < 60 + below(15)) {
      if (length > 0) {
        unsigned p = static_cast<unsigned>(below(20));
        const char* separator = p == 0 ? ". " : p == 1 ? ", " : " ";
        capital = p == 0;
        put(separator);
        length += std::strlen(separator);
      }
      std::string w = chance(2) ? pick(names) : pick(words);
      if (capital && w[0] >= 'a') w[0] = static_cast<char>(w[0] - 'a' + 'A');
      put(w);
      length += w.size();
    }
    put('.');
    end_line();
  }
}

// Generated data: records of several kilobytes on one line each, mostly
// quoted texts and numbers with a few names among them.
static void make_long_lines(std::uint64_t size) {
  std::vector<std::string> names = make_names(2000);
  std::vector<char> defined(names.size());
  std::uint64_t line = 0;
  while (total() < size) {
    ++line;
    if (line % 20 == 0) {
      put_define(names, defined);
      continue;
    }
    std::uint64_t length = 2048 + below(6144);
    std::uint64_t start = total();
    put('{');
    while (total() - start < length) {
      switch (below(6)) {
        case 0:
        case 1: put_string_literal(4, 40); break;
        case 2: put_number(static_cast<long>(below(100000000))); break;
        case 3: put(pick(names)); break;
        default: put(std::string(8 + below(64), chance(50) ? ' ' : '-')); break;
      }
      put(", ");
    }
    put('}');
    end_line();
  }
}

// A million distinct definitions, then text that names them at random.
static void make_many_names(std::uint64_t size) {
  const std::size_t count = 1000000;
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // A scrambled index spelled in base 36 behind a letter: short, with no
    // pattern that would favour a hash, and distinct, since multiplying by a
    // number prime to 36 permutes the residues modulo 36^6.
    std::uint64_t v = (i * 1000003 + 12345) % 2176782336ULL;
    std::string name(1, static_cast<char>('a' + i % 26));
    for (int d = 0; d < 6; ++d, v /= 36) name += "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
    name += std::to_string(i % 10);
    names.push_back(name);
  }
  for (std::size_t i = 0; i < count; ++i) {
    put("#define ");
    put(names[i]);
    put(' ');
    unsigned kind = static_cast<unsigned>(below(10));
    if (kind < 7) {
      put_number(static_cast<long>(below(1000000)));
    } else if (kind < 9) {
      put_string_literal(1, 2);
    } else {
      put(names[below(count)]);
    }
    end_line();
  }
  std::uint64_t text_start = total();
  std::uint64_t uses = 0;
  while (total() - text_start < size) {
    unsigned terms = 3 + static_cast<unsigned>(below(5));
    for (unsigned t = 0; t < terms; ++t) {
      if (t > 0) put(operators[below(sizeof operators / sizeof *operators)]);
      put(names[below(count)]);
    }
    uses += terms;
    put(';');
    end_line();
  }
  print_text_info("manynames", count, count, total() - text_start, uses);
}

// One definition whose string value is SIZE bytes long, then a use of it.
static void make_long_token(std::uint64_t size) {
  put("#define BIG \"");
  static const char pattern[] = "the quick brown fox jumps over the lazy dog 0123456789 ";
  std::uint64_t left = size;
  while (left > 0) {
    std::size_t piece = sizeof pattern - 1 < left ? sizeof pattern - 1 : static_cast<std::size_t>(left);
    out.append(pattern, piece);
    left -= piece;
    if (out.size() >= (1u << 20)) flush_out();
  }
  put('"');
  end_line();
  put("BIG");
  end_line();
}

// Lines: code's vocabulary and its rate of directives a byte, in lines of
// about LINE bytes whose items are strings at STRINGS percent, and names,
// local variables and numbers in code's proportions otherwise, so that
// from one point of a sweep to the next only the line's length, or the
// share of strings, changes. A directive line comes for each 700 bytes of
// text, as in code (a directive every 20 lines of about 35 bytes), between
// the long lines.
static void make_lines(std::uint64_t size, std::uint64_t line_bytes, unsigned string_percent) {
  CodeNames names;
  double directives_due = 0;
  while (total() < size) {
    const std::uint64_t line_start = total();
    while (total() - line_start < line_bytes) {
      if (total() > line_start) put("; ");
      put(pick(code_locals));
      put(" = ");
      unsigned terms = 2 + static_cast<unsigned>(below(4));
      for (unsigned t = 0; t < terms; ++t) {
        if (t > 0) put(operators[1 + below(sizeof operators / sizeof *operators - 1)]);
        if (below(100) < string_percent) {
          put_string_literal(1, 3);
          continue;
        }
        unsigned kind = static_cast<unsigned>(below(9));
        if (kind < 5) {
          put(names.use());
        } else if (kind < 7) {
          put(pick(code_locals));
        } else {
          put_number(static_cast<long>(below(1000)));
        }
      }
    }
    end_line();
    for (directives_due += static_cast<double>(total() - line_start) / 700; directives_due >= 1; directives_due -= 1)
      put_define(names.names, names.defined);
  }
}

int main(int argc, char** argv) {
  bool sweep_random = argc > 1 && std::strcmp(argv[1], "sweep-random") == 0;
  bool sweep = sweep_random || (argc > 1 && std::strcmp(argv[1], "sweep") == 0);
  bool lines = argc > 1 && std::strcmp(argv[1], "lines") == 0;
  std::uint64_t size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  std::uint64_t name_count = sweep && argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0;
  std::uint64_t line_bytes = lines && argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0;
  std::uint64_t string_percent = lines && argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 0;
  if (argc != (sweep ? 5 : lines ? 6 : 4) || (sweep && (size == 0 || name_count == 0)) ||
      (lines && (line_bytes == 0 || string_percent > 100))) {
    std::fputs(
        "usage: gen_corpus code|prose|longlines|manynames|longtoken SIZE SEED\n"
        "       gen_corpus sweep|sweep-random SIZE SEED NAMES     (SIZE and NAMES at least 1)\n"
        "       gen_corpus lines SIZE SEED LINE STRINGS   (LINE bytes a line, STRINGS percent of items)\n",
        stderr);
    return 2;
  }
  rng_state = std::strtoull(argv[3], nullptr, 10);
  std::string kind = argv[1];
  if (sweep_random) {
    make_sweep_random(size, name_count);
  } else if (sweep) {
    make_sweep(size, name_count);
  } else if (lines) {
    make_lines(size, line_bytes, static_cast<unsigned>(string_percent));
  } else if (kind == "code") {
    make_code(size);
  } else if (kind == "prose") {
    make_prose(size);
  } else if (kind == "longlines") {
    make_long_lines(size);
  } else if (kind == "manynames") {
    make_many_names(size);
  } else if (kind == "longtoken") {
    make_long_token(size);
  } else {
    std::fprintf(stderr, "gen_corpus: unknown kind %s\n", argv[1]);
    return 2;
  }
  flush_out();
  std::fprintf(stderr, "%s: %llu bytes, %llu redefinitions\n", argv[1],
               static_cast<unsigned long long>(written), static_cast<unsigned long long>(redefinitions));
  return 0;
}
