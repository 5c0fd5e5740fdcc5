// The table itself: chains of 8·2^k buckets by the name read as a base-37 number, doubled past
// two names a bucket, and the alias-cycle flags every store keeps true. Items are found through
// the index; the chains keep the order that the growth rule gives them.

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "../lex.yy.h"
#include "knobs.h"
#include "private.h"

namespace {

dict_item** hash_tab;    // h_size chain heads
std::int64_t h_size;     // 8·2^k; only doubles
std::int64_t num_items;  // distinct names stored; never decreases
dict_item* stored_last;  // the record that the last store left its definition in

// Unsigned arithmetic wraps modulo 2^64, a multiple of every bucket count, so one
// mask at the end gives the remainder that taking it at every step would.
std::size_t bucket_of_value(std::uint64_t h) { return static_cast<std::size_t>(h & static_cast<std::uint64_t>(h_size - 1)); }

// The trick, eight bytes a step: within a word, bytes in pairs, pairs in fours and fours as one
// are each a multiplication with no carry between lanes (a pair is below 2^14, four below 2^24).
// A word of r < 8 bytes, zero behind them, holds their value times 37^(8 - r), exactly: the
// inverse of that power modulo 2^64 takes it out.
constexpr std::uint64_t power_of_37(unsigned k) {
  std::uint64_t p = 1;
  while (k-- > 0) p *= 37;
  return p;
}
constexpr std::uint64_t inverse_of_37 = [] {
  std::uint64_t x = 37;  // right in its low 3 bits, and each step doubles them
  for (int k = 0; k < 6; ++k) x *= 2 - 37 * x;
  return x;
}();
static_assert(inverse_of_37 * 37 == 1);
struct base37_powers {
  std::uint64_t up[9];    // 37^r
  std::uint64_t down[9];  // 37^-(8 - r) modulo 2^64
};
constexpr base37_powers powers = [] {
  base37_powers t{};
  for (unsigned r = 0; r <= 8; ++r) {
    t.up[r] = power_of_37(r);
    t.down[r] = 1;
    for (unsigned k = r; k < 8; ++k) t.down[r] *= inverse_of_37;
  }
  return t;
}();

std::uint64_t base37_of_word(std::uint64_t w) {
  constexpr std::uint64_t bytes = 0x00FF00FF00FF00FFULL;
  constexpr std::uint64_t pairs = 0x0000FFFF0000FFFFULL;
  std::uint64_t p = (w & bytes) * 37 + ((w >> 8) & bytes);  // the first byte of a pair is the higher digit
  std::uint64_t q = (p & pairs) * power_of_37(2) + ((p >> 16) & pairs);
  return (q & 0xFFFFFFFFULL) * power_of_37(4) + (q >> 32);
}

// The same trick for a short name in one vector: pairs, then fours, are multiply-adds of 16-bit
// lanes, and the fours, weighted by their powers of 37 and the inverse power that takes out the
// zero bytes, add up modulo 2^32, which every bucket count divides.
struct alignas(16) four_weights {
  std::uint32_t of[4];  // of the bytes from 4k on
};
constexpr auto vector_weights = [] {
  std::array<four_weights, short_name + 1> w{};
  for (unsigned n = 0; n <= short_name; ++n) {
    std::uint64_t down = powers.down[n > 8 ? n - 8 : n] * (n > 8 ? 1 : powers.down[0]);
    for (unsigned k = 0; k < 4; ++k) w[n].of[k] = static_cast<std::uint32_t>(power_of_37(12 - 4 * k) * down);
  }
  return w;
}();

std::uint32_t base37_of_short(const char* name, std::size_t length) {
  const __m128i zero = _mm_setzero_si128();
  __m128i bytes = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(name)),
                                _mm_loadu_si128(reinterpret_cast<const __m128i*>(&masks_of_length.of[length])));
  __m128i pairs_low = _mm_madd_epi16(_mm_unpacklo_epi8(bytes, zero), _mm_set1_epi32((1 << 16) | 37));
  __m128i pairs_high = _mm_madd_epi16(_mm_unpackhi_epi8(bytes, zero), _mm_set1_epi32((1 << 16) | 37));
  __m128i fours = _mm_madd_epi16(_mm_packs_epi32(pairs_low, pairs_high), _mm_set1_epi32((1 << 16) | 1369));
  __m128i weights = _mm_load_si128(reinterpret_cast<const __m128i*>(vector_weights[length].of));
  __m128i sum = _mm_add_epi64(_mm_mul_epu32(fours, weights),
                              _mm_mul_epu32(_mm_srli_epi64(fours, 32), _mm_srli_epi64(weights, 32)));
  sum = _mm_add_epi64(sum, _mm_unpackhi_epi64(sum, sum));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(sum));
}

// Sixteen bytes readable behind the name, as in the input and stored texts.
std::uint32_t base37_of(const char* name, std::size_t length) {
  if (length <= short_name) [[likely]]
    return base37_of_short(name, length);
  std::uint64_t h = 0;
  for (; length >= 8; length -= 8, name += 8) h = h * powers.up[8] + base37_of_word(load_word(name));
  std::uint64_t w = load_word(name) & ((std::uint64_t{1} << (8 * length)) - 1);
  return static_cast<std::uint32_t>(h * powers.up[length] + base37_of_word(w) * powers.down[length]);
}

// The keys of the next store, where the lines ahead worked them out.
store_request expected;

// The item of a stored text, which has sixteen bytes readable behind it.
dict_item* find_stored_item(const char* name) {
  return const_cast<dict_item*>(find_item(name, std::strlen(name)));
}

void insert_at_front(dict_item** link, dict_item* item) {
  item->next = *link;
  *link = item;
}

dict_item* remove_from_front(dict_item** link) {
  dict_item* item = *link;
  *link = item->next;
  return item;
}

// A chain is long only if its names were built to share one base-37 value, which keeps them
// together at every size. Past long_chain items its end is kept here, by a seeded hash of its
// bucket, so a new name goes there with no walk; at most num_items / long_chain ends. Each
// growth moves them all: found again by one walk each.
constexpr std::size_t long_chain = 8;
struct chain_end {
  std::int64_t bucket;  // -1 where the place is free
  dict_item** end;      // the empty link at the end of the chain
};
chain_end* chain_ends;
std::size_t chain_end_places;  // a power of two, or 0
std::size_t chain_ends_held;
std::uint64_t chain_end_seed;

std::size_t first_place_of(std::int64_t bucket) {
  std::uint64_t mix = (static_cast<std::uint64_t>(bucket) ^ chain_end_seed) * 0x9E3779B97F4A7C15ULL;
  return static_cast<std::size_t>(mix ^ (mix >> 32)) & (chain_end_places - 1);
}

chain_end* place_of_chain_end(std::int64_t bucket) {
  std::size_t k = first_place_of(bucket);
  while (chain_ends[k].bucket != -1 && chain_ends[k].bucket != bucket) k = (k + 1) & (chain_end_places - 1);
  return &chain_ends[k];
}

void forget_chain_ends() {
  for (std::size_t k = 0; k < chain_end_places; ++k) chain_ends[k].bucket = -1;
  chain_ends_held = 0;
}

// Half full at most, so that a look-up probes few places.
void make_room_for_chain_end() {
  if (2 * (chain_ends_held + 1) <= chain_end_places) return;
  chain_end* old_ends = chain_ends;
  std::size_t old_places = chain_end_places;
  std::size_t places = old_places == 0 ? 16 : 2 * old_places;
  auto* fresh = static_cast<chain_end*>(std::malloc(places * sizeof(chain_end)));
  if (fresh == nullptr) yy_fatal_error("out of dynamic memory in resize()");
  chain_ends = fresh;
  chain_end_places = places;
  forget_chain_ends();
  for (std::size_t k = 0; k < old_places; ++k)
    if (old_ends[k].bucket != -1) {
      *place_of_chain_end(old_ends[k].bucket) = old_ends[k];
      ++chain_ends_held;
    }
  std::free(old_ends);
}

// Relinked, never copied: taking from the front and pushing reverses items that share a new chain.
void resize(std::int64_t n) {
  dict_item** old_tab = hash_tab;
  std::int64_t old_size = h_size;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the buckets are pointers
  auto* fresh = static_cast<dict_item**>(std::calloc(static_cast<std::size_t>(n), sizeof(dict_item*)));
  if (fresh == nullptr) yy_fatal_error("out of dynamic memory in resize()");
  h_size = n;
  hash_tab = fresh;
  forget_chain_ends();
  if (old_tab == nullptr) return;
  // A large table's items lie scattered: a chain some buckets ahead, and its second item, are
  // asked for early so the waits overlap. Each item holds its value, so no name is read.
  constexpr std::int64_t item_distance = 16;
  constexpr std::int64_t next_distance = 8;
  for (std::int64_t b = 0; b < old_size; ++b) {
    if (b + item_distance < old_size && old_tab[b + item_distance] != nullptr)
      __builtin_prefetch(old_tab[b + item_distance]);
    if (b + next_distance < old_size && old_tab[b + next_distance] != nullptr &&
        old_tab[b + next_distance]->next != nullptr)
      __builtin_prefetch(old_tab[b + next_distance]->next);
    while (old_tab[b] != nullptr) {
      dict_item* item = remove_from_front(&old_tab[b]);
      insert_at_front(&hash_tab[bucket_of_value(item->name_value)], item);
    }
  }
  std::free(static_cast<void*>(old_tab));
}

// When no end is kept yet, it is found from `link`, the long_chain-th link.
chain_end* end_of_long_chain(std::int64_t bucket, dict_item** link) {
  if (chain_end_places != 0) {
    chain_end* kept = place_of_chain_end(bucket);
    if (kept->bucket == bucket) return kept;
  }
  make_room_for_chain_end();
  chain_end* kept = place_of_chain_end(bucket);
  while (*link != nullptr) link = &(*link)->next;
  *kept = {bucket, link};
  ++chain_ends_held;
  return kept;
}

// A new name goes to the end of its chain.
void link_at_end(dict_item* item, std::size_t bucket_at) {
  auto bucket = static_cast<std::int64_t>(bucket_at);
  dict_item** link = &hash_tab[bucket];
  for (std::size_t k = 0; k < long_chain; ++k) {
    if (*link == nullptr) {
      insert_at_front(link, item);
      return;
    }
    link = &(*link)->next;
  }
  chain_end* kept = end_of_long_chain(bucket, link);
  insert_at_front(kept->end, item);
  kept->end = &item->next;
}

// The new definition moves into the held record, which keeps its place in chain and index, so
// no chain is walked for its link; `item` leaves with the old name and value.
void take_definition(dict_item* held, dict_item* item, std::size_t length, std::uint32_t fingerprint) {
  std::swap(held->name, item->name);
  std::swap(held->tag, item->tag);
  std::swap(held->int_value, item->int_value);
  renew_ready(held, length, fingerprint);
  release_item(item, length);
}

// Written as the cycle is walked: a cycle may be as long as the table, and a check
// that runs out of memory ends through no destructor.
void report_closed_cycle(const dict_item* item) {
  const std::string_view head[] = {item->name, " closes an alias cycle: ", item->name};
  check_warning_begin(head, sizeof head / sizeof *head);
  const dict_item* current = item;
  do {
    current = find_stored_item(current->text_value);
    yy_error_output(" -> ", 4);
    yy_error_output(current->name, std::strlen(current->name));
  } while (current != item);
  yy_error_output("\n", 1);
}

// A note passing over a name of the cycle would now skip its flag, and such a note was made at
// that name too: only a cycle through noted names makes the notes old, so cycles closed off the
// long chains cost no walk along them.
void close_cycle(dict_item* item) {
  for (dict_item* on = item; !on->in_cycle; on = find_stored_item(on->text_value)) {
    forget_notes_through(on);
    on->in_cycle = 1;
  }
  if (checker != nullptr) report_closed_cycle(item);
}

// True for an alias whose walk ends off a cycle, at `end`; a walk back to it closes one.
bool set_cycle_flags(dict_item* item, std::size_t length, alias_end& end) {
  if (walk_aliases(item, item->name, length, item, end)) return true;
  close_cycle(item);
  return false;
}

// The rest of an alias's store, out of line: a store of another value then sets up no frame
// for the walk's end.
[[gnu::noinline]] void finish_alias_store(dict_item* item, std::size_t length, std::uint32_t fingerprint,
                                          bool new_name) {
  alias_end end;  // set where it is read
  const bool off_cycles = set_cycle_flags(item, length, end);
  clear_entries_watching(fingerprint);
  if (new_name && off_cycles) ready_new_alias(item, length, end);
}

void clear_cycle_flags(dict_item* item) {
  for (dict_item* current = item; current->in_cycle; current = find_stored_item(current->text_value))
    current->in_cycle = 0;
}

}  // namespace

std::size_t hash(const char* name) {
  padded_text copy;
  std::size_t bucket = bucket_of_value(base37_of(pad_text(copy, name), std::strlen(name)));
  free_padded(copy);
  return bucket;
}

store_request ask_for_store(const char* name, std::size_t length) {
  store_request store{ask_for_place(name, length), static_cast<std::uint32_t>(length), base37_of(name, length)};
  __builtin_prefetch(&hash_tab[bucket_of_value(store.base37)]);
  return store;
}

void expect_store(const store_request& store) { expected = store; }

void ask_for_store_records(const store_request& store, const look_up_request& target) {
  // The table may have grown since: the bucket is the one under its count now.
  if (store.name.fingerprint != 0 && hash_tab[bucket_of_value(store.base37)] != nullptr)
    __builtin_prefetch(hash_tab[bucket_of_value(store.base37)]);
  look_up_request name = store.name;
  ask_for_record(name);
  look_up_request other = target;
  ask_for_record(other);
}

dict_item* get_item(const char* name) {
  padded_text copy;
  const dict_item* item = find_item(pad_text(copy, name), std::strlen(name));
  free_padded(copy);
  return const_cast<dict_item*>(item);
}

// ORDER STORE: the old item's cycle is cleared while it can still be
// found, and the new item's marked once it can be.
int insert_or_update(dict_item* item) {
  const store_request keys = expected;
  expected.name.fingerprint = 0;
  const bool known = keys.name.fingerprint != 0;
  const std::size_t length = known ? keys.length : std::strlen(item->name);
  if (knobs::check_store_keys && known &&
      (length != std::strlen(item->name) || keys.base37 != base37_of(item->name, length) ||
       keys.name.fingerprint != fingerprint_of(item->name, length)))
    std::abort();  // keys expected of other bytes than those stored
  const index_slot at = slot_of(known ? keys.name.fingerprint : fingerprint_of(item->name, length), item->name, length);
  int result = 0;
  if (at.item != nullptr) {
    auto* held = const_cast<dict_item*>(at.item);
    forget_notes_through(held);
    clear_cycle_flags(held);
    take_definition(held, item, length, at.fingerprint);
    item = held;
  } else {
    std::uint32_t value = known ? keys.base37 : base37_of(item->name, length);
    item->name_value = value;
    link_at_end(item, bucket_of_value(value));
    index_store(at, item, length);
    renew_undefined(item, length);
    std::int64_t count = num_items++;
    if (count > 2 * h_size) resize(2 * h_size);
    result = 1;
  }
  stored_last = item;
  item->in_cycle = 0;
  // The entries of aliases whose walks passed this name may now be wrong.
  if (item->tag == ID_TAG)
    finish_alias_store(item, length, at.fingerprint, result == 1);
  else
    clear_entries_watching(at.fingerprint);
  knobs::after_store();
  return result;
}

void init_table() {
  expected = {};
  std::free(static_cast<void*>(hash_tab));
  hash_tab = nullptr;
  h_size = 0;
  std::free(chain_ends);
  chain_ends = nullptr;
  chain_end_places = chain_ends_held = 0;
  chain_end_seed = fresh_seed();
  resize(8);
  num_items = 0;
}

dict_item* last_stored_item() { return stored_last; }

std::int64_t dict_bucket_count() { return h_size; }
std::int64_t dict_item_count() { return num_items; }
dict_item* dict_bucket(std::int64_t b) { return hash_tab[b]; }
