// The walker over ordinary text. While no directive is open, every token is
// echoed but identifiers, which are replaced, and the keyword, which opens
// a directive. Integers, signs, blanks and one-byte tokens are all echoed
// alike, and none of them joins a letter that follows, so their bounds do
// not matter: the walker looks at 64 bytes at a time, as masks of classes,
// and stops only at letters, quotes, `#` and NUL. Text is copied in runs
// between the identifiers that have a definition.

#include "../dict/lookup.h"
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

// Where the walk stands in its block of 64 bytes from `base`.
struct position {
  std::size_t base;
  block classes;
  std::uint64_t stops;  // those not yet looked at
  std::size_t lines;    // newlines of the blocks left behind
};

template <bool wide>
[[gnu::always_inline]] inline block classify_at(const unsigned char* p) {
#ifdef DEFSUB_WIDE_CLASSES
  if constexpr (wide) return classify_block_wide(p);
#endif
  return classify_block_narrow(p);
}

template <bool wide>
[[gnu::always_inline]] inline void enter_block(position& at, const unsigned char* s, std::size_t base) {
  at.base = base;
  at.classes = classify_at<wide>(s + base);
  at.stops = at.classes.stops | (out_is_terminal ? at.classes.newlines : 0);  // a terminal sees each line
}

// Goes on at `to`, past a token that holds no newline (an identifier, a
// string): in the same block while it lies there, else in the block at `to`.
template <bool wide>
[[gnu::always_inline]] inline void skip_to(position& at, const unsigned char* s, std::size_t to) {
  if (to - at.base < 64) {
    at.stops &= bits_from(to - at.base);
    return;
  }
  at.lines += count_bits(at.classes.newlines);
  enter_block<wide>(at, s, to);
}

// The walk stops at `end`: the newlines up to there are counted, and the
// text not yet written is.
std::size_t stop_walk(const position& at, std::size_t run, std::size_t end, std::size_t counted_to) {
  count_lines(at.lines + count_bits(at.classes.newlines & bits_below(counted_to - at.base)));
  write_out(buffer->storage + run, end - run);
  return end;
}

template <bool wide>
[[gnu::always_inline]] inline std::size_t walk(std::size_t start) {
  const char* const text = buffer->storage;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const std::size_t fill = buffer->fill;  // s[fill] is the mark, a stop: nothing passes it
  const name_index index = current_name_index();  // no store happens in here
  std::size_t run = start;  // the first byte not yet written
  position at{};
  enter_block<wide>(at, s, start);
  for (;;) {
    while (at.stops == 0) {
      at.lines += count_bits(at.classes.newlines);
      enter_block<wide>(at, s, at.base + 64);
    }
    auto k = static_cast<unsigned>(__builtin_ctzll(at.stops));
    std::size_t p = at.base + k;
    if (at.classes.letters >> k & 1) {
      // Its end: within the block, or further by bytes.
      std::uint64_t after = ~at.classes.names >> k;
      std::size_t end = after != 0 ? p + static_cast<unsigned>(__builtin_ctzll(after)) : at.base + 64;
      while (is_name_byte(s[end])) ++end;
      if (end == fill) return stop_walk(at, run, p, p);  // it may go on after a refill
      if (const dict_item* item = find_name(index, text + p, end - p)) {
        put_piece<32>(text + run, p - run);
        char digits[digits_room];
        replacement r = replacement_of(item, text + p, end - p, digits);
        put_piece<16>(r.text, r.length);
        run = end;
      }
      skip_to<wide>(at, s, end);
      continue;
    }
    at.stops &= at.stops - 1;
    switch (s[p]) {
      case '"': {
        std::size_t close = skip_string_body(s, p + 1, fill);
        if (s[close] == '"') {
          skip_to<wide>(at, s, close + 1);
        } else if (s[close] != '\n') {
          return stop_walk(at, run, p, p);  // it may close after a refill
        }  // else no string: the quote is a token of its own
        break;
      }
      case '#': {
        // The blanks before a keyword belong to it.
        std::size_t line = p;
        while (line > run && is_blank(s[line - 1])) --line;
        if (fill - p < keyword.size() + 1) return stop_walk(at, run, line, p);  // the matcher decides after a refill
        if (std::memcmp(s + p, keyword.data(), keyword.size()) != 0 || !is_blank(s[p + keyword.size()])) break;
        stop_walk(at, run, line, p);
        return take_plain_directive(line);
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
        return stop_walk(at, run, end, p);
      }
    }
  }
}

[[gnu::noinline]] std::size_t walk_narrow(std::size_t start) { return walk<false>(start); }

#ifdef DEFSUB_WIDE_CLASSES
[[gnu::noinline, gnu::target("avx2")]] std::size_t walk_wide(std::size_t start) { return walk<true>(start); }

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

std::size_t walk_ordinary_text(std::size_t i) {
#ifdef DEFSUB_WIDE_CLASSES
#ifdef DEFSUB_FAST_PATH_SWITCH
  if (wide_classes && !yy_narrow_classes) return walk_wide(i);
#else
  if (wide_classes) return walk_wide(i);
#endif
#endif
  return walk_narrow(i);
}
