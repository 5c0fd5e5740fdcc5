// The index of names: open addressing over groups of eight slots, probed
// group after group, kept at most 80 % full. Its size grows by half at a
// time, so that a million names take 13 MB rather than the 17 of a power of
// two, and its hash is seeded at start, so that no input can aim names at
// one stretch of groups.

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "../lex.yy.h"
#include "private.h"

namespace {

slot_group* groups;  // group_count groups
std::uint64_t filter[filter_bits / 64];
std::uint64_t group_count;
std::uint64_t names_held;  // slots in use
std::uint64_t seed;

constexpr std::uint64_t initial_groups = 8;

void allocate(std::uint64_t count) {
  groups = static_cast<slot_group*>(std::aligned_alloc(alignof(slot_group), count * sizeof(slot_group)));
  if (groups == nullptr) yy_fatal_error("out of dynamic memory in resize()");
  std::memset(static_cast<void*>(groups), 0, count * sizeof(slot_group));
  group_count = count;
}

// The first free slot from the group where a probe for `check` starts.
std::uint64_t free_slot(std::uint32_t check) {
  for (std::uint64_t g = first_group(check, group_count);;) {
    if (unsigned free = slots_holding(groups[g], 0))
      return g * group_slots + static_cast<unsigned>(__builtin_ctz(free)) / 2;
    if (++g == group_count) g = 0;
  }
}

void put(std::uint64_t slot, std::uint32_t check, std::uint32_t item) {
  groups[slot / group_slots].checks[slot % group_slots] = check;
  groups[slot / group_slots].items[slot % group_slots] = item;
}

// The index is made anew from the items themselves, which lie in a few
// slabs in the order they were made, as their names mostly do: the names
// are read nearly in order, and the old index is gone before the new one
// takes its memory, so that growth never holds both. Their groups lie at
// random in the new index, which fits no cache when it is large: each is
// asked for some names before it is written, so that the waits overlap.
constexpr std::uint32_t names_asked_ahead = 16;
struct name_to_place {
  std::uint32_t check;
  std::uint32_t item;
};

void grow_index() {
  std::uint64_t count = group_count + group_count / 2;
  std::free(groups);
  allocate(count);
  const name_index index = current_name_index();
  name_to_place waiting[names_asked_ahead];
  std::uint32_t found = 0;  // names found so far; the last names_asked_ahead of them wait
  for (std::uint32_t n = 0, end = item_numbers_end(); n < end; ++n) {
    if (n % items_per_slab == 0) continue;  // a slab's header
    const dict_item* item = item_numbered(index.item_slabs, n);
    if (item->name == nullptr) continue;  // released, free for another
    std::uint32_t check = check_of(hash_of_name(item->name, stored_name_length(item->name), seed));
    __builtin_prefetch(&groups[first_group(check, group_count)]);
    name_to_place& slot = waiting[found++ % names_asked_ahead];
    if (found > names_asked_ahead) put(free_slot(slot.check), slot.check, slot.item);
    slot = {check, n};
  }
  for (std::uint32_t k = found > names_asked_ahead ? found - names_asked_ahead : 0; k < found; ++k) {
    const name_to_place& slot = waiting[k % names_asked_ahead];
    put(free_slot(slot.check), slot.check, slot.item);
  }
}

}  // namespace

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

name_index current_name_index() {
  return {ready_cache, ready_tags, filter, groups, item_directory(), group_count, seed};
}

name_slot index_place_of(const char* name, std::size_t length) {
  std::uint32_t check = check_of(hash_of_name(name, length, seed));
  return {probe_index(current_name_index(), check, name, length), check};
}

const dict_item* item_of_name(const char* name, std::size_t length, std::uint32_t& check) {
  check = check_of(hash_of_name(name, length, seed));
  const name_index index = current_name_index();
  return may_be_held(index, name, length) ? probe_index(index, check, name, length).item : nullptr;
}

store_keys ask_for_look_up(const char* name, std::size_t length) {
  std::uint32_t check = check_of(hash_of_name(name, length, seed));
  __builtin_prefetch(&groups[first_group(check, group_count)]);
  return {check, 0};
}

void ask_for_index_items(std::uint32_t check) {
  if (check == 0) return;
  const slot_group& group = groups[first_group(check, group_count)];
  if (unsigned hits = slots_holding(group, check)) {
    std::uint32_t n = group.items[static_cast<unsigned>(__builtin_ctz(hits)) / 2];
    __builtin_prefetch(item_numbered(item_directory(), n));
  }
}

void index_store(const name_slot& at, const dict_item* item) {
  put(at.place.slot, at.check, number_of_item(item));
  std::size_t bit = filter_bit(item->name, stored_name_length(item->name));
  filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
  if (at.place.item == nullptr && 10 * ++names_held > 8 * group_count * group_slots) grow_index();
}

void init_index() {
  std::free(groups);
  allocate(initial_groups);
  names_held = 0;
  std::memset(filter, 0, sizeof filter);
  seed = fresh_seed();
}
