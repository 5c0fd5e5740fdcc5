// The walk along aliases, one for the store's cycle flags and the substitution, and
// the notes of where long walks end.

// The trick, walk notes: a text may chain aliases as deep as it likes (a generated header
// defining each name as the one before), and walking name by name makes its stores and uses
// cost the square of the chain. A walk of long_walk names or more notes, at each alias it went
// through, the last alias before its end, so the next walk meeting one goes there in one step.
// A note passes over only noted names, all aliases off cycles, and holds while none changes: a
// store to a noted record, or a cycle closed through one, makes every note old at once. A new
// name needs nothing (a note ends at an alias whose target is looked up afresh), nor a cycle
// broken (no current note passes its names). Texts with no long walk make no notes. Still
// dear: changing long chains over and over, each change then used.

#include <cstdlib>
#include <cstring>

#include "../lex.yy.h"
#include "knobs.h"
#include "private.h"

namespace {

struct walk_note {
  std::uint32_t last;   // the number of the last alias before the walk's end
  std::uint32_t stamp;  // current while it equals notes_stamp
};
walk_note* notes;               // by item number, walk_notes_room of them
std::uint32_t walk_notes_room;  // 0 until a walk is long
std::uint32_t notes_stamp = 1;
std::uint64_t steps_taken;  // names looked up by every walk of the run

walk_note* note_of(std::uint32_t n) {
  if (n >= walk_notes_room) {
    std::size_t room = walk_notes_room == 0 ? 4096 : walk_notes_room;
    while (room <= n) room *= 2;
    if (room > UINT32_MAX) return nullptr;
    auto* grown = static_cast<walk_note*>(std::realloc(static_cast<void*>(notes), room * sizeof(walk_note)));
    if (grown == nullptr) return nullptr;  // the walks then go name by name
    std::memset(static_cast<void*>(grown + walk_notes_room), 0, (room - walk_notes_room) * sizeof(walk_note));
    notes = grown;
    walk_notes_room = static_cast<std::uint32_t>(room);
  }
  return &notes[n];
}

// Where an earlier long walk from `item` went, unchanged since; null where none.
[[gnu::always_inline]] inline const dict_item* noted_last_alias(const dict_item* item) {
  if (walk_notes_room == 0) return nullptr;
  std::uint32_t n = number_of_item(item);
  if (n >= walk_notes_room || notes[n].stamp != notes_stamp) return nullptr;
  return item_numbered(item_directory(), notes[n].last);
}

// A long walk from the alias `from`, which reached `last` and ended after
// it, with no store since: noted at every alias it went through.
void note_walk(const dict_item* from, const dict_item* last) {
  if (knobs::token_by_token) return;  // the plain way, name by name
  const std::uint32_t last_number = number_of_item(last);
  // `last` itself needs no note: a walk that goes there looks at it afresh, as it
  // stands after any store of its name.
  for (const dict_item* current = from; current != last;) {
    walk_note* note = note_of(number_of_item(current));
    if (note == nullptr) return;
    const dict_item* next = noted_last_alias(current);
    *note = {last_number, notes_stamp};
    current = next != nullptr ? next : find_item(current->text_value, std::strlen(current->text_value));
  }
}

}  // namespace

bool walk_aliases(const dict_item* item, const char* name, std::size_t length, const dict_item* back_to,
                  alias_end& end) {
  const dict_item* const from = item;
  const dict_item* last = item;  // where the next walk from the item may go at once
  std::size_t steps = 0;
  end.walk.count = 0;
  while (item != nullptr && item->tag == ID_TAG && item->in_cycle == 0) {
    if (const dict_item* noted = noted_last_alias(item); noted != nullptr) {
      if (noted == back_to) return false;
      item = last = noted;
      name = noted->name;  // as if found under its name
      length = std::strlen(name);
      end.walk.count = walk_names + 1;  // past names that it did not look up
      continue;
    }
    last = item;
    ++steps;
    ++steps_taken;
    name = item->text_value;  // a stored text: readable behind its end
    length = std::strlen(name);
    std::uint32_t fingerprint = 0;
    const dict_item* target = find_item(name, length, fingerprint);
    if (end.walk.count++ < walk_names) end.walk.walked[end.walk.count - 1] = watch_list_of(fingerprint);
    if (target != nullptr && target == back_to) return false;
    item = target;
  }
  if (steps >= knobs::long_walk) note_walk(from, last);
  end.item = item;
  end.name = name;
  end.length = length;
  return true;
}

void forget_notes_through(const dict_item* item) {
  if (noted_last_alias(item) == nullptr) return;
  // cppcheck-suppress knownConditionTrueFalse ; it wraps after 2^32 forgettings
  if (++notes_stamp == 0) {  // then no old note may look current again
    std::memset(static_cast<void*>(notes), 0, walk_notes_room * sizeof(walk_note));
    notes_stamp = 1;
  }
}

std::uint64_t alias_steps_taken() { return steps_taken; }

void init_walk_notes() {
  std::free(static_cast<void*>(notes));
  notes = nullptr;
  walk_notes_room = 0;
  notes_stamp = 1;
  steps_taken = 0;
}
