// The index of names: open addressing over groups of eight slots, probed
// group after group, kept at most 80 % full. Its size grows by half at a
// time, so that a million names take 10 MB rather than the 13 of a power of
// two, and its hash is seeded at start, so that no input can aim names at
// one run of groups.

#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "../lex.yy.h"
#include "private.h"

namespace {

slot_group* groups;        // group_count groups
std::uint64_t group_count;
std::uint64_t names_held;  // slots in use
std::uint64_t seed;

constexpr std::uint64_t initial_groups = 8;

void allocate(std::uint64_t count) {
  groups = static_cast<slot_group*>(std::calloc(count, sizeof(slot_group)));
  if (groups == nullptr) yy_fatal_error("out of dynamic memory in resize()");
  group_count = count;
}

// The first free slot from the group where hash `h` starts.
std::uint64_t free_slot(std::uint64_t h) {
  for (std::uint64_t g = first_group(h, group_count);;) {
    if (unsigned free = slots_holding(groups[g], 0)) return g * group_slots + static_cast<unsigned>(__builtin_ctz(free)) / 2;
    if (++g == group_count) g = 0;
  }
}

void put(std::uint64_t slot, std::uint16_t check, std::uint32_t item) {
  groups[slot / group_slots].checks[slot % group_slots] = check;
  groups[slot / group_slots].items[slot % group_slots] = item;
}

void grow_index() {
  std::uint64_t old_count = group_count;
  slot_group* old_groups = groups;
  allocate(old_count + old_count / 2);
  const name_index index = current_name_index();
  for (std::uint64_t g = 0; g < old_count; ++g) {
    for (std::size_t k = 0; k < group_slots; ++k) {
      if (old_groups[g].checks[k] == 0) continue;
      std::uint32_t n = old_groups[g].items[k];
      const char* name = item_numbered(index, n)->name;
      std::uint64_t h = hash_of_name(name, std::strlen(name), seed);
      put(free_slot(h), check_of(h), n);
    }
  }
  std::free(old_groups);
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

name_index current_name_index() { return {groups, item_directory(), group_count, seed}; }

index_place index_place_of(const char* name, std::size_t length) {
  std::uint64_t h = hash_of_name(name, length, seed);
  std::uint16_t check = check_of(h);
  const name_index index = current_name_index();
  for (std::uint64_t g = first_group(h, group_count);;) {
    for (unsigned hits = slots_holding(groups[g], check); hits != 0; hits &= hits - 1, hits &= hits - 1) {
      std::uint64_t slot = g * group_slots + static_cast<unsigned>(__builtin_ctz(hits)) / 2;
      const dict_item* item = item_numbered(index, groups[g].items[slot % group_slots]);
      if (same_name(item->name, name, length)) return {slot, item, check};
    }
    if (unsigned free = slots_holding(groups[g], 0))
      return {g * group_slots + static_cast<unsigned>(__builtin_ctz(free)) / 2, nullptr, check};
    if (++g == group_count) g = 0;
  }
}

void index_store(const index_place& place, const dict_item* item) {
  put(place.slot, place.check, number_of_item(item));
  if (place.item == nullptr && 10 * ++names_held > 8 * group_count * group_slots) grow_index();
}

void init_index() {
  std::free(groups);
  allocate(initial_groups);
  names_held = 0;
  seed = fresh_seed();
}
