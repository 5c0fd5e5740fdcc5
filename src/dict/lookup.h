// The look-up of a name, for the scanner's walker over ordinary text and for
// the table itself: an open-addressing index of every name held, by a hash
// of its own, seeded at start, so that no input can aim names at one place.
// The chains of the fixed hash stay what the table is; this only finds its
// items. The look-up is inline, since it runs for every identifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

enum item_tag : std::int32_t {
  INT_TAG = 0,
  STR_TAG = 1,
  ID_TAG = 2,
  HUGE_INT_TAG = 3,  // text_value holds the exact decimal of an integer beyond long
};

struct dict_item {
  dict_item* next;  // next item of the same bucket chain
  int in_cycle;     // 1 while the item lies on an alias cycle
  item_tag tag;
  char* name;
  union {
    long int_value;    // INT_TAG
    char* text_value;  // STR_TAG, ID_TAG, HUGE_INT_TAG
  };
};
static_assert(sizeof(dict_item) == 32, "a million names must fit in 64 MiB with their index");

// A slot is free (0) or holds an item's address in its low 48 bits and 16
// bits of its name's hash above them, which settle most probes of another
// name without a look at the item.
constexpr unsigned slot_address_bits = 48;
constexpr std::uint64_t slot_address_mask = (std::uint64_t{1} << slot_address_bits) - 1;

struct name_index {
  const std::uint64_t* slots;
  std::uint64_t size;  // slots; any count below 2^32, so that growth need not double
  std::uint64_t seed;
};
// The index as it stands; any store may move it.
name_index current_name_index();

inline std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The low `n` bytes (0 to 8) of a word.
inline std::uint64_t low_bytes(std::uint64_t w, std::size_t n) {
  return n >= 8 ? w : w & ((std::uint64_t{1} << (8 * n)) - 1);
}

// Both the input buffer and the table's texts keep sixteen readable bytes
// behind any name, so names are read a word at a time.
inline std::uint64_t hash_of_name(const char* p, std::size_t length, std::uint64_t seed) {
  constexpr std::uint64_t odd = 0x9E3779B97F4A7C15ULL;  // the high bits of a product see every bit
  std::uint64_t h = seed ^ length;
  std::size_t n = length;
  for (; n > 8; n -= 8, p += 8) h = (h ^ load_word(p)) * odd;
  h = (h ^ low_bytes(load_word(p), n)) * odd;
  return h ^ (h >> 29);
}

// The slot where a probe for hash `h` starts.
inline std::uint64_t first_slot(std::uint64_t h, std::uint64_t size) { return ((h >> 32) * size) >> 32; }
inline std::uint64_t slot_check(std::uint64_t h) { return (h & 0xFFFF) << slot_address_bits; }

// Whether the stored, NUL-ended `stored` is the `length` bytes at `name`.
// Short names are compared as two words, the stored one with its NUL.
inline bool same_name(const char* stored, const char* name, std::size_t length) {
  if (length < 16) {
    std::uint64_t a0 = load_word(stored), a1 = load_word(stored + 8);
    std::uint64_t b0 = load_word(name), b1 = load_word(name + 8);
    std::size_t k = length + 1;  // the stored NUL takes part, behind the name's own bytes
    std::uint64_t d0 = low_bytes(a0, k) ^ low_bytes(b0, length);
    std::uint64_t d1 = k > 8 ? low_bytes(a1, k - 8) ^ low_bytes(b1, length - 8) : 0;
    return (d0 | d1) == 0;
  }
  // A stored name that is shorter ends in a NUL, which no identifier byte
  // equals, so the loop stops there.
  for (std::size_t k = 0; k < length; ++k)
    if (stored[k] != name[k]) return false;
  return stored[length] == 0;
}

inline const dict_item* find_name(const name_index& index, const char* name, std::size_t length) {
  std::uint64_t h = hash_of_name(name, length, index.seed);
  std::uint64_t check = slot_check(h);
  for (std::uint64_t k = first_slot(h, index.size);;) {
    std::uint64_t slot = index.slots[k];
    if (slot == 0) return nullptr;
    if ((slot & ~slot_address_mask) == check) {
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the slot packs an address
      const auto* item = reinterpret_cast<const dict_item*>(slot & slot_address_mask);
      if (same_name(item->name, name, length)) return item;
    }
    if (++k == index.size) k = 0;
  }
}

// What replaces an identifier: its bytes, which may lie in `digits`.
struct replacement {
  const char* text;
  std::size_t length;
};
// Room for a long in decimal with its sign, and sixteen bytes behind it, so
// that a replacement of up to sixteen bytes can be read as one vector.
constexpr std::size_t digits_room = 24 + 16;
// The replacement of the identifier `name` whose item was found: the end of
// its walk along aliases, the value there, or the name where the walk stops.
replacement replacement_of(const dict_item* item, const char* name, std::size_t length, char (&digits)[digits_room]);
