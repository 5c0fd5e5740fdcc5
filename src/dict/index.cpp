// The index of names: open addressing with linear probing over slots of one
// word each, kept at most 70 % full. Its size grows by half at a time, so
// that a million names take 13 MB of slots rather than the 16 of a power of
// two, and its hash is seeded at start, so that no input can aim names at
// one run of slots.

#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "../lex.yy.h"
#include "private.h"

namespace {

std::uint64_t* slots;      // size slots, each free or an item with its check
std::uint64_t size;        // never below initial_size
std::uint64_t names_held;  // slots in use
std::uint64_t seed;

constexpr std::uint64_t initial_size = 64;

std::uint64_t* allocate_slots(std::uint64_t count) {
  auto* fresh = static_cast<std::uint64_t*>(std::calloc(count, sizeof(std::uint64_t)));
  if (fresh == nullptr) yy_fatal_error("out of dynamic memory in resize()");
  return fresh;
}

std::uint64_t hash_of_item(const dict_item* item) {
  return hash_of_name(item->name, std::strlen(item->name), seed);
}

void grow_index() {
  std::uint64_t old_size = size;
  std::uint64_t* old_slots = slots;
  size = old_size + old_size / 2;
  slots = allocate_slots(size);
  for (std::uint64_t k = 0; k < old_size; ++k) {
    std::uint64_t slot = old_slots[k];
    if (slot == 0) continue;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the slot packs an address
    std::uint64_t h = hash_of_item(reinterpret_cast<const dict_item*>(slot & slot_address_mask));
    std::uint64_t at = first_slot(h, size);
    while (slots[at] != 0)
      if (++at == size) at = 0;
    slots[at] = slot;
  }
  std::free(old_slots);
}

// Different in every run and every process: the clock, the process and an
// address that the system places at random.
std::uint64_t fresh_seed() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  auto mix = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 32);
  mix ^= static_cast<std::uint64_t>(getpid()) * 0xD6E8FEB86659FD93ULL;
  mix ^= reinterpret_cast<std::uintptr_t>(&now);
  mix = (mix ^ (mix >> 31)) * 0xBF58476D1CE4E5B9ULL;
  return mix ^ (mix >> 29);
}

}  // namespace

name_index current_name_index() { return {slots, size, seed}; }

std::uint64_t* index_slot_for(const char* name, std::size_t length) {
  std::uint64_t h = hash_of_name(name, length, seed);
  std::uint64_t check = slot_check(h);
  for (std::uint64_t k = first_slot(h, size);; ) {
    std::uint64_t slot = slots[k];
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the slot packs an address
    if (slot == 0 || ((slot & ~slot_address_mask) == check &&
                      same_name(reinterpret_cast<const dict_item*>(slot & slot_address_mask)->name, name, length)))
      return &slots[k];
    if (++k == size) k = 0;
  }
}

void index_store(std::uint64_t* slot, const dict_item* item, std::size_t length) {
  bool new_name = *slot == 0;
  auto address = reinterpret_cast<std::uintptr_t>(item);
  if ((address & ~slot_address_mask) != 0) yy_fatal_error("out of dynamic memory in new_item()");
  *slot = slot_check(hash_of_name(item->name, length, seed)) | address;
  if (new_name && 10 * ++names_held > 7 * size) grow_index();
}

void init_index() {
  std::free(slots);
  size = initial_size;
  slots = allocate_slots(size);
  names_held = 0;
  seed = fresh_seed();
}
