// Asking ahead, for the skimmer: the look-ups of the identifiers in the blocks
// ahead of the skim start early, one step of each a block, so their waits overlap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../dict/replace.h"
#include "classes.h"

// A look-up in a large table used at random waits for memory at each step: the
// index's group, the item, its name and value. Asked all at once, only the first
// would be there in time; so a block's identifiers are taken six blocks ahead,
// their groups asked for then, their items two blocks later and their texts two
// after that. Only speed depends on it: any letter behind no name byte counts,
// and names that leave their block are left out.
struct block_ahead {
  std::size_t number;  // of the block whose names these are
  block classes;  // which the skim takes over when it gets there
  unsigned count;
  look_up_request names[32];
};
constexpr std::size_t blocks_ahead = 6;
struct look_ahead {
  std::size_t first;  // the base of block 0, where the skim entered
  block_ahead blocks[blocks_ahead + 1];  // block q at q % (blocks_ahead + 1)
};

template <bool wide>
[[gnu::always_inline]] inline block classes_asked_ahead(const look_ahead& a, std::size_t q, const unsigned char* p) {
  const block_ahead& ba = a.blocks[q % (blocks_ahead + 1)];
  return ba.number == q && ba.count != 0 ? ba.classes : classify_at<wide>(p);
}

template <bool wide>
[[gnu::always_inline]] inline void ask_for_places(look_ahead& a, std::size_t q, const unsigned char* s,
                                                  std::size_t fill) {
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
    ba.names[ba.count++] = ask_for_place(reinterpret_cast<const char*>(s) + base + k, length);
  }
}

[[gnu::always_inline]] inline void ask_for_records(look_ahead& a, std::size_t q) {
  block_ahead& ba = a.blocks[q % (blocks_ahead + 1)];
  if (ba.number != q) return;
  for (unsigned n = 0; n < ba.count; ++n) ask_for_record(ba.names[n]);
}

[[gnu::always_inline]] inline void ask_for_texts(look_ahead& a, std::size_t q) {
  block_ahead& ba = a.blocks[q % (blocks_ahead + 1)];
  if (ba.number != q) return;
  for (unsigned n = 0; n < ba.count; ++n) ask_for_texts(ba.names[n]);
}

// A skim from `start`: the blocks after the first are asked for at once.
template <bool wide>
[[gnu::always_inline]] inline void start_asking_ahead(look_ahead& a, std::size_t start, const unsigned char* s,
                                                      std::size_t fill) {
  a.first = start;
  for (block_ahead& ba : a.blocks) ba.number = ~std::size_t{0};
  for (std::size_t q = 1; q <= blocks_ahead; ++q) ask_for_places<wide>(a, q, s, fill);
}
