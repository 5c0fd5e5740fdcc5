// The values used lately, ready to copy: the entries that look-ups make, the
// watches by which a store clears the entries of aliases whose walks it changes,
// and the renewal of an entry when its name takes a new value.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "../lex.yy.h"
#include "private.h"

ready_entry* ready_cache;
std::uint16_t* ready_tags;

namespace {

// A new run (a test, the checker over several files) clears these, not all 512 KiB; past ready_entries, all.
std::uint16_t* made_places;  // ready_entries
std::size_t entries_made;
std::uint8_t next_way[ready_sets];  // the way a new entry takes next when none is free

// An undefined name's entry holds the name as its replacement and this as its item: where most
// identifiers are defined, all are written alike, and whether one is, as good as random, takes no branch.
const dict_item no_definition{};

void note_made(std::size_t place) {
  if (entries_made < ready_entries) made_places[entries_made] = static_cast<std::uint16_t>(place);
  ++entries_made;
}

void clear_entry(std::size_t place) {
  ready_cache[place].item = nullptr;
  ready_cache[place].name[0] = ready_cache[place].name[1] = 0;
  ready_tags[place] = 0;
}

// Never 0, so that a watch of an entry since made again, or cleared, clears nothing.
std::uint32_t generations;
std::uint32_t next_generation() {
  // cppcheck-suppress knownConditionTrueFalse ; it wraps after 2^32 generations
  if (++generations == 0) generations = 1;
  return generations;
}

// Watches of alias entries, from a pool whose free ones are a list of their own. A watch stays
// until a store of a name of its list, so a list never stored keeps its watches: when the pool
// runs out, every entry watched is cleared, which at least a quarter of the pool's makings paid
// for. Watches and lists take 128 KiB, what a table of a million names leaves of its 64 MiB.
struct watch {
  std::uint16_t entry;    // the place of the entry in ready_cache
  std::uint16_t next;     // the next watch of the list, or the next free one; 0 ends
  std::uint32_t generation;  // the entry's when it was watched; 0 once the watch is free
};
constexpr std::uint32_t watch_room = 8192;
static_assert(watch_room < 65536, "a watch is numbered in 16 bits");
watch* watches;              // watch_room + 1; watch 0 stands for none
std::uint16_t* watched_at;   // watch_lists: the first watch of each list
std::uint16_t free_watches;              // the first free watch given back
std::uint32_t watches_taken;             // watches ever taken from the pool; those above are unused
std::uint32_t watches_left = watch_room;

void free_watch(std::uint16_t w) {
  watches[w].generation = 0;
  watches[w].next = free_watches;
  free_watches = w;
  ++watches_left;
}

void clear_watched_at(std::uint16_t list) {
  std::uint16_t w = watched_at[list];
  watched_at[list] = 0;
  while (w != 0) {
    const watch& each = watches[w];
    std::uint16_t next = each.next;
    if (ready_cache[each.entry].generation == each.generation) clear_entry(each.entry);
    free_watch(w);
    w = next;
  }
}

void forget_every_watch() {
  if (watches_taken == 0) return;
  for (std::uint32_t w = 1; w <= watches_taken; ++w) {
    const watch& each = watches[w];
    if (each.generation != 0 && ready_cache[each.entry].generation == each.generation) clear_entry(each.entry);
    watches[w] = {};
  }
  std::memset(watched_at, 0, watch_lists * sizeof *watched_at);
  free_watches = 0;
  watches_taken = 0;
  watches_left = watch_room;
}

// Room for the watches of one entry, kept before it is made.
void keep_watch_room() {
  if (watches_left < walk_names) forget_every_watch();
}

void watch_entry(std::size_t entry, std::uint32_t generation, std::uint16_t list) {
  std::uint16_t w = free_watches;
  if (w != 0) {
    free_watches = watches[w].next;
  } else {
    w = static_cast<std::uint16_t>(++watches_taken);
  }
  --watches_left;
  watches[w] = {static_cast<std::uint16_t>(entry), watched_at[list], generation};
  watched_at[list] = w;
}

// The item's own entry, or a free one, else each way in turn. Undefined names share one item, and
// none has an entry of its own when one is made.
ready_entry& entry_to_make(std::uint32_t key, const dict_item* item) {
  std::size_t set = ready_set(key);
  std::uint16_t tag = ready_tag(key);
  if (item != &no_definition)
    for (unsigned ways = ways_with_tag(ready_tags + set, tag); ways != 0; ways &= ways - 1)
      if (ready_cache[set + way_at(ways)].item == item) return ready_cache[set + way_at(ways)];
  std::size_t way;
  if (unsigned free = ways_with_tag(ready_tags + set, 0)) {
    way = way_at(free);
    note_made(set + way);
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
bool values_kept = true;  // the entries of names with a definition, beside those of names with none
}  // namespace

std::uint64_t unready_look_ups() { return unready_count; }

// A check of unused definitions learns of uses only on the way that makes entries
// (make_ready, or an entry's first use), so it always makes them.
void make_entries(bool make, bool of_values) {
  entries_kept = make || checking_uses();
  values_kept = of_values || checking_uses();
}

namespace {

// The entry of `item` takes `r`, found by `walk`, and is watched where the walk looked.
replacement make_entry(const dict_item* item, const char* name, std::size_t length, std::uint32_t key, replacement r,
                       const alias_walk& walk) {
  // The identifier itself, on a cycle, is the caller's text, which does not last; finding it again costs no walk.
  if (r.length > sizeof ready_cache[0].text && r.text == name) return r;
  if (walk.count != 0) keep_watch_room();
  ready_entry& entry = entry_to_make(key, item);
  if (r.length > sizeof entry.text) {
    std::memcpy(entry.text, &r.text, sizeof r.text);  // a stored text
  } else {
    copy_with_slack(entry.text, r.text, r.length);
  }
  if (length <= short_name && r.length <= sizeof entry.text) {
    word_pair words = words_of_name(name, length);
    entry.name[0] = words.low;
    entry.name[1] = words.high;
  } else {
    entry.name[0] = entry.name[1] = 0;
  }
  entry.item = item;
  entry.generation = next_generation();
  auto place = static_cast<std::size_t>(&entry - ready_cache);
  if (walk.count > walk_names) {  // a longer walk, or one that ended at a cycle
    watch_entry(place, entry.generation, every_store_list);
  } else {
    for (unsigned k = 0; k < walk.count; ++k) watch_entry(place, entry.generation, walk.walked[k]);
  }
  entry.length = static_cast<std::uint32_t>(r.length);
  entry.defined = 1;
  return replacement_in(entry);
}

replacement make_ready(const dict_item* item, const char* name, std::size_t length, std::uint32_t key,
                       char (&digits)[digits_room]) {
  ++unready_count;
  if (checking_uses()) note_uses_from(item);
  alias_walk walk{{}, 0};
  replacement r = item->tag == ID_TAG ? replacement_of_alias(item, name, length, digits, &walk)
                                      : replacement_of(item, name, length, digits);
  return make_entry(item, name, length, key, r, walk);
}

// Only a short undefined name has an entry; a longer one is simply itself.
replacement remember_undefined(const char* name, std::size_t length, std::uint32_t key) {
  ++unready_count;
  if (length > short_name) return {name, length};
  ready_entry& entry = entry_to_make(key, &no_definition);
  word_pair words = words_of_name(name, length);
  entry.name[0] = words.low;
  entry.name[1] = words.high;
  entry.item = &no_definition;
  entry.generation = next_generation();
  entry.defined = 0;
  entry.length = static_cast<std::uint32_t>(length);
  copy_with_slack(entry.text, name, length);
  return {entry.text, length};
}

// While checking, an entry a store made is found only through the index, by its
// item, until its first use, which the check then learns of: its name is cleared,
// so the skimmer's look-up, which compares names, passes over it.
constexpr std::uint8_t awaiting_use = 2;  // in place of `defined`
void await_first_use(ready_entry& entry) {
  if (!checking_uses()) return;
  entry.name[0] = entry.name[1] = 0;
  entry.defined = awaiting_use;
}

// The value fits the entry's room.
void put_value(ready_entry& entry, const dict_item* item, replacement r) {
  copy_with_slack(entry.text, r.text, r.length);
  entry.length = static_cast<std::uint32_t>(r.length);
  entry.item = item;
  entry.generation = next_generation();  // the watches of an alias it held no longer reach it
  entry.defined = 1;
}

// An entry a store made wrong takes the new value, as the next use would, where it is no alias
// and fits; else it is cleared. A text that redefines the names it uses then makes no entry again.
void renew_entry(std::size_t place, const dict_item* item, std::size_t length) {
  ready_entry& entry = ready_cache[place];
  if (item->tag == ID_TAG) {
    clear_entry(place);
    return;
  }
  char digits[digits_room];
  replacement r = replacement_of(item, item->name, length, digits);
  if (r.length > sizeof entry.text) {
    clear_entry(place);
    return;
  }
  put_value(entry, item, r);
  if (length <= short_name) {
    word_pair words = words_of_name(item->name, length);
    entry.name[0] = words.low;
    entry.name[1] = words.high;
  }
  await_first_use(entry);
}

}  // namespace

void renew_ready(const dict_item* item, std::size_t length, std::uint32_t fingerprint) {
  std::uint32_t key = ready_key_of(item->name, length, fingerprint);
  std::size_t set = ready_set(key);
  for (unsigned ways = ways_with_tag(ready_tags + set, ready_tag(key)); ways != 0; ways &= ways - 1)
    if (ready_cache[set + way_at(ways)].item == item) renew_entry(set + way_at(ways), item, length);
}

namespace {

// Whether an entry made as a name is first stored gets used before it is pushed out: mostly
// where defined names are used about as often as new ones come (a text that defines as it goes),
// seldom where new names come far faster (a header of definitions, or one used at random). Both
// counts fade, the uses held to a few windows, so a change shows within a few thousand stores.
constexpr std::int64_t new_names_window = 1024;
std::int64_t recent_new_names;
std::int64_t recent_defined_uses;
std::int64_t items_counted;  // the table's count of names when the last skim ended
bool ready_new_names;

// Spares the name's first use the index look-up. An alias's entry waits for the cycle flags
// (ready_new_alias); a huge integer seldom fits. Out of line: most stores have no entry to renew.
[[gnu::noinline]] void ready_new_name(const dict_item* item, std::uint32_t key, word_pair words) {
  if (!entries_kept) return;
  char digits[digits_room];
  replacement r{};
  if (item->tag == INT_TAG) {
    char* end = digits + digits_room - 16;
    char* start = format_decimal(end, item->int_value);
    r = {start, static_cast<std::size_t>(end - start)};
  } else if (item->tag == STR_TAG) {
    // The literal's only other quote closes it; not within the room, it does not fit.
    const auto* close = static_cast<const char*>(std::memchr(item->text_value + 1, '"', sizeof ready_entry::text - 1));
    if (close == nullptr) return;
    r = {item->text_value, static_cast<std::size_t>(close - item->text_value) + 1};
  } else {
    return;
  }
  ready_entry& entry = entry_to_make(key, item);
  put_value(entry, item, r);
  entry.name[0] = words.low;
  entry.name[1] = words.high;
  await_first_use(entry);
}

}  // namespace

void renew_undefined(const dict_item* item, std::size_t length) {
  if (length > short_name) return;
  word_pair words = words_of_name(item->name, length);
  std::uint32_t key = ready_key(words);
  std::size_t set = ready_set(key);
  bool renewed = false;  // every entry of the name: a use that missed the first may have made another
  for (unsigned ways = ways_with_tag(ready_tags + set, ready_tag(key)); ways != 0; ways &= ways - 1) {
    const ready_entry& entry = ready_cache[set + way_at(ways)];
    if (entry.item == &no_definition && entry.name[0] == words.low && entry.name[1] == words.high) {
      renew_entry(set + way_at(ways), item, length);
      renewed = true;
    }
  }
  if (!renewed && ready_new_names) ready_new_name(item, key, words);
}

void ready_new_alias(const dict_item* item, std::size_t length, alias_end end) {
  if (!ready_new_names || !entries_kept || length > short_name || checking_uses()) return;
  char digits[digits_room];
  replacement r = replacement_at_end(end, digits);
  make_entry(item, item->name, length, ready_key(words_of_name(item->name, length)), r, end.walk);
}

void count_defined_uses(std::size_t uses) {
  std::int64_t items = dict_item_count();
  recent_new_names += items - items_counted;
  items_counted = items;
  recent_defined_uses = std::min(recent_defined_uses + static_cast<std::int64_t>(uses), 2 * new_names_window);
  while (recent_new_names > new_names_window) {
    recent_new_names /= 2;
    recent_defined_uses /= 2;
  }
  ready_new_names = 2 * recent_defined_uses >= recent_new_names;
}

void clear_entries_watching(std::uint32_t fingerprint) {
  // Most stores are watched by nothing.
  if (watched_at[watch_list_of(fingerprint)] != 0) clear_watched_at(watch_list_of(fingerprint));
  if (watched_at[every_store_list] != 0) clear_watched_at(every_store_list);
}

namespace {

// The entries and watches, 672 KiB, come with the first table, not static storage: a process
// whose address space cannot take them ends with a message, not a signal before it starts.
// Zeroed fresh pages, so only those used are touched; never freed.
struct ready_storage {
  ready_entry cache[ready_entries];
  std::uint16_t tags[ready_entries];
  std::uint16_t made_places[ready_entries];
  watch watches[watch_room + 1];
  std::uint16_t watched_at[watch_lists];
};
static_assert(offsetof(ready_storage, tags) % 16 == 0, "a set's tags are read as one vector");

void make_ready_storage() {
  constexpr std::size_t cache_line = 64;  // an entry's, which it fills
  static_assert(sizeof(ready_entry) == cache_line && alignof(ready_entry) <= cache_line);
  void* raw = std::calloc(1, sizeof(ready_storage) + cache_line);
  if (raw == nullptr) yy_fatal_error("out of dynamic memory in resize()");
  auto address = (reinterpret_cast<std::uintptr_t>(raw) + cache_line - 1) & ~(std::uintptr_t{cache_line} - 1);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the first whole cache line of the allocation
  auto* room = reinterpret_cast<ready_storage*>(address);
  ready_cache = room->cache;
  ready_tags = room->tags;
  made_places = room->made_places;
  watches = room->watches;
  watched_at = room->watched_at;
}

}  // namespace

void forget_ready_entries() {
  if (ready_cache == nullptr) make_ready_storage();
  recent_new_names = recent_defined_uses = items_counted = 0;
  ready_new_names = false;
  forget_every_watch();
  if (entries_made > ready_entries) {
    std::memset(static_cast<void*>(ready_cache), 0, ready_entries * sizeof *ready_cache);
    std::memset(ready_tags, 0, ready_entries * sizeof *ready_tags);
  } else {
    for (std::size_t k = 0; k < entries_made; ++k) clear_entry(made_places[k]);
  }
  entries_made = 0;
}

namespace {

// Only the ways with the key's tag are looked at.
replacement ready_replacement_of(const dict_item* item, const char* name, std::size_t length, std::uint32_t key,
                                 char (&digits)[digits_room]) {
  std::size_t set = ready_set(key);
  for (unsigned ways = ways_with_tag(ready_tags + set, ready_tag(key)); ways != 0; ways &= ways - 1) {
    ready_entry& entry = ready_cache[set + way_at(ways)];
    if (entry.item != item) continue;
    if (entry.defined == awaiting_use) {  // its first use
      note_uses_from(item);
      entry.defined = 1;
      if (length <= short_name) {
        word_pair words = words_of_name(name, length);
        entry.name[0] = words.low;
        entry.name[1] = words.high;
      }
    }
    return replacement_in(entry);
  }
  return make_ready(item, name, length, key, digits);
}

}  // namespace

replacement replacement_made_ready(const dict_item* item, const char* name, std::size_t length,
                                   std::uint32_t fingerprint, char (&digits)[digits_room]) {
  // Where only defined names' entries are pushed out, beside a vocabulary of the text's own,
  // undefined names still make theirs. Any entry of the item holds what its value gives.
  if (!entries_kept || (item != nullptr && !values_kept)) {
    ++unready_count;
    return item == nullptr ? replacement{name, length} : replacement_of(item, name, length, digits);
  }
  std::uint32_t key = ready_key_of(name, length, fingerprint);
  if (item == nullptr) return remember_undefined(name, length, key);
  return ready_replacement_of(item, name, length, key, digits);
}
