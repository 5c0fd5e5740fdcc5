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
  char* padding;  // keeps what follows aligned for items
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

arena item_arena;       // dict_item records
arena text_arena;       // names and values, packed
dict_item* free_items;  // released items, linked through next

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
    item = reinterpret_cast<dict_item*>(arena_alloc(item_arena, sizeof(dict_item), "out of dynamic memory in new_item()"));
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
  item->next = free_items;
  free_items = item;
}

void init_storage() {
  release_arena(item_arena);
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
