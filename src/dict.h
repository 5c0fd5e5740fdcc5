// The definition table: every name defined so far with its latest value, the
// alias-cycle flags kept true by every store, and the writing of an
// identifier's replacement.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Creates the empty table of 8 buckets, releasing any table of an earlier run.
void init_dict();

// The stores take `name` and text values over: they must come from
// stash_str (or alloc_dict_text) and are never changed afterwards.
void add_int_to_dict(char* name, long value);
void add_str_to_dict(char* name, char* value);  // a string literal, quotes included
// The same for a literal of `length` bytes that its storer has measured.
void add_str_of_length_to_dict(char* name, char* value, std::size_t length);
void add_id_to_dict(char* name, char* value);   // an alias: another name
// An integer beyond the range of long, as its exact decimal text.
void add_wide_int_to_dict(char* name, char* digits);

// A name of `length` bytes that the table holds in its index, where a
// redefinition is stored in fewer steps: the number of its slot, valid
// until the next store, or no_held_name; sixteen bytes from `name` on must
// be readable. The redefinitions take the slot's number and the name's
// length, take their values over as the stores above do, and warn as
// those do.
constexpr std::size_t no_held_name = ~std::size_t{0};
std::size_t find_held_name(const char* name, std::size_t length);
void redefine_held_int(std::size_t slot, std::size_t length, long value);
void redefine_held_str(std::size_t slot, std::size_t length, char* value, std::size_t value_length);
void redefine_held_id(std::size_t slot, std::size_t length, char* value, std::size_t value_length);

// Writes the replacement of the identifier `text` (`length` bytes) to `stream`.
void output_substitution(FILE* stream, const char* text, std::size_t length);
// The same for a NUL-ended identifier.
void output_substitution(FILE* stream, const char* text);

// Eight bytes of a text, the first lowest (the machines this runs on are
// little-endian).
inline std::uint64_t word_at(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// 37^-1 modulo 2^64: 37 is odd, so it has an inverse, and multiplying by it
// undoes a multiplication by 37 exactly.
constexpr std::uint64_t inverse_of_37 = [] {
  std::uint64_t x = 37;  // Newton's iteration doubles the correct low bits
  for (int k = 0; k < 5; ++k) x *= 2 - 37 * x;
  return x;
}();
static_assert(inverse_of_37 * 37 == 1);

constexpr std::array<std::uint64_t, 9> make_inverse_powers() {
  std::array<std::uint64_t, 9> powers{};
  powers[0] = 1;
  for (int k = 1; k < 9; ++k) powers[k] = powers[k - 1] * inverse_of_37;
  return powers;
}
inline constexpr std::array<std::uint64_t, 9> inverse_powers = make_inverse_powers();

inline constexpr std::array<std::uint64_t, 9> powers_of_37 = [] {
  std::array<std::uint64_t, 9> powers{};
  powers[0] = 1;
  for (int k = 1; k < 9; ++k) powers[k] = powers[k - 1] * 37;
  return powers;
}();

// Eight bytes as base-37 digits, the first most significant: pairs, then
// quadruples, are combined in lanes of one word, with no loop and no branch.
inline std::uint64_t value_of_8(std::uint64_t w) {
  constexpr std::uint64_t even_bytes = 0x00FF00FF00FF00FFULL;
  constexpr std::uint64_t even_pairs = 0x0000FFFF0000FFFFULL;
  std::uint64_t pairs = (w & even_bytes) * 37 + ((w >> 8) & even_bytes);
  constexpr std::uint64_t pair_base = std::uint64_t{37} * 37;
  std::uint64_t quads = (pairs & even_pairs) * pair_base + ((pairs >> 16) & even_pairs);
  return (quads & 0xFFFFFFFFULL) * (pair_base * pair_base) + (quads >> 32);
}

// The name's value as the table hashes it: h = h * 37 + byte, modulo 2^64.
// Up to eight bytes at a time while eight lie before `limit`: bytes past
// the end are masked to zero, which multiplies the value by a power of 37
// that is then divided out.
inline std::uint64_t name_value(const unsigned char* p, std::size_t length, const unsigned char* limit) {
  std::uint64_t h = 0;
  while (length >= 8 && p + 8 <= limit) {
    h = h * powers_of_37[8] + value_of_8(word_at(p));
    p += 8;
    length -= 8;
  }
  if (length == 0) return h;
  if (p + 8 > limit) {
    for (std::size_t k = 0; k < length; ++k) h = h * 37 + p[k];
    return h;
  }
  std::uint64_t tail = word_at(p) & (~std::uint64_t{0} >> (64 - 8 * length));
  return h * powers_of_37[length] + value_of_8(tail) * inverse_powers[8 - length];
}

// The same in two steps, for a scanner that has read the identifier as a
// base-37 number modulo 2^64 (h = h * 37 + byte, first byte first) while
// matching it: the identifier's definition, or null when it has none and is
// written unchanged; then the writing of the replacement of one that has.
// find_definition reads `text` in steps of eight bytes: the eight bytes
// behind its end must be readable.
//
// Most identifiers of a text are undefined, and a filter proves most of
// those undefined from a cheaper key than the value: name_key, then
// may_be_defined; false means no definition, true means find_definition
// must decide. name_key too reads `text` in steps of eight bytes.
inline std::uint64_t name_key(const char* text, std::size_t length) {
  constexpr std::uint64_t mix = 0x9E3779B97F4A7C15ULL;  // odd: the high bits of a product see every bit
  std::uint64_t h = length;
  std::size_t k = 0;
  std::uint64_t w;
  for (; k + 8 < length; k += 8) {
    std::memcpy(&w, text + k, 8);
    h = (h ^ w) * mix;
  }
  std::memcpy(&w, text + k, 8);
  w &= ~std::uint64_t{0} >> (8 * (8 - (length - k)));  // the name's own bytes, first lowest
  return (h ^ w) * mix;
}
bool may_be_defined(std::uint64_t key);
struct dict_item;
const dict_item* find_definition(const char* text, std::size_t length, std::uint64_t name_value);
void output_definition(FILE* stream, const char* text, std::size_t length, const dict_item* item);

// While the table is small, an index by the bytes of the names of up to
// sixteen bytes finds an identifier's definition with no base-37 value and
// no walk along a chain, and holds the bytes that replace it: for an alias,
// a null text and the length of the name it stands for, which
// output_ready_definition follows. Longer names are left to the chains. A slot
// holds the name itself, zero behind its end, so that a look-up compares
// two words and reads nothing else; no name holds a zero byte, so a slot
// whose first word is zero is free.
// The look-up is inline, since it runs for every identifier of a text; a
// scanner takes the index once per stretch of text in which it stores
// nothing, and reads sixteen bytes at the identifier, whatever its length.
constexpr std::size_t max_indexed_length = 16;
struct definition_slot {
  std::uint64_t name[2];  // the name's bytes, first lowest, zero behind them
  const char* text;       // null: an alias
  std::uint32_t length;   // of the text, or of an alias's name; length_elsewhere when longer
  std::uint32_t target;   // the slot whose text replaces the name: its own, or an alias's
                          // target's once a walk has found it
};
static_assert(sizeof(definition_slot) == 32, "two slots to a cache line");
constexpr std::uint32_t length_elsewhere = ~std::uint32_t{0};
struct definition_index {
  const definition_slot* slots;  // null: no index, the chains decide
  int shift;                     // a name's first slot is its index_hash >> shift
  const std::uint64_t* filter;   // name_filter_bits bits, one set for every name held
};
// Beside the slots, a filter of the names held by their first two bytes and
// their length: a clear bit proves an identifier undefined with one load
// from memory that stays in the nearest cache.
constexpr std::size_t name_filter_bits = std::size_t{1} << 16;
definition_index current_definition_index();

// The two words of a name of 1 to 16 bytes at `text`, whose sixteen bytes
// from `text` on are readable.
struct name_words {
  std::uint64_t low, high;
};
// The bytes of a name of each length within its two words, from a table:
// names are short, and every length is as likely to come next as a branch
// on it would not be.
constexpr std::array<name_words, max_indexed_length + 1> make_name_masks() {
  std::array<name_words, max_indexed_length + 1> masks{};
  for (std::size_t n = 0; n <= max_indexed_length; ++n) {
    for (std::size_t k = 0; k < n; ++k) (k < 8 ? masks[n].low : masks[n].high) |= std::uint64_t{0xFF} << (8 * (k % 8));
  }
  return masks;
}
inline constexpr std::array<name_words, max_indexed_length + 1> masks_of_length = make_name_masks();
inline name_words words_of_name(const char* text, std::size_t length) {
  name_words w;
  std::memcpy(&w.low, text, 8);
  std::memcpy(&w.high, text + 8, 8);
  w.low &= masks_of_length[length].low;
  w.high &= masks_of_length[length].high;
  return w;
}
inline std::uint64_t index_hash(name_words w) {
  return (w.low + w.high * 0xC2B2AE3D27D4EB4FULL) * 0x9E3779B97F4A7C15ULL;
}
inline bool slot_holds(const definition_slot& slot, name_words w) {
  return ((slot.name[0] ^ w.low) | (slot.name[1] ^ w.high)) == 0;
}
inline std::size_t filter_position(const char* text, std::size_t length) {
  std::uint16_t head;  // the second byte is the first after the name when it has one byte
  std::memcpy(&head, text, 2);
  std::uint32_t key = (static_cast<std::uint32_t>(head & masks_of_length[length].low) ^ static_cast<std::uint32_t>(length << 16));
  return (key * 0x9E3779B1u) >> 16;
}
// Whether the index may hold the name of `length` bytes (1 to 16) at `text`,
// which has two readable bytes.
inline bool may_be_indexed(const definition_index& index, const char* text, std::size_t length) {
  std::size_t bit = filter_position(text, length);
  return (index.filter[bit / 64] >> (bit % 64) & 1) != 0;
}
// Slots are probed in pairs from the first and never wrap: the index ends
// in free slots that no probe passes.
inline const definition_slot* find_ready_definition(const definition_index& index, name_words w) {
  for (const definition_slot* s = index.slots + (index_hash(w) >> index.shift);; s += 2) {
    if (slot_holds(s[0], w)) return s;
    if (slot_holds(s[1], w)) return s + 1;
    if (s[0].name[0] == 0 || s[1].name[0] == 0) return nullptr;
  }
}
// Writes what replaces the identifier `name` of `length` bytes whose slot
// was found: its text, or for an alias the end of the walk along the
// aliases not on a cycle, as output_substitution does. The walk links an
// alias's slot to its target's, so that a scanner finds the target's text
// from the alias's slot in one step while the target holds a value.
void output_ready_definition(FILE* stream, const definition_slot* slot, const char* name, std::size_t length);

// A table of many names no longer fits the caches, and a look-up waits for
// memory at every step of its chain. A scanner that knows the values of the
// identifiers ahead asks for their buckets first, then for the first items
// of their chains, then for what comes after, so that the waits overlap;
// none of these changes anything. The steps are inline (defined with the
// items, below), since they run several times for every identifier; they
// read the chains through a view taken afresh after every store, which may
// grow the table.
bool definition_table_is_large();
struct definition_chains {
  dict_item* const* buckets;
  std::uint64_t mask;  // the bucket count less one
};
definition_chains current_definition_chains();
inline void prefetch_bucket(const definition_chains& chains, std::uint64_t name_value);
// A look-up ahead goes one load at a time, each step a while after the one
// before: the first item of the name's chain (its bucket asked for
// before), then at each step the item the cursor holds is examined and the
// next load asked for: the name and text of the item with the name's value,
// or else the next item of the chain. From an alias found, the steps go on
// along the name it stands for, whose value then replaces `name_value`. A
// cursor holds the item to examine next, or the alias found (`alias`), or
// neither: with `alias`, the bucket of the name it stands for is asked for;
// without, nothing is left to ask for.
struct chain_cursor {
  const dict_item* item;
  bool alias;
};
inline chain_cursor prefetch_chain(const definition_chains& chains, std::uint64_t name_value);
inline chain_cursor prefetch_chain_step(const definition_chains& chains, chain_cursor at, std::uint64_t& name_value);

// Storage of `size` bytes for a text that the table will own; lasts until
// the next init_dict.
char* alloc_dict_text(std::size_t size);
// Gives back a text of `size` bytes from alloc_dict_text that nothing uses
// any more, for reuse by a later text of the same size.
void release_dict_text(char* text, std::size_t size);
// Takes over a block from malloc that holds a text, at its start, and
// frees it at the next init_dict; false, with nothing taken, when there is
// no memory to keep the block on record.
bool adopt_dict_text(char* block);

// ---- Private part: the table's inner workings, for the dictionary's tests ----

enum item_tag : std::int32_t {
  INT_TAG = 0,
  STR_TAG = 1,
  ID_TAG = 2,
  WIDE_INT_TAG = 3,  // text_value holds the exact decimal of a huge integer
};

struct dict_item {
  dict_item* next;  // next item of the same bucket chain
  int in_cycle;     // 1 while the item lies on an alias cycle
  std::uint32_t value_low;   // the table's own, where the record has room anyway:
  char* name;                // the low half of the name's base-37 value
  item_tag tag;
  std::uint32_t key_high;    // and the high half of its name_key
  union {
    long int_value;    // INT_TAG
    char* text_value;  // STR_TAG, ID_TAG, WIDE_INT_TAG
  };
};

// The base-37 value of a NUL-ended name, as name_value gives it, and its
// length, in one pass: the name an alias stands for, which no one has
// measured.
inline std::uint64_t value_of_text(const char* text, std::size_t& length) {
  std::uint64_t value = 0;
  const char* p = text;
  for (; *p != 0; ++p) value = value * 37 + static_cast<unsigned char>(*p);
  length = static_cast<std::size_t>(p - text);
  return value;
}

inline void prefetch_bucket(const definition_chains& chains, std::uint64_t name_value) {
  __builtin_prefetch(&chains.buckets[name_value & chains.mask]);
}

inline chain_cursor prefetch_chain(const definition_chains& chains, std::uint64_t name_value) {
  const dict_item* item = chains.buckets[name_value & chains.mask];
  if (item != nullptr) __builtin_prefetch(item);
  return {item, false};
}

inline chain_cursor prefetch_chain_step(const definition_chains& chains, chain_cursor at, std::uint64_t& name_value) {
  const dict_item* item = at.item;
  if (at.alias) {
    if (item == nullptr) return prefetch_chain(chains, name_value);  // the bucket was asked for a step before
    // The text of this alias was asked for a step before. A store since
    // then (the directives' look-ahead spans stores) may have given the
    // item another value: its tag says what it holds now.
    if (item->tag != ID_TAG) return {};
    std::size_t length = 0;
    name_value = value_of_text(item->text_value, length);
    prefetch_bucket(chains, name_value);
    return {nullptr, true};
  }
  if (item == nullptr) return {};
  if (item->value_low != static_cast<std::uint32_t>(name_value)) {
    if (item->next != nullptr) __builtin_prefetch(item->next);
    return {item->next, false};
  }
  __builtin_prefetch(item->name);
  if (item->tag == INT_TAG) return {};
  __builtin_prefetch(item->text_value);  // what replaces it, or the name it stands for
  return {item, item->tag == ID_TAG && item->in_cycle == 0};
}

dict_item* get_item(const char* name);
std::int64_t dict_bucket_count();
std::int64_t dict_item_count();
dict_item* dict_bucket(std::int64_t b);  // first item of chain b
std::size_t hash(const char* name);

#ifdef DEFSUB_STORE_HOOK
// Built into test variants only: runs at the end of every store, once the
// item is linked and the cycle flags are true again, so that a harness can
// check the whole table against the alias links.
void dict_after_store();
#endif
