// What a look-up of a name at random costs on this machine when the table
// is larger than the caches: the floor that defsub's own look-ups are read
// against (bench/run.sh prints each large table's time as a multiple of it).
//
//   probe [NAMES [LOOKUPS]]     (1000000 and 3500000 by default)
//
// The table is laid out as defsub's is, sizes and all, with none of its
// code: an open-addressing index of 64-byte groups, each of eight 32-bit
// checks and eight 32-bit item numbers, 80 % full; items of 32 bytes in
// slabs of 32,768; every name and every string value a small heap text of
// its own, allocated in the order of definition. A look-up of a name held
// then reads three cache lines that no other look-up has brought in: its
// group, its item and its name, and a fourth for a string value.
//
// The look-ups are timed twice: plainly, each waiting for its loads, and
// with the names some look-ups ahead asked for early, step by step (the
// group, then the item the group names, then the texts the item points
// to), so that many misses are under way at once. The second is the floor:
// a look-up at random cannot cost much less on this machine.

#include <emmintrin.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// ---- The table ----

struct item {
  item* next;  // unused here: the chains of defsub's fixed hash
  std::uint16_t flags;
  std::int16_t tag;  // 0: the value is int_value; 1: text_value
  std::uint32_t name_value;
  char* name;
  union {
    long int_value;
    char* text_value;
  };
};
static_assert(sizeof(item) == 32);

constexpr std::size_t group_slots = 8;
struct alignas(64) slot_group {
  std::uint32_t checks[group_slots];  // zero: a free slot
  std::uint32_t items[group_slots];
};
static_assert(sizeof(slot_group) == 64);

constexpr unsigned slab_bits = 15;
constexpr std::uint32_t slab_items = std::uint32_t{1} << slab_bits;

// Texts keep sixteen readable bytes behind their end, as the table's do, so
// that a name is hashed and compared a word at a time.
constexpr std::size_t slack = 16;

struct table {
  slot_group* groups;
  std::uint64_t group_count;
  std::vector<item*> slabs;
  std::uint64_t seed;
};

static const item* item_numbered(const table& t, std::uint32_t n) {
  return t.slabs[n >> slab_bits] + (n & (slab_items - 1));
}

static std::uint64_t load_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The low `n` bytes of a word, 0 to 8 of them.
static std::uint64_t low_bytes(std::uint64_t w, std::size_t n) {
  return n == 0 ? 0 : w & (~std::uint64_t{0} >> (64 - 8 * n));
}

// A seeded multiplicative hash read a word at a time, a name of up to
// sixteen bytes as two masked words with no loop; its high half places the
// name.
static std::uint64_t hash_of(const char* p, std::size_t length, std::uint64_t seed) {
  constexpr std::uint64_t odd = 0x9E3779B97F4A7C15ULL;
  std::uint64_t h = seed ^ length;
  if (length <= 16) {
    std::size_t low = length < 8 ? length : 8;
    h = (h ^ low_bytes(load_word(p), low)) * odd;
    return (h ^ low_bytes(load_word(p + 8), length - low)) * odd;
  }
  std::size_t n = length;
  for (; n > 8; n -= 8, p += 8) h = (h ^ load_word(p)) * odd;
  return (h ^ low_bytes(load_word(p), n)) * odd;
}

static std::uint32_t check_of(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 32) | 1; }
static std::uint64_t first_group(std::uint32_t check, std::uint64_t count) {
  return (std::uint64_t{check} * count) >> 32;
}

// A stored name ends in a NUL, which no byte of a name equals: a name of
// up to fifteen bytes is compared as two words, the stored one with its NUL.
static bool same_name(const char* stored, const char* name, std::size_t length) {
  if (length < 16) {
    std::size_t low = length < 8 ? length : 8;
    std::size_t stored_low = length + 1 < 8 ? length + 1 : 8;
    std::uint64_t d0 = low_bytes(load_word(stored), stored_low) ^ low_bytes(load_word(name), low);
    std::uint64_t d1 =
        low_bytes(load_word(stored + 8), length + 1 - stored_low) ^ low_bytes(load_word(name + 8), length - low);
    return (d0 | d1) == 0;
  }
  return std::memcmp(stored, name, length) == 0 && stored[length] == 0;
}

// Bit 2k (and 2k + 1) set where slot k of the group holds `check`.
static unsigned slots_holding(const slot_group& group, std::uint32_t check) {
  __m128i wanted = _mm_set1_epi32(static_cast<int>(check));
  __m128i low = _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(group.checks)), wanted);
  __m128i high = _mm_cmpeq_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(group.checks + 4)), wanted);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi32(low, high)));
}

// The item of the name, or null; probes go from group to group until one
// with a free slot.
static const item* find(const table& t, std::uint32_t check, const char* name, std::size_t length) {
  for (std::uint64_t g = first_group(check, t.group_count);;) {
    const slot_group& group = t.groups[g];
    for (unsigned hits = slots_holding(group, check); hits != 0; hits &= hits - 1, hits &= hits - 1) {
      const item* it = item_numbered(t, group.items[static_cast<unsigned>(__builtin_ctz(hits)) / 2]);
      if (same_name(it->name, name, length)) return it;
    }
    if (slots_holding(group, 0) != 0) return nullptr;
    if (++g == t.group_count) g = 0;
  }
}

// What a use of the name makes of its value: a string's text is read.
static std::uint64_t value_of(const item* it) {
  if (it == nullptr) return 0;
  if (it->tag == 0) return static_cast<std::uint64_t>(it->int_value);
  return std::strlen(it->text_value) + static_cast<unsigned char>(it->text_value[1]);
}

static char* new_text(const char* bytes, std::size_t length) {
  char* text = static_cast<char*>(std::malloc(length + 1 + slack));
  if (text == nullptr) std::abort();
  std::memcpy(text, bytes, length);
  std::memset(text + length, 0, 1 + slack);
  return text;
}

// ---- Names and their uses ----

static std::uint64_t rng_state = 1;  // splitmix64
static std::uint64_t next_random() {
  std::uint64_t z = (rng_state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Name i: a letter, a scrambled index in six base-36 digits and a digit, as
// in the manynames corpus: distinct below 36^6 names, with no pattern that
// would favour the hash.
static std::size_t make_name(char* out, std::uint64_t i) {
  std::uint64_t v = (i * 1000003 + 12345) % 2176782336ULL;
  std::size_t n = 0;
  out[n++] = static_cast<char>('a' + i % 26);
  for (int d = 0; d < 6; ++d, v /= 36) out[n++] = "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
  out[n++] = static_cast<char>('0' + i % 10);
  return n;
}

static void insert(table& t, const char* name, std::size_t length, std::uint32_t number) {
  std::uint32_t check = check_of(hash_of(name, length, t.seed));
  for (std::uint64_t g = first_group(check, t.group_count);;) {
    slot_group& group = t.groups[g];
    for (std::size_t k = 0; k < group_slots; ++k) {
      if (group.checks[k] == 0) {
        group.checks[k] = check;
        group.items[k] = number;
        return;
      }
    }
    if (++g == t.group_count) g = 0;
  }
}

// Seven values in ten integers, the others strings of a few words, as the
// generated corpora's are.
static table build(std::uint64_t names) {
  table t{};
  t.seed = next_random();
  t.group_count = (names * 10 + 8 * 8 - 1) / (8 * 8);  // names / 0.8 slots, in groups of eight
  if (t.group_count == 0) t.group_count = 1;
  std::size_t bytes = t.group_count * sizeof(slot_group);
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) std::abort();
  t.groups = static_cast<slot_group*>(pages);  // zero: every slot free
  char name[16];
  for (std::uint64_t i = 0; i < names; ++i) {
    std::uint32_t number = static_cast<std::uint32_t>(i);
    if ((number & (slab_items - 1)) == 0) {
      t.slabs.push_back(static_cast<item*>(std::malloc(slab_items * sizeof(item))));
      if (t.slabs.back() == nullptr) std::abort();
    }
    item* it = t.slabs.back() + (number & (slab_items - 1));
    std::size_t length = make_name(name, i);
    it->next = nullptr;
    it->flags = 0;
    it->name_value = 0;
    it->name = new_text(name, length);
    if (next_random() % 10 < 7) {
      it->tag = 0;
      it->int_value = static_cast<long>(next_random() % 1000000);
    } else {
      static const char* const words[] = {"\"ba co\"", "\"de fi gu\"", "\"ha\"", "\"ki lo ma ne\""};
      const char* w = words[next_random() % 4];
      it->tag = 1;
      it->text_value = new_text(w, std::strlen(w));
    }
    insert(t, name, length, number);
  }
  return t;
}

// The names to look up, one after another as in a text: read in order, they
// cost the look-ups no miss of their own.
struct uses {
  std::vector<char> text;
  std::vector<std::uint32_t> starts;
  std::vector<std::uint8_t> lengths;
};

static uses draw_uses(std::uint64_t names, std::uint64_t count) {
  uses u;
  u.text.reserve(count * 10 + slack);
  u.starts.reserve(count);
  u.lengths.reserve(count);
  char name[16];
  for (std::uint64_t i = 0; i < count; ++i) {
    std::size_t length = make_name(name, next_random() % names);
    u.starts.push_back(static_cast<std::uint32_t>(u.text.size()));
    u.lengths.push_back(static_cast<std::uint8_t>(length));
    u.text.insert(u.text.end(), name, name + length);
    u.text.push_back(' ');
  }
  u.text.insert(u.text.end(), slack, ' ');
  return u;
}

// ---- The look-ups ----

static std::uint64_t plain(const table& t, const uses& u) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < u.starts.size(); ++i) {
    const char* name = u.text.data() + u.starts[i];
    std::size_t length = u.lengths[i];
    sum += value_of(find(t, check_of(hash_of(name, length, t.seed)), name, length));
  }
  return sum;
}

// Each name is seen four times, `ahead` look-ups apart: its group is asked
// for; then the item that the group's first slot of its check names; then
// the item's name and string value; then the look-up is made, from the
// caches. Up to three times `ahead` misses are under way at once.
constexpr std::size_t ahead = 8;
constexpr std::size_t ring = 32;  // a power of two above 3 * ahead
static_assert(ring > 3 * ahead && (ring & (ring - 1)) == 0);

struct pending {
  std::uint32_t check;
  const item* candidate;
};

static std::uint64_t prefetched(const table& t, const uses& u) {
  pending waiting[ring];
  std::uint64_t sum = 0;
  const std::size_t count = u.starts.size();
  for (std::size_t i = 0; i < count + 3 * ahead; ++i) {
    if (i < count) {
      const char* name = u.text.data() + u.starts[i];
      std::uint32_t check = check_of(hash_of(name, u.lengths[i], t.seed));
      waiting[i % ring] = {check, nullptr};
      __builtin_prefetch(&t.groups[first_group(check, t.group_count)]);
    }
    if (i >= ahead && i - ahead < count) {
      pending& p = waiting[(i - ahead) % ring];
      const slot_group& group = t.groups[first_group(p.check, t.group_count)];
      if (unsigned hits = slots_holding(group, p.check)) {
        p.candidate = item_numbered(t, group.items[static_cast<unsigned>(__builtin_ctz(hits)) / 2]);
        __builtin_prefetch(p.candidate);
      }
    }
    if (i >= 2 * ahead && i - 2 * ahead < count) {
      const pending& p = waiting[(i - 2 * ahead) % ring];
      if (p.candidate != nullptr) {
        __builtin_prefetch(p.candidate->name);
        if (p.candidate->tag != 0) __builtin_prefetch(p.candidate->text_value);
      }
    }
    if (i >= 3 * ahead) {
      std::size_t j = i - 3 * ahead;
      const char* name = u.text.data() + u.starts[j];
      sum += value_of(find(t, waiting[j % ring].check, name, u.lengths[j]));
    }
  }
  return sum;
}

static double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int main(int argc, char** argv) {
  std::uint64_t names = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  std::uint64_t lookups = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 3500000;
  // Names are distinct below 36^6, item numbers take 32 bits, and so do the
  // offsets of the uses' text.
  if (argc > 3 || names == 0 || names > 100000000 || lookups == 0 || lookups > 400000000) {
    std::fputs("usage: probe [NAMES [LOOKUPS]]   (1 to 100000000 names, 1 to 400000000 look-ups)\n", stderr);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  table t = build(names);
  uses u = draw_uses(names, lookups);

  auto plain_start = std::chrono::steady_clock::now();
  std::uint64_t plain_sum = plain(t, u);
  double plain_s = seconds_since(plain_start);
  auto ahead_start = std::chrono::steady_clock::now();
  std::uint64_t ahead_sum = prefetched(t, u);
  double ahead_s = seconds_since(ahead_start);
  if (plain_sum != ahead_sum) {
    std::fprintf(stderr, "probe: the two ways found different values (%llu, %llu)\n",
                 static_cast<unsigned long long>(plain_sum), static_cast<unsigned long long>(ahead_sum));
    return 1;
  }

  double index_mib = static_cast<double>(t.group_count * sizeof(slot_group)) / (1 << 20);
  double items_mib = static_cast<double>(t.slabs.size() * slab_items * sizeof(item)) / (1 << 20);
  std::printf("probe: %llu names, %llu look-ups at random; index %.1f MiB, items %.1f MiB\n",
              static_cast<unsigned long long>(names), static_cast<unsigned long long>(lookups), index_mib, items_mib);
  std::printf("plain: %.2f ns per look-up, %.3f s\n", plain_s * 1e9 / static_cast<double>(lookups), plain_s);
  std::printf("prefetched: %.2f ns per look-up, %.3f s\n", ahead_s * 1e9 / static_cast<double>(lookups), ahead_s);
  std::printf("total: %.3f s\n", seconds_since(start));
  return 0;
}
