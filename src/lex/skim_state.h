// Where the skimmer stands, and how it writes: in pieces of fixed size into the
// output buffer, whose fill it keeps itself. Only the skimmer includes this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../dict/replace.h"
#include "ask_ahead.h"
#include "classes.h"
#include "private.h"

// Asking ahead, blocks lie on a grid from the skim's start, so that the skim and
// those asked for meet again after a jump. The skim is one function and no call
// is handed the state, kept in registers: a field in memory would put a load and
// a store between identifiers. So is the output's fill, handed back to its record
// around every call that writes.
struct skim_state {
  const char* text;
  const unsigned char* s;
  std::size_t fill;             // s[fill] is the mark, a stop: nothing passes it
  std::uint64_t newline_stops;  // all ones to a terminal, which sees each line
  const char* unwritten;        // the first byte not yet written
  std::size_t base;             // the block's first byte
  block b;
  block next;                   // the classes of the block after it, where a name may end
  std::uint64_t stops;          // those of the block not yet looked at
  std::size_t lines;            // newlines of the blocks left behind
  std::uint64_t name_before;    // across blocks in a row: the byte before is a name byte,
  std::uint64_t digits_before;  // and the sequence it ends is all digits
  std::size_t block_number;     // of the block at base, on the grid of `ahead`
  look_ahead* ahead;
  std::size_t identifiers;  // seen, and of those, defined with their value ready: what chooses the next skim's way
  std::size_t defined;
  char* out_bytes;  // the output buffer, its fill and its capacity
  std::size_t used;
  std::size_t capacity;
};

[[gnu::always_inline]] inline void hand_back_output(const skim_state& w) { out.used = w.used; }
[[gnu::always_inline]] inline void take_output(skim_state& w) { w.used = out.used; }

[[gnu::always_inline]] inline void flush_through_record(skim_state& w) {
  hand_back_output(w);
  flush_output();
  take_output(w);
}

// The room kept free at each block's start and after each write by call, so that a
// block's pieces are copied with no look at the room: at most 64 stops, each
// writing at most 48 bytes (32 of text before it, 16 of what replaces it).
constexpr std::size_t block_room = 4096;
static_assert(std::size_t{64} * (32 + 16) <= block_room);

[[gnu::always_inline]] inline void keep_block_room(skim_state& w) {
  if (w.used > w.capacity - block_room) [[unlikely]]
    flush_through_record(w);
}

[[gnu::always_inline]] inline void write_through_record(skim_state& w, const char* bytes, std::size_t length) {
  hand_back_output(w);
  write_out(bytes, length);
  take_output(w);
  keep_block_room(w);
}

// Whole vectors of the `room` bytes readable, where the piece fits (the block's
// room holds them): most pieces are short, and a call of memcpy costs more than the copy.
template <std::size_t room>
[[gnu::always_inline]] inline void put_piece(skim_state& w, const char* bytes, std::size_t length) {
  static_assert(room <= 32);
  if (length <= room) {
    using piece = char __attribute__((vector_size(16)));
    char* to = w.out_bytes + w.used;
    for (std::size_t k = 0; k < room; k += 16) {
      piece v;
      std::memcpy(&v, bytes + k, 16);
      std::memcpy(to + k, &v, 16);
    }
    w.used += length;
    return;
  }
  write_through_record(w, bytes, length);
}

// Both short, the common case, in one step: the gap has 32 readable bytes (the
// input's slack), the replacement 16 (the entries', digits' and texts' room).
[[gnu::always_inline]] inline void put_gap_and_replacement(skim_state& w, const char* gap, std::size_t gap_length,
                                                           replacement r) {
  if (gap_length <= 32 && r.length <= 16) [[likely]] {
    using piece = char __attribute__((vector_size(16)));
    piece g0, g1, v;
    std::memcpy(&g0, gap, 16);
    std::memcpy(&g1, gap + 16, 16);
    std::memcpy(&v, r.text, 16);
    char* to = w.out_bytes + w.used;
    std::memcpy(to, &g0, 16);
    std::memcpy(to + 16, &g1, 16);
    std::memcpy(to + gap_length, &v, 16);
    w.used += gap_length + r.length;
    return;
  }
  put_piece<32>(w, gap, gap_length);
  put_piece<16>(w, r.text, r.length);
}
