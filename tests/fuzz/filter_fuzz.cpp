// libFuzzer target: arbitrary bytes through the whole filter, in process.
// Besides what the sanitizers catch, each input is checked for
//  - the fast copying of ordinary text: the same outcome as token by token
//    through the actions;
//  - the two classifiers of the fast copy, and refill independence: the
//    same output, messages and status whether the input arrives whole and
//    is classified 32 bytes at a time, or arrives in random pieces with
//    interrupted reads and is classified 16 at a time;
//  - the table after every store: each item in the bucket of its name, the
//    count and the growth rule kept, and every in_cycle flag equal to what a
//    walk of the alias links says. While the table is small the whole table
//    is checked; once it has outgrown that, what the store can change, and
//    the whole table again whenever the chains or the index have grown and
//    once the run has ended, so that a check costs in proportion to the
//    input rather than to its square;
//  - plain text: an input without a directive keyword comes out unchanged
//    (after the large-table mode's directives: with no message);
//  - messages: only the documented ones, and a status that matches them;
//  - the check: its reports where the run meets its problems, and silence
//    exactly where the run ends normally, with no message, every directive
//    line vanishing whole and no store closing a cycle.
// One input in 512 runs after a prefix that defines thousands of names (the
// large-table mode below), so that its identifiers are looked up, redefined
// and aliased in a table that has grown many times.

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dict.h"
#include "dict/private.h"
#include "generator.h"
#include "in_process.h"
#include "knobs.h"
#include "lex.yy.h"
#include "lex/private.h"

namespace {

std::size_t prefix_names;  // of the large-table mode, for the reports; 0 in the other

// FNV-1a: the inputs' seeds and the names' places in the candidates' table.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603u;
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211u;
  return h;
}

[[noreturn]] void fail(const char* what, const std::string& detail = "") {
  // stderr may be the run's message stream just now: write to fd 2 itself.
  std::string line = std::string("defsub fuzz: ") + what + (detail.empty() ? "" : ": ") + detail;
  if (prefix_names != 0) line += " (after a prefix of " + std::to_string(prefix_names) + " names)";
  line += "\n";
  [[maybe_unused]] ssize_t n = write(2, line.data(), line.size());
  std::abort();
}

// The item a stored text names. Stored texts have sixteen readable bytes
// behind them, so the index is read in place, as the table itself reads it.
const dict_item* item_named(const char* stored) { return find_item(stored, std::strlen(stored)); }

const dict_item* target_of(const dict_item* item) {
  return item->tag == ID_TAG ? item_named(item->text_value) : nullptr;
}

void check_growth_rule(std::int64_t count, std::int64_t buckets) {
  if (buckets < 8 || (buckets & (buckets - 1)) != 0) fail("bucket count not 8 times a power of two");
  if (count > 2 * buckets + 1) fail("more than 2 * h_size + 1 items");
}

// Items by address. The checks run after every store, so the map is kept
// from one to the next: it allocates only to grow, and a clear only starts
// a new generation, which makes every older slot free.
class item_map {
 public:
  static constexpr std::size_t none = SIZE_MAX;
  void clear() {
    if (++generation_ == 0) {  // after 2^32 clears: the old generations could be taken for new
      for (slot& s : slots_) s.generation = 0;
      generation_ = 1;
    }
    used_ = 0;
  }
  // The value put under `item`, or none.
  std::size_t find(const dict_item* item) const {
    if (slots_.empty()) return none;
    const slot& s = slots_[place_of(item)];
    return s.generation == generation_ ? s.value : none;
  }
  void put(const dict_item* item, std::size_t value) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    slot& s = slots_[place_of(item)];
    if (s.generation != generation_) {
      s = {item, value, generation_};
      ++used_;
    }
    s.value = value;
  }

 private:
  struct slot {
    const dict_item* item;
    std::size_t value;
    std::uint32_t generation;
  };
  std::size_t place_of(const dict_item* item) const {
    std::size_t i = (reinterpret_cast<std::uintptr_t>(item) * 0x9E3779B97F4A7C15u) >> shift_;
    while (slots_[i].generation == generation_ && slots_[i].item != item) i = (i + 1) & (slots_.size() - 1);
    return i;
  }
  void grow() {
    std::vector<slot> old;
    old.swap(slots_);
    slots_.assign(std::max<std::size_t>(64, 2 * old.size()), slot{nullptr, 0, 0});
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots_.size()));
    std::uint32_t held = generation_;
    generation_ = 1;
    used_ = 0;
    for (const slot& s : old)
      if (s.generation == held) put(s.item, s.value);
  }
  std::vector<slot> slots_;
  unsigned shift_ = 64;
  std::uint32_t generation_ = 1;
  std::size_t used_ = 0;
};

constexpr std::size_t no_item = SIZE_MAX;

// What a whole check found, kept for the next: the items in the order of the
// chains, where each one's alias leads, and whether it lies on a cycle.
struct table_truth {
  std::vector<const dict_item*> items;
  std::vector<std::size_t> successor;  // the position of each item's alias target, or no_item
  std::vector<char> on_cycle;
  std::vector<std::size_t> colour;  // 0: not reached; else the walk that reached it
  item_map position;
  std::int64_t buckets = 0;  // the sizes it saw, so that growth is seen
  std::uint64_t groups = 0;
};
table_truth truth;

// Whether each item lies on an alias cycle, found without the table's own
// walks: follow successors from every item not yet decided, colouring the
// items of this walk; a walk that meets its own colour has closed a cycle.
const table_truth& check_table() {
  table_truth& t = truth;
  std::int64_t buckets = dict_bucket_count();
  auto count = static_cast<std::size_t>(dict_item_count());
  t.items.clear();
  t.position.clear();
  for (std::int64_t b = 0; b < buckets; ++b) {
    for (const dict_item* item = dict_bucket(b); item != nullptr; item = item->next) {
      if (static_cast<std::int64_t>(hash(item->name)) != b) fail("item outside the bucket of its name", item->name);
      if (item_named(item->name) != item) fail("name stored twice", item->name);
      if (item->in_cycle != 0 && item->in_cycle != 1) fail("in_cycle neither 0 nor 1", item->name);
      if (t.items.size() == count) fail("num_items differs from the items in the chains");
      t.position.put(item, t.items.size());
      t.items.push_back(item);
    }
  }
  if (t.items.size() != count) fail("num_items differs from the items in the chains");
  check_growth_rule(static_cast<std::int64_t>(count), buckets);

  t.successor.clear();
  for (const dict_item* item : t.items) {
    const dict_item* target = target_of(item);
    std::size_t at = target == nullptr ? no_item : t.position.find(target);
    if (target != nullptr && at == item_map::none) fail("an alias leads to an item outside the chains", item->name);
    t.successor.push_back(at);
  }
  t.colour.assign(count, 0);
  t.on_cycle.assign(count, 0);
  for (std::size_t start = 0; start < count; ++start) {
    std::size_t walk = start + 1;
    for (std::size_t i = start; i != no_item && t.colour[i] == 0; i = t.successor[i]) {
      t.colour[i] = walk;
      std::size_t next = t.successor[i];
      if (next != no_item && t.colour[next] == walk) {  // closed a cycle: mark it around once
        std::size_t j = next;
        do {
          t.on_cycle[j] = 1;
          j = t.successor[j];
        } while (j != next);
        break;
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i)
    if ((t.items[i]->in_cycle == 1) != (t.on_cycle[i] != 0))
      fail(t.on_cycle[i] != 0 ? "cycle member not flagged" : "flag off any cycle", t.items[i]->name);
  t.buckets = buckets;
  t.groups = index_group_count();
  return t;
}

// Whether the chains or the index have grown since the last whole check:
// a growth moves every item, and a later one would put right what an
// earlier one got wrong, so each is checked whole as it happens.
bool grown_since_check() {
  return dict_bucket_count() != truth.buckets || index_group_count() != truth.groups;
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

std::string random_name(generator& g, std::size_t length) {
  std::string s(1, name_bytes[g.below(first_bytes)]);
  while (s.size() < length) s += name_bytes[g.below(name_bytes.size())];
  return s;
}

struct table_prefix {
  std::string text;
  std::size_t names = 0;  // each defined once: also the stores the prefix makes
};

std::string integer_value(generator& g) {
  switch (g.below(7)) {
    case 0:
      return std::to_string(g.below(100));
    case 1:
      return "-" + std::to_string(g.below(100000));
    case 2:
      return "+00" + std::to_string(g.below(10));
    case 3:
      return std::to_string(g.next() >> 1);
    case 4:
      return g.below(2) == 0 ? "9223372036854775807" : "-9223372036854775808";
    case 5: {  // beyond long: kept as exact decimal text
      std::string digits = "9";
      for (std::size_t n = 19 + g.below(12); digits.size() < n;) digits += static_cast<char>('0' + g.below(10));
      return digits;
    }
    default:
      return "0";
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
  for (std::size_t n = 200 + g.below(600); n > 0; --n) add(random_name(g, 3));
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
  for (std::size_t n = 24; n > 0; --n) add(random_name(g, long_lengths[g.below(std::size(long_lengths))]));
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
      do value = random_name(g, 4 + g.below(3));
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
      case 0:
        prefix.text += "  #define\t" + names[i] + "  " + values[i] + " \n";
        break;
      case 1:
        prefix.text += "\t#define " + names[i] + "\t" + values[i] + "\n";
        break;
      default:
        prefix.text += "#define " + names[i] + " " + values[i] + "\n";
        break;
    }
  }
  return prefix;
}

// The large-table mode's texts are made once each: an input picks one of
// so many by its bytes, and the process keeps each as it is first needed.
constexpr std::size_t prefix_pool = 256;

const table_prefix& pooled_prefix(std::size_t which) {
  static std::vector<std::unique_ptr<table_prefix>> pool(prefix_pool);
  if (pool[which] == nullptr)
    pool[which] = std::make_unique<table_prefix>(large_table_prefix(0x243F6A8885A308D3u * (which + 1)));
  return *pool[which];
}

// ---- Which store is which ----
//
// The hook is told nothing about the store. Stores come in the order of the
// text, so the store is under the first word from the cursor on, among
// those that may be a directive's name, whose record has changed: a new
// name gets a record, and a redefinition gives the record a new name text
// and value, or a new record. A store that changes nothing that can be
// seen (an integer defined again to the same value, were its name text
// kept) is under none; it must leave the count as it was.

struct candidate {
  std::string_view name;
  std::uint32_t id;  // the same for every occurrence of a name
};
std::vector<candidate> candidates;
std::uint32_t candidate_names;  // distinct ones

// The words that may be a directive's name, in the order of the text: every
// identifier on a line after a keyword and its blank. The name is the first
// identifier of the directive (integers and strings before it are written
// out), but a string before it may hold words of its own, so all are kept.
void find_candidates(std::string_view s) {
  candidates.clear();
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
      if (p < end) candidates.push_back({s.substr(p, end - p), 0});
      p = end;
    }
    scanned = line_end;
  }
  // The same id for the same name, through a table of names kept from one
  // input to the next: sorted, the names cost a comparison through the
  // sanitizer's checked memcmp each, a tenth of a small execution.
  static std::vector<std::uint32_t> slots;  // a candidate's index + 1, or 0
  std::size_t size = 64;
  while (size < 2 * candidates.size()) size *= 2;
  slots.assign(size, 0);
  candidate_names = 0;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    std::string_view name = candidates[k].name;
    for (std::size_t at = fnv1a(name) & (size - 1);; at = (at + 1) & (size - 1)) {
      if (slots[at] == 0) {
        slots[at] = static_cast<std::uint32_t>(k + 1);
        candidates[k].id = candidate_names++;
        break;
      }
      if (candidates[slots[at] - 1].name == name) {
        candidates[k].id = candidates[slots[at] - 1].id;
        break;
      }
    }
  }
}

// What check_after_store does in the current run. While the table holds at
// most whole_check_limit items, every store is followed by a whole check.
// Past that, a whole check per store would cost the square of the table's
// size, so each store is checked where it can change anything: its own
// item, its chain, the count, and the flags of the cycle it closes and of
// the cycle it breaks; and the whole table whenever it has grown and once
// the run has ended. The large-table mode's generated stores are only
// counted, and the whole table checked once they are done: checked at
// every growth too, they made the mode half as dear again. Past 8 names
// the whole checks after each store took a third of a small input's time.
constexpr std::int64_t whole_check_limit = 8;

struct record_seen {
  const dict_item* item = nullptr;
  const char* name = nullptr;
  item_tag tag = INT_TAG;
  std::uint64_t value = 0;  // the integer or the text's address
  bool operator==(const record_seen&) const = default;
};

record_seen record_of(const dict_item* item) {
  record_seen r;
  if (item == nullptr) return r;
  r.item = item;
  r.name = item->name;
  r.tag = item->tag;
  std::memcpy(&r.value, &item->int_value, sizeof r.value);
  return r;
}

struct store_watch {
  std::size_t prefix_stores = 0;  // of the large-table mode; 0 in the other

  std::size_t stores = 0;
  bool local = false;             // the stores are checked where they can change anything
  std::size_t cursor = 0;         // the first candidate the next store may be under
  std::vector<record_seen> held;  // each candidate name's record as last seen
  item_map cycle_of;              // the cycle each item is on, or none
  std::vector<std::vector<const dict_item*>> cycles;
  std::int64_t count = 0;
  std::int64_t buckets = 0;
  bool cycle_closed = false;  // by a store after the prefix
  // The walk from the stored item, kept from store to store with its storage.
  std::vector<const dict_item*> walk;
  item_map place;
};
store_watch watch;

void start_run(std::size_t prefix_stores) {
  watch.prefix_stores = prefix_stores;
  watch.stores = 0;
  watch.cycle_closed = false;
  watch.local = false;
  watch.cursor = 0;
  watch.held.assign(candidate_names, record_seen{});  // the table starts empty
  watch.cycle_of.clear();
  watch.cycles.clear();
  truth.buckets = 0;  // every growth of this run is seen
  truth.groups = 0;
}

void add_cycle(const std::vector<const dict_item*>& members) {
  for (const dict_item* m : members) watch.cycle_of.put(m, watch.cycles.size());
  watch.cycles.push_back(members);
}

// From a whole check: the cycles as they stand, and the count and size
// that the stores from here on are held to.
void start_local_checks() {
  const table_truth& t = check_table();
  for (std::size_t i = 0; i < t.items.size(); ++i) {
    if (t.on_cycle[i] == 0 || watch.cycle_of.find(t.items[i]) != item_map::none) continue;
    std::vector<const dict_item*> members;
    std::size_t j = i;
    do {
      members.push_back(t.items[j]);
      j = t.successor[j];
    } while (j != i);
    add_cycle(members);
  }
  watch.count = dict_item_count();
  watch.buckets = dict_bucket_count();
  watch.local = true;
}

struct store_seen {
  const candidate* name;    // null for a store under none
  const dict_item* before;  // the record the name had, or null
  const dict_item* stored;
};

store_seen identify_store() {
  for (std::size_t k = watch.cursor; k < candidates.size(); ++k) {
    const candidate& c = candidates[k];
    record_seen& seen = watch.held[c.id];
    record_seen now = record_of(get_item(std::string(c.name).c_str()));
    if (now == seen) continue;
    if (now.item == nullptr) fail("a defined name is gone", std::string(c.name));
    store_seen s{&c, seen.item, now.item};
    seen = now;
    watch.cursor = k + 1;
    return s;
  }
  return {nullptr, nullptr, nullptr};
}

void check_store(const store_seen& s) {
  if (s.name == nullptr) {
    if (dict_item_count() != watch.count) fail("a store under no name that follows a keyword");
    return;
  }
  const std::string name(s.name->name);
  std::int64_t buckets = dict_bucket_count();
  for (const dict_item* item = dict_bucket(static_cast<std::int64_t>(hash(name.c_str())));; item = item->next) {
    if (item == nullptr) fail("item outside the bucket of its name", name);
    if (item == s.stored) break;
    if (std::strcmp(item->name, name.c_str()) == 0) fail("name stored twice", name);
  }
  if (s.stored->in_cycle != 0 && s.stored->in_cycle != 1) fail("in_cycle neither 0 nor 1", name);
  if (s.before == nullptr) ++watch.count;
  if (dict_item_count() != watch.count) fail("num_items differs from the names stored", name);
  if (buckets < watch.buckets) fail("the bucket count went down");
  watch.buckets = buckets;
  check_growth_rule(watch.count, buckets);

  // The walk from the new item: it ends, or comes back to an item on it,
  // and only from there on do its items lie on a cycle.
  std::vector<const dict_item*>& walk = watch.walk;
  item_map& place = watch.place;
  walk.clear();
  place.clear();
  std::size_t cycle_from = SIZE_MAX;
  for (const dict_item* item = s.stored; item != nullptr;) {
    place.put(item, walk.size());
    walk.push_back(item);
    item = target_of(item);
    if (std::size_t at = item == nullptr ? item_map::none : place.find(item); at != item_map::none) {
      cycle_from = at;
      break;
    }
  }
  for (std::size_t i = 0; i < walk.size(); ++i)
    if ((walk[i]->in_cycle == 1) != (i >= cycle_from))
      fail(i >= cycle_from ? "cycle member not flagged" : "flag off any cycle", walk[i]->name);
  // The rest of a cycle that the replaced item was on now leads into this
  // walk: still on a cycle only where the walk closed one through them.
  if (std::size_t old = s.before == nullptr ? item_map::none : watch.cycle_of.find(s.before); old != item_map::none) {
    std::vector<const dict_item*> members = std::move(watch.cycles[old]);
    watch.cycles[old].clear();
    for (const dict_item* m : members) watch.cycle_of.put(m, item_map::none);
    for (const dict_item* m : members) {
      if (m == s.before) continue;
      std::size_t at = place.find(m);
      bool on_cycle = at != item_map::none && at >= cycle_from;
      if ((m->in_cycle == 1) != on_cycle) fail(on_cycle ? "cycle member not flagged" : "flag off any cycle", m->name);
    }
  }
  if (cycle_from == 0) add_cycle(walk);
}

// Runs the filter with the watch set up afresh, then checks the table as
// the run left it when its stores were not all checked whole.
filter_outcome run_watched(const input_plan& plan, bool token_by_token, std::size_t prefix_stores) {
  start_run(prefix_stores);
  filter_outcome o = run_filter(plan, token_by_token);
  if (watch.stores < watch.prefix_stores) fail("the run ended before the prefix was stored");
  if (watch.local) check_table();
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

std::string describe(const filter_outcome& o);

// A byte as the checker names it.
std::string named_byte(unsigned char c) {
  switch (c) {
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  char room[8];
  if (c >= 0x20 && c < 0x7f)
    std::snprintf(room, sizeof room, "'%c'", c);
  else
    std::snprintf(room, sizeof room, "'\\x%02x'", c);
  return room;
}

// The check of the same text, read in pieces: it writes nothing and ends
// normally; each report's place holds what it says (the `#` of a directive
// for a warning, the byte named for an error); it meets the same
// redefinitions and short directives as the run up to its first error, and
// has an error exactly when the run stopped at a malformed directive.
void check_reports(const std::string& text, const filter_outcome& run, const filter_outcome& checked) {
  if (checked.status != 0 || !checked.out.empty()) fail("the check wrote text or ended early", describe(checked));
  // Views and kept storage: a string a report cost as much as the check.
  static std::vector<std::size_t> line_starts;
  line_starts.assign(1, 0);
  for (std::size_t k = 0; k < text.size(); ++k)
    if (text[k] == '\n') line_starts.push_back(k + 1);
  std::size_t redefinitions = 0;
  std::size_t too_few = 0;
  bool error_seen = false;
  std::string_view err = checked.err;
  static constexpr std::string_view label = "<fuzz>:";
  while (!err.empty()) {
    std::size_t end = err.find('\n');
    if (end == std::string_view::npos || !err.starts_with(label)) fail("a report out of form", printable(checked.err));
    std::string_view line = err.substr(label.size(), end - label.size());
    err.remove_prefix(end + 1);
    const char* const line_end = line.data() + line.size();
    unsigned long long line_number = 0;
    unsigned long long column = 0;
    const char* after = std::from_chars(line.data(), line_end, line_number).ptr;
    if (after != line_end && *after == ':') after = std::from_chars(after + 1, line_end, column).ptr;
    std::string_view rest(after, static_cast<std::size_t>(line_end - after));
    if (line_number == 0 || line_number > line_starts.size() || column == 0)
      fail("a report's place is off the text", std::string(line));
    std::size_t at = line_starts[line_number - 1] + column - 1;
    if (at >= text.size() || (line_number < line_starts.size() && at >= line_starts[line_number]))
      fail("a report's column is off its line", std::string(line));
    auto byte = static_cast<unsigned char>(text[at]);
    static constexpr std::string_view malformed = ": error: malformed directive: ";
    if (rest.starts_with(malformed)) {
      std::size_t name_end = rest.find(' ', malformed.size() + 3);  // a quote or a blank may be the byte
      if (rest.substr(malformed.size(), name_end - malformed.size()) != named_byte(byte))
        fail("an error names another byte than its place holds", std::string(line));
      error_seen = true;
      continue;
    }
    if (!rest.starts_with(": warning: ")) fail("a report neither error nor warning", std::string(line));
    // Text that a directive line writes is reported at its first item.
    if (rest.starts_with(": warning: text after the value ") || rest.starts_with(": warning: text before the name ")) {
      if (!is_name_byte(static_cast<char>(byte)) && byte != '"' && byte != '+' && byte != '-')
        fail("a warning of written text not at an item", std::string(line));
      continue;
    }
    if (byte != '#') fail("a warning not at its directive's #", std::string(line));
    if (error_seen) continue;
    redefinitions += rest.starts_with(": warning: redefinition of ");
    too_few += rest.starts_with(": warning: too few items");
  }
  // By the starts of the run's messages: a value in a warning may hold any
  // text but a newline.
  std::size_t run_redefinitions = 0;
  std::size_t run_too_few = 0;
  for (std::size_t at = 0; at < run.err.size(); at = run.err.find('\n', at) + 1) {
    run_redefinitions += run.err.compare(at, 25, "Warning: redefinition of ") == 0;
    run_too_few += run.err.compare(at, 20, "Error: too few items") == 0;
    if (run.err.find('\n', at) == std::string::npos) break;
  }
  if (error_seen != (run.status == 1)) fail("the check's errors and the run's stop disagree", describe(run) + " / " + printable(checked.err));
  if (redefinitions != run_redefinitions || too_few != run_too_few)
    fail("the check and the run meet different directives", describe(run) + " / " + printable(checked.err));
}

// Whether every directive line of a text that ran clean vanishes with its
// line end, from a run with a line of its own after each line: a line that
// writes text but not its newline holds a directive. The text gets a last
// newline, which changes no line's output but its own newline. The text
// must not hold the sentinel's bytes itself.
const std::string sentinel = "\x7f@@\n";
bool directive_lines_vanish(const std::string& text, const input_plan& like) {
  static input_plan marked;
  marked.pieces_seed = like.pieces_seed;
  marked.data.clear();
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end;
    marked.data.append(text, at, end - at).append("\n").append(sentinel);
    at = end + 1;
  }
  filter_outcome o = run_watched(marked, false, 0);
  if (o.status != 0) fail("a text that ran clean stopped with a line of its own after each line", describe(o));
  std::string_view out = o.out;
  for (std::size_t at = 0, end; (end = out.find(sentinel, at)) != std::string_view::npos; at = end + sentinel.size())
    if (end > at && out[end - 1] != '\n') return false;
  return true;
}

// The text of a stretched input: the byte at `at` repeated until the text
// is longer than the input buffer's first 16384 bytes. Inputs are kept to
// 4096 bytes (tests/fuzz/run), which makes an execution cheap, but then no
// token of theirs would outgrow the buffer; stretched, a token of every
// kind does (a name, digits, a string, blanks, newlines, NULs, `#`).
std::string_view stretched(std::string_view input, std::size_t at, std::size_t extra) {
  static std::string text;  // kept, as the plan is
  text.assign(input.substr(0, at));
  text.append(extra, input[at]);
  text.append(input.substr(at));
  return text;
}

std::string describe(const filter_outcome& o) {
  return printable(o.out) + " | " + printable(o.err) + " | " + std::to_string(o.status);
}

// The seam's hook at the end of every store.
void check_after_store() {
  ++watch.stores;
  if (watch.stores <= watch.prefix_stores) {  // the large-table mode's own stores
    if (watch.stores == watch.prefix_stores) {
      if (dict_item_count() != static_cast<std::int64_t>(watch.prefix_stores))
        fail("the prefix did not define each of its names once");
      start_local_checks();
      for (const candidate& c : candidates) watch.held[c.id] = record_of(get_item(std::string(c.name).c_str()));
    }
    return;
  }
  // A store closes a cycle exactly when it leaves its own item flagged.
  if (last_stored_item()->in_cycle != 0) watch.cycle_closed = true;
  store_seen s = identify_store();
  if (watch.local) {
    check_store(s);
    if (grown_since_check()) check_table();
  } else if (dict_item_count() <= whole_check_limit) {
    check_table();
  } else {
    start_local_checks();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The pieces follow from the bytes, as do the modes and the prefix, so
  // that a crash reproduces from the input file alone.
  std::uint64_t seed = fnv1a(input);
  knobs::after_store = check_after_store;

  // The modes are drawn from all the bytes rather than read from one of
  // them: inputs kept for what a large table showed would breed large-table
  // mutants, each many times dearer, until they had the campaign to
  // themselves. Drawn, each is one input in 512 whatever the corpus holds:
  // an execution of the large-table mode costs some fifty small ones, so
  // that at one in 64 it took most of the campaign's time, and at one in
  // 256 still a sixth; a stretched one costs some ten.
  static input_plan plan;  // kept, so that its text's storage is too
  plan.pieces_seed = 0;
  generator draw{seed};
  std::uint64_t mode = draw.next() % 512;
  bool large = mode == 0;
  if (mode == 1 && size > 0) input = stretched(input, draw.next() % size, 16384 + draw.next() % 4096);
  std::size_t prefix_stores = 0;
  find_candidates(input);
  if (large) {
    const table_prefix& prefix = pooled_prefix(static_cast<std::size_t>(draw.next() % prefix_pool));
    prefix_stores = prefix.names;
    plan.data.assign(prefix.text);
  } else {
    plan.data.clear();
  }
  prefix_names = prefix_stores;
  plan.data += input;

  filter_outcome whole = run_watched(plan, false, prefix_stores);
  const bool cycle_closed = watch.cycle_closed;
  check_messages(whole);
  if (!has_keyword(input)) {
    // The prefix's names replace the input's identifiers, but it says nothing.
    bool unchanged = large || whole.out == input;
    if (!unchanged || !whole.err.empty() || whole.status != 0)
      fail("text without a directive did not come out unchanged");
  }

  filter_outcome by_token = run_watched(plan, true, prefix_stores);
  if (!(by_token == whole))
    fail("the fast path differs from token by token",
         "fast: " + describe(whole) + "; token by token: " + describe(by_token));

  // In pieces, through the fast path's other classifier where the processor
  // has both: a run of its own for each cost a fifth of every execution, and
  // a fault of either shows here all the same.
  plan.pieces_seed = seed | 1;
  knobs::narrow_classes = true;
  filter_outcome pieces = run_watched(plan, false, prefix_stores);
  knobs::narrow_classes = false;
  if (!(pieces == whole))
    fail("the outcome depends on how the input arrives or on the classes of 16 bytes at a time",
         "whole, 32 at a time: " + describe(whole) + "; pieces, 16 at a time: " + describe(pieces));

  plan.check_label = "<fuzz>";
  filter_outcome checked = run_watched(plan, false, prefix_stores);
  plan.check_label = nullptr;
  check_reports(plan.data, whole, checked);
  // The check is silent exactly on a text that defsub ends normally, with no
  // message, every directive line gone whole, and no cycle closed.
  if (!large && plan.data.find(sentinel.substr(0, 3)) == std::string::npos) {
    bool clean = whole.status == 0 && whole.err.empty() && !cycle_closed && directive_lines_vanish(plan.data, plan);
    if (clean != checked.err.empty())
      fail(clean ? "the check reports a text that runs clean" : "the check is silent on a text that does not run clean",
           describe(whole) + " / " + printable(checked.err));
  }
  return 0;
}
