// The walker over ordinary text. While no directive is open, every token is
// echoed but identifiers, which are replaced, and the keyword, which opens
// a directive. Integers, signs, blanks and one-byte tokens are all echoed
// alike, and none of them joins a letter that follows, so their bounds do
// not matter: the walker looks at 64 bytes at a time, as masks of classes,
// and stops only at letters, quotes, `#` and NUL. Text is copied in runs
// between the identifiers that have a definition.

#include "../dict/lookup.h"
#if defined(__x86_64__)
#include <x86intrin.h>
#endif
#include <cstdlib>
#include "classes.h"
#include "private.h"

#ifdef DEFSUB_FAST_PATH_SWITCH
bool yy_narrow_classes = false;
#endif

namespace {

bool wide_classes;  // the processor has AVX2, and the walker takes 32 bytes a step

// The newlines among the bits of a mask, without relying on a
// population-count instruction, which the baseline x86-64 lacks.
unsigned count_bits(std::uint64_t m) {
  m = m - ((m >> 1) & 0x5555555555555555ULL);
  m = (m & 0x3333333333333333ULL) + ((m >> 2) & 0x3333333333333333ULL);
  m = (m + (m >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<unsigned>((m * 0x0101010101010101ULL) >> 56);
}

std::uint64_t bits_below(std::size_t k) { return ~bits_from(k); }

// Copies bytes that have `room` readable bytes from their start, as whole
// vectors where they fit that room and the output's slack; most pieces of
// text between and in place of identifiers are short, and a call of
// memcpy costs more than the copy.
template <std::size_t room>
[[gnu::always_inline]] inline void put_piece(const char* bytes, std::size_t length) {
  static_assert(room <= output_slack);
  if (length <= room && out.used <= out.capacity) {
    using piece = char __attribute__((vector_size(16)));
    for (std::size_t k = 0; k < room; k += 16) {
      piece v;
      std::memcpy(&v, bytes + k, 16);
      std::memcpy(out.bytes + out.used + k, &v, 16);
    }
    out.used += length;
    if (out.used > out.capacity) flush_output();  // the slack holds what passed the capacity
    return;
  }
  write_out(bytes, length);
}

// The letters of a block that start an identifier: the first byte of a run
// of name bytes, or the first letter after the digits that begin one (an
// integer, then an identifier). Adding the run's first bit to its digits
// carries through them to that letter.
[[gnu::always_inline]] inline std::uint64_t identifier_starts(const block& b, std::uint64_t& name_before,
                                                              std::uint64_t& digits_before) {
  std::uint64_t run_starts = b.names & ~(b.names << 1 | name_before);
  std::uint64_t digits = b.names & ~b.letters;
  std::uint64_t carried;
  bool out_first = __builtin_add_overflow(run_starts, digits, &carried);
  bool out_second = __builtin_add_overflow(carried, digits_before, &carried);
  name_before = b.names >> 63;
  digits_before = static_cast<std::uint64_t>(out_first || out_second);
  return carried & b.letters;
}

template <bool wide>
[[gnu::always_inline]] inline block classify_at(const unsigned char* p) {
#ifdef DEFSUB_WIDE_CLASSES
  if constexpr (wide) return classify_block_wide(p);
#endif
  return classify_block_narrow(p);
}

// ---- Asking ahead ----

// A table of many names that the text uses at random fits no cache, and a
// look-up waits for memory at each of its steps: the group of the index,
// the item, its name and its value. Asked for all at once, only the first
// would be there in time; so the identifiers of the blocks ahead are taken
// three blocks before the walk reaches them, their groups asked for then,
// their items a block later and their texts a block after that. Nothing
// depends on it but speed: an identifier is any letter behind no name
// byte, and those that leave their block are left out.
struct name_ahead {
  std::size_t at;
  std::size_t length;
  std::uint32_t check;
  const dict_item* item;
};
struct block_ahead {
  std::size_t number;  // of the block whose names these are
  block classes;  // which the walk takes over when it gets there
  unsigned count;
  name_ahead names[32];
};
constexpr std::size_t blocks_ahead = 6;  // groups, then items two blocks later, texts two after that
struct look_ahead {
  std::size_t first;  // the base of block 0, where the walk entered
  block_ahead blocks[blocks_ahead + 1];  // block q at q % (blocks_ahead + 1)
};

template <bool wide>
[[gnu::always_inline]] inline void ask_for_groups(look_ahead& a, std::size_t q, const unsigned char* s, std::size_t fill,
                                                  const name_index& index) {
  block_ahead& ba = a.blocks[q % (blocks_ahead + 1)];
  std::size_t base = a.first + 64 * q;
  ba.number = q;
  ba.count = 0;
  if (base + 64 > fill) return;
  ba.classes = classify_at<wide>(s + base);
  for (std::uint64_t starts = ba.classes.letters & ~(ba.classes.names << 1); starts != 0; starts &= starts - 1) {
    auto k = static_cast<unsigned>(__builtin_ctzll(starts));
    std::uint64_t after = ~ba.classes.names >> k;
    if (after == 0) break;
    std::size_t length = static_cast<unsigned>(__builtin_ctzll(after));
    const char* name = reinterpret_cast<const char*>(s) + base + k;
    std::uint32_t check = check_of(hash_of_name(name, length, index.seed));
    __builtin_prefetch(&index.groups[first_group(check, index.group_count)]);
    ba.names[ba.count++] = {base + k, length, check, nullptr};
  }
}

[[gnu::always_inline]] inline void ask_for_items(look_ahead& a, std::size_t q, const name_index& index) {
  block_ahead& ba = a.blocks[q % (blocks_ahead + 1)];
  if (ba.number != q) return;
  for (unsigned n = 0; n < ba.count; ++n) {
    name_ahead& na = ba.names[n];
    const slot_group& group = index.groups[first_group(na.check, index.group_count)];
    if (unsigned hits = slots_holding(group, na.check)) {
      na.item = item_numbered(index, group.items[static_cast<unsigned>(__builtin_ctz(hits)) / 2]);
      __builtin_prefetch(na.item);
    }
  }
}

[[gnu::always_inline]] inline void ask_for_texts(look_ahead& a, std::size_t q) {
  block_ahead& ba = a.blocks[q % (blocks_ahead + 1)];
  if (ba.number != q) return;
  for (unsigned n = 0; n < ba.count; ++n) {
    const dict_item* item = ba.names[n].item;
    if (item == nullptr) continue;
    __builtin_prefetch(item->name);
    if (item->tag != INT_TAG) __builtin_prefetch(item->text_value);  // what replaces it, or the name it stands for
  }
}

template <bool wide, bool ask_ahead>
[[gnu::always_inline]] inline std::size_t walk(std::size_t start) {
  const char* const text = buffer->storage;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const std::size_t fill = buffer->fill;  // s[fill] is the mark, a stop: nothing passes it
  name_index index = current_name_index();  // taken again after every store
  const std::uint64_t newline_stops = out_is_terminal ? ~std::uint64_t{0} : 0;  // a terminal sees each line
  std::size_t run = start;  // the first byte not yet written
  std::size_t base = start;  // the block's first byte
  block b{};
  std::uint64_t stops = 0;  // those of the block not yet looked at
  std::size_t lines = 0;    // newlines of the blocks left behind
  // Across blocks in a row: whether the last byte before the block is a
  // name byte, and whether the run of name bytes that it ends is all digits.
  std::uint64_t name_before = 0;
  std::uint64_t digits_before = 0;
  // The block's stops: where identifiers start, and the other bytes that
  // the walker looks at.
  auto look_at_block = [&]() __attribute__((always_inline)) {
    stops = identifier_starts(b, name_before, digits_before) | (b.stops & ~b.letters) | (b.newlines & newline_stops);
  };
  // A block anywhere: at a token's start, after a byte that is no name
  // byte or that ends a token.
  // Asking ahead, the blocks lie on a grid from the walk's start, so that
  // the walk and the blocks asked for ahead of it meet again after a jump.
  look_ahead ahead;
  std::size_t block_number = 0;  // of the block at base, on that grid
  // The block of `at`, anywhere: at a token's start, after a byte that is
  // no name byte or that ends a token.
  auto enter_block = [&](std::size_t at) __attribute__((always_inline)) {
    name_before = digits_before = 0;
    if constexpr (ask_ahead) {
      block_number = (at - ahead.first) / 64;
      base = ahead.first + 64 * block_number;
      const block_ahead& ba = ahead.blocks[block_number % (blocks_ahead + 1)];
      b = ba.number == block_number && ba.count != 0 ? ba.classes : classify_at<wide>(s + base);
      look_at_block();
      stops &= bits_from(at - base);
      lines -= count_bits(b.newlines & bits_below(at - base));  // counted already, or not the walk's
    } else {
      base = at;
      b = classify_at<wide>(s + base);
      look_at_block();
    }
  };
  auto next_block = [&]() __attribute__((always_inline)) {
    lines += count_bits(b.newlines);
    base += 64;
    if constexpr (ask_ahead) {
      std::size_t q = ++block_number;
      const block_ahead& ba = ahead.blocks[q % (blocks_ahead + 1)];
      b = ba.number == q && ba.count != 0 ? ba.classes : classify_at<wide>(s + base);
      ask_for_groups<wide>(ahead, q + blocks_ahead, s, fill, index);
      ask_for_items(ahead, q + blocks_ahead - 2, index);
      ask_for_texts(ahead, q + blocks_ahead - 4);
    } else {
      b = classify_at<wide>(s + base);
    }
    look_at_block();
  };
  // Goes on at `to`, past a token that holds no newline (an identifier, a
  // string): in the same block while it lies there, else in the block at `to`.
  auto skip_to = [&](std::size_t to) __attribute__((always_inline)) {
    if (to - base < 64) [[likely]] {
      stops &= ~std::uint64_t{0} << (to - base);
      return;
    }
    lines += count_bits(b.newlines);
    enter_block(to);
  };
  // The walk stops at `end`, with the newlines before `counted_to` counted
  // and the text before `end` written.
  auto stop = [&](std::size_t end, std::size_t counted_to) __attribute__((always_inline)) {
    count_lines(lines + count_bits(b.newlines & bits_below(counted_to - base)));
    write_out(text + run, end - run);
    return end;
  };
  if constexpr (ask_ahead) {
    ahead.first = start;
    for (block_ahead& ba : ahead.blocks) ba.number = ~std::size_t{0};
    for (std::size_t q = 1; q <= blocks_ahead; ++q) ask_for_groups<wide>(ahead, q, s, fill, index);
  }
  enter_block(start);
  for (;;) {
    while (stops == 0) next_block();
    auto k = static_cast<unsigned>(__builtin_ctzll(stops));
    std::size_t p = base + k;
    if (b.letters >> k & 1) {
      std::uint64_t after = ~b.names >> k;
      std::size_t end;
      if (after != 0) [[likely]] {
        end = p + static_cast<unsigned>(__builtin_ctzll(after));
      } else {  // it goes on past the block
        end = base + 64;
        while (is_name_byte(s[end])) ++end;
      }
      if (end == fill) [[unlikely]]
        return stop(p, p);  // it may go on after a refill
      if (const dict_item* item = find_name(index, text + p, end - p)) {
        put_piece<32>(text + run, p - run);
        char digits[digits_room];
        replacement r = ready_replacement_of(index, item, text + p, end - p, digits);
        put_piece<16>(r.text, r.length);
        run = end;
      }
      stops &= stops - 1;  // no other stop lies inside it
      if (end - base >= 64) [[unlikely]] {
        lines += count_bits(b.newlines);
        enter_block(end);
      }
      continue;
    }
    stops &= stops - 1;
    switch (s[p]) {
      case '"': {
        std::size_t close = skip_string_body(s, p + 1, fill);
        if (s[close] == '"') {
          skip_to(close + 1);
        } else if (s[close] != '\n') {
          return stop(p, p);  // it may close after a refill
        }  // else no string: the quote is a token of its own
        break;
      }
      case '#': {
        // The blanks before a keyword belong to it.
        std::size_t line = p;
        while (line > run && is_blank(s[line - 1])) --line;
        if (fill - p < keyword.size() + 1) return stop(line, p);  // the matcher decides after a refill
        if (std::memcmp(s + p, keyword.data(), keyword.size()) != 0 || !is_blank(s[p + keyword.size()])) break;
        stop(line, p);
        std::size_t next = take_plain_directive(line);
        if (next == line) return line;  // the matcher takes the directive token by token
        // Its store may have moved the index.
        index = current_name_index();
        run = next;
        lines = 0;
        enter_block(next);
        break;
      }
      case '\n': {  // only to a terminal, which sees each line as it ends
        put_piece<32>(text + run, p + 1 - run);
        run = p + 1;
        flush_output();
        break;
      }
      default: {  // a NUL: of the input, or the mark
        if (p != fill) break;
        // Blanks here may lead to a keyword that the next read brings.
        std::size_t end = p;
        while (end > run && is_blank(s[end - 1])) --end;
        return stop(end, p);
      }
    }
  }
}

template <bool ask_ahead>
[[gnu::noinline]] std::size_t walk_narrow(std::size_t start) {
  return walk<false, ask_ahead>(start);
}

#ifdef DEFSUB_WIDE_CLASSES
template <bool ask_ahead>
[[gnu::noinline, gnu::target("avx2")]] std::size_t walk_wide(std::size_t start) {
  return walk<true, ask_ahead>(start);
}

bool has_wide_classes() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
#endif

}  // namespace

void choose_classifier() {
#ifdef DEFSUB_WIDE_CLASSES
  wide_classes = has_wide_classes();
#endif
}

namespace {

// Asking ahead pays only where the table does not fit the caches and the
// text uses it at random, which no count of names tells in advance: the
// walk is timed both ways as it goes, in processor cycles a byte, and the
// cheaper way is taken, the other tried again now and then in case the text
// has changed its kind.
struct way_cost {
  double cycles_a_byte[2];  // without, with asking ahead
  unsigned walks;
};
way_cost costs{{0, 0}, 0};
constexpr unsigned trial_period = 16;  // one walk in so many tries the other way
constexpr std::size_t timed_bytes = 2048;  // shorter walks tell nothing

bool ask_ahead_this_time() {
  bool cheaper = costs.cycles_a_byte[1] < costs.cycles_a_byte[0];
  if (getenv("ASK")) return getenv("ASK")[0] == 49;
  return ++costs.walks % trial_period == 0 ? !cheaper : cheaper;
}

void record_cost(bool asked, std::uint64_t cycles, std::size_t bytes) {
  if (bytes < timed_bytes) return;
  double cost = static_cast<double>(cycles) / static_cast<double>(bytes);
  double& mean = costs.cycles_a_byte[asked ? 1 : 0];
  mean = mean == 0 ? cost : mean + (cost - mean) / 4;  // the recent walks count most
}

std::size_t walk_either_way(std::size_t i, bool asked) {
#ifdef DEFSUB_WIDE_CLASSES
#ifdef DEFSUB_FAST_PATH_SWITCH
  bool wide = wide_classes && !yy_narrow_classes;
#else
  bool wide = wide_classes;
#endif
  if (wide) return asked ? walk_wide<true>(i) : walk_wide<false>(i);
#endif
  return asked ? walk_narrow<true>(i) : walk_narrow<false>(i);
}

}  // namespace

std::size_t walk_ordinary_text(std::size_t i) {
#if defined(__x86_64__)
  bool asked = ask_ahead_this_time();
  std::uint64_t started = __rdtsc();
  std::size_t end = walk_either_way(i, asked);
  record_cost(asked, __rdtsc() - started, end - i);
  return end;
#else
  return walk_either_way(i, false);
#endif
}
