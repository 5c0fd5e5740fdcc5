// The definition table: a chained hash table of 8·2^k buckets holding the
// latest definition of every name, with the alias-cycle flags that every
// store keeps true, and the writing of an identifier's replacement. It owns
// its items and the texts they hold, which live until the next init_dict.

#include "dict.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "lex.yy.h"

static dict_item** hash_tab;    // h_size chain heads
static std::int64_t h_size;     // 8·2^k; only doubles
static std::int64_t num_items;  // distinct names stored; never decreases

// A bit for the value of every stored name (8·h_size bits, behind the chain
// heads in the same allocation): a clear bit proves a name undefined without
// a walk along its chain, and most identifiers of a text are undefined.
static unsigned char* name_filter;
static int filter_shift;  // 64 - log2 of the bit count

// Beside the chains, while the table is small: an open-addressing index of
// the names of up to sixteen bytes, each slot holding the name and its
// replacement ready to copy, and the current item of that name at the same
// place of a second array, which only stores and aliases read. An
// identifier of ordinary text is then looked up with no base-37 value and
// no walk along a chain, and an integer is written with no conversion. The
// chains stay what the table is; the index only follows every store. A
// table of many names gives it up, so that its memory stays a small part of
// the table's.
static definition_slot* index_slots;  // index_size + index_tail slots
static const dict_item** index_items; // the same number
static std::size_t index_size;        // a power of two, at least eight times the names held
static int index_shift;               // 64 - log2 of index_size
static std::size_t index_names;
static std::uint64_t index_filter[name_filter_bits / 64];  // bits only get set: names stay
static constexpr std::size_t max_index_size = std::size_t{1} << 15;
// Probes run on past the last first slot instead of wrapping; they stop at
// a free slot, and the last two are kept free.
static constexpr std::size_t index_tail = 32;

// ---- Storage ----

// Items and texts are carved out of large blocks: a table of a million names
// then costs a few hundred allocations, not millions, and no per-record
// overhead. Nothing is returned to the system before the next init_dict.
struct arena_block {
  arena_block* previous;
};

struct arena {
  arena_block* last;  // every block, newest first
  char* next;         // free space of the newest block
  char* end;
  unsigned blocks;    // of the standard sizes, made so far
};

static constexpr std::size_t arena_block_size = std::size_t{1} << 20;
// A table that has filled this many blocks is a large one: its later blocks
// are eight times the size and ask for huge pages.
static constexpr unsigned small_blocks = 4;
static constexpr std::size_t large_block_size = 8 * arena_block_size;

static arena item_arena;      // dict_item records, all aligned alike
static arena text_arena;      // names and values
static dict_item* free_items; // replaced items, linked through next

// Every block ends in this many spare bytes, so that a name or a value can
// be read eight bytes at a time without reading past the block.
static constexpr std::size_t read_slack = 32;

static char* new_block(arena& a, std::size_t size, const char* failure) {
  auto* block = static_cast<arena_block*>(std::malloc(sizeof(arena_block) + size + read_slack));
  if (block == nullptr) yy_fatal_error(failure);
  if (size >= large_block_size) yy_advise_huge_pages(block, sizeof(arena_block) + size);
  block->previous = a.last;
  a.last = block;
  return reinterpret_cast<char*>(block + 1);
}

static char* arena_alloc(arena& a, std::size_t size, const char* failure) {
  if (size > static_cast<std::size_t>(a.end - a.next)) {
    // A large text gets a block of its own, so the current one is not wasted.
    if (size > arena_block_size / 4) {
      return new_block(a, size, failure);
    }
    std::size_t block_size = a.blocks < small_blocks ? arena_block_size : large_block_size;
    a.next = new_block(a, block_size, failure);
    a.end = a.next + block_size;
    ++a.blocks;
  }
  char* piece = a.next;
  a.next += size;
  return piece;
}

static void release_arena(arena& a) {
  while (a.last != nullptr) {
    arena_block* previous = a.last->previous;
    std::free(a.last);
    a.last = previous;
  }
  a.next = a.end = nullptr;
  a.blocks = 0;
}

// Texts given back (the name and value of a replaced item, a name whose
// directive was dropped) wait here by their exact size for the next text of
// that size: input that redefines the same names over and over then runs in
// bounded memory instead of growing with its length. The lists live outside
// the texts, so a text of any size, however small, costs nothing extra.
static constexpr std::size_t max_recycled_size = 256;
struct text_list {
  char** pieces;
  std::size_t count;
  std::size_t capacity;
};
static text_list free_texts[max_recycled_size + 1];

char* alloc_dict_text(std::size_t size) {
  if (size <= max_recycled_size && free_texts[size].count != 0) {
    text_list& list = free_texts[size];
    return list.pieces[--list.count];
  }
  return arena_alloc(text_arena, size, "out of dynamic memory in alloc_dict_text()");
}

void release_dict_text(char* text, std::size_t size) {
  if (size == 0 || size > max_recycled_size) return;  // kept until init_dict
  text_list& list = free_texts[size];
  if (list.count == list.capacity) {
    std::size_t capacity = list.capacity == 0 ? 16 : 2 * list.capacity;
    auto* pieces = static_cast<char**>(std::realloc(list.pieces, capacity * sizeof(char*)));
    if (pieces == nullptr) return;  // not reused, but still valid memory of the arena
    list.pieces = pieces;
    list.capacity = capacity;
  }
  list.pieces[list.count++] = text;
}

// Blocks of very long texts, taken over from the scanner, which read them
// into blocks of their own: copying them would cost as much memory again.
static char** adopted_blocks;
static std::size_t adopted_count;
static std::size_t adopted_capacity;

bool adopt_dict_text(char* block) {
  if (adopted_count == adopted_capacity) {
    std::size_t capacity = adopted_capacity == 0 ? 8 : 2 * adopted_capacity;
    auto* blocks = static_cast<char**>(std::realloc(adopted_blocks, capacity * sizeof(char*)));
    if (blocks == nullptr) return false;
    adopted_blocks = blocks;
    adopted_capacity = capacity;
  }
  adopted_blocks[adopted_count++] = block;
  return true;
}

static void free_adopted_blocks() {
  for (std::size_t k = 0; k < adopted_count; ++k) std::free(adopted_blocks[k]);
  std::free(static_cast<void*>(adopted_blocks));
  adopted_blocks = nullptr;
  adopted_count = adopted_capacity = 0;
}

static void forget_released_texts() {
  for (text_list& list : free_texts) {
    std::free(list.pieces);
    list = text_list{};
  }
}

static std::size_t literal_length(const char* literal);

// The sizes that stash_str and the integer conversion gave the item's texts.
static void release_item_value(dict_item* item) {
  switch (item->tag) {
    case INT_TAG: break;
    case STR_TAG: release_dict_text(item->text_value, literal_length(item->text_value) + 1); break;
    case ID_TAG:
    case WIDE_INT_TAG: release_dict_text(item->text_value, std::strlen(item->text_value) + 1); break;
  }
}

static void release_item_texts(dict_item* item, std::size_t name_length) {
  release_dict_text(item->name, name_length + 1);
  release_item_value(item);
}

static dict_item* new_item(char* name, item_tag tag) {
  dict_item* item = free_items;
  if (item != nullptr)
    free_items = item->next;
  else
    item = reinterpret_cast<dict_item*>(
        arena_alloc(item_arena, sizeof(dict_item), "out of dynamic memory in new_item()"));
  item->next = nullptr;
  item->in_cycle = 0;
  item->name = name;
  item->tag = tag;
  item->int_value = 0;
  item->value_low = item->key_high = 0;
  return item;
}

static_assert(sizeof(dict_item) == 40, "the name's value lives in what would be padding");

// Half of the name's value and half of its key are kept in the item, so
// that a chain is walked and the table grown without reading the names,
// which lie elsewhere in memory. The halves decide the bucket and the filter
// bit up to 2^32 buckets and 2^32 filter bits; beyond, they are worked out
// from the name again.
static void set_name_hashes(dict_item* item, std::uint64_t value, std::uint64_t key) {
  item->value_low = static_cast<std::uint32_t>(value);
  item->key_high = static_cast<std::uint32_t>(key >> 32);
}

static bool same_value(const dict_item* item, std::uint64_t value) {
  return item->value_low == static_cast<std::uint32_t>(value);
}

static void release_item(dict_item* item) {
  item->next = free_items;
  free_items = item;
}

// ---- Hashing and lookup ----

// The name read as a base-37 number modulo h_size. Unsigned 64-bit arithmetic
// wraps modulo 2^64, a multiple of every bucket count, so masking once at the
// end gives the remainder that taking it at every step would give.
static std::size_t bucket_of(std::uint64_t name_value) {
  return static_cast<std::size_t>(name_value & static_cast<std::uint64_t>(h_size - 1));
}

static std::uint64_t value_of(const char* name, std::size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(name);
  return name_value(p, length, p + length);
}

// The same for a stored name, whose storage stays readable for eight bytes
// past its end.
static std::uint64_t value_of_stored(const char* name, std::size_t length) {
  const auto* p = reinterpret_cast<const unsigned char*>(name);
  return name_value(p, length, p + length + 8);
}

static std::uint64_t value_of(const char* name) { return value_of(name, std::strlen(name)); }

std::size_t hash(const char* name) { return bucket_of(value_of(name)); }

// The filter bit of a name: the high bits of its key, which is a product
// with an odd constant and so mixes every byte into them.
static std::size_t filter_bit(std::uint64_t key) { return static_cast<std::size_t>(key >> filter_shift); }

static void mark_in_filter(std::uint64_t key) {
  std::size_t bit = filter_bit(key);
  name_filter[bit >> 3] = static_cast<unsigned char>(name_filter[bit >> 3] | 1u << (bit & 7));
}

bool may_be_defined(std::uint64_t key) {
  std::size_t bit = filter_bit(key);
  return (name_filter[bit >> 3] >> (bit & 7) & 1) != 0;
}

// Names are short, and most compared names differ in their first bytes, so a
// plain loop beats a call of memcmp. A stored name shorter than `length`
// ends in a NUL, which no identifier byte equals, so the loop stops there.
static bool same_name(const char* stored, const char* name, std::size_t length) {
  for (std::size_t k = 0; k < length; ++k)
    if (stored[k] != name[k]) return false;
  return stored[length] == 0;
}

static std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Whether the stored name (NUL-terminated, readable for eight bytes past
// its NUL) is the `length` bytes at `name`: a word at a time, the last word
// comparing the remaining bytes and the NUL behind them in one test.
static bool stored_name_is(const char* stored, const char* name, std::size_t length) {
  std::size_t k = 0;
  for (; k + 8 <= length; k += 8)
    if (load_word(stored + k) != load_word(name + k)) return false;
  std::uint64_t keep = ~std::uint64_t{0} >> (8 * (7 - (length - k)));  // the rest and the NUL
  return (load_word(stored + k) & keep) == (load_word(name + k) & (keep >> 8));
}

// Names of different values differ; only an equal value needs the bytes.
static dict_item* find_in_chain(dict_item* item, const char* name, std::size_t length, std::uint64_t value) {
  while (item != nullptr && (!same_value(item, value) || !same_name(item->name, name, length)))
    item = item->next;
  return item;
}

static dict_item* find_item(const char* name, std::size_t length) {
  std::uint64_t value = value_of(name, length);
  return find_in_chain(hash_tab[bucket_of(value)], name, length, value);
}

dict_item* get_item(const char* name) { return find_item(name, std::strlen(name)); }

// ---- Chains ----

static void insert_at_front(dict_item** link, dict_item* item) {
  item->next = *link;
  *link = item;
}

static dict_item* remove_from_front(dict_item** link) {
  dict_item* item = *link;
  *link = item->next;
  return item;
}

static void resize(std::int64_t n) {
  dict_item** old_tab = hash_tab;
  std::int64_t old_size = h_size;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the buckets are pointers
  constexpr std::size_t bucket_bytes = sizeof(dict_item*) + 1;  // its chain head and its filter bits
  auto* fresh = static_cast<dict_item**>(std::calloc(static_cast<std::size_t>(n), bucket_bytes));
  if (fresh == nullptr) yy_fatal_error("out of dynamic memory in resize()");
  yy_advise_huge_pages(fresh, static_cast<std::size_t>(n) * bucket_bytes);
  h_size = n;
  hash_tab = fresh;
  name_filter = reinterpret_cast<unsigned char*>(fresh + n);
  filter_shift = 64 - __builtin_ctzll(8 * static_cast<unsigned long long>(n));
  if (old_tab == nullptr) return;
  // Taking each chain from the front and pushing onto the new ones reverses
  // the order of the items that share a new chain.
  //
  // A large table's items lie scattered, and so do their new buckets: the
  // first item of the chain some buckets ahead, and then its new bucket,
  // are asked for early, so that the waits for them overlap.
  // So are the second items of the chains, and the filter bytes that every
  // item sets, once the items before them are there.
  constexpr std::int64_t item_distance = 16;
  constexpr std::int64_t bucket_distance = 8;
  constexpr std::int64_t filter_distance = 4;
  for (std::int64_t b = 0; b < old_size; ++b) {
    if (b + item_distance < old_size && old_tab[b + item_distance] != nullptr)
      __builtin_prefetch(old_tab[b + item_distance]);
    if (b + bucket_distance < old_size && old_tab[b + bucket_distance] != nullptr) {
      const dict_item* first = old_tab[b + bucket_distance];
      __builtin_prefetch(&hash_tab[bucket_of(first->value_low)], 1);
      if (first->next != nullptr) __builtin_prefetch(first->next);
    }
    if (b + filter_distance < old_size && n <= (std::int64_t{1} << 29))
      for (const dict_item* item = old_tab[b + filter_distance]; item != nullptr; item = item->next)
        __builtin_prefetch(&name_filter[filter_bit(std::uint64_t{item->key_high} << 32) >> 3], 1);
    while (old_tab[b] != nullptr) {
      dict_item* item = old_tab[b];
      std::uint64_t value = item->value_low;
      std::uint64_t key = std::uint64_t{item->key_high} << 32;
      if (n > (std::int64_t{1} << 29)) {  // beyond what the halves decide
        std::size_t length = std::strlen(item->name);
        value = value_of_stored(item->name, length);
        key = name_key(item->name, length);
      }
      mark_in_filter(key);
      insert_at_front(&hash_tab[bucket_of(value)], remove_from_front(&old_tab[b]));
    }
  }
  std::free(old_tab);
}

// ---- Alias cycles ----

// From an alias, whose walk may come back to it: apart from mark_cycle,
// which every store runs, since most items hold a value.
static void mark_alias_cycle(dict_item* item) {
  dict_item* current = item;
  for (;;) {
    if (current->tag != ID_TAG || current->in_cycle) return;
    dict_item* target = get_item(current->text_value);
    if (target == nullptr) return;
    if (target == item) break;
    current = target;
  }
  // The walk came back to the item: flag the whole cycle, starting with it.
  for (current = item; !current->in_cycle; current = get_item(current->text_value))
    current->in_cycle = 1;
}

static void mark_cycle(dict_item* item) {
  item->in_cycle = 0;
  if (item->tag == ID_TAG) mark_alias_cycle(item);
}

static void unmark_cycle(dict_item* item) {
  for (dict_item* current = item; current->in_cycle; current = get_item(current->text_value))
    current->in_cycle = 0;
}

// ---- The index ----

static char* format_decimal(char* end, long value);

// The bytes that replace the item's name when it ends the walk, or none
// (a null text) for an alias, which the walk must follow. A literal's
// length, when its storer knows it (`known_length`, else 0), spares a scan
// of what may be a very long value.
static void make_ready(definition_slot& slot, const dict_item* item, std::size_t known_length) {
  std::size_t length = 0;
  switch (item->tag) {
    case INT_TAG: {
      char digits[24];
      char* end = digits + sizeof digits;
      char* start = format_decimal(end, item->int_value);
      length = static_cast<std::size_t>(end - start);
      char* text = alloc_dict_text(length);
      std::memcpy(text, start, length);
      slot.text = text;
      break;
    }
    case STR_TAG:
      slot.text = item->text_value;
      length = known_length != 0 ? known_length : literal_length(item->text_value);
      break;
    case WIDE_INT_TAG:
      slot.text = item->text_value;
      length = std::strlen(item->text_value);
      break;
    case ID_TAG:
      slot.text = nullptr;
      length = std::strlen(item->text_value);
      break;
  }
  slot.length = length < length_elsewhere ? static_cast<std::uint32_t>(length) : length_elsewhere;
}

static void drop_index() {
  std::free(index_slots);
  std::free(static_cast<void*>(index_items));
  index_slots = nullptr;
  index_items = nullptr;
  index_size = 0;
  index_names = 0;
}

// The first free slot from a name's first one. The occupied slots all lie
// before the last two, so the walk ends inside the index.
static std::size_t free_slot_for(name_words w) {
  auto k = static_cast<std::size_t>(index_hash(w) >> index_shift);
  while (index_slots[k].name[0] != 0) ++k;
  return k;
}

static bool index_holds(std::size_t k) { return k < index_size + index_tail - 2; }

static name_words stored_words(const dict_item* item, std::size_t length) {
  return words_of_name(item->name, length);  // the arena's slack keeps sixteen bytes readable
}

// Moves what the index holds into a fresh one of `size` slots; it grows
// with the table, and fails as the table's growth does. False, with the
// old index kept, when a probe would run into the free tail.
static bool resize_index(std::size_t size) {
  auto* fresh = static_cast<definition_slot*>(std::calloc(size + index_tail, sizeof(definition_slot)));
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the array holds pointers
  auto* items = static_cast<const dict_item**>(std::calloc(size + index_tail, sizeof(const dict_item*)));
  if (fresh == nullptr || items == nullptr) {
    std::free(fresh);
    std::free(static_cast<void*>(items));
    yy_fatal_error("out of dynamic memory in resize()");
  }
  definition_slot* old = index_slots;
  const dict_item** old_items = index_items;
  std::size_t old_size = index_size;
  std::size_t old_total = old_size == 0 ? 0 : old_size + index_tail;
  index_slots = fresh;
  index_items = items;
  index_size = size;
  index_shift = 64 - __builtin_ctzll(static_cast<unsigned long long>(size));
  for (std::size_t k = 0; k < old_total; ++k) {
    if (old[k].name[0] == 0) continue;
    std::size_t at = free_slot_for({old[k].name[0], old[k].name[1]});
    if (!index_holds(at)) {
      std::free(fresh);
      std::free(static_cast<void*>(items));
      index_slots = old;
      index_items = old_items;
      index_size = old_size;
      index_shift = 64 - __builtin_ctzll(static_cast<unsigned long long>(old_size));
      return false;
    }
    index_slots[at] = old[k];
    index_slots[at].target = static_cast<std::uint32_t>(at);  // the links are found again by later walks
    index_items[at] = old_items[k];
  }
  std::free(old);
  std::free(static_cast<void*>(old_items));
  return true;
}

// The slot for a new name, with the index grown to keep it at most an
// eighth full; none when the index is given up.
static definition_slot* slot_for_new_name(name_words w) {
  std::size_t k = free_slot_for(w);
  std::size_t size = index_size;
  while (8 * (index_names + 1) > index_size || !index_holds(k)) {
    size *= 2;
    if (size > max_index_size) {  // from now on every look-up takes the chains
      drop_index();
      return nullptr;
    }
    if (resize_index(size)) k = free_slot_for(w);
  }
  return &index_slots[k];
}

static void index_new_name(const dict_item* item, std::size_t length, std::size_t known_length) {
  if (index_slots == nullptr || length > max_indexed_length) return;
  name_words w = stored_words(item, length);
  definition_slot* slot = slot_for_new_name(w);
  if (slot == nullptr) return;
  slot->name[0] = w.low;
  slot->name[1] = w.high;
  make_ready(*slot, item, known_length);
  slot->target = static_cast<std::uint32_t>(slot - index_slots);
  std::size_t bit = filter_position(item->name, length);  // a name ends in a NUL: two bytes readable
  index_filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
  index_items[slot - index_slots] = item;
  ++index_names;
}

// The slot's own copy of an integer's digits, which no item holds.
static void release_ready_digits(std::size_t k, const dict_item* old_item) {
  const definition_slot& slot = index_slots[k];
  if (old_item->tag == INT_TAG) release_dict_text(const_cast<char*>(slot.text), slot.length);
}

static void make_slot_ready(std::size_t k, const dict_item* item, std::size_t known_length) {
  definition_slot& slot = index_slots[k];
  make_ready(slot, item, known_length);
  slot.target = static_cast<std::uint32_t>(k);  // an alias's link is found again by the next walk
  index_items[k] = item;
}

static void index_replacement(const dict_item* old_item, const dict_item* item, std::size_t length,
                              std::size_t known_length) {
  if (index_slots == nullptr || length > max_indexed_length) return;
  const definition_slot* found = find_ready_definition(current_definition_index(), stored_words(item, length));
  auto k = static_cast<std::size_t>(found - index_slots);
  release_ready_digits(k, old_item);
  make_slot_ready(k, item, known_length);
}

definition_index current_definition_index() { return {index_slots, index_shift, index_filter}; }

void output_ready_definition(FILE* stream, const definition_slot* slot, const char* name, std::size_t length) {
  for (;;) {
    if (slot->text != nullptr) {
      if (slot->length != length_elsewhere)
        yy_output(stream, slot->text, slot->length);
      else
        output_substitution(stream, name, length);
      return;
    }
    auto at = static_cast<std::size_t>(slot - index_slots);
    const dict_item* item = index_items[at];
    if (item->in_cycle) break;
    name = item->text_value;  // a stored name: readable past its end
    length = slot->length != length_elsewhere ? slot->length : std::strlen(name);
    if (length > max_indexed_length) {
      output_substitution(stream, name, length);
      return;
    }
    const definition_slot* target = find_ready_definition(current_definition_index(), words_of_name(name, length));
    if (target == nullptr) break;
    // Names keep their slots until the index grows, which undoes every link.
    index_slots[at].target = static_cast<std::uint32_t>(target - index_slots);
    slot = target;
  }
  yy_output(stream, name, length);
}

#ifdef DEFSUB_STORE_HOOK
// Test variants only: every slot holds a name of the table, its current
// item and its ready bytes, and every name of up to sixteen bytes has its
// slot, where a look-up finds it.
static void check_index() {
  if (index_slots == nullptr) return;
  std::size_t held = 0;
  for (std::size_t k = 0; k < index_size + index_tail; ++k) {
    const definition_slot& slot = index_slots[k];
    if (slot.name[0] == 0) continue;
    ++held;
    const dict_item* item = index_items[k];
    if (item == nullptr || !index_holds(k)) std::abort();
    std::size_t length = std::strlen(item->name);
    definition_slot expected{};
    char digits[24];
    if (item->tag == INT_TAG) {  // formatted here, not in the table's storage
      char* end = digits + sizeof digits;
      char* start = format_decimal(end, item->int_value);
      expected = {{0, 0}, start, static_cast<std::uint32_t>(end - start), 0};
    } else {
      make_ready(expected, item, 0);
    }
    if (length > max_indexed_length) std::abort();
    name_words w = stored_words(item, length);
    bool same_text = slot.length == expected.length && (slot.text == nullptr) == (expected.text == nullptr) &&
                     (slot.text == nullptr || std::memcmp(slot.text, expected.text, slot.length) == 0);
    const dict_item* target = index_items[slot.target];
    bool linked = slot.target == k || (item->tag == ID_TAG && target != nullptr &&
                                       std::strcmp(target->name, item->text_value) == 0);
    if (!may_be_indexed(current_definition_index(), item->name, length)) std::abort();
    if (get_item(item->name) != item || !slot_holds(slot, w) || !same_text || !linked ||
        find_ready_definition(current_definition_index(), w) != &slot)
      std::abort();
  }
  std::size_t short_names = 0;
  for (std::int64_t b = 0; b < h_size; ++b)
    for (const dict_item* item = hash_tab[b]; item != nullptr; item = item->next)
      if (std::strlen(item->name) <= max_indexed_length) ++short_names;
  if (held != index_names || held != short_names || 8 * held > index_size) std::abort();
  if (index_slots[index_size + index_tail - 1].name[0] != 0 || index_slots[index_size + index_tail - 2].name[0] != 0)
    std::abort();
}
#endif

// ---- Store ----

static void check_after_store() {
#ifdef DEFSUB_STORE_HOOK
  check_index();
  dict_after_store();
#endif
}

// Links the new item in, its name of `length` bytes; returns 1 for a new
// name, 0 for a replacement.
static int insert_or_update(dict_item* item, std::size_t length, std::size_t known_length) {
  std::uint64_t value = value_of_stored(item->name, length);
  std::uint64_t key = name_key(item->name, length);  // the arena's slack keeps its words readable
  set_name_hashes(item, value, key);
  dict_item** link = &hash_tab[bucket_of(value)];
  while (*link != nullptr && (!same_value(*link, value) || !stored_name_is((*link)->name, item->name, length)))
    link = &(*link)->next;
  int result;
  if (*link != nullptr) {
    // Unmark while the old item can still be found under its name: the walk
    // around its cycle ends on meeting it again.
    unmark_cycle(*link);
    dict_item* old_item = remove_from_front(link);
    index_replacement(old_item, item, length, known_length);
    release_item_texts(old_item, length);
    release_item(old_item);
    insert_at_front(link, item);
    result = 0;
  } else {
    insert_at_front(link, item);
    mark_in_filter(key);
    index_new_name(item, length, known_length);
    std::int64_t count = num_items++;
    if (count > 2 * h_size) resize(2 * h_size);
    result = 1;
  }
  // Mark once the new item is linked: the walk recognises a cycle by
  // finding the item itself again.
  mark_cycle(item);
  check_after_store();
  return result;
}

// ---- Writing numbers and texts ----

// The decimal digits of `value`, with a minus sign when negative, ending at
// `end`; returns where they start. Two digits a step, from a table: the
// common values have few digits, and a formatted print costs far more.
static char* format_decimal(char* end, long value) {
  static constexpr char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* p = end;
  auto wide = static_cast<unsigned long>(value);
  if (value < 0) wide = 0 - wide;
  while (wide > 0xFFFFFFFFu) {
    auto pair = static_cast<unsigned>(wide % 100);
    wide /= 100;
    p -= 2;
    std::memcpy(p, pairs + std::size_t{2} * pair, 2);
  }
  // Below 2^32, which takes in line numbers and most values, a step
  // divides with a 32-bit product: half the instructions of a 64-bit one.
  auto magnitude = static_cast<std::uint32_t>(wide);
  while (magnitude >= 100) {
    std::uint32_t rest = magnitude / 100;
    std::uint32_t pair = magnitude - rest * 100;
    magnitude = rest;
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

static constexpr std::uint64_t every_byte(unsigned char c) { return 0x0101010101010101ULL * c; }

// The bytes of a stored string literal: up to its closing quote, since the
// literal may hold NUL bytes but never a second quote. Eight bytes are tested
// at a time; the arena's slack keeps the last word inside its block.
static std::size_t literal_length(const char* literal) {
  const char* p = literal + 1;
  for (;; p += 8) {
    std::uint64_t w = load_word(p) ^ every_byte('"');
    if (((w - every_byte(1)) & ~w & every_byte(0x80)) != 0) break;
  }
  while (*p != '"') ++p;
  return static_cast<std::size_t>(p - literal) + 1;
}

static std::size_t value_length(const dict_item* item) {
  return item->tag == STR_TAG ? literal_length(item->text_value) : std::strlen(item->text_value);
}

// A piece of a message of at most yy_error_slack bytes goes in as one
// copy of that fixed size, whose excess the room's slack takes: names,
// values and line numbers vary in length from one warning to the next, and
// a copy of each one's length would go astray as often. Only where the
// piece is readable that far (`padded`): a text of the table's own storage
// (see read_slack), or digits with room behind them.
static char* put_piece(char* room, const char* bytes, std::size_t length, bool padded) {
  if (padded && length <= yy_error_slack) {
    char piece[yy_error_slack];
    std::memcpy(piece, bytes, yy_error_slack);
    std::memcpy(room, piece, yy_error_slack);
  } else {
    std::memcpy(room, bytes, length);
  }
  return room + length;
}

// The pieces go to the scanner's buffer for stderr, which during a scan
// collects them: input that redefines names often would otherwise pay for
// several system calls per warning.
// `stored` says that the name and the value lie in the table's storage;
// the stores below are also called with texts from elsewhere.
template <bool stored>
static void warn_redefinition(const char* name, std::size_t name_length, const char* value, std::size_t length) {
  static constexpr std::string_view prefix = "Warning: redefinition of ";
  static constexpr std::string_view middle = " to ";
  char line[32 + yy_error_slack];
  char* line_end = line + 32;  // what follows is only read
  char* line_start = format_decimal(line_end - 1, line_no) - 9;
  std::memcpy(line_start, " at line ", 9);  // NOLINT(bugprone-not-null-terminated-result): a piece of the line, not a string
  line_end[-1] = '\n';
  auto line_length = static_cast<std::size_t>(line_end - line_start);
  // Most warnings go into the room left in one piece.
  if (char* room = yy_error_room(prefix.size() + name_length + middle.size() + length + line_length)) {
    room = std::copy(prefix.begin(), prefix.end(), room);
    room = put_piece(room, name, name_length, stored);
    room = std::copy(middle.begin(), middle.end(), room);
    room = put_piece(room, value, length, stored);
    put_piece(room, line_start, line_length, true);
    return;
  }
  yy_error_output(prefix.data(), prefix.size());
  yy_error_output(name, name_length);
  yy_error_output(middle.data(), middle.size());
  yy_error_output(value, length);
  yy_error_output(line_start, line_length);
}

// ---- Store operations ----

void add_int_to_dict(char* name, long value) {
  dict_item* item = new_item(name, INT_TAG);
  item->int_value = value;
  std::size_t name_length = std::strlen(name);
  if (insert_or_update(item, name_length, 0) == 0) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* start = format_decimal(end, value);
    warn_redefinition<false>(name, name_length, start, static_cast<std::size_t>(end - start));
  }
}

static void add_text_to_dict(char* name, item_tag tag, char* value, std::size_t known_length) {
  dict_item* item = new_item(name, tag);
  item->text_value = value;
  std::size_t name_length = std::strlen(name);
  if (insert_or_update(item, name_length, known_length) == 0)
    warn_redefinition<false>(name, name_length, value, known_length != 0 ? known_length : value_length(item));
}

void add_str_to_dict(char* name, char* value) { add_text_to_dict(name, STR_TAG, value, 0); }

void add_str_of_length_to_dict(char* name, char* value, std::size_t length) {
  add_text_to_dict(name, STR_TAG, value, length);
}

void add_id_to_dict(char* name, char* value) { add_text_to_dict(name, ID_TAG, value, 0); }

void add_wide_int_to_dict(char* name, char* digits) { add_text_to_dict(name, WIDE_INT_TAG, digits, 0); }

// ---- Redefinitions of the names the index holds ----

// Most directives of a long text redefine names it has used all along. For
// a name the index holds, the item it keeps takes the new value where it
// stands: the name is not copied, no base-37 value is worked out and no
// chain is walked, and no other item is touched but those of a cycle it
// leaves or closes. Nothing a look-up, a walk or a warning sees differs
// from a new item linked in its place. The value's text is written once,
// into the slot, and an integer's warning reads it there.

std::size_t find_held_name(const char* name, std::size_t length) {
  if (index_slots == nullptr || length > max_indexed_length) return no_held_name;
  const definition_slot* found = find_ready_definition(current_definition_index(), words_of_name(name, length));
  return found == nullptr ? no_held_name : static_cast<std::size_t>(found - index_slots);
}

// The item of slot k with no value: off any cycle, which the walk finds
// by its old value, and its old texts given back.
static dict_item* emptied_held_item(std::size_t k) {
  auto* item = const_cast<dict_item*>(index_items[k]);
  unmark_cycle(item);
  const definition_slot& slot = index_slots[k];
  if (slot.length == length_elsewhere) {
    release_ready_digits(k, item);
    release_item_value(item);
    return item;
  }
  // The slot knows the length of the one text to give back: an integer's
  // digits, which it holds itself, or the item's value with its NUL. Chosen
  // without a branch, since the kinds of value follow in no order.
  bool digits = item->tag == INT_TAG;
  char* text = digits ? const_cast<char*>(slot.text) : item->text_value;
  release_dict_text(text, slot.length + (digits ? 0 : 1));
  return item;
}

// Once it holds its new value: the slot made ready, and the cycle flags
// true again, as after any store.
static void refill_held_item(std::size_t k, dict_item* item, std::size_t known_length) {
  make_slot_ready(k, item, known_length);
  mark_cycle(item);
  check_after_store();
}

void redefine_held_int(std::size_t slot, std::size_t length, long value) {
  dict_item* item = emptied_held_item(slot);
  item->tag = INT_TAG;
  item->int_value = value;
  refill_held_item(slot, item, 0);
  const definition_slot& ready = index_slots[slot];  // the digits
  warn_redefinition<true>(item->name, length, ready.text, ready.length);
}

static void redefine_held_text(std::size_t k, std::size_t length, item_tag tag, char* value,
                               std::size_t value_length) {
  dict_item* item = emptied_held_item(k);
  item->tag = tag;
  item->text_value = value;
  refill_held_item(k, item, value_length);
  warn_redefinition<true>(item->name, length, value, value_length);
}

void redefine_held_str(std::size_t slot, std::size_t length, char* value, std::size_t value_length) {
  redefine_held_text(slot, length, STR_TAG, value, value_length);
}

void redefine_held_id(std::size_t slot, std::size_t length, char* value, std::size_t value_length) {
  redefine_held_text(slot, length, ID_TAG, value, value_length);
}

// ---- Substitution ----

// The definition of a name of `length` bytes whose value is known; the name
// is read in steps of eight bytes (see stored_name_is).
static dict_item* find_by_value(const char* name, std::size_t length, std::uint64_t value) {
  dict_item* item = hash_tab[bucket_of(value)];
  while (item != nullptr && (!same_value(item, value) || !stored_name_is(item->name, name, length)))
    item = item->next;
  return item;
}

// Follows unflagged aliases to the end of the chain. The cycle flags
// guarantee the walk ends, so it keeps no count and no list of names.
static void substitute(FILE* stream, const char* text, std::size_t length, dict_item* item) {
  const char* name = text;
  while (item != nullptr && item->tag == ID_TAG && !item->in_cycle) {
    name = item->text_value;
    std::uint64_t value = value_of_text(name, length);
    item = find_by_value(name, length, value);  // a stored text: readable past its end
  }
  if (item == nullptr || item->in_cycle) {
    yy_output(stream, name, length);
    return;
  }
  switch (item->tag) {
    case INT_TAG: {
      char digits[24];
      char* end = digits + sizeof digits;
      char* start = format_decimal(end, item->int_value);
      yy_output(stream, start, static_cast<std::size_t>(end - start));
      break;
    }
    case STR_TAG: yy_output(stream, item->text_value, literal_length(item->text_value)); break;
    case WIDE_INT_TAG: yy_output(stream, item->text_value, std::strlen(item->text_value)); break;
    case ID_TAG: break;  // an unflagged alias never ends the walk
  }
}

// Where the index holds the name's text ready, it is written with its
// length rather than measured again: a literal may be very long. The name
// is copied for the look-up by words, since the bytes behind an identifier
// at the end of the scanner's buffer need not be readable.
void output_substitution(FILE* stream, const char* text, std::size_t length) {
  if (index_slots != nullptr && length <= max_indexed_length) {
    char name[max_indexed_length] = {};
    std::memcpy(name, text, length);
    const definition_slot* slot = find_ready_definition(current_definition_index(), words_of_name(name, length));
    if (slot == nullptr) {
      yy_output(stream, text, length);
      return;
    }
    if (slot->text != nullptr && slot->length != length_elsewhere) {
      yy_output(stream, slot->text, slot->length);
      return;
    }
  }
  substitute(stream, text, length, find_item(text, length));
}

void output_substitution(FILE* stream, const char* text) { output_substitution(stream, text, std::strlen(text)); }

const dict_item* find_definition(const char* text, std::size_t length, std::uint64_t name_value) {
  return find_by_value(text, length, name_value);
}

void output_definition(FILE* stream, const char* text, std::size_t length, const dict_item* item) {
  substitute(stream, text, length, const_cast<dict_item*>(item));
}

bool definition_table_is_large() { return h_size >= (std::int64_t{1} << 16); }

definition_chains current_definition_chains() {
  return {hash_tab, static_cast<std::uint64_t>(h_size - 1)};
}

// ---- Creation ----

void init_dict() {
  std::free(hash_tab);
  release_arena(item_arena);
  release_arena(text_arena);
  free_adopted_blocks();
  forget_released_texts();
  free_items = nullptr;
  h_size = 0;
  hash_tab = nullptr;
  resize(8);
  num_items = 0;
  drop_index();
  std::memset(index_filter, 0, sizeof index_filter);
  resize_index(16);
}

std::int64_t dict_bucket_count() { return h_size; }
std::int64_t dict_item_count() { return num_items; }
dict_item* dict_bucket(std::int64_t b) { return hash_tab[b]; }
