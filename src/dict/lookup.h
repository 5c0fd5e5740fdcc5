// What a look-up shares across the table's files: the item record, the entries of the values
// used lately and the word-at-a-time helpers. The chains of the fixed hash stay what the table
// is; the index only finds its items.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "replace.h"

enum item_tag : std::int16_t {
  INT_TAG = 0,
  STR_TAG = 1,
  ID_TAG = 2,
  HUGE_INT_TAG = 3,  // text_value holds the exact decimal of an integer beyond long
};

struct dict_item {
  dict_item* next;         // next item of the same bucket chain
  std::uint16_t in_cycle;  // 1 while the item lies on an alias cycle
  item_tag tag;
  std::uint32_t name_value;  // the name read as a base-37 number, modulo 2^32: its bucket at any count
  char* name;
  union {
    long int_value;    // INT_TAG
    char* text_value;  // STR_TAG, ID_TAG, HUGE_INT_TAG
  };
};
static_assert(sizeof(dict_item) == 32, "a million names must fit in 64 MiB with their index");

// Items are numbered so that an index slot takes four bytes.
constexpr unsigned item_slab_bits = 15;
constexpr std::uint32_t items_per_slab = std::uint32_t{1} << item_slab_bits;

// The trick of the ready entries: replacements of names used lately, ready to copy, so that a
// text repeating its names writes most with no index look-up, conversion or alias walk. A name
// of up to sixteen bytes is told apart by its bytes alone (a name holds no NUL); a longer one,
// or one whose replacement outgrows the room, is found through its item. An entry found holds,
// since every store clears what it makes wrong: a new definition renews or clears its name's
// entry; an alias's entry is watched at the names on its walk; a longer walk, or one ending on
// a cycle (whose flags change with stores off the walk), is watched at every store, so no alias
// chain is walked twice between two stores. A replacement too long for the room is kept as the
// stored text's address, which lasts as long as the entry.
constexpr unsigned walk_names = 4;  // an alias's entry is watched at so many names of its walk at most
struct ready_entry {
  std::uint64_t name[2];  // a short name's bytes, zero behind them; zero for a longer name
  const dict_item* item;  // null: free; one item shared by the names with no definition
  std::uint32_t length;
  std::uint32_t generation;  // of the making of the entry, for its watches to tell
  std::uint8_t defined;   // 1: defined; 0: not; awaiting_use: defined, before its first use
  char text[31];          // the text, or where it is stored when longer
};
static_assert(sizeof(ready_entry) == 64);
static_assert(sizeof(ready_entry::text) >= 16, "a replacement goes in as one vector");
inline replacement replacement_in(const ready_entry& entry) {
  if (entry.length <= sizeof entry.text) return {entry.text, entry.length};
  const char* stored;
  std::memcpy(&stored, entry.text, sizeof stored);
  return {stored, entry.length};
}
// For the few thousand names a text uses in turn: with half as many, 2,800 names made five times the entries.
constexpr std::size_t ready_entries = 8192;
// Sets of eight, so names meeting at one place seldom push each other out. Each entry's tag,
// sixteen bits of its key, a set's in one vector, tells which may hold the name: one load that
// stays in the nearest cache, then one entry. A key's lowest bit is set: a free tag, 0, is no name's.
constexpr std::size_t ready_ways = 8;
constexpr std::size_t ready_sets = ready_entries / ready_ways;
static_assert(ready_sets == 1024);
inline std::size_t ready_set(std::uint32_t key) { return (key >> 22) * ready_ways; }           // its 10 high bits
inline std::uint16_t ready_tag(std::uint32_t key) { return static_cast<std::uint16_t>(key); }  // its 16 low

inline const dict_item* item_numbered(dict_item* const* slabs, std::uint32_t n) {
  return slabs[n >> item_slab_bits] + (n & (items_per_slab - 1));
}
inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Both ends have sixteen bytes of slack (texts, input, digits): a short copy is one vector, no call.
inline void copy_with_slack(char* to, const char* from, std::size_t length) {
  if (length <= 16) {
    std::memcpy(to, from, 16);
  } else {
    std::memcpy(to, from, length);
  }
}

// A name's bytes within its two words, by length: a table, as lengths vary too much for a branch.
struct word_pair {
  std::uint64_t low, high;
};
constexpr std::size_t short_name = 16;
struct length_masks {
  word_pair of[short_name + 1];
};
inline constexpr length_masks masks_of_length = [] {
  length_masks masks{};
  for (std::size_t n = 0; n <= short_name; ++n)
    for (std::size_t k = 0; k < n; ++k)
      (k < 8 ? masks.of[n].low : masks.of[n].high) |= std::uint64_t{0xFF} << (8 * (k % 8));
  return masks;
}();

// The low `n` bytes (1 to 8) of a word.
inline std::uint64_t some_low_bytes(std::uint64_t w, std::size_t n) { return w & (~std::uint64_t{0} >> (64 - 8 * n)); }

std::size_t literal_length(const char* literal);
// The list watching the stores of names with this fingerprint, for the entries
// whose walks looked one up. List 0 holds the entries that any store clears.
constexpr std::uint16_t every_store_list = 0;
inline std::uint16_t watch_list_of(std::uint32_t fingerprint) {
  return static_cast<std::uint16_t>((fingerprint >> 17) + 1);
}
constexpr std::size_t watch_lists = (std::size_t{1} << 15) + 1;

// `count` goes past walk_names where the walk was longer or ended at a cycle, which any store
// may change.
struct alias_walk {
  std::uint16_t walked[walk_names];  // the watch lists of the names looked up, in turn
  unsigned count;
};
replacement replacement_of_alias(const dict_item* item, const char* name, std::size_t length,
                                 char (&digits)[digits_room], alias_walk* walk = nullptr);

// Bit 2k (and 2k + 1) set where way k of the set from `first` has `tag`.
inline unsigned ways_tagged(const std::uint16_t* first, std::uint16_t tag) {
  static_assert(ready_ways == 8);
  __m128i tags = _mm_load_si128(reinterpret_cast<const __m128i*>(first));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(tags, _mm_set1_epi16(static_cast<short>(tag)))));
}
// One bit a way (bit 2k), to go through one at a time, and the way of the lowest.
inline unsigned ways_with_tag(const std::uint16_t* first, std::uint16_t tag) {
  return ways_tagged(first, tag) & 0x5555u;
}
inline std::size_t way_at(unsigned ways) { return static_cast<unsigned>(__builtin_ctz(ways)) / 2; }

// A short name's bytes, zero behind them, as an entry holds them.
inline word_pair words_of_name(const char* name, std::size_t length) {
  const word_pair& mask = masks_of_length.of[length];
  return {load_word(name) & mask.low, load_word(name + 8) & mask.high};
}

// A short name's key is of its bytes alone, with no seed, so the fast look-up needs none (an input
// aiming names at one set costs no more than an index look-up each); a longer one's: its fingerprint.
inline std::uint32_t ready_key(word_pair words) {
  std::uint64_t h = (words.high * 0xC2B2AE3D27D4EB4FULL + words.low) * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::uint32_t>(h >> 32) | 1;
}
inline std::uint32_t ready_key_of(const char* name, std::size_t length, std::uint32_t fingerprint) {
  return length <= short_name ? ready_key(words_of_name(name, length)) : fingerprint;
}

// Inline because most identifiers stand for a value, found here with no call.
inline replacement replacement_of(const dict_item* item, const char* name, std::size_t length,
                                  char (&digits)[digits_room]) {
  switch (item->tag) {
    case INT_TAG: {
      char* end = digits + digits_room - 16;
      char* start = format_decimal(end, item->int_value);
      return {start, static_cast<std::size_t>(end - start)};
    }
    case STR_TAG:
      return {item->text_value, literal_length(item->text_value)};
    case ID_TAG:
      return item->in_cycle != 0 ? replacement{name, length} : replacement_of_alias(item, name, length, digits);
    case HUGE_INT_TAG:
      break;
  }
  return {item->text_value, std::strlen(item->text_value)};
}
