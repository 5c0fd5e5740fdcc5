// The replacement of an identifier: aliases followed while they are not on
// a cycle, then the value where the walk ends, or the name at which it
// stopped. Cycles are never looked for here: the flags that every store
// keeps say where a walk must stop.

#include <cstring>

#include "../lex.yy.h"
#ifdef DEFSUB_FAST_PATH_SWITCH
#include "../lex/private.h"
#endif
#include "private.h"

std::size_t literal_length(const char* literal) {
  // The closing quote is there: a literal holds no other.
  const auto* close = static_cast<const char*>(rawmemchr(literal + 1, '"'));
  return static_cast<std::size_t>(close - literal) + 1;
}

char* format_decimal(char* end, long value) {
  static constexpr char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* p = end;
  auto magnitude = static_cast<unsigned long>(value);
  if (value < 0) magnitude = 0 - magnitude;
  while (magnitude >= 100) {
    auto pair = static_cast<unsigned>(magnitude % 100);
    magnitude /= 100;
    p -= 2;
    std::memcpy(p, pairs + std::size_t{2} * pair, 2);
  }
  if (magnitude >= 10) {
    p -= 2;
    std::memcpy(p, pairs + std::size_t{2} * magnitude, 2);
  } else {
    *--p = static_cast<char>('0' + magnitude);
  }
  if (value < 0) *--p = '-';
  return p;
}

replacement replacement_of_alias(const dict_item* item, const char* name, std::size_t length,
                                 char (&digits)[digits_room], alias_walk* walk) {
  const name_index index = current_name_index();
  while (item != nullptr && item->tag == ID_TAG && item->in_cycle == 0) {
    name = item->text_value;  // a stored text: readable behind its end
    length = std::strlen(name);
    std::uint32_t check = check_of(hash_of_name(name, length, index.seed));
    if (walk != nullptr && walk->count++ < walk_names) walk->walked[walk->count - 1] = store_place(check);
    item = may_be_held(index, name, length) ? probe_index(index, check, name, length).item : nullptr;
  }
  if (item == nullptr) return {name, length};
  if (item->in_cycle != 0) {
    // A cycle's flags change with the stores of its names, which are not
    // all on the walk.
    if (walk != nullptr) walk->count = walk_names + 1;
    return {name, length};
  }
  return replacement_of(item, name, length, digits);
}

ready_entry ready_cache[ready_entries];
alignas(16) std::uint16_t ready_tags[ready_entries];
std::uint32_t stores_by_place[store_places];

namespace {

// The entries filled since the last clearing, so that a new run (a test,
// the checker over several files) clears those rather than all 256 KiB.
// Past ready_entries fillings every entry is cleared.
std::uint16_t filled_places[ready_entries];
std::size_t fillings;
// The way of each set that a new entry takes next when none is free.
std::uint8_t next_way[ready_sets];

void note_filling(std::size_t place) {
  if (fillings < ready_entries) filled_places[fillings] = static_cast<std::uint16_t>(place);
  ++fillings;
}

// The entry that a new one of the name whose hash gives `check` takes,
// tagged: the item's own, or a free one, else each way of the set in turn.
// Names with no definition share one item, and none of them has an entry
// of its own when one is made.
ready_entry& entry_to_fill(std::uint32_t check, const dict_item* item) {
  std::size_t set = ready_set(check);
  std::uint16_t tag = ready_tag(check);
  if (item != &no_definition)
    for (unsigned ways = ways_with_tag(ready_tags + set, tag); ways != 0; ways &= ways - 1)
      if (ready_cache[set + way_at(ways)].item == item) return ready_cache[set + way_at(ways)];
  std::size_t way;
  if (unsigned free = ways_with_tag(ready_tags + set, 0)) {
    way = way_at(free);
    note_filling(set + way);
  } else {
    std::uint8_t& next = next_way[set / ready_ways];
    way = next;
    next = static_cast<std::uint8_t>((next + 1) % ready_ways);
  }
  ready_tags[set + way] = tag;
  return ready_cache[set + way];
}

}  // namespace

namespace {
std::uint64_t unready_count;  // identifiers whose look-up went to the index
bool entries_kept = true;
}  // namespace

std::uint64_t unready_look_ups() { return unready_count; }

void make_entries(bool make) { entries_kept = make; }

replacement make_ready(const dict_item* item, const char* name, std::size_t length, std::uint32_t check,
                       char (&digits)[digits_room]) {
  ++unready_count;
  if (!entries_kept) return replacement_of(item, name, length, digits);
  alias_walk walk{{}, 0};
  replacement r = item->tag == ID_TAG ? replacement_of_alias(item, name, length, digits, &walk)
                                      : replacement_of(item, name, length, digits);
  // The identifier itself, on a cycle, is the caller's text, which does
  // not last; it costs no walk to find again.
  if (r.length > sizeof ready_cache[0].text && r.text == name) return r;
  ready_entry& entry = entry_to_fill(check, item);
  if (r.length > sizeof entry.text) {
    std::memcpy(entry.text, &r.text, sizeof r.text);  // a stored text
  } else {
    std::memcpy(entry.text, r.text, r.length);
  }
  if (length <= short_name) {
    word_pair words = words_of_name(name, length);
    entry.name[0] = words.low;
    entry.name[1] = words.high;
  } else {
    entry.name[0] = entry.name[1] = 0;
  }
  entry.item = item;
  entry.made = alias_stamp();
  if (walk.count > walk_names) {  // a longer walk, or one that ended at a cycle
    walk.walked[0] = place_of_every_store;
    walk.count = 1;
  }
  std::memcpy(entry.walked, walk.walked, sizeof walk.walked);  // place_never_stored first for a value
  entry.walked_count = static_cast<std::uint8_t>(walk.count);
  entry.length = static_cast<std::uint32_t>(r.length);
  entry.defined = 1;
  entry.at_hand = static_cast<std::uint8_t>(entry.walked_count <= 1 && r.length <= sizeof entry.text);
  return replacement_in(entry);
}

const dict_item no_definition{};

replacement remember_undefined(const char* name, std::size_t length, std::uint32_t check) {
  ++unready_count;
  if (length > short_name) return {name, length};
  ready_entry& entry = entry_to_fill(check, &no_definition);
  word_pair words = words_of_name(name, length);
  entry.name[0] = words.low;
  entry.name[1] = words.high;
  entry.item = &no_definition;
  entry.walked[0] = place_never_stored;
  entry.walked_count = 0;
  entry.defined = 0;
  entry.at_hand = 1;
  entry.length = static_cast<std::uint32_t>(length);
  std::memcpy(entry.text, name, length);
  return {entry.text, length};
}

bool walk_holds(const ready_entry& entry) {
  for (unsigned k = 0; k < entry.walked_count; ++k)
    if (stores_by_place[entry.walked[k]] > entry.made) return false;
  return true;
}

namespace {

void clear_entry(std::size_t place) {
  ready_cache[place].item = nullptr;
  ready_cache[place].name[0] = ready_cache[place].name[1] = 0;
  ready_tags[place] = 0;
}

}  // namespace

void forget_ready(const dict_item* item, std::uint32_t check) {
  std::size_t set = ready_set(check);
  for (unsigned ways = ways_with_tag(ready_tags + set, ready_tag(check)); ways != 0; ways &= ways - 1)
    if (ready_cache[set + way_at(ways)].item == item) clear_entry(set + way_at(ways));
}

void forget_undefined(const char* name, std::size_t length, std::uint32_t check) {
  if (length > short_name) return;
  word_pair words = words_of_name(name, length);
  std::size_t set = ready_set(check);
  for (unsigned ways = ways_with_tag(ready_tags + set, ready_tag(check)); ways != 0; ways &= ways - 1) {
    const ready_entry& entry = ready_cache[set + way_at(ways)];
    if (entry.item == &no_definition && entry.name[0] == words.low && entry.name[1] == words.high)
      clear_entry(set + way_at(ways));
  }
}

void mark_store(std::uint32_t check, std::uint32_t stamp) {
  stores_by_place[store_place(check)] = stamp;
  stores_by_place[place_of_every_store] = stamp;
}

void forget_filled_ready() {
  if (fillings > ready_entries) {
    std::memset(static_cast<void*>(ready_cache), 0, sizeof ready_cache);
    std::memset(ready_tags, 0, sizeof ready_tags);
  } else {
    for (std::size_t k = 0; k < fillings; ++k) clear_entry(filled_places[k]);
  }
  fillings = 0;
}

void forget_all_ready() {
  forget_filled_ready();
  std::memset(stores_by_place, 0, sizeof stores_by_place);
}

void output_substitution(FILE* stream, const char* text, std::size_t length) {
  const dict_item* item = find_item_of(text, length);
  char digits[digits_room];
  replacement r{text, length};
  // Through the entries too, so that the tokens that the matcher takes
  // (at the buffer's ends, after a directive) walk no chain of aliases
  // again either. The caller's text may end anywhere: the entry is made
  // from the stored name, which has the readable bytes behind it.
  if (item != nullptr) {
    const name_index index = current_name_index();
    std::uint32_t check = check_of(hash_of_name(item->name, length, index.seed));
    r = ready_replacement_of(index, item, item->name, length, check, digits);
  }
#ifdef DEFSUB_FAST_PATH_SWITCH
  // Token by token, the tests' plain way, keeps to the walk itself, against
  // which the entries are compared.
  if (yy_token_by_token && item != nullptr) r = replacement_of(item, text, length, digits);
#endif
  yy_output(stream, r.text, r.length);
}

void output_substitution(FILE* stream, const char* text) { output_substitution(stream, text, std::strlen(text)); }
