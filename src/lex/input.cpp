// The input buffer and its reads: at most 8192 bytes a read into a buffer of
// 16384 that doubles only for a token too long for it, or a line at a time from
// a terminal, so that each line is processed as soon as it is typed.

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <unistd.h>

#include "private.h"

input_buffer* buffer;
std::uint64_t buffer_refills;

namespace {

input_buffer** buffer_stack;  // room for one buffer, the only one
input_buffer* kept_buffer;     // for the next scanner, see forget_buffer

constexpr std::size_t initial_capacity = 16384;
constexpr std::size_t max_read = 8192;

bool source_is_terminal(FILE* source) {
  // isatty sets errno when the answer is no; the caller's errno must survive.
  int saved_errno = errno;
  bool terminal = isatty(fileno(source)) > 0;
  errno = saved_errno;
  return terminal;
}

// With stdio's buffer of one file block (4096 bytes), reads of 8192 cost a
// system call each 4096 or 8192 bytes; through 128 KiB, a tenth of the calls,
// and each read returns the same, as a file or pipe read waits for all it asks
// or the end. Only for the first stream, unread and with a file descriptor.
void buffer_input_largely(FILE* source) {
#if defined(__GLIBC__)
  constexpr std::size_t large_size = std::size_t{1} << 17;
  static char* large_buffer;  // the stream's for as long as it lasts
  static bool given;
  if (given || fileno(source) < 0 || __fbufsize(source) != 0) return;
  if (large_buffer == nullptr) large_buffer = static_cast<char*>(std::malloc(large_size));
  if (large_buffer == nullptr) yy_fatal_error("out of dynamic memory in yy_create_buffer()");
  int saved_errno = errno;
  given = setvbuf(source, large_buffer, _IOFBF, large_size) == 0;
  errno = saved_errno;
#else
  (void)source;
#endif
}

// A token that grows the buffer is read into fresh memory, a fault a page; huge pages make it
// one per 2 MiB. All pages around the storage are advised, not only its huge ones: advising
// part of a mapping splits it, and then every growth is a copy rather than a move.
void advise_huge_pages(void* start, std::size_t size) {
  constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
  constexpr std::uintptr_t page = 4096;
  if (size < 2 * huge) return;
  std::uintptr_t before = reinterpret_cast<std::uintptr_t>(start) % page;
  std::size_t length = (before + size + page - 1) / page * page;
  int saved_errno = errno;
  madvise(static_cast<char*>(start) - before, length, MADV_HUGEPAGE);
  errno = saved_errno;
}

void grow_buffer(input_buffer* b) {
  std::size_t capacity = b->capacity * 2;
  void* storage = capacity > b->capacity ? std::realloc(b->storage, capacity + 2 + input_slack) : nullptr;
  if (storage == nullptr) yy_fatal_error("fatal error - scanner input buffer overflow");
  b->storage = static_cast<char*>(storage);
  advise_huge_pages(b->storage, capacity + 2 + input_slack);
  // Blocks are read past the fill but never taken; the slack, which no read fills, is zero.
  std::memset(b->storage + capacity + 2, 0, input_slack);
  b->capacity = capacity;
}

void read_failed() {  // ends defsub, and a check's input, which it notes
  if (checker == nullptr) yy_fatal_error("input in flex scanner failed");
  checker->read_failure();
}

std::size_t read_line(FILE* source, char* into, std::size_t amount) {
  std::size_t n = 0;
  int c = '*';  // read below even when the loop takes no byte
  // cppcheck-suppress redundantInitialization
  while (n < amount && (c = std::getc(source)) != EOF && c != '\n') into[n++] = static_cast<char>(c);
  if (c == '\n') into[n++] = '\n';
  if (c == EOF && std::ferror(source)) read_failed();
  return n;
}

std::size_t read_some(FILE* source, char* into, std::size_t amount) {
  errno = 0;
  std::size_t n;
  while ((n = std::fread(into, 1, amount, source)) == 0 && std::ferror(source)) {
    if (errno != EINTR) {
      read_failed();
      return 0;
    }
    errno = 0;
    std::clearerr(source);
  }
  // A read interrupted after some bytes leaves the error indicator set;
  // left there, it would turn the end of the input into a read failure.
  if (std::ferror(source) && errno == EINTR) std::clearerr(source);
  return n;
}

}  // namespace

void create_buffer() {
  if (buffer_stack == nullptr) {
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the stack holds a pointer
    buffer_stack = static_cast<input_buffer**>(std::malloc(sizeof *buffer_stack));
    if (buffer_stack == nullptr) yy_fatal_error("out of dynamic memory in yyensure_buffer_stack()");
  }
  input_buffer* b = kept_buffer;
  kept_buffer = nullptr;
  if (b == nullptr) {
    b = static_cast<input_buffer*>(std::malloc(sizeof(input_buffer)));
    if (b == nullptr) yy_fatal_error("out of dynamic memory in yy_create_buffer()");
    b->capacity = initial_capacity;
    b->storage = static_cast<char*>(std::calloc(initial_capacity + 2 + input_slack, 1));
    if (b->storage == nullptr) {
      std::free(b);  // a check that ends here goes on with the next file
      yy_fatal_error("out of dynamic memory in yy_create_buffer()");
    }
  }
  buffer_stack[0] = buffer = b;
  reset_buffer(yyin);
}

void reset_buffer(FILE* source) {
  input_buffer* b = buffer;
  b->source = source;
  b->fill = 0;
  b->storage[0] = b->storage[1] = 0;
  b->status = BUFFER_NEW;
  b->interactive = source_is_terminal(source);
  if (!b->interactive) buffer_input_largely(source);
}

// One of the first size is kept for the next scanner (a test, the checker over
// several files), its slack still zero; one that grew for a long token goes.
void forget_buffer() {
  if (buffer == nullptr) return;
  if (buffer->capacity == initial_capacity) {  // create_buffer took the last one kept
    kept_buffer = buffer;
  } else {
    std::free(buffer->storage);
    std::free(buffer);
  }
  buffer = buffer_stack[0] = nullptr;
}

refill_result refill_buffer(std::size_t& start, std::size_t& moved) {
  input_buffer* b = buffer;
  if (b->status == BUFFER_NEW) b->status = BUFFER_NORMAL;
  std::size_t pending = b->fill - start;
  if (checker != nullptr && start > 0) checker->dropping(start);
  if (start > 0) std::memmove(b->storage, b->storage + start, pending);
  moved = start;
  start = 0;
  std::size_t got = 0;
  if (b->status != BUFFER_END_PENDING) {
    while (b->capacity - pending - 1 == 0) grow_buffer(b);
    std::size_t amount = std::min(b->capacity - pending - 1, max_read);
    if (b->interactive) {
      // About to wait for a person: show them everything so far.
      flush_output();
      got = read_line(b->source, b->storage + pending, amount);
    } else {
      got = read_some(b->source, b->storage + pending, amount);
    }
  }
  b->fill = pending + got;
  b->storage[b->fill] = b->storage[b->fill + 1] = 0;
  ++buffer_refills;
  if (got > 0) return MORE_INPUT;
  if (pending > 0) {
    b->status = BUFFER_END_PENDING;
    return LAST_MATCH;
  }
  return END_OF_INPUT;
}

std::size_t yy_buffer_capacity() { return buffer != nullptr ? buffer->capacity : 0; }
