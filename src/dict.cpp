// The definition table: a chained hash table of 8·2^k buckets holding the
// latest definition of every name, with the alias-cycle flags that every
// store keeps true, and the writing of an identifier's replacement. It owns
// its items and the texts they hold, which live until the next init_dict.

#include "dict.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "lex.yy.h"

static dict_item** hash_tab;    // h_size chain heads
static std::int64_t h_size;     // 8·2^k; only doubles
static std::int64_t num_items;  // distinct names stored; never decreases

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
};

static constexpr std::size_t arena_block_size = std::size_t{1} << 20;

static arena item_arena;      // dict_item records, all aligned alike
static arena text_arena;      // names and values
static dict_item* free_items; // replaced items, linked through next

static char* new_block(arena& a, std::size_t size, const char* failure) {
  auto* block = static_cast<arena_block*>(std::malloc(sizeof(arena_block) + size));
  if (block == nullptr) yy_fatal_error(failure);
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
    a.next = new_block(a, arena_block_size, failure);
    a.end = a.next + arena_block_size;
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
}

char* alloc_dict_text(std::size_t size) {
  return arena_alloc(text_arena, size, "out of dynamic memory in alloc_dict_text()");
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
  return item;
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

static std::size_t hash_bytes(const char* name, std::size_t length) {
  std::uint64_t h = 0;
  for (std::size_t i = 0; i < length; ++i) h = h * 37 + static_cast<unsigned char>(name[i]);
  return bucket_of(h);
}

std::size_t hash(const char* name) { return hash_bytes(name, std::strlen(name)); }

// Names are short, and most compared names differ in their first bytes, so a
// plain loop beats a call of memcmp. A stored name shorter than `length`
// ends in a NUL, which no identifier byte equals, so the loop stops there.
static bool same_name(const char* stored, const char* name, std::size_t length) {
  for (std::size_t k = 0; k < length; ++k)
    if (stored[k] != name[k]) return false;
  return stored[length] == 0;
}

static dict_item* find_in_chain(dict_item* item, const char* name, std::size_t length) {
  while (item != nullptr && !same_name(item->name, name, length)) item = item->next;
  return item;
}

static dict_item* find_item(const char* name, std::size_t length) {
  return find_in_chain(hash_tab[hash_bytes(name, length)], name, length);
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
  auto* fresh = static_cast<dict_item**>(std::calloc(static_cast<std::size_t>(n), sizeof(dict_item*)));
  if (fresh == nullptr) yy_fatal_error("out of dynamic memory in resize()");
  h_size = n;
  hash_tab = fresh;
  if (old_tab == nullptr) return;
  // Taking each chain from the front and pushing onto the new ones reverses
  // the order of the items that share a new chain.
  for (std::int64_t b = 0; b < old_size; ++b) {
    while (old_tab[b] != nullptr) {
      std::size_t to = hash(old_tab[b]->name);
      insert_at_front(&hash_tab[to], remove_from_front(&old_tab[b]));
    }
  }
  std::free(old_tab);
}

// ---- Alias cycles ----

static void mark_cycle(dict_item* item) {
  item->in_cycle = 0;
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

static void unmark_cycle(dict_item* item) {
  for (dict_item* current = item; current->in_cycle; current = get_item(current->text_value))
    current->in_cycle = 0;
}

// ---- Store ----

// Links the new item in; returns 1 for a new name, 0 for a replacement.
static int insert_or_update(dict_item* item) {
  dict_item** link = &hash_tab[hash(item->name)];
  while (*link != nullptr && std::strcmp((*link)->name, item->name) != 0) link = &(*link)->next;
  int result;
  if (*link != nullptr) {
    // Unmark while the old item can still be found under its name: the walk
    // around its cycle ends on meeting it again.
    unmark_cycle(*link);
    release_item(remove_from_front(link));
    insert_at_front(link, item);
    result = 0;
  } else {
    insert_at_front(link, item);
    std::int64_t count = num_items++;
    if (count > 2 * h_size) resize(2 * h_size);
    result = 1;
  }
  // Mark once the new item is linked: the walk recognises a cycle by
  // finding the item itself again.
  mark_cycle(item);
  return result;
}

// The bytes of a stored string literal: up to its closing quote, since the
// literal may hold NUL bytes but never a second quote. Literals can be very
// long, so the search is the library's.
static std::size_t literal_length(const char* literal) {
  const auto* close = static_cast<const char*>(rawmemchr(literal + 1, '"'));
  return static_cast<std::size_t>(close - literal) + 1;
}

static std::size_t value_length(const dict_item* item) {
  return item->tag == STR_TAG ? literal_length(item->text_value) : std::strlen(item->text_value);
}

// The warning goes out in one write where it fits a small buffer: stderr is
// unbuffered, and input that redefines names often would otherwise pay for
// five system calls per warning.
static void warn_redefinition(const dict_item* item) {
  static constexpr std::string_view prefix = "Warning: redefinition of ";
  static constexpr std::string_view middle = " to ";
  char line[24];
  int line_length = std::snprintf(line, sizeof line, " at line %d\n", line_no);
  std::size_t name_length = std::strlen(item->name);
  std::size_t length = value_length(item);
  char message[512];
  std::size_t total = prefix.size() + name_length + middle.size() + length + static_cast<std::size_t>(line_length);
  if (total > sizeof message) {
    std::fwrite(prefix.data(), 1, prefix.size(), stderr);
    std::fwrite(item->name, 1, name_length, stderr);
    std::fwrite(middle.data(), 1, middle.size(), stderr);
    std::fwrite(item->text_value, 1, length, stderr);
    std::fwrite(line, 1, static_cast<std::size_t>(line_length), stderr);
    return;
  }
  char* p = message;
  for (auto [text, size] : {std::pair<const char*, std::size_t>{prefix.data(), prefix.size()},
                            {item->name, name_length},
                            {middle.data(), middle.size()},
                            {item->text_value, length},
                            {line, static_cast<std::size_t>(line_length)}}) {
    std::memcpy(p, text, size);
    p += size;
  }
  std::fwrite(message, 1, total, stderr);
}

void add_int_to_dict(char* name, long value) {
  dict_item* item = new_item(name, INT_TAG);
  item->int_value = value;
  if (insert_or_update(item) == 0)
    std::fprintf(stderr, "Warning: redefinition of %s to %ld at line %d\n", name, value, line_no);
}

static void add_text_to_dict(char* name, item_tag tag, char* value) {
  dict_item* item = new_item(name, tag);
  item->text_value = value;
  if (insert_or_update(item) == 0) warn_redefinition(item);
}

void add_str_to_dict(char* name, char* value) { add_text_to_dict(name, STR_TAG, value); }

void add_id_to_dict(char* name, char* value) { add_text_to_dict(name, ID_TAG, value); }

void add_wide_int_to_dict(char* name, char* digits) { add_text_to_dict(name, WIDE_INT_TAG, digits); }

// ---- Substitution ----

static void write_long(FILE* stream, long value) {
  char digits[24];
  char* end = digits + sizeof digits;
  char* p = end;
  auto magnitude = static_cast<unsigned long>(value);
  if (value < 0) magnitude = 0 - magnitude;
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  yy_output(stream, p, static_cast<std::size_t>(end - p));
}

// Follows unflagged aliases to the end of the chain. The cycle flags
// guarantee the walk ends, so it keeps no count and no list of names.
static void substitute(FILE* stream, const char* text, std::size_t length, dict_item* item) {
  const char* name = text;
  while (item != nullptr && item->tag == ID_TAG && !item->in_cycle) {
    name = item->text_value;
    length = std::strlen(name);
    item = find_item(name, length);
  }
  if (item == nullptr || item->in_cycle) {
    yy_output(stream, name, length);
    return;
  }
  switch (item->tag) {
    case INT_TAG: write_long(stream, item->int_value); break;
    case STR_TAG: yy_output(stream, item->text_value, literal_length(item->text_value)); break;
    case WIDE_INT_TAG: yy_output(stream, item->text_value, std::strlen(item->text_value)); break;
    case ID_TAG: break;  // an unflagged alias never ends the walk
  }
}

void output_substitution(FILE* stream, const char* text, std::size_t length) {
  substitute(stream, text, length, find_item(text, length));
}

const dict_item* find_definition(const char* text, std::size_t length, std::uint64_t name_value) {
  return find_in_chain(hash_tab[bucket_of(name_value)], text, length);
}

void output_definition(FILE* stream, const char* text, std::size_t length, const dict_item* item) {
  substitute(stream, text, length, const_cast<dict_item*>(item));
}

// ---- Creation ----

void init_dict() {
  std::free(hash_tab);
  release_arena(item_arena);
  release_arena(text_arena);
  free_items = nullptr;
  h_size = 0;
  hash_tab = nullptr;
  resize(8);
  num_items = 0;
}

std::int64_t dict_bucket_count() { return h_size; }
std::int64_t dict_item_count() { return num_items; }
dict_item* dict_bucket(std::int64_t b) { return hash_tab[b]; }
