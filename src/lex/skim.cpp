// The skimmer over ordinary text, where every token is echoed but identifiers
// and the keyword. No other token joins a letter that follows, so their bounds
// do not matter: it reads 64 bytes at a time as class masks, stopping only at
// identifier starts, quotes, `#` and NUL, and copies the text between them.

#include "../dict/replace.h"
#include "ask_ahead.h"
#include "classes.h"
#include "knobs.h"
#include "private.h"
#include "skim_state.h"

namespace {

bool wide_classes;  // the processor has AVX2 (and what comes with it), and the skimmer takes 32 bytes a step

// One instruction in the skim built for AVX2, whose processors all count bits;
// else without it, as the baseline x86-64 lacks one.
template <bool wide>
[[gnu::always_inline]] inline unsigned count_bits(std::uint64_t m) {
  if constexpr (wide) return static_cast<unsigned>(__builtin_popcountll(m));
  m = m - ((m >> 1) & 0x5555555555555555ULL);
  m = (m & 0x3333333333333333ULL) + ((m >> 2) & 0x3333333333333333ULL);
  m = (m + (m >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<unsigned>((m * 0x0101010101010101ULL) >> 56);
}

std::uint64_t bits_below(std::size_t k) { return ~bits_from(k); }

// Bits k to k + 63 of `high` above `low`, k < 64: one instruction, where compilers do not see that k < 64.
[[gnu::always_inline]] inline std::uint64_t bits_of_pair_from(std::uint64_t low, std::uint64_t high, unsigned k) {
#if defined(__x86_64__) && defined(__GNUC__)
  asm("shrdq %%cl, %1, %0" : "+r"(low) : "r"(high), "c"(k) : "cc");
  return low;
#else
  return low >> k | high << 1 << (63 - k);
#endif
}

// The first byte of a run of name bytes, or the first letter after the digits
// that begin one (an integer, then an identifier): the trick is that adding
// the run's first bit to its digits carries through them to that letter.
[[gnu::always_inline]] inline std::uint64_t identifier_starts(const block& b, std::uint64_t& name_before,
                                                              std::uint64_t& digits_before) {
  std::uint64_t sequence_starts = b.names & ~(b.names << 1 | name_before);
  std::uint64_t digits = b.names & ~b.letters;
  std::uint64_t carried;
  bool out_first = __builtin_add_overflow(sequence_starts, digits, &carried);
  bool out_second = __builtin_add_overflow(carried, digits_before, &carried);
  name_before = b.names >> 63;
  digits_before = static_cast<std::uint64_t>(out_first || out_second);
  return carried & b.letters;
}

[[gnu::always_inline]] inline void look_at_block(skim_state& w) {
  w.stops = identifier_starts(w.b, w.name_before, w.digits_before) | (w.b.stops & ~w.b.letters) |
            (w.b.newlines & w.newline_stops);
}

// `at` starts a token, after a byte that is no name byte or ends a token.
template <bool wide, bool ask_ahead>
[[gnu::always_inline]] inline void enter_block(skim_state& w, std::size_t at) {
  w.name_before = w.digits_before = 0;
  if constexpr (ask_ahead) {
    w.block_number = (at - w.ahead->first) / 64;
    w.base = w.ahead->first + 64 * w.block_number;
    w.b = classes_asked_ahead<wide>(*w.ahead, w.block_number, w.s + w.base);
    w.next = classes_asked_ahead<wide>(*w.ahead, w.block_number + 1, w.s + w.base + 64);
    look_at_block(w);
    w.stops &= bits_from(at - w.base);
    w.lines -= count_bits<wide>(w.b.newlines & bits_below(at - w.base));  // counted already, or not the skim's
  } else {
    w.base = at;
    w.b = classify_at<wide>(w.s + w.base);
    w.next = classify_at<wide>(w.s + w.base + 64);
    look_at_block(w);
  }
  keep_block_room(w);
}

template <bool wide, bool ask_ahead>
[[gnu::always_inline]] inline void next_block(skim_state& w) {
  w.lines += count_bits<wide>(w.b.newlines);
  w.base += 64;
  w.b = w.next;
  if constexpr (ask_ahead) {
    std::size_t q = ++w.block_number;
    w.next = classes_asked_ahead<wide>(*w.ahead, q + 1, w.s + w.base + 64);
    ask_for_places<wide>(*w.ahead, q + blocks_ahead, w.s, w.fill);
    ask_for_records(*w.ahead, q + blocks_ahead - 2);
    ask_for_texts(*w.ahead, q + blocks_ahead - 4);
  } else {
    w.next = classify_at<wide>(w.s + w.base + 64);
  }
  look_at_block(w);
  keep_block_room(w);
}

// Past a token with no newline (an identifier, a string).
template <bool wide, bool ask_ahead>
[[gnu::always_inline]] inline void skip_to(skim_state& w, std::size_t to) {
  if (to - w.base < 64) [[likely]] {
    w.stops &= bits_from(to - w.base);
    return;
  }
  w.lines += count_bits<wide>(w.b.newlines);
  enter_block<wide, ask_ahead>(w, to);
}

template <bool wide>
[[gnu::always_inline]] inline std::size_t stop_at(skim_state& w, std::size_t end, std::size_t counted_to) {
  count_lines(w.lines + count_bits<wide>(w.b.newlines & bits_below(counted_to - w.base)));
  put_piece<32>(w, w.unwritten, static_cast<std::size_t>(w.text + end - w.unwritten));
  hand_back_output(w);
  return end;
}

// Where few identifiers are defined, the filter proves most undefined and its
// branch is predictable; where many are, it is as good as random, so every
// identifier is looked up and written, defined or not, with no branch on it.
template <bool filtered>
[[gnu::always_inline]] inline void replace_identifier(skim_state& w, std::size_t p, std::size_t end) {
  ++w.identifiers;
  if (!filtered || may_be_defined(w.text + p, end - p)) {
    char digits[digits_room];
    replacement r;
    w.defined += find_replacement(w.text + p, end - p, digits, r);
    const char* name = w.text + p;
    put_gap_and_replacement(w, w.unwritten, static_cast<std::size_t>(name - w.unwritten), r);
    w.unwritten = name + (end - p);
  }
  w.stops &= w.stops - 1;  // no other stop lies inside it
}

// 64 bytes or more: it may end past the next block.
template <bool wide, bool ask_ahead, bool filtered>
[[gnu::always_inline]] inline bool take_long_identifier(skim_state& w, std::size_t p) {
  std::size_t end = p + 64;
  while (is_name_byte(w.s[end])) ++end;
  if (end == w.fill) return false;
  replace_identifier<filtered>(w, p, end);
  if (end - w.base >= 128) {
    w.lines += count_bits<wide>(w.b.newlines);
    enter_block<wide, ask_ahead>(w, end);
  }
  return true;
}

// False where it touches the buffer's end, as a refill may extend it. Its end,
// in this block or the next, is found with no branch on which, since one name in
// eight or so crosses at random; one crossing leaves no stop here, and the next
// block takes its last bytes for a name's.
template <bool wide, bool ask_ahead, bool filtered>
[[gnu::always_inline]] inline bool take_identifier(skim_state& w, std::size_t p, unsigned k) {
  std::uint64_t after = ~bits_of_pair_from(w.b.names, w.next.names, k);
  // cppcheck-suppress knownConditionTrueFalse ; it takes the shift's result for a constant
  if (after == 0) [[unlikely]]
    return take_long_identifier<wide, ask_ahead, filtered>(w, p);
  std::size_t end = p + static_cast<unsigned>(__builtin_ctzll(after));
  if (end == w.fill) [[unlikely]]
    return false;
  replace_identifier<filtered>(w, p, end);
  return true;
}

// False where the matcher takes over, at `end`: at a keyword of an uncommon line,
// or where the bytes buffered cannot tell.
template <bool wide, bool ask_ahead>
[[gnu::always_inline]] inline bool take_number_sign(skim_state& w, std::size_t p, std::size_t& end) {
  // Most `#` (comments, headings, includes) start no keyword: one byte tells.
  if (w.s[p + 1] != keyword[1] && w.fill - p >= keyword.size() + 1) [[likely]]
    return true;
  std::size_t line = p;  // the blanks before a keyword belong to it
  while (w.text + line > w.unwritten && is_blank(w.s[line - 1])) --line;
  if (w.fill - p < keyword.size() + 1) {  // the matcher decides after a refill
    end = stop_at<wide>(w, line, p);
    return false;
  }
  if (std::memcmp(w.s + p, keyword.data(), keyword.size()) != 0 || !is_blank(w.s[p + keyword.size()])) return true;
  stop_at<wide>(w, line, p);  // which leaves the output's record up to date
  std::size_t next = take_plain_directive(line);
  take_output(w);
  if (next == line) {  // the matcher takes the directive token by token
    end = line;
    return false;
  }
  w.unwritten = w.text + next;
  w.lines = 0;
  enter_block<wide, ask_ahead>(w, next);
  return true;
}

// A string closing in its quote's block before any newline and the mark, or a
// quote whose line ends there first, is passed by the masks alone: else text
// dense in quotes costs a scan for each. Stops before the close (letters, `#`,
// NUL) are all body.
[[gnu::always_inline]] inline bool close_in_block(skim_state& w, std::size_t p) {
  std::uint64_t line_end = w.b.newlines & bits_from(p + 1 - w.base);
  std::uint64_t body = w.b.stops & ~w.b.letters & ((line_end & (0 - line_end)) - 1);
  std::uint64_t candidates = body & bits_from(p + 1 - w.base);
  std::size_t open = p;  // the quote of the string still open
  for (; candidates != 0; candidates &= candidates - 1) {
    std::size_t at = w.base + static_cast<unsigned>(__builtin_ctzll(candidates));
    if (at >= w.fill) return false;
    if (w.s[at] != '"') continue;
    // Strings in a row, as in text made of quotes: the next one at once.
    if (at + 1 < w.fill && w.s[at + 1] == '"' && (candidates & (candidates - 1)) != 0) {
      candidates &= candidates - 1;  // past the next quote, which opens a string
      open = at + 1;
      continue;
    }
    w.stops &= bits_from(at + 1 - w.base);
    return true;
  }
  // The line ends first: the open quote is a token of its own, and text follows.
  if (line_end == 0) return false;
  w.stops &= bits_from(open + 1 - w.base);
  return true;
}

// A quote, `#`, NUL or newline to a terminal; false where the matcher takes over, at `end`.
template <bool wide, bool ask_ahead>
[[gnu::always_inline]] inline bool take_other(skim_state& w, std::size_t p, std::size_t& end) {
  w.stops &= w.stops - 1;
  switch (w.s[p]) {
    case '"': {
      if (close_in_block(w, p)) return true;
      std::size_t close;
#ifdef DEFSUB_WIDE_CLASSES
      if constexpr (wide) {
        close = skip_32_at_a_time(w.s, p + 1, w.fill);
        if (w.s[close] != '"' && w.s[close] != '\n') close = skip_string_body(w.s, close, w.fill);  // a NUL, or the last bytes
      } else
#endif
        close = skip_string_body(w.s, p + 1, w.fill);
      if (w.s[close] == '"') {
        skip_to<wide, ask_ahead>(w, close + 1);
      } else if (w.s[close] != '\n') {  // else no string: the quote is a token of its own
        end = stop_at<wide>(w, p, p);   // it may close after a refill
        return false;
      }
      return true;
    }
    case '#':
      return take_number_sign<wide, ask_ahead>(w, p, end);
    case '\n':
      put_piece<32>(w, w.unwritten, static_cast<std::size_t>(w.text + p + 1 - w.unwritten));
      w.unwritten = w.text + p + 1;
      flush_through_record(w);
      return true;
    default: {  // a NUL: of the input, or the mark
      if (p != w.fill) return true;
      // Blanks here may lead to a keyword that the next read brings.
      std::size_t kept = p;
      while (w.text + kept > w.unwritten && is_blank(w.s[kept - 1])) --kept;
      end = stop_at<wide>(w, kept, p);
      return false;
    }
  }
}

// What the last skims met, earlier counts fading: the share defined, whether the
// next skim asks the filter first; over skims making entries, the share finding
// none ready, for making entries and asking ahead; over those making entries of
// values, the defined share finding theirs ready.
struct skim_shares {
  std::size_t identifiers;
  std::size_t defined;
  std::size_t kept_identifiers;  // in the skims that made entries
  std::size_t unready;
  std::size_t kept_defined;  // in the skims that made entries of values
  std::size_t ready_defined;
  unsigned skims;
  unsigned value_skims;
  bool making;  // the skim going on makes entries,
  bool making_values;  // and of values
};
skim_shares share{0, 0, 0, 0, 0, 0, 0, 0, true, true};

// w.defined counts only those found ready.
void add_to_shares(const skim_state& w, std::size_t unready, std::size_t slowly_defined) {
  const std::size_t defined = w.defined + slowly_defined;
  share.identifiers = share.identifiers - share.identifiers / 8 + w.identifiers;
  share.defined = share.defined - share.defined / 8 + defined;
  if (!share.making) return;
  share.kept_identifiers = share.kept_identifiers - share.kept_identifiers / 8 + w.identifiers;
  share.unready = share.unready - share.unready / 8 + unready;
  if (!share.making_values) return;
  share.kept_defined = share.kept_defined - share.kept_defined / 8 + defined;
  share.ready_defined = share.ready_defined - share.ready_defined / 8 + w.defined;
}

bool entries_ready() { return 4 * share.unready < share.kept_identifiers; }  // else none to ask ahead for

// Where most find no entry ready even as entries are made (a large table used at
// random), each is pushed out before its next use: none are made but in one skim
// in sixteen, to tell if the text changed. The same for values alone, where the
// undefined find theirs but the defined seldom do: a text's own words beside a
// large table used at random.
bool keep_entries_this_time() {
  if (knobs::keep_entries >= 0) return knobs::keep_entries != 0;
  return 4 * share.unready <= 3 * share.kept_identifiers || ++share.skims % 16 == 0;
}

bool keep_values_this_time() {
  if (knobs::keep_entries >= 0) return knobs::keep_entries != 0;
  return 4 * share.ready_defined >= share.kept_defined || ++share.value_skims % 16 == 0;
}

template <bool wide, bool ask_ahead, bool filtered>
[[gnu::always_inline]] inline std::size_t skim_from(skim_state& w, std::size_t start) {
  w.text = buffer->storage;
  w.s = reinterpret_cast<const unsigned char*>(w.text);
  w.fill = buffer->fill;
  w.newline_stops = out_is_terminal ? ~std::uint64_t{0} : 0;
  w.unwritten = w.text + start;
  w.lines = 0;
  w.identifiers = w.defined = 0;
  w.out_bytes = out.bytes;
  w.capacity = out.capacity;
  take_output(w);
  if constexpr (ask_ahead) start_asking_ahead<wide>(*w.ahead, start, w.s, w.fill);
  enter_block<wide, ask_ahead>(w, start);
  for (;;) {
    while (w.stops == 0) next_block<wide, ask_ahead>(w);
    auto k = static_cast<unsigned>(__builtin_ctzll(w.stops));
    std::size_t p = w.base + k;
    if ((w.b.letters >> k & 1) != 0) {
      if (!take_identifier<wide, ask_ahead, filtered>(w, p, k)) return stop_at<wide>(w, p, p);
    } else if (std::size_t end = p; !take_other<wide, ask_ahead>(w, p, end)) {
      return end;
    }
  }
}

template <bool wide, bool ask_ahead, bool filtered>
[[gnu::always_inline]] inline std::size_t skim(std::size_t start) {
  skim_state w;
  look_ahead ahead;
  w.ahead = &ahead;
  std::uint64_t unready_before = unready_look_ups();
  std::uint64_t defined_before = defined_look_ups();
  std::size_t end = skim_from<wide, ask_ahead, filtered>(w, start);
  const std::size_t slowly_defined = defined_look_ups() - defined_before;
  count_defined_uses(w.defined + slowly_defined);
  hand_back_output(w);
  add_to_shares(w, unready_look_ups() - unready_before, slowly_defined);
  return end;
}

template <bool ask_ahead, bool filtered>
[[gnu::noinline]] std::size_t skim_narrow(std::size_t start) {
  return skim<false, ask_ahead, filtered>(start);
}

#ifdef DEFSUB_WIDE_CLASSES
template <bool ask_ahead, bool filtered>
[[gnu::noinline, gnu::target("avx2,popcnt,bmi,bmi2")]] std::size_t skim_wide(std::size_t start) {
  return skim<true, ask_ahead, filtered>(start);
}
#endif

// Asking ahead pays only where look-ups that find no entry ready go to a table
// beyond the caches. Both tests are counts, the skims' and the index's size, so
// that one input always takes one way. On 20 MB of text using its names at random,
// it took 1.29 times the time with 20,000 names (a table the caches hold), 0.94
// with 100,000, and 0.65 to 0.75 with 300,000 and a million.
bool ask_ahead_this_time() {
  if (knobs::ask_ahead >= 0) return knobs::ask_ahead != 0;
  return !entries_ready() && table_beyond_caches();
}

template <bool ask_ahead>
std::size_t skim_one_way(std::size_t i, bool filtered) {  // wide or narrow as the processor allows
#ifdef DEFSUB_WIDE_CLASSES
  bool wide = wide_classes && !knobs::narrow_classes;
  if (wide) return filtered ? skim_wide<ask_ahead, true>(i) : skim_wide<ask_ahead, false>(i);
#endif
  return filtered ? skim_narrow<ask_ahead, true>(i) : skim_narrow<ask_ahead, false>(i);
}

std::size_t skim_either_way(std::size_t i, bool asked) {
  // Below one in five defined, the filter's answer is mostly no.
  bool filtered = 5 * share.defined < share.identifiers || share.identifiers == 0;
  share.making = keep_entries_this_time();
  share.making_values = share.making && keep_values_this_time();
  make_entries(share.making, share.making_values);
  return asked ? skim_one_way<true>(i, filtered) : skim_one_way<false>(i, filtered);
}

}  // namespace

void choose_classifier() {
#ifdef DEFSUB_WIDE_CLASSES
  __builtin_cpu_init();
  // Every processor with AVX2 has these too, and the wide skim is built for them.
  wide_classes = __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0 &&
                 __builtin_cpu_supports("bmi") != 0 && __builtin_cpu_supports("bmi2") != 0;
  skip_strings_wide(wide_classes);
#endif
}

std::size_t skim_ordinary_text(std::size_t i) { return skim_either_way(i, ask_ahead_this_time()); }
