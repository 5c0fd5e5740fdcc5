// The table's items and texts: items and short texts carved from large chunks, so a million
// names cost a few dozen allocations and no overhead per record, what a redefinition gives back
// reused; a long text in an allocation of its own, freed when given back. Memory follows what
// the table holds, never how often it changed.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../lex.yy.h"
#include "private.h"

namespace {

struct arena_chunk {
  arena_chunk* previous;
};

struct arena {
  arena_chunk* last;  // every chunk, newest first
  char* next;         // free space of the newest chunk
  char* end;
};

constexpr std::size_t chunk_size = std::size_t{1} << 20;
// Spare bytes at every chunk's end, so texts are read a word at a time within it.
constexpr std::size_t read_slack = 32;

arena text_arena;       // names and values, packed
dict_item* free_items;  // released items, linked through next

// Each slab is aligned to its size, so an item's slab is found from its address; its first
// place holds the slab's number instead of an item.
constexpr std::size_t item_slab_size = items_per_slab * sizeof(dict_item);
struct item_slab_header {
  std::uint64_t number;
};
static_assert(sizeof(item_slab_header) <= sizeof(dict_item));
dict_item** item_slabs;        // by number
std::size_t item_slab_count;
std::size_t item_slab_capacity;
dict_item* newest_slab;        // the last of item_slabs, where new places are taken
std::uint32_t next_place = items_per_slab;  // in the newest slab; items_per_slab when full or before any

// The lists of pointers here double as they fill, from `first` places; false where memory
// is short, which each list's owner answers in its own way.
template <typename T>
bool room_for_one_more(T**& list, std::size_t count, std::size_t& capacity, std::size_t first) {
  if (count < capacity) return true;
  std::size_t grown = capacity == 0 ? first : 2 * capacity;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the list holds pointers
  auto* longer = static_cast<T**>(std::realloc(static_cast<void*>(list), grown * sizeof(T*)));
  if (longer == nullptr) return false;
  list = longer;
  capacity = grown;
  return true;
}

// Apart from the place at the newest slab's end, which most stores take with no call: a
// released item first, else a new slab's first place.
[[gnu::noinline]] dict_item* place_released_or_in_new_slab() {
  if (dict_item* item = free_items; item != nullptr) {
    free_items = item->next;
    return item;
  }
  if (!room_for_one_more(item_slabs, item_slab_count, item_slab_capacity, 16))
    yy_fatal_error("out of dynamic memory in new_item()");
  auto* slab = static_cast<dict_item*>(std::aligned_alloc(item_slab_size, item_slab_size));
  if (slab == nullptr) yy_fatal_error("out of dynamic memory in new_item()");
  reinterpret_cast<item_slab_header*>(slab)->number = item_slab_count;
  item_slabs[item_slab_count++] = slab;
  newest_slab = slab;
  next_place = 2;
  return slab + 1;
}

dict_item* new_item_place() {
  if (free_items != nullptr || next_place == items_per_slab) [[unlikely]]
    return place_released_or_in_new_slab();
  return newest_slab + next_place++;
}

char* new_chunk(arena& a, const char* failure) {
  auto* chunk = static_cast<arena_chunk*>(std::malloc(sizeof(arena_chunk) + chunk_size + read_slack));
  if (chunk == nullptr) yy_fatal_error(failure);
  chunk->previous = a.last;
  a.last = chunk;
  return reinterpret_cast<char*>(chunk + 1);
}

[[gnu::noinline]] char* alloc_in_new_chunk(arena& a, std::size_t size, const char* failure) {
  a.next = new_chunk(a, failure);
  a.end = a.next + chunk_size;
  char* carved = a.next;
  a.next += size;
  return carved;
}

char* arena_alloc(arena& a, std::size_t size, const char* failure) {
  if (size > static_cast<std::size_t>(a.end - a.next)) [[unlikely]]
    return alloc_in_new_chunk(a, size, failure);
  char* carved = a.next;
  a.next += size;
  return carved;
}

// The newest chunk stays, so a process of many runs (a test, the checker over files) maps no new one.
void release_arena(arena& a) {
  arena_chunk* kept = a.last;
  if (kept == nullptr) return;
  for (arena_chunk* chunk = kept->previous; chunk != nullptr;) {
    arena_chunk* previous = chunk->previous;
    std::free(chunk);
    chunk = previous;
  }
  kept->previous = nullptr;
  a.next = reinterpret_cast<char*>(kept + 1);
  a.end = a.next + chunk_size;
}

// Texts given back (a replaced item's, a dropped directive's name) wait for the next of their
// class, so input redefining names over and over runs in bounded memory. A class is an exact
// size up to 16 bytes, then steps of an eighth to a quarter: a new size finds the room a
// neighbour gave back, and each class holds at most as many texts as the table did at once, so
// storage stays within a few times what the table holds, whatever the order of lengths. The
// lists live outside the texts, so even the smallest costs nothing extra.
constexpr std::size_t max_recycled_size = 256;
constexpr std::size_t exact_sizes = 16;
constexpr std::size_t text_class_count = 30;
constexpr std::size_t room_of_class(std::size_t c) {
  if (c < exact_sizes) return c + 1;
  const std::size_t k = c - exact_sizes;  // 0 for 24 bytes
  if (k < 6) return 24 + 8 * k;           // to 64
  if (k < 10) return 80 + 16 * (k - 6);   // to 128
  return 160 + 32 * (k - 10);             // to 256
}
static_assert(room_of_class(text_class_count - 1) == max_recycled_size);
constexpr auto class_of_size = [] {
  std::array<std::uint8_t, max_recycled_size + 1> classes{};
  std::size_t c = 0;
  for (std::size_t size = 1; size <= max_recycled_size; ++size) {
    while (room_of_class(c) < size) ++c;
    classes[size] = static_cast<std::uint8_t>(c);
  }
  return classes;
}();
static_assert(room_of_class(class_of_size[17]) == 24 && room_of_class(class_of_size[65]) == 80);
constexpr auto rooms_of_classes = [] {  // a load, where the steps took a branch for each
  std::array<std::uint16_t, text_class_count> rooms{};
  for (std::size_t c = 0; c < text_class_count; ++c) rooms[c] = static_cast<std::uint16_t>(room_of_class(c));
  return rooms;
}();
struct text_list {
  char** texts;
  std::size_t count;
  std::size_t capacity;
};
text_list free_texts[text_class_count];

// Beyond max_recycled_size, a text's own allocation starts with its place in long_texts, so it
// leaves the list in one step, and the next init_dict finds all.
struct long_text_header {
  std::size_t place;
};
long_text_header** long_texts;
std::size_t long_text_count;
std::size_t long_text_capacity;

// Very long texts taken over from the scanner: copying would cost as much memory again. Few fit
// in memory at once, so a search of the list costs little beside the text's length.
char** adopted_storage;
std::size_t adopted_count;
std::size_t adopted_capacity;

char* alloc_long_text(std::size_t size) {
  if (!room_for_one_more(long_texts, long_text_count, long_text_capacity, 64))
    yy_fatal_error("out of dynamic memory in alloc_dict_text()");
  auto* allocation = static_cast<long_text_header*>(std::malloc(sizeof(long_text_header) + size + read_slack));
  if (allocation == nullptr) yy_fatal_error("out of dynamic memory in alloc_dict_text()");
  allocation->place = long_text_count;
  long_texts[long_text_count++] = allocation;
  return reinterpret_cast<char*>(allocation + 1);
}

void release_long_text(char* text) {
  long_text_header* allocation = reinterpret_cast<long_text_header*>(text) - 1;
  long_text_header* last = long_texts[--long_text_count];
  long_texts[allocation->place] = last;
  last->place = allocation->place;
  std::free(allocation);
}

bool release_adopted(char* text) {
  for (std::size_t k = 0; k < adopted_count; ++k) {
    if (adopted_storage[k] != text) continue;
    adopted_storage[k] = adopted_storage[--adopted_count];
    std::free(text);
    return true;
  }
  return false;
}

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

char* pad_text(padded_text& copy, const char* text, std::size_t length) {
  copy.text = length + 16 <= sizeof copy.room ? copy.room : static_cast<char*>(std::malloc(length + 16));
  if (copy.text == nullptr) yy_fatal_error("out of dynamic memory in new_item()");
  std::memcpy(copy.text, text, length);
  std::memset(copy.text + length, 0, 16);
  return copy.text;
}

char* pad_text(padded_text& copy, const char* text) { return pad_text(copy, text, std::strlen(text)); }

void free_padded(padded_text& copy) {
  if (copy.text != copy.room) std::free(copy.text);
}

// Inlined in the copies of names and values: a short text's room mostly takes no call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
[[gnu::always_inline]] char* alloc_dict_text(std::size_t size) {
  if (size > max_recycled_size) [[unlikely]]
    return alloc_long_text(size);
  const std::size_t c = class_of_size[size];
  if (text_list& list = free_texts[c]; list.count != 0) [[unlikely]]
    return list.texts[--list.count];
  return arena_alloc(text_arena, rooms_of_classes[c], "out of dynamic memory in alloc_dict_text()");
}
#pragma GCC diagnostic pop

void release_dict_text(char* text, std::size_t size) {
  if (size == 0) return;
  if (size > max_recycled_size) {
    if (size < least_adopted_size || !release_adopted(text)) release_long_text(text);
    return;
  }
  text_list& list = free_texts[class_of_size[size]];
  if (!room_for_one_more(list.texts, list.count, list.capacity, 16)) return;  // not reused, but still the arena's
  list.texts[list.count++] = text;
}

bool adopt_dict_text(char* storage) {
  if (!room_for_one_more(adopted_storage, adopted_count, adopted_capacity, 8)) return false;
  adopted_storage[adopted_count++] = storage;
  return true;
}

// Inlined in every store: most take the place with no call.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
[[gnu::always_inline]] dict_item* new_item(char* name, item_tag tag) {
  dict_item* item = new_item_place();
  item->next = nullptr;
  item->in_cycle = 0;
  item->tag = tag;
  item->name_value = 0;  // set as it is linked
  item->name = name;
  item->int_value = 0;
  return item;
}
#pragma GCC diagnostic pop

// A released item never had a ready entry: items in the table stay, and what leaves is the
// record of a new definition that moved into the old one's.
void release_item(dict_item* item, std::size_t name_length) {
  release_dict_text(item->name, name_length + 1);
  if (item->tag != INT_TAG) release_dict_text(item->text_value, stored_size(item));
  item->name = nullptr;  // no longer in the table
  item->next = free_items;
  free_items = item;
}

std::uint32_t number_of_item(const dict_item* item) {
  auto address = reinterpret_cast<std::uintptr_t>(item);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the slab's start, from an address within it
  const auto* slab = reinterpret_cast<const item_slab_header*>(address & ~(std::uintptr_t{item_slab_size} - 1));
  auto place = static_cast<std::uint32_t>((address % item_slab_size) / sizeof(dict_item));
  return static_cast<std::uint32_t>(slab->number << item_slab_bits) | place;
}

dict_item* const* item_directory() { return item_slabs; }

std::uint32_t item_numbers_end() {
  if (item_slab_count == 0) return 0;
  return static_cast<std::uint32_t>((item_slab_count - 1) << item_slab_bits) | next_place;
}

void init_storage() {
  // The first item slab stays, emptied, as the newest text chunk does.
  for (std::size_t k = 1; k < item_slab_count; ++k) std::free(item_slabs[k]);
  if (item_slab_count > 1) item_slab_count = 1;
  newest_slab = item_slab_count == 0 ? nullptr : item_slabs[0];
  next_place = item_slab_count == 0 ? items_per_slab : 1;
  release_arena(text_arena);
  free_items = nullptr;
  // Only the lists in use: a free of nothing is dear where frees are checked.
  for (text_list& list : free_texts) {
    if (list.texts == nullptr) continue;
    std::free(static_cast<void*>(list.texts));
    list = text_list{};
  }
  for (std::size_t k = 0; k < long_text_count; ++k) std::free(long_texts[k]);
  std::free(static_cast<void*>(long_texts));
  long_texts = nullptr;
  long_text_count = long_text_capacity = 0;
  for (std::size_t k = 0; k < adopted_count; ++k) std::free(adopted_storage[k]);
  std::free(static_cast<void*>(adopted_storage));
  adopted_storage = nullptr;
  adopted_count = adopted_capacity = 0;
}
