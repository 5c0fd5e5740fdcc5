// The scanner's run: set up at the first call, then until the input ends the
// skimmer over ordinary text where no directive is open, and the matcher with
// one action per token where the skimmer leaves it the decision. Rooms: lex/.

#include "lex.yy.h"

#include "dict.h"
#include "knobs.h"
#include "lex/private.h"

FILE* yyin = nullptr;
FILE* yyout = nullptr;
char* yytext = nullptr;
std::size_t yyleng = 0;
std::int64_t line_no = 1;

namespace {

match current;
std::size_t next_start;  // where the next token begins
bool byte_saved;         // a NUL stands behind the last token
char saved_byte;         // and this byte belongs there

void set_up_scanner() {
  if (yyin == nullptr) yyin = stdin;
  if (yyout == nullptr) yyout = stdout;
  set_up_output();
  choose_classifier();
  create_buffer();
  next_start = 0;
  byte_saved = false;
}

// Refills as the match needs; false at the end of the input.
bool next_token() {
  match& m = current;
  m.state = START_STATE;
  m.start = m.cursor = next_start;
  for (;;) {
    if (run_match(m, reinterpret_cast<const unsigned char*>(buffer->storage), buffer->fill) != NO_RULE) return true;
    std::size_t moved = 0;
    refill_result r = refill_buffer(m.start, moved);
    m.cursor -= moved;
    m.backup_end -= moved;
    if (r == LAST_MATCH) {
      finish_at_end(m);
      return true;
    }
    if (r == END_OF_INPUT) return false;
  }
}

// NUL-ended in place while its action runs: nothing is allocated per token.
void hand_over_token() {
  char* storage = buffer->storage;
  yytext = storage + current.start;
  yyleng = current.end - current.start;
  saved_byte = storage[current.end];
  storage[current.end] = 0;
  byte_saved = true;
  next_start = current.end;
}

bool skimmer_may_take_over() {
  if (knobs::trace_tokens) return false;  // the trace must see every token
  return directive_items == 0 && !knobs::token_by_token;
}

}  // namespace

char byte_behind_token() { return byte_saved ? saved_byte : buffer->storage[next_start]; }

int yylex() {
  if (buffer == nullptr) set_up_scanner();
  defer_messages(true);
  for (;;) {
    // ORDER: the byte behind the last token goes back before anything reads it.
    if (byte_saved) {
      buffer->storage[next_start] = saved_byte;
      byte_saved = false;
    }
    if (skimmer_may_take_over()) next_start = skim_ordinary_text(next_start);
    if (!next_token()) break;
    hand_over_token();
    run_action(current.rule);
  }
  if (checker != nullptr) checker->end_of_input();
  reset_buffer(yyin);
  next_start = 0;
  flush_output();
  defer_messages(false);
  return 0;
}

void init_lex(FILE* in) {
  yyin = in;
  // The checker clears itself: defsub never sets the hook, and is built with every call to it left out.
  if (checker != nullptr) checker->forget();
  reset_interpreter();
  forget_buffer();
  forget_output();
}

// Most names and values take 8 to 16 bytes: two words that may overlap, no call. Only the
// text's bytes are read and written, as the table's room for it ends behind its NUL.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
[[gnu::always_inline]] char* stash_str(const char* text, std::size_t length) {
  char* copy = alloc_dict_text(length + 1);
  if (length >= 8 && length <= 16) {
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, text, 8);
    std::memcpy(&tail, text + length - 8, 8);
    std::memcpy(copy, &head, 8);
    std::memcpy(copy + length - 8, &tail, 8);
  } else {
    std::memcpy(copy, text, length);
  }
  copy[length] = 0;
  return copy;
}
#pragma GCC diagnostic pop

char* stash_str(const char* text) { return stash_str(text, std::strlen(text)); }
