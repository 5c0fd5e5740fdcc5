// libFuzzer target: arbitrary bytes through the whole filter, in process.
// Besides what the sanitizers catch, each input is checked for
//  - the fast copying of ordinary text: the same outcome as token by token
//    through the actions;
//  - refill independence: the same output, messages and status whether the
//    input arrives whole or in random pieces with interrupted reads;
//  - the table after every store: each item in the bucket of its name, the
//    count and the growth rule kept, and every in_cycle flag equal to what a
//    walk of the alias links says (in the large-table mode, what a store can
//    change, and the whole table before the input's stores and after them);
//  - plain text: an input without a directive keyword comes out unchanged
//    (after the large-table mode's directives: with no message);
//  - messages: only the documented ones, and a status that matches them.
// One input in 64 runs after a prefix that defines thousands of names (the
// large-table mode below), so that its identifiers are looked up, redefined
// and aliased in a table that has grown many times.

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dict.h"
#include "dict/private.h"
#include "in_process.h"
#include "lex.yy.h"
#include "lex/private.h"

namespace {

std::size_t prefix_names;  // of the large-table mode, for the reports; 0 in the other

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  // stderr may be the run's message stream just now: write to fd 2 itself.
  std::string line = std::string("defsub fuzz: ") + what + (detail.empty() ? "" : ": ") + detail;
  if (prefix_names != 0) line += " (after a prefix of " + std::to_string(prefix_names) + " names)";
  line += "\n";
  [[maybe_unused]] ssize_t n = write(2, line.data(), line.size());
  std::abort();
}

const dict_item* target_of(const dict_item* item) {
  return item->tag == ID_TAG ? get_item(item->text_value) : nullptr;
}

void check_growth_rule(std::int64_t count, std::int64_t buckets) {
  if (buckets < 8 || (buckets & (buckets - 1)) != 0) fail("bucket count not 8 times a power of two");
  if (count > 2 * buckets + 1) fail("more than 2 * h_size + 1 items");
}

// Items by address with no allocation per item, since a large table is
// checked whole twice a run.
class item_positions {
 public:
  explicit item_positions(std::size_t n)
      : shift_(64 - static_cast<unsigned>(std::bit_width(2 * n + 1))), slots_(std::size_t{1} << (64 - shift_)) {}
  void put(const dict_item* item, std::size_t at) { slots_[free_or_held(item)] = {item, at}; }
  std::size_t at(const dict_item* item) const {
    const auto& slot = slots_[free_or_held(item)];
    if (slot.first == nullptr) fail("an alias leads to an item outside the chains", item->name);
    return slot.second;
  }

 private:
  std::size_t free_or_held(const dict_item* item) const {
    std::size_t i = (reinterpret_cast<std::uintptr_t>(item) * 0x9E3779B97F4A7C15u) >> shift_;
    while (slots_[i].first != nullptr && slots_[i].first != item) i = (i + 1) & (slots_.size() - 1);
    return i;
  }
  unsigned shift_;
  std::vector<std::pair<const dict_item*, std::size_t>> slots_;
};

constexpr std::size_t no_item = SIZE_MAX;

struct table_truth {
  std::vector<const dict_item*> items;
  std::vector<std::size_t> successor;  // the position of each item's alias target, or no_item
  std::vector<bool> on_cycle;
};

// Whether each item lies on an alias cycle, found without the table's own
// walks: follow successors from every item not yet decided, colouring the
// items of this walk; a walk that meets its own colour has closed a cycle.
table_truth check_table() {
  std::int64_t buckets = dict_bucket_count();
  auto count = static_cast<std::size_t>(dict_item_count());
  table_truth t;
  std::vector<const dict_item*>& items = t.items;
  item_positions index(count);
  for (std::int64_t b = 0; b < buckets; ++b) {
    for (const dict_item* item = dict_bucket(b); item != nullptr; item = item->next) {
      if (static_cast<std::int64_t>(hash(item->name)) != b) fail("item outside the bucket of its name", item->name);
      if (get_item(item->name) != item) fail("name stored twice", item->name);
      if (item->in_cycle != 0 && item->in_cycle != 1) fail("in_cycle neither 0 nor 1", item->name);
      if (items.size() == count) fail("num_items differs from the items in the chains");
      index.put(item, items.size());
      items.push_back(item);
    }
  }
  if (items.size() != count) fail("num_items differs from the items in the chains");
  check_growth_rule(static_cast<std::int64_t>(count), buckets);

  for (const dict_item* item : items) {
    const dict_item* target = target_of(item);
    t.successor.push_back(target == nullptr ? no_item : index.at(target));
  }
  std::vector<std::size_t> colour(count, 0);  // 0: not reached; else the walk that reached it
  t.on_cycle.assign(count, false);
  for (std::size_t start = 0; start < count; ++start) {
    std::size_t walk = start + 1;
    for (std::size_t i = start; i != no_item && colour[i] == 0; i = t.successor[i]) {
      colour[i] = walk;
      std::size_t next = t.successor[i];
      if (next != no_item && colour[next] == walk) {  // closed a cycle: mark it around once
        std::size_t j = next;
        do {
          t.on_cycle[j] = true;
          j = t.successor[j];
        } while (j != next);
        break;
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i)
    if ((items[i]->in_cycle == 1) != t.on_cycle[i])
      fail(t.on_cycle[i] ? "cycle member not flagged" : "flag off any cycle", items[i]->name);
  return t;
}

// ---- The large-table mode ----
//
// A fuzz input defines a few dozen names at most, so by itself it never
// takes the chains through many doublings, the index through many growths
// or a probe across many groups. In this mode the input comes after
// generated directives for two to three thousand names: every identifier
// of one byte but a few and half or more of those of two bytes (the names
// fuzz inputs spell), some of three bytes and longer, and families whose
// base-37 values are equal, so that they share one chain at every table
// size. About a third are aliases, to names defined before or after them
// or never, and some close into cycles of one to six names, which the
// input's own stores may break or join. The names and values follow from
// the input's bytes.

constexpr std::string_view name_bytes = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_0123456789";
constexpr std::size_t first_bytes = 53;  // the ones a name may start with

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_byte(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

struct generator {  // splitmix64
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  std::string name(std::size_t length) {
    std::string s(1, name_bytes[below(first_bytes)]);
    while (s.size() < length) s += name_bytes[below(name_bytes.size())];
    return s;
  }
};

struct table_prefix {
  std::string text;
  std::size_t names = 0;  // each defined once: also the stores the prefix makes
};

std::string integer_value(generator& g) {
  switch (g.below(7)) {
    case 0: return std::to_string(g.below(100));
    case 1: return "-" + std::to_string(g.below(100000));
    case 2: return "+00" + std::to_string(g.below(10));
    case 3: return std::to_string(g.next() >> 1);
    case 4: return g.below(2) == 0 ? "9223372036854775807" : "-9223372036854775808";
    case 5: {  // beyond long: kept as exact decimal text
      std::string digits = "9";
      for (std::size_t n = 19 + g.below(12); digits.size() < n;) digits += static_cast<char>('0' + g.below(10));
      return digits;
    }
    default: return "0";
  }
}

std::string string_value(generator& g) {
  static constexpr std::string_view body = "abc XYZ_019 \t#+-()';:,./\\";
  std::string s = "\"";
  for (std::size_t n = g.below(13); n > 0; --n) s += body[g.below(body.size())];
  return s + "\"";
}

table_prefix large_table_prefix(std::uint64_t seed) {
  generator g{seed};
  std::vector<std::string> names;
  std::unordered_set<std::string> taken;
  auto add = [&](std::string name) {
    if (taken.insert(name).second) names.push_back(std::move(name));
  };
  for (std::size_t a = 0; a < first_bytes; ++a)
    if (g.below(8) != 0) add(std::string(1, name_bytes[a]));
  std::size_t share = 112 + g.below(65);  // of 256: the two-byte names held
  for (std::size_t a = 0; a < first_bytes; ++a)
    for (char b : name_bytes)
      if (g.below(256) < share) add(std::string{name_bytes[a], b});
  for (std::size_t n = 200 + g.below(600); n > 0; --n) add(g.name(3));
  // "Az", "BU" and "C0" all read 2527 in base 37: strung together, they give
  // names of equal value, one bucket at every size.
  static constexpr const char* blocks[] = {"Az", "BU", "C0"};
  for (std::size_t i = 0; i < 81; ++i) {
    if (g.below(4) == 0) continue;
    std::string name;
    for (std::size_t k = i, d = 0; d < 4; ++d, k /= 3) name += blocks[k % 3];
    add(name);
  }
  for (std::size_t n = 20 + g.below(40); n > 0; --n) {
    std::string name;
    for (std::size_t d = 0; d < 8; ++d) name += blocks[g.below(3)];
    add(name);
  }
  static constexpr std::size_t long_lengths[] = {9, 15, 17, 24, 31, 40, 64, 65};
  for (std::size_t n = 24; n > 0; --n) add(g.name(long_lengths[g.below(std::size(long_lengths))]));
  for (std::size_t i = names.size(); i > 1; --i) std::swap(names[i - 1], names[g.below(i)]);

  std::vector<std::string> values(names.size());
  for (std::string& value : values) {
    std::size_t kind = g.below(16);
    if (kind < 7) {
      value = integer_value(g);
    } else if (kind < 10) {
      value = string_value(g);
    } else if (kind < 15) {
      value = names[g.below(names.size())];
    } else {
      do value = g.name(4 + g.below(3));
      while (taken.count(value) != 0);
    }
  }
  for (std::size_t rings = names.size() / 40; rings > 0; --rings) {
    std::size_t length = 1 + g.below(6);
    std::vector<std::size_t> ring(length);
    for (std::size_t& at : ring) at = g.below(names.size());
    for (std::size_t k = 0; k < length; ++k) values[ring[k]] = names[ring[(k + 1) % length]];
  }

  table_prefix prefix;
  prefix.names = names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    switch (g.below(16)) {  // mostly the shape that is read in one go, now and then another
      case 0: prefix.text += "  #define\t" + names[i] + "  " + values[i] + " \n"; break;
      case 1: prefix.text += "\t#define " + names[i] + "\t" + values[i] + "\n"; break;
      default: prefix.text += "#define " + names[i] + " " + values[i] + "\n"; break;
    }
  }
  return prefix;
}

// The words that may be a directive's name, in the order of the text: every
// identifier on a line after a keyword and its blank. The name is the first
// identifier of the directive (integers and strings before it are written
// out), but a string before it may hold words of its own, so all are kept.
std::vector<std::string> names_after_keyword(std::string_view s) {
  std::vector<std::string> names;
  std::size_t scanned = 0;
  for (std::size_t at = s.find("#define"); at != std::string_view::npos; at = s.find("#define", at + 1)) {
    std::size_t p = at + 7;
    if (p == s.size() || (s[p] != ' ' && s[p] != '\t')) continue;
    p = std::max(p, scanned);
    std::size_t line_end = std::min(s.find('\n', p), s.size());
    while (p < line_end) {
      if (!is_name_byte(s[p])) {
        ++p;
        continue;
      }
      std::size_t end = p;
      while (end < line_end && is_name_byte(s[end])) ++end;
      while (p < end && !is_name_start(s[p])) ++p;  // the digits of an integer in front: "12B" is 12 and B
      if (p < end) names.emplace_back(s.substr(p, end - p));
      p = end;
    }
    scanned = line_end;
  }
  return names;
}

// What dict_after_store does in the current run. In the large-table mode a
// whole check per store would cost the square of the table's size, so the
// prefix's stores are only counted, the whole table is checked once they
// are done and once the run has ended, and each of the input's stores is
// checked where it can change anything: its own item, its chain, the count,
// and the flags of the cycle it closes and of the cycle it breaks.
struct store_watch {
  bool large = false;
  std::size_t prefix_stores = 0;
  const std::vector<std::string>* candidates = nullptr;

  std::size_t stores = 0;
  std::size_t cursor = 0;  // the first candidate the next store may be under
  std::unordered_map<std::string, const dict_item*> held;  // each candidate's item as last seen
  std::unordered_map<const dict_item*, std::size_t> cycle_of;
  std::vector<std::vector<const dict_item*>> cycles;
  std::int64_t count = 0;
  std::int64_t buckets = 0;
};
store_watch watch;

void add_cycle(std::vector<const dict_item*> members) {
  for (const dict_item* m : members) watch.cycle_of[m] = watch.cycles.size();
  watch.cycles.push_back(std::move(members));
}

void start_local_checks() {
  table_truth t = check_table();
  if (dict_item_count() != static_cast<std::int64_t>(watch.prefix_stores))
    fail("the prefix did not define each of its names once");
  for (std::size_t i = 0; i < t.items.size(); ++i) {
    if (!t.on_cycle[i] || watch.cycle_of.count(t.items[i]) != 0) continue;
    std::vector<const dict_item*> members;
    std::size_t j = i;
    do {
      members.push_back(t.items[j]);
      j = t.successor[j];
    } while (j != i);
    add_cycle(std::move(members));
  }
  for (const std::string& name : *watch.candidates) watch.held.emplace(name, get_item(name.c_str()));
  watch.count = dict_item_count();
  watch.buckets = dict_bucket_count();
}

void check_store() {
  // Stores come in the order of the text, so the store is under the first
  // candidate from the cursor on whose item has changed: an item is never
  // changed in place, a redefinition links a new one.
  const std::string* name = nullptr;
  const dict_item* before = nullptr;
  const dict_item* stored = nullptr;
  while (name == nullptr && watch.cursor < watch.candidates->size()) {
    const std::string& candidate = (*watch.candidates)[watch.cursor++];
    const dict_item*& seen = watch.held.at(candidate);
    const dict_item* now = get_item(candidate.c_str());
    if (now == seen) continue;
    if (now == nullptr) fail("a defined name is gone", candidate);
    name = &candidate;
    before = seen;
    stored = seen = now;
  }
  if (name == nullptr) fail("a store under no name that follows a keyword");

  std::int64_t buckets = dict_bucket_count();
  for (const dict_item* item = dict_bucket(static_cast<std::int64_t>(hash(name->c_str())));; item = item->next) {
    if (item == nullptr) fail("item outside the bucket of its name", *name);
    if (item == stored) break;
    if (std::strcmp(item->name, name->c_str()) == 0) fail("name stored twice", *name);
  }
  if (stored->in_cycle != 0 && stored->in_cycle != 1) fail("in_cycle neither 0 nor 1", *name);
  if (before == nullptr) ++watch.count;
  if (dict_item_count() != watch.count) fail("num_items differs from the names stored", *name);
  if (buckets < watch.buckets) fail("the bucket count went down");
  watch.buckets = buckets;
  check_growth_rule(watch.count, buckets);

  // The walk from the new item: it ends, or comes back to an item on it,
  // and only from there on do its items lie on a cycle.
  std::vector<const dict_item*> walk;
  std::unordered_map<const dict_item*, std::size_t> place;
  std::size_t cycle_from = SIZE_MAX;
  for (const dict_item* item = stored; item != nullptr;) {
    place.emplace(item, walk.size());
    walk.push_back(item);
    item = target_of(item);
    if (auto at = place.find(item); item != nullptr && at != place.end()) {
      cycle_from = at->second;
      break;
    }
  }
  for (std::size_t i = 0; i < walk.size(); ++i)
    if ((walk[i]->in_cycle == 1) != (i >= cycle_from))
      fail(i >= cycle_from ? "cycle member not flagged" : "flag off any cycle", walk[i]->name);
  // The rest of a cycle that the replaced item was on now leads into this
  // walk: still on a cycle only where the walk closed one through them.
  if (auto old = watch.cycle_of.find(before); before != nullptr && old != watch.cycle_of.end()) {
    std::vector<const dict_item*> members = std::move(watch.cycles[old->second]);
    for (const dict_item* m : members) watch.cycle_of.erase(m);
    for (const dict_item* m : members) {
      if (m == before) continue;
      auto at = place.find(m);
      bool on_cycle = at != place.end() && at->second >= cycle_from;
      if ((m->in_cycle == 1) != on_cycle) fail(on_cycle ? "cycle member not flagged" : "flag off any cycle", m->name);
    }
  }
  if (cycle_from == 0) add_cycle(walk);
}

// Runs the filter with the watch set up afresh, then checks the table as
// the run left it when its stores were not all checked whole.
filter_outcome run_watched(const input_plan& plan, bool token_by_token, const store_watch& setup) {
  watch = setup;
  filter_outcome o = run_filter(plan, token_by_token);
  if (watch.large) {
    if (watch.stores < watch.prefix_stores) fail("the run ended before the prefix was stored");
    check_table();
  }
  return o;
}

bool has_keyword(std::string_view s) {
  for (std::size_t at = s.find("#define"); at != std::string_view::npos; at = s.find("#define", at + 1))
    if (at + 7 < s.size() && (s[at + 7] == ' ' || s[at + 7] == '\t')) return true;
  return false;
}

void check_messages(const filter_outcome& o) {
  if (o.status != 0 && o.status != 1) fail("status neither 0 nor 1", std::to_string(o.status));
  static const std::string malformed = "Error: Malformed directive\n";
  static const std::string too_few = "Error: too few items in directive\n";
  static const std::string warning = "Warning: redefinition of ";
  std::string_view err = o.err;
  bool ends_malformed = err.size() >= malformed.size() && err.substr(err.size() - malformed.size()) == malformed;
  if ((o.status == 1) != ends_malformed) fail("status 1 without its message, or the reverse", printable(o.err));
  if (ends_malformed) err.remove_suffix(malformed.size());
  while (!err.empty()) {
    std::size_t end = err.find('\n');
    if (end == std::string_view::npos) fail("message without its newline", printable(o.err));
    std::string_view line = err.substr(0, end + 1);
    bool known = line == too_few ||
                 (line.substr(0, warning.size()) == warning && line.find(" at line ") != std::string_view::npos);
    if (!known) fail("unknown message", printable(std::string(line)));
    err.remove_prefix(end + 1);
  }
}

std::string describe(const filter_outcome& o) {
  return printable(o.out) + " | " + printable(o.err) + " | " + std::to_string(o.status);
}

}  // namespace

void dict_after_store() {
  if (!watch.large) {
    check_table();
    return;
  }
  ++watch.stores;
  if (watch.stores < watch.prefix_stores) return;
  if (watch.stores == watch.prefix_stores) {
    start_local_checks();
    return;
  }
  check_store();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The pieces follow from the bytes, as do the mode and the prefix, so that
  // a crash reproduces from the input file alone.
  std::uint64_t seed = 1469598103934665603u;
  for (std::size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 1099511628211u;

  // The mode is drawn from all the bytes rather than read from one of them:
  // inputs kept for what a large table showed would breed large-table
  // mutants, each some twenty times dearer, until they had the campaign to
  // themselves. Drawn, it is one input in 64 whatever the corpus holds.
  store_watch setup;
  std::vector<std::string> candidates;
  input_plan plan;
  generator draw{seed};
  setup.large = draw.next() % 64 == 0;
  prefix_names = 0;
  if (setup.large) {
    table_prefix prefix = large_table_prefix(draw.next());
    candidates = names_after_keyword(input);
    setup.prefix_stores = prefix_names = prefix.names;
    setup.candidates = &candidates;
    plan.data = std::move(prefix.text);
  }
  plan.data += input;

  filter_outcome whole = run_watched(plan, false, setup);
  check_messages(whole);
  if (!has_keyword(input)) {
    // The prefix's names replace the input's identifiers, but it says nothing.
    bool unchanged = setup.large || whole.out == input;
    if (!unchanged || !whole.err.empty() || whole.status != 0)
      fail("text without a directive did not come out unchanged");
  }

  filter_outcome by_token = run_watched(plan, true, setup);
  if (!(by_token == whole))
    fail("the fast path differs from token by token",
         "fast: " + describe(whole) + "; token by token: " + describe(by_token));

  yy_narrow_classes = true;  // the fast path's other classifier, where the processor has both
  filter_outcome narrow = run_watched(plan, false, setup);
  yy_narrow_classes = false;
  if (!(narrow == whole))
    fail("the classes of 16 bytes at a time differ from those of 32",
         "32: " + describe(whole) + "; 16: " + describe(narrow));

  plan.pieces_seed = seed | 1;
  filter_outcome pieces = run_watched(plan, false, setup);
  if (!(pieces == whole))
    fail("the outcome depends on how the input arrives", "whole: " + describe(whole) + "; pieces: " + describe(pieces));
  return 0;
}
