// The index of names: open addressing over groups of eight slots, probed
// group after group, kept at most 80 % full. Its size doubles up to 1 MiB
// and grows by half at a time beyond, so that a million names take 12 MB
// rather than the 17 of a power of two, and its hash is seeded at start, so
// that no input can aim names at one stretch of groups.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "../lex.yy.h"
#include "private.h"

#ifdef DEFSUB_FAST_PATH_SWITCH
bool yy_index_made_anew;
#endif

namespace {

slot_group* groups;  // group_count groups
// In static storage, 8 KiB: its address is a constant of the look-up, which
// then loads no pointer for it.
std::uint64_t filter[filter_bits / 64];
std::uint64_t group_count;
std::uint64_t names_held;  // slots in use
std::uint64_t seed;

constexpr std::uint64_t initial_groups = 8;
constexpr std::uint64_t small_index_groups = 16384;  // 1 MiB

// The groups lie in pages of their own, which come zeroed and which grow
// in place, or move without a copy, as the index grows.
std::size_t bytes_of_groups(std::uint64_t count) {
  auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return (count * sizeof(slot_group) + page - 1) / page * page;
}

void allocate(std::uint64_t count) {
  void* pages = mmap(nullptr, bytes_of_groups(count), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) yy_fatal_error("out of dynamic memory in resize()");
  groups = static_cast<slot_group*>(pages);
  group_count = count;
}

void release_groups() {
  if (groups != nullptr) munmap(groups, bytes_of_groups(group_count));
  groups = nullptr;
  group_count = 0;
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

// The length of a stored name, which has sixteen readable bytes behind it,
// a word at a time: the lowest byte that the test flags is the first NUL
// (a flag may be wrong only above a true one).
std::size_t stored_name_length(const char* name) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  for (std::size_t n = 0;; n += 8) {
    std::uint64_t w = load_word(name + n);
    if (std::uint64_t nul = (w - ones) & ~w & (ones << 7)) return n + static_cast<unsigned>(__builtin_ctzll(nul)) / 8;
  }
}

// Where its pages can grow no further, the index is made anew from the
// items themselves, which lie in a few slabs in the order they were made,
// as their names mostly do: the names are read nearly in order, and the
// old index is gone before the new one takes its memory, so that growth
// never holds both. Their groups lie at random in the new index, which
// fits no cache when it is large: each is asked for some names before it
// is written, so that the waits overlap.
constexpr std::uint32_t names_asked_ahead = 16;
struct name_to_place {
  std::uint32_t check;
  std::uint32_t item;
};

void rebuild_from_items(std::uint64_t count) {
  release_groups();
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

// A name's first group under the new count is never below the one under
// the old count, and mostly above the group it lay in: the groups are
// taken from the last down, each emptied and its names put back from their
// new first groups on, among groups already taken. The few names that
// would go no higher than their group, or past the last group, as those
// whose probe wrapped around to the first ones, wait apart and go in at
// the end, when every name of the old index has its new place.
constexpr std::size_t names_apart_at_hand = 256;  // far more than a growth has, but by chance
struct waiting_names {
  name_to_place* names;
  std::size_t count, room;
  name_to_place at_hand[names_apart_at_hand];
};

void wait_apart(waiting_names& apart, name_to_place name) {
  if (apart.count == apart.room) {
    std::size_t room = 2 * apart.room;
    auto* names = static_cast<name_to_place*>(std::malloc(room * sizeof(name_to_place)));
    if (names == nullptr) yy_fatal_error("out of dynamic memory in resize()");
    std::memcpy(names, apart.names, apart.count * sizeof(name_to_place));
    if (apart.names != apart.at_hand) std::free(apart.names);
    apart.names = names;
    apart.room = room;
  }
  apart.names[apart.count++] = name;
}

// While the groups are spread, a group above the one being emptied holds
// only names put back, from its first slot on, and while its last slot is
// free, that slot's item number counts them: a group comes zeroed or is
// emptied before any name goes in, so that the count starts at zero, and
// no look-up reads the item of a free slot, so that the count left behind
// is harmless. A name then goes in with no search of the group: one load
// of the count, and three stores.
constexpr std::size_t last_slot = group_slots - 1;

[[gnu::always_inline]] inline void put_counted(slot_group& group, std::uint32_t check, std::uint32_t item) {
  std::uint32_t n = group.items[last_slot]++;  // first, so that the eighth name's item takes the slot
  group.checks[n] = check;
  group.items[n] = item;
}

// Puts the name in the first group after the full one, up to the last,
// that has room; false where none has.
[[gnu::noinline]] bool put_past_full(const slot_group* full, std::uint32_t check, std::uint32_t item) {
  for (auto g = static_cast<std::uint64_t>(full - groups) + 1; g < group_count; ++g) {
    if (groups[g].checks[last_slot] == 0) {
      put_counted(groups[g], check, item);
      return true;
    }
  }
  return false;
}

// The names are passed apart, not as a name_to_place, which would tie the
// check to the register of a call's argument, at a copy for every name.
[[gnu::always_inline]] inline bool put_back(slot_group& group, std::uint32_t check, std::uint32_t item) {
  if (group.checks[last_slot] != 0) [[unlikely]]
    return put_past_full(&group, check, item);
  put_counted(group, check, item);
  return true;
}

// A group's names are read where they lie and the group emptied after
// them: a name whose new first group is not above its own waits apart,
// which only names pushed far from their first group do, and those of the
// lowest few groups. A free slot, whose check is zero, has the first group
// of all, so that the one test also ends the group's names.
[[maybe_unused]] void spread_in_place(std::uint64_t old_count) {
  waiting_names apart;
  apart.names = apart.at_hand;
  apart.count = 0;
  apart.room = names_apart_at_hand;
  slot_group* const to = groups;
  const std::uint64_t count = group_count;
  for (std::uint64_t g = old_count; g-- > 0;) {
    slot_group& from = to[g];
#pragma GCC unroll 8
    for (std::size_t k = 0; k < group_slots; ++k) {
      std::uint32_t check = from.checks[k];
      std::uint32_t item = from.items[k];
      std::uint64_t first = first_group(check, count);
      if (first <= g || !put_back(to[first], check, item)) [[unlikely]] {
        if (check == 0) break;  // the names of a group fill it from its first slot
        wait_apart(apart, {check, item});
      }
    }
    from = slot_group{};
  }
  for (std::size_t k = 0; k < apart.count; ++k)
    put(free_slot(apart.names[k].check), apart.names[k].check, apart.names[k].item);
  if (apart.names != apart.at_hand) std::free(apart.names);
}

// Apart from the stores, most of which make the index no fuller than it may be.
[[gnu::noinline]] void grow_index() {
  std::uint64_t old_count = group_count;
  // Doubling while it is small moves fewer names; by half at a time once
  // its memory counts.
  std::uint64_t count = old_count < small_index_groups ? 2 * old_count : old_count + old_count / 2;
#ifdef DEFSUB_FAST_PATH_SWITCH
  if (yy_index_made_anew) {
    rebuild_from_items(count);
    return;
  }
#endif
#ifdef MREMAP_MAYMOVE  // pages that grow are Linux's
  void* pages = mremap(groups, bytes_of_groups(old_count), bytes_of_groups(count), MREMAP_MAYMOVE);
  if (pages != MAP_FAILED) {
    groups = static_cast<slot_group*>(pages);
    group_count = count;
    spread_in_place(old_count);
    return;
  }
#endif
  rebuild_from_items(count);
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
  return {filter, groups, item_directory(), group_count, seed};
}

name_slot index_place_of(const char* name, std::size_t length) {
  std::uint32_t check = check_of(hash_of_name(name, length, seed));
  return {probe_index(current_name_index(), check, name, length), check};
}

name_slot index_place_by(std::uint32_t check, const char* name, std::size_t length) {
  return {probe_index(current_name_index(), check, name, length), check};
}

const dict_item* item_of_name(const char* name, std::size_t length, std::uint32_t& check) {
  return find_name_and_check(current_name_index(), name, length, check);
}

// The walker asks for every identifier of the blocks ahead: optimised as
// one program, these go into the walk, as find_replacement does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
[[gnu::always_inline]] look_up_request ask_for_place(const char* name, std::size_t length) {
  std::uint32_t check = check_of(hash_of_name(name, length, seed));
  __builtin_prefetch(&groups[first_group(check, group_count)]);
  return {check, 0};
}

[[gnu::always_inline]] void ask_for_record(look_up_request& request) {
  if (request.key == 0) return;
  const slot_group& group = groups[first_group(request.key, group_count)];
  if (unsigned hits = slots_holding(group, request.key)) {
    request.item = group.items[static_cast<unsigned>(__builtin_ctz(hits)) / 2];
    __builtin_prefetch(item_numbered(item_directory(), request.item));
  }
}

[[gnu::always_inline]] void ask_for_texts(const look_up_request& request) {
  if (request.item == 0) return;
  const dict_item* item = item_numbered(item_directory(), request.item);
  __builtin_prefetch(item->name);
  if (item->tag != INT_TAG) __builtin_prefetch(item->text_value);  // what replaces it, or the name it stands for
}
#pragma GCC diagnostic pop

bool table_beyond_caches() {
  constexpr std::uint64_t groups_beyond_the_caches = 16384;  // 1 MiB of index, some 100,000 names
  return group_count > groups_beyond_the_caches;
}

bool may_be_defined(const char* name, std::size_t length) {
  std::size_t bit = filter_bit(name, length);
  return (filter[bit / 64] >> (bit % 64) & 1) != 0;
}

void index_store(const name_slot& at, const dict_item* item, std::size_t length) {
  put(at.place.slot, at.check, number_of_item(item));
  std::size_t bit = filter_bit(item->name, length);
  filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
  if (at.place.item == nullptr && 10 * ++names_held > 8 * group_count * group_slots) grow_index();
}

void init_index() {
  release_groups();
  allocate(initial_groups);
  names_held = 0;
  std::memset(filter, 0, sizeof filter);
  seed = fresh_seed();
}
