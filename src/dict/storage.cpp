// The storage of the table's items and texts: carved out of large blocks, so
// that a table of a million names costs a few dozen allocations and no
// overhead per record, with what a redefinition gives back kept for reuse.
// Nothing goes back to the system before the next init_dict.

#include <cstdlib>
#include <cstring>

#include "../lex.yy.h"
#include "private.h"

namespace {

struct arena_block {
  arena_block* previous;
};

struct arena {
  arena_block* last;  // every block, newest first
  char* next;         // free space of the newest block
  char* end;
};

constexpr std::size_t block_size = std::size_t{1} << 20;
// Every block ends in this many spare bytes, so that a name or a value can
// be read a word at a time without reading past the block.
constexpr std::size_t read_slack = 32;

arena text_arena;       // names and values, packed
dict_item* free_items;  // released items, linked through next

// Items lie in blocks of items_per_block, each aligned to its own size, so
// that an item's block is found from its address; the first place of a
// block holds the block's number instead of an item.
constexpr std::size_t item_block_size = items_per_block * sizeof(dict_item);
struct item_block_header {
  std::uint64_t number;
};
static_assert(sizeof(item_block_header) <= sizeof(dict_item));
dict_item** item_blocks;        // by number
std::size_t item_block_count;
std::size_t item_block_capacity;
std::uint32_t next_place;       // in the newest block; items_per_block when it is full

dict_item* new_item_place() {
  if (item_block_count == 0 || next_place == items_per_block) {
    if (item_block_count == item_block_capacity) {
      std::size_t capacity = item_block_capacity == 0 ? 16 : 2 * item_block_capacity;
      // NOLINTNEXTLINE(bugprone-sizeof-expression): the directory holds pointers
      auto* blocks = static_cast<dict_item**>(std::realloc(static_cast<void*>(item_blocks), capacity * sizeof(dict_item*)));
      if (blocks == nullptr) yy_fatal_error("out of dynamic memory in new_item()");
      item_blocks = blocks;
      item_block_capacity = capacity;
    }
    auto* block = static_cast<dict_item*>(std::aligned_alloc(item_block_size, item_block_size));
    if (block == nullptr) yy_fatal_error("out of dynamic memory in new_item()");
    reinterpret_cast<item_block_header*>(block)->number = item_block_count;
    item_blocks[item_block_count++] = block;
    next_place = 1;
  }
  return item_blocks[item_block_count - 1] + next_place++;
}

char* new_block(arena& a, std::size_t size, const char* failure) {
  auto* block = static_cast<arena_block*>(std::malloc(sizeof(arena_block) + size + read_slack));
  if (block == nullptr) yy_fatal_error(failure);
  block->previous = a.last;
  a.last = block;
  return reinterpret_cast<char*>(block + 1);
}

char* arena_alloc(arena& a, std::size_t size, const char* failure) {
  if (size > static_cast<std::size_t>(a.end - a.next)) {
    // A large text gets a block of its own, so the current one is not wasted.
    if (size > block_size / 4) return new_block(a, size, failure);
    a.next = new_block(a, block_size, failure);
    a.end = a.next + block_size;
  }
  char* piece = a.next;
  a.next += size;
  return piece;
}

void release_arena(arena& a) {
  while (a.last != nullptr) {
    arena_block* previous = a.last->previous;
    std::free(a.last);
    a.last = previous;
  }
  a.next = a.end = nullptr;
}

// Texts given back (the name and value of a replaced item, a name whose
// directive was dropped) wait here by their exact size for the next text of
// that size, so that input that redefines the same names over and over runs
// in bounded memory. The lists live outside the texts, so a text of any
// size, however small, costs nothing extra.
constexpr std::size_t max_recycled_size = 256;
struct text_list {
  char** texts;
  std::size_t count;
  std::size_t capacity;
};
text_list free_texts[max_recycled_size + 1];

// Blocks of very long texts, taken over from the scanner, which read them
// into blocks of their own: copying them would cost as much memory again.
char** adopted_blocks;
std::size_t adopted_count;
std::size_t adopted_capacity;

std::size_t stored_size(const dict_item* item) {
  switch (item->tag) {
    case STR_TAG: return literal_length(item->text_value) + 1;
    case ID_TAG:
    case HUGE_INT_TAG: return std::strlen(item->text_value) + 1;
    case INT_TAG: break;
  }
  return 0;
}

}  // namespace

char* alloc_dict_text(std::size_t size) {
  if (size <= max_recycled_size && free_texts[size].count != 0) {
    text_list& list = free_texts[size];
    return list.texts[--list.count];
  }
  return arena_alloc(text_arena, size, "out of dynamic memory in alloc_dict_text()");
}

void release_dict_text(char* text, std::size_t size) {
  if (size == 0 || size > max_recycled_size) return;  // kept until init_dict
  text_list& list = free_texts[size];
  if (list.count == list.capacity) {
    std::size_t capacity = list.capacity == 0 ? 16 : 2 * list.capacity;
    auto* texts = static_cast<char**>(std::realloc(list.texts, capacity * sizeof(char*)));
    if (texts == nullptr) return;  // not reused, but still valid memory of the arena
    list.texts = texts;
    list.capacity = capacity;
  }
  list.texts[list.count++] = text;
}

bool adopt_dict_text(char* block) {
  if (adopted_count == adopted_capacity) {
    std::size_t capacity = adopted_capacity == 0 ? 8 : 2 * adopted_capacity;
    auto* blocks = static_cast<char**>(std::realloc(static_cast<void*>(adopted_blocks), capacity * sizeof(char*)));
    if (blocks == nullptr) return false;
    adopted_blocks = blocks;
    adopted_capacity = capacity;
  }
  adopted_blocks[adopted_count++] = block;
  return true;
}

dict_item* new_item(char* name, item_tag tag) {
  dict_item* item = free_items;
  if (item != nullptr)
    free_items = item->next;
  else
    item = new_item_place();
  item->next = nullptr;
  item->in_cycle = 0;
  item->tag = tag;
  item->name = name;
  item->int_value = 0;
  return item;
}

void release_item(dict_item* item) {
  release_dict_text(item->name, std::strlen(item->name) + 1);
  if (item->tag != INT_TAG) release_dict_text(item->text_value, stored_size(item));
  item->name = nullptr;  // no longer in the table
  forget_ready(item);
  item->next = free_items;
  free_items = item;
}

std::uint32_t number_of_item(const dict_item* item) {
  auto address = reinterpret_cast<std::uintptr_t>(item);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the block's start, from an address within it
  const auto* block = reinterpret_cast<const item_block_header*>(address & ~(std::uintptr_t{item_block_size} - 1));
  auto place = static_cast<std::uint32_t>((address % item_block_size) / sizeof(dict_item));
  return static_cast<std::uint32_t>(block->number << item_block_bits) | place;
}

dict_item* const* item_directory() { return item_blocks; }

std::uint32_t item_numbers_end() {
  if (item_block_count == 0) return 0;
  return static_cast<std::uint32_t>((item_block_count - 1) << item_block_bits) | next_place;
}

void init_storage() {
  for (std::size_t k = 0; k < item_block_count; ++k) std::free(item_blocks[k]);
  std::free(static_cast<void*>(item_blocks));
  item_blocks = nullptr;
  item_block_count = item_block_capacity = 0;
  next_place = 0;
  release_arena(text_arena);
  free_items = nullptr;
  for (text_list& list : free_texts) {
    std::free(static_cast<void*>(list.texts));
    list = text_list{};
  }
  for (std::size_t k = 0; k < adopted_count; ++k) std::free(adopted_blocks[k]);
  std::free(static_cast<void*>(adopted_blocks));
  adopted_blocks = nullptr;
  adopted_count = adopted_capacity = 0;
}
