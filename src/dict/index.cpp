// The index of names: open addressing over groups of eight slots, at most 80 % full, its hash
// seeded at start so that no input can aim names at one stretch of groups. It doubles up to
// 1 MiB and grows by half beyond: a million names take 12 MB, not a power of two's 17.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "../lex.yy.h"
#include "knobs.h"
#include "private.h"

// A group is a cache line. A fingerprint (0: free) settles most probes of another name, the
// common kind, with no item read, and places the name again at growth with no name read.
constexpr std::size_t group_slots = 8;
struct alignas(64) slot_group {
  std::uint32_t fingerprints[group_slots];
  std::uint32_t items[group_slots];
};

// may_be_defined's filter, by a name's first two bytes and length; bits are only set, as names stay.
constexpr std::size_t filter_bits = std::size_t{1} << 16;

// On the sixteen readable bytes behind every name, a word at a time, two with no branch when
// short. The high half of the last product, which every bit reaches, places the name.
[[gnu::always_inline]] inline std::uint64_t hash_of_name(const char* p, std::size_t length, std::uint64_t seed) {
  constexpr std::uint64_t odd = 0x9E3779B97F4A7C15ULL;  // the high bits of a product see every bit
  std::uint64_t h = seed ^ length;
  if (length <= short_name) [[likely]] {
    const word_pair& mask = masks_of_length.of[length];
    h = (h ^ (load_word(p) & mask.low)) * odd;
    return (h ^ (load_word(p + 8) & mask.high)) * odd;
  }
  std::size_t n = length;
  for (; n > 8; n -= 8, p += 8) h = (h ^ load_word(p)) * odd;
  return (h ^ some_low_bytes(load_word(p), n)) * odd;
}

// Never zero, so that zero marks a free slot.
inline std::uint32_t fingerprint_in(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32) | 1; }
inline std::uint64_t first_group(std::uint32_t fingerprint, std::uint64_t count) { return (fingerprint * count) >> 32; }

// Bit 2k (and 2k + 1) set where slot k of the group holds `fingerprint`.
inline unsigned slots_holding(const slot_group& group, std::uint32_t fingerprint) {
  __m128i wanted = _mm_set1_epi32(static_cast<int>(fingerprint));
  __m128i low = _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(group.fingerprints)), wanted);
  __m128i high = _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(group.fingerprints + 4)), wanted);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi32(low, high)));
}

// A name's bit in the filter; two bytes from `name` on are readable (the
// second is the first after the name when it has one byte).
inline std::size_t filter_bit(const char* name, std::size_t length) {
  std::uint16_t head;
  std::memcpy(&head, name, 2);
  std::uint32_t key = (length > 1 ? head : head & 0xFFu) ^ static_cast<std::uint32_t>(length << 16);
  return (key * 0x9E3779B1u) >> 16;
}

// Short names are compared as two words, the stored one with its NUL.
inline bool same_name(const char* stored, const char* name, std::size_t length) {
  if (length < short_name) [[likely]] {
    const word_pair& of_stored = masks_of_length.of[length + 1];  // its NUL takes part, behind the name's bytes
    const word_pair& of_name = masks_of_length.of[length];
    std::uint64_t d0 = (load_word(stored) & of_stored.low) ^ (load_word(name) & of_name.low);
    std::uint64_t d1 = (load_word(stored + 8) & of_stored.high) ^ (load_word(name + 8) & of_name.high);
    return (d0 | d1) == 0;
  }
  // A shorter stored name ends in a NUL, which no identifier byte equals.
  for (std::size_t k = 0; k < length; ++k)
    if (stored[k] != name[k]) return false;
  return stored[length] == 0;
}

namespace {

slot_group* groups;  // group_count groups
// Static, 8 KiB: its address is a constant of the look-up, which loads no pointer.
std::uint64_t filter[filter_bits / 64];
std::uint64_t group_count;
std::uint64_t names_held;  // slots in use
std::uint64_t seed;

// Names are never removed, so a group with a free slot ends every probe for a name not held.
struct index_probe {
  std::uint64_t slot;
  const dict_item* item;
};
[[gnu::always_inline]] inline index_probe probe_index(std::uint32_t fingerprint, const char* name, std::size_t length) {
  for (std::uint64_t g = first_group(fingerprint, group_count);;) {
    const slot_group& group = groups[g];
    for (unsigned hits = slots_holding(group, fingerprint); hits != 0; hits &= hits - 1, hits &= hits - 1) {
      unsigned k = static_cast<unsigned>(__builtin_ctz(hits)) / 2;
      const dict_item* item = item_numbered(item_directory(), group.items[k]);
      if (same_name(item->name, name, length)) [[likely]]
        return {g * group_slots + k, item};
    }
    if (unsigned free = slots_holding(group, 0)) [[likely]]
      return {g * group_slots + static_cast<unsigned>(__builtin_ctz(free)) / 2, nullptr};
    if (++g == group_count) g = 0;
  }
}

constexpr std::uint64_t initial_groups = 8;
constexpr std::uint64_t small_index_groups = 16384;  // 1 MiB

// Pages of their own, which come zeroed and grow in place, or move with no copy.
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

// The first free slot from the group where a probe for `fingerprint` starts.
std::uint64_t free_slot(std::uint32_t fingerprint) {
  for (std::uint64_t g = first_group(fingerprint, group_count);;) {
    if (unsigned free = slots_holding(groups[g], 0))
      return g * group_slots + static_cast<unsigned>(__builtin_ctz(free)) / 2;
    if (++g == group_count) g = 0;
  }
}

void put(std::uint64_t slot, std::uint32_t fingerprint, std::uint32_t item) {
  groups[slot / group_slots].fingerprints[slot % group_slots] = fingerprint;
  groups[slot / group_slots].items[slot % group_slots] = item;
}

// A stored name, on its slack, a word at a time: the lowest byte the zero-byte test
// flags is the first NUL (a flag may be wrong only above a true one).
std::size_t stored_name_length(const char* name) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  for (std::size_t n = 0;; n += 8) {
    std::uint64_t w = load_word(name + n);
    if (std::uint64_t nul = (w - ones) & ~w & (ones << 7)) return n + static_cast<unsigned>(__builtin_ctzll(nul)) / 8;
  }
}

// Where its pages cannot grow, the index is made anew from the items, which lie in slabs in
// the order made: names are read nearly in order, and the old index goes before the new one
// takes its memory, so growth never holds both. Their groups lie at random in a new index
// that, large, fits no cache: each is asked for some names ahead, so that the waits overlap.
constexpr std::uint32_t names_asked_ahead = 16;
struct name_to_place {
  std::uint32_t fingerprint;
  std::uint32_t item;
};

void rebuild_from_items(std::uint64_t count) {
  release_groups();
  allocate(count);
  name_to_place waiting[names_asked_ahead];
  std::uint32_t found = 0;  // names found so far; the last names_asked_ahead of them wait
  for (std::uint32_t n = 0, end = item_numbers_end(); n < end; ++n) {
    if (n % items_per_slab == 0) continue;  // a slab's header
    const dict_item* item = item_numbered(item_directory(), n);
    if (item->name == nullptr) continue;  // released, free for another
    std::uint32_t fingerprint = fingerprint_of(item->name, stored_name_length(item->name));
    __builtin_prefetch(&groups[first_group(fingerprint, group_count)]);
    name_to_place& slot = waiting[found++ % names_asked_ahead];
    if (found > names_asked_ahead) put(free_slot(slot.fingerprint), slot.fingerprint, slot.item);
    slot = {fingerprint, n};
  }
  for (std::uint32_t k = found > names_asked_ahead ? found - names_asked_ahead : 0; k < found; ++k) {
    const name_to_place& slot = waiting[k % names_asked_ahead];
    put(free_slot(slot.fingerprint), slot.fingerprint, slot.item);
  }
}

// Growth in place, the trick: a name's first group under the new count is never below the old
// one, and mostly above the group it lay in. So groups are taken from the last down, each
// emptied and its names put back among groups already taken. The few that would go no
// higher, or past the last group (probes that wrapped around), wait apart and go in last.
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

// While spreading, a group above the one being emptied holds only names put back, from its
// first slot on, and while its last slot is free, that slot's item number counts them: a group
// comes zeroed or is emptied before any name goes in, and no look-up reads a free slot's item,
// so the count left behind is harmless. A name goes in with one load of the count, three stores.
constexpr std::size_t last_slot = group_slots - 1;

[[gnu::always_inline]] inline void put_counted(slot_group& group, std::uint32_t fingerprint, std::uint32_t item) {
  std::uint32_t n = group.items[last_slot]++;  // first, so that the eighth name's item takes the slot
  group.fingerprints[n] = fingerprint;
  group.items[n] = item;
}

// The first group after the full one, up to the last, with room; false where none.
[[gnu::noinline]] bool put_past_full(const slot_group* full, std::uint32_t fingerprint, std::uint32_t item) {
  for (auto g = static_cast<std::uint64_t>(full - groups) + 1; g < group_count; ++g) {
    if (groups[g].fingerprints[last_slot] == 0) {
      put_counted(groups[g], fingerprint, item);
      return true;
    }
  }
  return false;
}

// The names are passed apart, not as a name_to_place, which would tie the
// fingerprint to the register of a call's argument, at a copy for every name.
[[gnu::always_inline]] inline bool put_back(slot_group& group, std::uint32_t fingerprint, std::uint32_t item) {
  if (group.fingerprints[last_slot] != 0) [[unlikely]]
    return put_past_full(&group, fingerprint, item);
  put_counted(group, fingerprint, item);
  return true;
}

// Only names pushed far from their first group, and those of the lowest groups, wait apart.
// A free slot's zero fingerprint has the first group of all, so the one test ends the group.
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
      std::uint32_t fingerprint = from.fingerprints[k];
      std::uint32_t item = from.items[k];
      std::uint64_t first = first_group(fingerprint, count);
      if (first <= g || !put_back(to[first], fingerprint, item)) [[unlikely]] {
        if (fingerprint == 0) break;  // the names of a group fill it from its first slot
        wait_apart(apart, {fingerprint, item});
      }
    }
    from = slot_group{};
  }
  for (std::size_t k = 0; k < apart.count; ++k)
    put(free_slot(apart.names[k].fingerprint), apart.names[k].fingerprint, apart.names[k].item);
  if (apart.names != apart.at_hand) std::free(apart.names);
}

// Apart from the stores, most of which make the index no fuller than it may be.
[[gnu::noinline]] void grow_index() {
  std::uint64_t old_count = group_count;
  // Doubling while it is small moves fewer names; by half at a time once
  // its memory counts.
  std::uint64_t count = old_count < small_index_groups ? 2 * old_count : old_count + old_count / 2;
  if (knobs::index_made_anew) {
    rebuild_from_items(count);
    return;
  }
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

// The clock, the process and an address that the system places at random.
std::uint64_t fresh_seed() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  auto mix = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(now.tv_sec) << 32);
  mix ^= static_cast<std::uint64_t>(getpid()) * 0xD6E8FEB86659FD93ULL;
  mix ^= reinterpret_cast<std::uintptr_t>(&now);
  mix = (mix ^ (mix >> 31)) * 0xBF58476D1CE4E5B9ULL;
  return mix ^ (mix >> 29);
}

// Every look-up by text in the table, and the skimmer's slow way: inlined in a one-program build.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
[[gnu::always_inline]] std::uint32_t fingerprint_of(const char* name, std::size_t length) {
  return fingerprint_in(hash_of_name(name, length, seed));
}

[[gnu::always_inline]] const dict_item* find_item(const char* name, std::size_t length, std::uint32_t& fingerprint) {
  fingerprint = fingerprint_of(name, length);
  return may_be_defined(name, length) ? probe_index(fingerprint, name, length).item : nullptr;
}
#pragma GCC diagnostic pop

const dict_item* find_item(const char* name, std::size_t length) {
  return may_be_defined(name, length) ? probe_index(fingerprint_of(name, length), name, length).item : nullptr;
}

std::uint64_t index_group_count() { return group_count; }

index_slot slot_of(std::uint32_t fingerprint, const char* name, std::size_t length) {
  index_probe found = probe_index(fingerprint, name, length);
  return {found.slot, found.item, fingerprint};
}

// The skimmer asks these for every identifier ahead: they too go into the skim.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
[[gnu::always_inline]] look_up_request ask_for_place(const char* name, std::size_t length) {
  std::uint32_t fingerprint = fingerprint_of(name, length);
  __builtin_prefetch(&groups[first_group(fingerprint, group_count)]);
  return {fingerprint, 0};
}

[[gnu::always_inline]] void ask_for_record(look_up_request& request) {
  if (request.fingerprint == 0) return;
  const slot_group& group = groups[first_group(request.fingerprint, group_count)];
  if (unsigned hits = slots_holding(group, request.fingerprint)) {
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

void index_store(const index_slot& at, const dict_item* item, std::size_t length) {
  put(at.slot, at.fingerprint, number_of_item(item));
  std::size_t bit = filter_bit(item->name, length);
  filter[bit / 64] |= std::uint64_t{1} << (bit % 64);
  if (at.item == nullptr && 10 * ++names_held > 8 * group_count * group_slots) grow_index();
}

void init_index() {
  release_groups();
  allocate(initial_groups);
  names_held = 0;
  std::memset(filter, 0, sizeof filter);
  seed = fresh_seed();
}
