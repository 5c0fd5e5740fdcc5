// The scanner: splits the input into tokens by seven rules, longest match
// first, with back-up; reads it in blocks, or line by line from a terminal,
// through one growable buffer; and runs the directive interpreter's action for
// each token. It owns the streams, the input and output buffers and the
// interpreter's state.

#include "lex.yy.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <pthread.h>
#include <sched.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#define DEFSUB_WIDE_CLASSES
#include <immintrin.h>
#endif

#include "dict.h"

FILE* yyin = nullptr;
FILE* yyout = nullptr;
char* yytext = nullptr;
std::size_t yyleng = 0;
int line_no = 1;

// ---- Byte classes ---- ORDER CLASSES: the enum and make_class_table

enum byte_class : unsigned char {
  OTHER_CLASS,    // NUL, control bytes, punctuation not named below, 127-255
  BLANK_CLASS,    // space, tab
  NEWLINE_CLASS,  // line feed
  QUOTE_CLASS,    // "
  HASH_CLASS,     // #
  SIGN_CLASS,     // + -
  DIGIT_CLASS,    // 0-9
  LETTER_CLASS,   // A-Z a-z _
};

static constexpr std::array<unsigned char, 256> make_class_table() {
  std::array<unsigned char, 256> table{};  // OTHER_CLASS everywhere else
  table[' '] = table['\t'] = BLANK_CLASS;
  table['\n'] = NEWLINE_CLASS;
  table['"'] = QUOTE_CLASS;
  table['#'] = HASH_CLASS;
  table['+'] = table['-'] = SIGN_CLASS;
  for (int c = '0'; c <= '9'; ++c) table[c] = DIGIT_CLASS;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = LETTER_CLASS;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = LETTER_CLASS;
  table['_'] = LETTER_CLASS;
  return table;
}

static constexpr std::array<unsigned char, 256> byte_classes = make_class_table();
static_assert(byte_classes['_'] == LETTER_CLASS && byte_classes[0] == OTHER_CLASS);
static_assert(byte_classes[0x80] == OTHER_CLASS && byte_classes['\r'] == OTHER_CLASS);

static bool is_blank(unsigned char c) { return byte_classes[c] == BLANK_CLASS; }
static bool is_digit(unsigned char c) { return byte_classes[c] == DIGIT_CLASS; }
static bool is_name_byte(unsigned char c) {
  return byte_classes[c] == LETTER_CLASS || byte_classes[c] == DIGIT_CLASS;
}
// The bytes that end the body of a string: its closing quote, the newline
// that makes it no string, and NUL, which may be the end-of-buffer mark.
static bool ends_string_body(unsigned char c) { return c == '"' || c == '\n' || c == 0; }

static constexpr std::uint64_t every_byte(unsigned char c) { return 0x0101010101010101ULL * c; }

// Whether any of the eight bytes of `w` is zero; exact, as a whole.
static constexpr bool has_zero_byte(std::uint64_t w) {
  return ((w - every_byte(1)) & ~w & every_byte(0x80)) != 0;
}

// The position of the first byte at or after `i` that ends a string body:
// a quote, a newline, or the mark at `fill`; NUL bytes of the input are
// part of the body. Bodies can be long, so eight bytes are tested at once
// while they all lie before the mark.
static std::size_t skip_string_body_narrow(const unsigned char* s, std::size_t i, std::size_t fill) {
  for (;;) {
#if defined(__SSE2__)
    while (i + 16 <= fill) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      __m128i ends = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                                  _mm_cmpeq_epi8(v, _mm_setzero_si128()));
      unsigned found = static_cast<unsigned>(_mm_movemask_epi8(ends));
      if (found != 0) {
        i += static_cast<unsigned>(__builtin_ctz(found));
        break;
      }
      i += 16;
    }
#endif
    while (i + 8 <= fill) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (has_zero_byte(w ^ every_byte('"')) || has_zero_byte(w ^ every_byte('\n')) || has_zero_byte(w)) break;
      i += 8;
    }
    while (!ends_string_body(s[i])) ++i;
    if (s[i] != 0 || i == fill) return i;
    ++i;  // a NUL of the input
  }
}

#ifdef DEFSUB_FAST_PATH_SWITCH
bool yy_narrow_classes = false;
#endif

#ifdef DEFSUB_WIDE_CLASSES
// Where the processor has AVX2, bytes are classified 32 at a time, in half
// the instructions of 16 at a time; the choice is made once, when the scan
// starts.
static bool wide_classes = false;

static bool classes_are_wide() {
#ifdef DEFSUB_FAST_PATH_SWITCH
  return wide_classes && !yy_narrow_classes;
#else
  return wide_classes;
#endif
}

static bool has_wide_classes() {
  __builtin_cpu_init();
  // Code built for AVX2 may also count bits with POPCNT, which the compiler
  // takes to come with it.
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("popcnt") != 0;
}

// The bytes compared with, each repeated 32 times, are read from memory:
// the classifier is called, not inlined, and building each from an
// immediate at every call costs more than the compares.
struct alignas(32) wide_row {
  unsigned char bytes[32];
};
enum wide_byte : unsigned { CASE_BIT, LOWER_A, LETTERS_AFTER_A, UNDERSCORE, DIGIT_0, DIGITS_AFTER_0, QUOTE, HASH, NEWLINE };
static wide_row wide_bytes[9];  // filled when the scan starts; not const, so the loads stay loads

static void fill_wide_bytes() {
  static constexpr unsigned char values[9] = {0x20, 'a', 25, '_', '0', 9, '"', '#', '\n'};
  for (unsigned k = 0; k < 9; ++k) std::memset(wide_bytes[k].bytes, values[k], sizeof wide_bytes[k].bytes);
}

[[gnu::target("avx2")]] static inline __m256i wide(wide_byte k) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(wide_bytes[k].bytes));
}

// The same, 32 bytes at a time while they lie before the fill.
[[gnu::target("avx2")]] static std::size_t skip_string_body_wide(const unsigned char* s, std::size_t i,
                                                                 std::size_t fill) {
  while (i + 32 <= fill) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    __m256i ends = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, wide(QUOTE)), _mm256_cmpeq_epi8(v, wide(NEWLINE))),
                                   _mm256_cmpeq_epi8(v, _mm256_setzero_si256()));
    auto found = static_cast<std::uint32_t>(_mm256_movemask_epi8(ends));
    if (found == 0) {
      i += 32;
      continue;
    }
    i += static_cast<unsigned>(__builtin_ctz(found));
    if (s[i] != 0) return i;  // before the fill, a NUL is the input's own
    ++i;
  }
  return skip_string_body_narrow(s, i, fill);
}
#endif

static std::size_t skip_string_body(const unsigned char* s, std::size_t i, std::size_t fill) {
#ifdef DEFSUB_WIDE_CLASSES
  if (classes_are_wide()) return skip_string_body_wide(s, i, fill);
#endif
  return skip_string_body_narrow(s, i, fill);
}

// ---- Token rules ---- ORDER RULES: this enum and the switch in run_action

enum token_rule : int {
  NO_RULE = 0,  // the match needs the byte at the end of the buffer
  KEYWORD_RULE = 1,
  INTEGER_RULE = 2,
  STRING_RULE = 3,
  IDENTIFIER_RULE = 4,
  BLANKS_RULE = 5,
  NEWLINE_RULE = 6,
  OTHER_RULE = 7,
};

// ---- Input buffer ----

enum buffer_status : unsigned char {
  BUFFER_NEW,          // nothing read since creation or the last reset
  BUFFER_NORMAL,
  BUFFER_END_PENDING,  // a read brought nothing while a token was pending
};

struct input_buffer {
  FILE* source;
  char* storage;          // capacity + 2 bytes: NUL marks at fill and fill + 1
  std::size_t capacity;   // 16384 at creation; only doubles
  std::size_t fill;       // input bytes held, at most capacity - 1
  bool interactive;       // the source is a terminal: read line by line
  buffer_status status;
};

static constexpr std::size_t initial_capacity = 16384;
static constexpr std::size_t max_read = 8192;

static input_buffer** buffer_stack;  // room for one buffer, the only one
static input_buffer* buffer;         // buffer_stack[0] once set up

// ---- Match state ----

// Where a match stands; offsets into the buffer's storage, so that a refill
// can move the pending bytes and the match goes on where it stood.
enum match_state : unsigned char {
  START_STATE,           // nothing read yet
  BLANKS_STATE,          // blanks, which may still lead to "#define"
  KEYWORD_STATE,         // part of "#define" read
  KEYWORD_BLANKS_STATE,  // "#define" and blanks: a complete keyword
  SIGN_STATE,            // a sign, waiting for a digit
  INTEGER_STATE,
  STRING_STATE,          // inside a string, waiting for its closing quote
  IDENTIFIER_STATE,
};

struct match {
  match_state state;
  unsigned keyword_seen;     // bytes of "#define" read in KEYWORD_STATE
  std::size_t start;         // the token's first byte
  std::size_t cursor;        // the next byte to read
  std::size_t backup_end;    // end of the longest complete match, for the
  int backup_rule;           // states whose own bytes complete no match
  std::size_t end;           // the token's end, once known
  int rule;                  // and its rule
};

static match current;
static std::size_t next_start;  // where the next token begins
static bool byte_saved;         // a NUL stands behind the last token
static char saved_byte;         // and this byte belongs there

static constexpr std::string_view keyword = "#define";

// ---- Ending the run ----

// Every early end of the process passes here: a normal exit, so that stdio
// delivers what it holds. Test builds may catch it instead.
static void deliver_errors();

[[noreturn]] static void end_run(int status) {
  deliver_errors();
#ifdef DEFSUB_CATCH_EXIT
  yy_catch_exit(status);
#endif
  std::exit(status);
}

// ---- Output ----

// Into a pipe, each write costs the reader a wake-up: 256 KiB a write
// takes about a tenth off the time of 64 KiB, and more buys nothing.
static constexpr std::size_t out_capacity = std::size_t{1} << 18;
static constexpr std::size_t pipe_capacity = std::size_t{1} << 16;  // what a pipe holds, by Linux's default
// Behind the capacity, room for a copy in whole sixteen-byte pieces to pass
// the end of the bytes it copies; what lies there is never delivered. Two
// buffers: a full one is written by a thread of its own while the scan
// fills the other (see hand_over_output).
static char out_buffers[2][out_capacity + 16];
static char* out_buffer = out_buffers[0];  // the one being filled
static std::size_t out_used;
static bool out_is_terminal;  // then every line is delivered as it ends
static bool out_is_pipe;      // a pipe or a socket
static bool out_by_thread;    // into a pipe, with a processor to spare for writing into it

// Messages wait here until the output that precedes them goes out, so that
// a file or terminal that takes both streams sees them in the same order.
// Only during a scan: a message of a store made from outside one goes out
// at once.
static constexpr std::size_t err_capacity = 4096;
static char err_buffer[err_capacity + yy_error_slack];
static std::size_t err_used;
static bool err_deferred;

static void wait_for_writer();

static void deliver_errors() {
  wait_for_writer();  // the output before them goes first
  if (err_used == 0) return;
  std::size_t used = err_used;
  err_used = 0;
  std::fwrite(err_buffer, 1, used, stderr);
}

void yy_error_output(const char* bytes, std::size_t length) {
  if (!err_deferred) {
    std::fwrite(bytes, 1, length, stderr);
    return;
  }
  if (length > err_capacity - err_used) {
    deliver_errors();
    if (length > err_capacity) {
      std::fwrite(bytes, 1, length, stderr);
      return;
    }
  }
  std::memcpy(err_buffer + err_used, bytes, length);
  err_used += length;
}

char* yy_error_room(std::size_t length) {
  if (!err_deferred || length > err_capacity - err_used) return nullptr;
  char* room = err_buffer + err_used;
  err_used += length;
  return room;
}

static void error_message(std::string_view text) { yy_error_output(text.data(), text.size()); }

[[noreturn]] static void report_write_failure() {
  error_message("Error: cannot write the standard output\n");
  end_run(2);
}

static bool deliver_output() {
  deliver_errors();
  if (out_used == 0) return true;
  std::size_t used = out_used;
  out_used = 0;
  return std::fwrite(out_buffer, 1, used, yyout) == used && std::fflush(yyout) == 0;
}

void yy_flush_output() {
  if (!deliver_output()) report_write_failure();
}

// Writing into a pipe waits for its reader at every 64 KiB, and the scan
// would wait with it: a full buffer is written instead by a thread that
// does nothing else, while the scan fills the other buffer. Only into a
// pipe, and with a second processor: a file or /dev/null takes its bytes at
// once, and the hand-over would then cost more than it spares. What comes out,
// and in what order, stays as if written at once: messages wait for the
// output before them, every flush and every end of the run waits for the
// writer, and a failed write ends the run at the next of these as it would
// have at the write itself, with nothing said that came after it.
struct output_job {
  FILE* stream;
  const char* bytes;
  std::size_t length;
};
// Plain C objects, which no destructor tears down at exit under a writer
// that waits on them.
static pthread_mutex_t job_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t job_changed = PTHREAD_COND_INITIALIZER;
static output_job job;         // the writer's, while job_pending is set
static bool job_pending;       // set by the scan, cleared by the writer when done; under job_lock
static bool job_failed;        // by the writer, read once it is done
static pid_t writer_process;   // where the writer runs; none in a forked copy

static void* write_jobs(void*) {
  pthread_mutex_lock(&job_lock);
  for (;;) {
    while (!job_pending) pthread_cond_wait(&job_changed, &job_lock);
    output_job taken = job;
    pthread_mutex_unlock(&job_lock);
    bool failed = std::fwrite(taken.bytes, 1, taken.length, taken.stream) != taken.length ||
                  std::fflush(taken.stream) != 0;
    pthread_mutex_lock(&job_lock);
    job_failed = failed;
    job_pending = false;
    pthread_cond_broadcast(&job_changed);
  }
}

static bool writer_runs() {
  if (writer_process == getpid()) return true;
  pthread_t writer;
  if (pthread_create(&writer, nullptr, write_jobs, nullptr) != 0) return false;  // the scan writes for itself
  pthread_detach(writer);
  writer_process = getpid();
  return true;
}

static void wait_for_writer() {
  if (writer_process == 0) return;
  pthread_mutex_lock(&job_lock);
  while (job_pending) pthread_cond_wait(&job_changed, &job_lock);
  pthread_mutex_unlock(&job_lock);
  if (job_failed) {
    job_failed = false;
    err_used = 0;  // said after the failed write, which would have ended the run first
    report_write_failure();
  }
}

// Delivers the output buffered so far, or hands it to the writer, when the
// buffer has no room left: no one waits for these bytes but a reader, who
// gets them as soon.
static void hand_over_output() {
  if (!out_by_thread || !writer_runs()) {
    yy_flush_output();
    return;
  }
  deliver_errors();  // waits for the writer
  if (out_used == 0) return;
  pthread_mutex_lock(&job_lock);
  job = {yyout, out_buffer, out_used};
  job_pending = true;
  pthread_cond_broadcast(&job_changed);
  pthread_mutex_unlock(&job_lock);
  out_buffer = out_buffer == out_buffers[0] ? out_buffers[1] : out_buffers[0];
  out_used = 0;
}

// Copies up to sixteen bytes with two possibly overlapping moves of a power
// of two, never touching a byte outside either range: most pieces of text
// between and in place of identifiers are this short, and a call of memcpy
// costs more than the copy.
static void copy_short(char* to, const char* from, std::size_t length) {
  if (length >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + length - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + length - 8, &tail, 8);
  } else if (length >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + length - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + length - 4, &tail, 4);
  } else if (length > 0) {
    to[0] = from[0];
    to[length / 2] = from[length / 2];
    to[length - 1] = from[length - 1];
  }
}

// A text longer than the buffer is written from where it lies; into a pipe,
// in pieces of what a pipe holds. One write of many megabytes has the
// writer and the reader wake each other at every 64 KiB with nothing done
// between, and took a quarter longer than the same bytes in such pieces.
static void write_from_where_it_lies(const char* bytes, std::size_t length) {
  std::size_t piece = out_is_pipe ? pipe_capacity : length;
  for (std::size_t done = 0; done < length; done += piece) {
    std::size_t n = std::min(piece, length - done);
    if (std::fwrite(bytes + done, 1, n, yyout) != n) report_write_failure();
  }
}

[[gnu::noinline]] static void write_out_past_capacity(const char* bytes, std::size_t length) {
  if (length < out_capacity) {
    hand_over_output();
    std::memcpy(out_buffer, bytes, length);
    out_used = length;
  } else {
    yy_flush_output();
    write_from_where_it_lies(bytes, length);
  }
}

[[gnu::always_inline]] static inline void write_out(const char* bytes, std::size_t length) {
  if (length <= out_capacity - out_used) {
    if (length <= 16)
      copy_short(out_buffer + out_used, bytes, length);
    else
      std::memcpy(out_buffer + out_used, bytes, length);
    out_used += length;
    return;
  }
  write_out_past_capacity(bytes, length);
}

// The same for bytes behind which sixteen more can be read: most pieces
// of text are short, and whole pieces of sixteen copy them with no test
// of their length.
[[gnu::always_inline]] static inline void write_out_readable(const char* bytes, std::size_t length) {
  if (length <= 64 && length <= out_capacity - out_used) {
    char* to = out_buffer + out_used;
    for (std::size_t k = 0; k < length; k += 16) {
#if defined(__SSE2__)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + k)));
#else
      std::memcpy(to + k, bytes + k, 16);
#endif
    }
    out_used += length;
    return;
  }
  write_out(bytes, length);
}

void yy_output(FILE* stream, const char* bytes, std::size_t length) {
  if (stream == yyout)
    write_out(bytes, length);
  else
    std::fwrite(bytes, 1, length, stream);
}

void yy_fatal_error(const char* msg) {
  // The message first, so that a failing output cannot hide it.
  deliver_errors();
  std::fprintf(stderr, "%s\n", msg);
  yy_flush_output();
  end_run(2);
}

// ---- Reading ----

static bool source_is_terminal(FILE* source) {
  // isatty sets errno when the answer is no; the caller's errno must survive.
  int saved_errno = errno;
  bool terminal = isatty(fileno(source)) > 0;
  errno = saved_errno;
  return terminal;
}

// The scanner asks for at most 8192 bytes a read, and stdio, whose buffer
// is one block of the file (4096 bytes), then makes a system call for
// every 4096 or 8192 of them. A file or pipe read through a buffer of 128
// KiB costs a tenth of the calls, and a tenth less time on long lines;
// what each read returns is the same, since a read of a file or a pipe
// waits for all the bytes asked for or the end either way. Only for a
// stream that has read nothing yet and has a file descriptor (a stream of
// the caller's own making is left as it is), and only for the first, whose
// buffer this is for as long as the stream lasts.
static void buffer_input_largely(FILE* source) {
#if defined(__GLIBC__)
  static char large_buffer[std::size_t{1} << 17];
  static bool given;
  if (given || fileno(source) < 0 || __fbufsize(source) != 0) return;
  int saved_errno = errno;
  given = setvbuf(source, large_buffer, _IOFBF, sizeof large_buffer) == 0;
  errno = saved_errno;
#else
  (void)source;
#endif
}

static void reset_buffer(input_buffer* b, FILE* source) {
  b->source = source;
  b->fill = 0;
  b->storage[0] = b->storage[1] = 0;
  b->status = BUFFER_NEW;
  b->interactive = source_is_terminal(source);
  if (!b->interactive) buffer_input_largely(source);
}

void yy_advise_huge_pages(void* start, std::size_t size) {
  constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
  constexpr std::uintptr_t page = 4096;
  if (size < 2 * huge) return;
  // The whole pages around the block are advised, not only its aligned
  // huge pages: a block this large is a mapping of its own, and advising
  // part of a mapping splits it, after which the mapping can no longer be
  // moved to grow it and every growth becomes a copy.
  std::uintptr_t before = reinterpret_cast<std::uintptr_t>(start) % page;
  std::size_t length = (before + size + page - 1) / page * page;
  int saved_errno = errno;
  madvise(static_cast<char*>(start) - before, length, MADV_HUGEPAGE);
  errno = saved_errno;
}

static void grow_buffer(input_buffer* b) {
  std::size_t capacity = b->capacity * 2;
  void* storage = capacity > b->capacity ? std::realloc(b->storage, capacity + 2) : nullptr;
  if (storage == nullptr) yy_fatal_error("fatal error - scanner input buffer overflow");
  b->storage = static_cast<char*>(storage);
  b->capacity = capacity;
  // A token this long is read through fresh memory, a fault for every
  // page: huge pages make that a fault for every 2 MiB.
  yy_advise_huge_pages(b->storage, capacity + 2);
}

// A terminal is read one line at a time, so that each line is processed as
// soon as it is typed and no read waits past a newline.
static std::size_t read_line(FILE* source, char* into, std::size_t amount) {
  std::size_t n = 0;
  int c = '*';  // read below even when the loop takes no byte
  // cppcheck-suppress redundantInitialization
  while (n < amount && (c = std::getc(source)) != EOF && c != '\n') into[n++] = static_cast<char>(c);
  if (c == '\n') into[n++] = '\n';
  if (c == EOF && std::ferror(source)) yy_fatal_error("input in flex scanner failed");
  return n;
}

static std::size_t read_block(FILE* source, char* into, std::size_t amount) {
  errno = 0;
  std::size_t n;
  while ((n = std::fread(into, 1, amount, source)) == 0 && std::ferror(source)) {
    if (errno != EINTR) yy_fatal_error("input in flex scanner failed");
    errno = 0;
    std::clearerr(source);
  }
  // A read interrupted after some bytes leaves the error indicator set;
  // left there, it would turn the end of the input into a read failure.
  if (std::ferror(source) && errno == EINTR) std::clearerr(source);
  return n;
}

enum refill_result { MORE_INPUT, LAST_MATCH, END_OF_INPUT };

static std::uint64_t buffer_moves;  // refills so far: each may move the bytes

// Moves the pending bytes (the unfinished token and its look-ahead) to the
// start of the storage, grows it if they leave no room, and reads more after
// them. The match state moves with the bytes.
static refill_result refill_buffer() {
  input_buffer* b = buffer;
  if (b->status == BUFFER_NEW) b->status = BUFFER_NORMAL;
  std::size_t start = current.start;
  std::size_t pending = b->fill - start;
  if (start > 0) {
    std::memmove(b->storage, b->storage + start, pending);
    current.start = 0;
    current.cursor -= start;
    current.backup_end -= start;
  }
  std::size_t got = 0;
  if (b->status != BUFFER_END_PENDING) {
    while (b->capacity - pending - 1 == 0) grow_buffer(b);
    std::size_t amount = std::min(b->capacity - pending - 1, max_read);
    if (b->interactive) {
      // About to wait for a person: show them everything so far.
      yy_flush_output();
      got = read_line(b->source, b->storage + pending, amount);
    } else {
      got = read_block(b->source, b->storage + pending, amount);
    }
  }
  b->fill = pending + got;
  b->storage[b->fill] = b->storage[b->fill + 1] = 0;
  ++buffer_moves;
  if (got > 0) return MORE_INPUT;
  if (pending > 0) {
    b->status = BUFFER_END_PENDING;
    return LAST_MATCH;
  }
  return END_OF_INPUT;
}

// ---- Matcher ----

static int complete(match& m, int rule, std::size_t end) {
  m.rule = rule;
  m.end = end;
  return rule;
}

static int back_up(match& m) { return complete(m, m.backup_rule, m.backup_end); }

static int need_more(match& m, std::size_t cursor) {
  m.cursor = cursor;
  return NO_RULE;
}

// Runs the match from where it stands over s[0, fill); s[fill] is a NUL mark.
// Returns the rule of the token once its end is known, or NO_RULE when the
// byte at fill is needed. The loops stop at the mark because NUL belongs to
// no class they take; only there is a NUL told from input by its position.
static int run_match(match& m, const unsigned char* s, std::size_t fill) {
  std::size_t i = m.cursor;
  for (;;) {
    switch (m.state) {
      case START_STATE: {
        unsigned char c = s[i];
        if (i == fill) return need_more(m, i);
        ++i;
        switch (byte_classes[c]) {
          case LETTER_CLASS: m.state = IDENTIFIER_STATE; break;
          case DIGIT_CLASS: m.state = INTEGER_STATE; break;
          case BLANK_CLASS: m.state = BLANKS_STATE; break;
          case NEWLINE_CLASS: return complete(m, NEWLINE_RULE, i);  // no look-ahead
          case QUOTE_CLASS:
            m.backup_rule = OTHER_RULE, m.backup_end = i;
            m.state = STRING_STATE;
            break;
          case HASH_CLASS:
            m.backup_rule = OTHER_RULE, m.backup_end = i;
            m.keyword_seen = 1;
            m.state = KEYWORD_STATE;
            break;
          case SIGN_CLASS:
            m.backup_rule = OTHER_RULE, m.backup_end = i;
            m.state = SIGN_STATE;
            break;
          default: return complete(m, OTHER_RULE, i);
        }
        break;
      }
      case IDENTIFIER_STATE:
        while (is_name_byte(s[i])) ++i;
        if (i == fill) return need_more(m, i);
        return complete(m, IDENTIFIER_RULE, i);
      case INTEGER_STATE:
        while (is_digit(s[i])) ++i;
        if (i == fill) return need_more(m, i);
        return complete(m, INTEGER_RULE, i);
      case BLANKS_STATE:
        while (is_blank(s[i])) ++i;
        if (i == fill) return need_more(m, i);
        if (s[i] != '#') return complete(m, BLANKS_RULE, i);
        m.backup_rule = BLANKS_RULE, m.backup_end = i;
        m.keyword_seen = 1;
        m.state = KEYWORD_STATE;
        ++i;
        break;
      case KEYWORD_STATE:
        while (m.keyword_seen < keyword.size() &&
               s[i] == static_cast<unsigned char>(keyword[m.keyword_seen])) {
          ++i;
          ++m.keyword_seen;
        }
        if (i == fill) return need_more(m, i);
        if (m.keyword_seen < keyword.size() || !is_blank(s[i])) return back_up(m);
        m.state = KEYWORD_BLANKS_STATE;
        ++i;
        break;
      case KEYWORD_BLANKS_STATE:
        while (is_blank(s[i])) ++i;
        if (i == fill) return need_more(m, i);
        return complete(m, KEYWORD_RULE, i);
      case SIGN_STATE:
        if (i == fill) return need_more(m, i);
        if (!is_digit(s[i])) return back_up(m);
        m.state = INTEGER_STATE;
        ++i;
        break;
      case STRING_STATE:
        i = skip_string_body(s, i, fill);
        if (s[i] == '"') return complete(m, STRING_RULE, i + 1);  // no look-ahead
        if (s[i] == '\n') return back_up(m);
        return need_more(m, i);
    }
  }
}

// The input has ended inside a match: the token is the longest complete match
// among the pending bytes.
static int finish_at_end(match& m) {
  switch (m.state) {
    case IDENTIFIER_STATE: return complete(m, IDENTIFIER_RULE, m.cursor);
    case INTEGER_STATE: return complete(m, INTEGER_RULE, m.cursor);
    case BLANKS_STATE: return complete(m, BLANKS_RULE, m.cursor);
    case KEYWORD_BLANKS_STATE: return complete(m, KEYWORD_RULE, m.cursor);
    default: return back_up(m);
  }
}

// ---- Directive interpreter ----

static int directive_items;  // items of the directive on this line: 0 = none open
static char* the_key;        // name of the directive being read

static void echo() { write_out(yytext, yyleng); }

[[noreturn]] static void malformed_directive() {
  error_message("Error: Malformed directive\n");
  yy_flush_output();
  end_run(1);
}

// The sign of the integer token from `text` to `end`, and where its digits
// start past leading zeros (the last digit is always kept).
struct integer_digits {
  bool negative;
  const char* first;
};

static integer_digits digits_of_integer(const char* text, const char* end) {
  const char* p = text;
  bool negative = *p == '-';
  if (*p == '+' || *p == '-') ++p;
  while (p < end - 1 && *p == '0') ++p;
  return {negative, p};
}

// The integer token from `text` to `end` as a long; false beyond its range.
static bool long_of_integer(const char* text, const char* end, long& value) {
  integer_digits n = digits_of_integer(text, end);
  if (end - n.first > 19) return false;
  std::uint64_t magnitude = 0;
  for (const char* d = n.first; d < end; ++d) magnitude = magnitude * 10 + static_cast<unsigned>(*d - '0');
  std::uint64_t limit = n.negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (magnitude > limit) return false;
  value = n.negative ? static_cast<long>(0 - magnitude) : static_cast<long>(magnitude);
  return true;
}

// Reads the integer token as a decimal number with its sign. A number beyond
// the range of long keeps its exact value as normalised decimal text.
static void store_integer() {
  const char* end = yytext + yyleng;
  long value = 0;
  if (long_of_integer(yytext, end, value)) {
    add_int_to_dict(the_key, value);
    return;
  }
  integer_digits n = digits_of_integer(yytext, end);
  auto digits = static_cast<std::size_t>(end - n.first);
  char* text = alloc_dict_text(digits + 2);
  char* q = text;
  if (n.negative) *q++ = '-';
  std::memcpy(q, n.first, digits);
  q[digits] = 0;
  add_wide_int_to_dict(the_key, text);
}

// A name read for a directive that gets no value is never stored: its copy
// goes back to the table's storage. Once stored, a name belongs to the table.
static void drop_unused_key() {
  if (directive_items != 2) return;
  release_dict_text(the_key, std::strlen(the_key) + 1);
  the_key = nullptr;
}

// A copy of the token for the table. A very long token fills the buffer
// from its start, since the buffer grew for it: the buffer's storage itself
// goes to the table, and the scan goes on in fresh storage of the same
// capacity holding the bytes after the token at the same places. That
// spares a copy, and the memory of one, as large as the token. Where the
// spare bytes behind the token that the table may read are missing, or
// memory is short, it is copied as any other.
static constexpr std::size_t adopted_token_size = std::size_t{1} << 20;

static char* stash_token() {
  input_buffer* b = buffer;
  std::size_t end = yyleng;
  if (yytext != b->storage || end < adopted_token_size || end + 32 > b->capacity)
    return stash_str(yytext, yyleng);
  auto* fresh = static_cast<char*>(std::malloc(b->capacity + 2));
  if (fresh == nullptr) return stash_str(yytext, yyleng);
  if (!adopt_dict_text(b->storage)) {
    std::free(fresh);
    return stash_str(yytext, yyleng);
  }
  std::memcpy(fresh + end, b->storage + end, b->fill + 2 - end);  // the NUL behind the token included
  yy_advise_huge_pages(fresh, b->capacity + 2);
  char* token = b->storage;
  b->storage = fresh;
  return token;  // ends in the NUL that the scan put behind it
}

static void end_line() {
  // An input of 2^31 lines or more is possible: the count then wraps to
  // negative numbers, without the undefined behaviour of a signed overflow.
  line_no = static_cast<int>(static_cast<unsigned>(line_no) + 1u);
  if (directive_items == 0) {
    echo();
    if (out_is_terminal) yy_flush_output();
  } else if (directive_items < 3) {
    error_message("Error: too few items in directive\n");
    drop_unused_key();
  }
  directive_items = 0;
}

static void run_action(int rule) {
#ifdef DEFSUB_TOKEN_TRACE
  yy_trace_token(rule, yytext, yyleng);
  return;
#endif
  switch (rule) {  // ORDER RULES
    case KEYWORD_RULE:
      drop_unused_key();
      directive_items = 1;
      break;
    case INTEGER_RULE:
      if (directive_items == 2) {
        store_integer();
        directive_items = 3;
      } else {
        echo();
      }
      break;
    case STRING_RULE:
      if (directive_items == 2) {
        add_str_of_length_to_dict(the_key, stash_token(), yyleng);
        directive_items = 3;
      } else {
        echo();
      }
      break;
    case IDENTIFIER_RULE:
      if (directive_items == 1) {
        the_key = stash_str(yytext, yyleng);
        directive_items = 2;
      } else if (directive_items == 2) {
        add_id_to_dict(the_key, stash_str(yytext, yyleng));
        directive_items = 3;
      } else {
        output_substitution(yyout, yytext, yyleng);
      }
      break;
    case BLANKS_RULE:
      if (directive_items == 0) echo();
      break;
    case NEWLINE_RULE:
      end_line();
      break;
    case OTHER_RULE:
      if (directive_items != 0) malformed_directive();
      echo();
      break;
  }
}

// ---- Ordinary text ----

#ifdef DEFSUB_FAST_PATH_SWITCH
bool yy_token_by_token = false;
#endif

#ifndef DEFSUB_TOKEN_TRACE  // the trace must see every token

// While no directive is open, every token is echoed except identifiers,
// which are substituted, and the keyword, which opens a directive. Integers,
// signs, blanks and one-byte tokens are all echoed alike, and none of them
// joins a letter that follows, so their token bounds do not matter: text is
// copied in runs, looking only at letters, quotes, `#` and NUL, sixteen
// bytes at a time.

// Bit k stands for byte k of a window of sixteen input bytes.
struct window {
  unsigned letters;   // letters and underscores: an identifier may start
  unsigned names;     // letters, underscores and digits: it goes on
  unsigned stops;     // letters, quotes, `#` and NUL: where copying looks
  unsigned newlines;
};

[[gnu::always_inline]] static inline window classify(const unsigned char* p) {
  window w;
#if defined(__SSE2__)
  auto bytes = [](char c) { return _mm_set1_epi8(c); };
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // x is in [lo, lo + n] when x - lo, taken unsigned, is its own minimum with n.
  __m128i folded = _mm_sub_epi8(_mm_or_si128(v, bytes(0x20)), bytes('a'));
  __m128i alpha = _mm_cmpeq_epi8(_mm_min_epu8(folded, bytes(25)), folded);
  __m128i letter = _mm_or_si128(alpha, _mm_cmpeq_epi8(v, bytes('_')));
  __m128i from_zero = _mm_sub_epi8(v, bytes('0'));
  __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(from_zero, bytes(9)), from_zero);
  __m128i looks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, bytes('"')), _mm_cmpeq_epi8(v, bytes('#'))),
                               _mm_cmpeq_epi8(v, _mm_setzero_si128()));
  w.letters = static_cast<unsigned>(_mm_movemask_epi8(letter));
  w.names = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letter, digit)));
  w.stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letter, looks)));
  w.newlines = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, bytes('\n'))));
#else
  w = {0, 0, 0, 0};
  for (unsigned k = 0; k < 16; ++k) {
    unsigned char c = byte_classes[p[k]];
    w.letters |= unsigned{c == LETTER_CLASS} << k;
    w.names |= unsigned{c == LETTER_CLASS || c == DIGIT_CLASS} << k;
    w.stops |= unsigned{c == LETTER_CLASS || c == QUOTE_CLASS || c == HASH_CLASS || p[k] == 0} << k;
    w.newlines |= unsigned{c == NEWLINE_CLASS} << k;
  }
#endif
  return w;
}

// Bit k stands for byte k of a block of 64 input bytes: four windows side
// by side, so that the bytes after an identifier are found by a shift of
// masks already made rather than by classifying them again.
struct block {
  std::uint64_t letters;
  std::uint64_t names;
  std::uint64_t stops;
  std::uint64_t newlines;
};

[[gnu::always_inline]] static inline block classify_block(const unsigned char* p) {
  block b{0, 0, 0, 0};
  for (unsigned q = 0; q < 4; ++q) {
    window w = classify(p + std::size_t{16} * q);
    b.letters |= std::uint64_t{w.letters} << (16 * q);
    b.names |= std::uint64_t{w.names} << (16 * q);
    b.stops |= std::uint64_t{w.stops} << (16 * q);
    b.newlines |= std::uint64_t{w.newlines} << (16 * q);
  }
  return b;
}

// The same classes of a block, 32 bytes at a time (see wide_classes).
#ifdef DEFSUB_WIDE_CLASSES
// The classes of 32 bytes, each a mask of 32 bits.
struct wide_window {
  std::uint32_t letters, names, stops, newlines;
};

[[gnu::target("avx2")]] static inline wide_window classify_wide(const unsigned char* p) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  // As in classify: x is in [lo, lo + n] when x - lo is its own minimum with n.
  __m256i folded = _mm256_sub_epi8(_mm256_or_si256(v, wide(CASE_BIT)), wide(LOWER_A));
  __m256i alpha = _mm256_cmpeq_epi8(_mm256_min_epu8(folded, wide(LETTERS_AFTER_A)), folded);
  __m256i letter = _mm256_or_si256(alpha, _mm256_cmpeq_epi8(v, wide(UNDERSCORE)));
  __m256i from_zero = _mm256_sub_epi8(v, wide(DIGIT_0));
  __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(from_zero, wide(DIGITS_AFTER_0)), from_zero);
  __m256i looks = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, wide(QUOTE)), _mm256_cmpeq_epi8(v, wide(HASH))),
                                  _mm256_cmpeq_epi8(v, _mm256_setzero_si256()));
  wide_window w;
  w.letters = static_cast<std::uint32_t>(_mm256_movemask_epi8(letter));
  w.names = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(letter, digit)));
  w.stops = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(letter, looks)));
  w.newlines = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, wide(NEWLINE))));
  return w;
}

[[gnu::target("avx2")]] static inline block classify_block_wide(const unsigned char* p) {
  wide_window low = classify_wide(p);
  wide_window high = classify_wide(p + 32);
  auto join = [](std::uint32_t l, std::uint32_t h) { return l | std::uint64_t{h} << 32; };
  return {join(low.letters, high.letters), join(low.names, high.names), join(low.stops, high.stops),
          join(low.newlines, high.newlines)};
}

#endif

// The block at s[i]. The storage ends two bytes after the fill, so near it
// the bytes are copied out first; the mark at fill is a stop, and nothing
// behind it is looked at.
static block classify_block_at(const unsigned char* s, std::size_t i, std::size_t fill) {
  if (i + 64 <= fill + 2) return classify_block(s + i);
  unsigned char tail[64] = {};
  std::memcpy(tail, s + i, fill + 2 - i);
  return classify_block(tail);
}

// A look-up in a large table waits for loads in a row: the bucket, its
// first item, then that item's name or the next item, and so on. Asked for
// all at once, only the first would be there in time; so the identifiers
// ahead of the walk are taken in windows of 64 bytes, and each window's
// buckets, then its first items, then the steps after them are asked for
// one window apart, the last step still a window ahead of the walk. A chain
// holds two names on average (the table doubles only past two names a
// bucket), so a hit is often its second or third item, whose name is a
// fourth or fifth load; an alias found early has the steps go on along the
// name it stands for (a million names: 0.93 of the time of four steps
// without). Nothing depends on it but speed: an identifier is any letter
// behind no name byte of its window, and names that leave their window are
// left out.
static constexpr unsigned prefetch_windows = 6;  // the bucket, then five steps
struct prefetch_window {
  block bytes;  // the window's classes, which the walk takes over when it gets there
  std::uint64_t values[32];  // an identifier's value, or that of the name its alias stands for
  chain_cursor cursors[32];
  unsigned count;
};

// The values worked out ahead, by the position of their identifier: the
// walk finds its own there instead of working it out again. The windows
// ahead span fewer bytes than there are entries, so no two of their
// positions share one.
struct known_value {
  std::size_t position;
  std::uint64_t value;
};
static constexpr std::size_t known_values = 512;
static_assert(std::size_t{prefetch_windows} * 64 <= known_values);

struct prefetch_pipeline {
  prefetch_window windows[prefetch_windows];  // window r in windows[r % prefetch_windows]
  unsigned round;              // windows read so far
  std::size_t next;            // the first byte of the next window
  std::size_t first;           // the first byte of window 0
  definition_chains chains;    // no store happens while the pipeline runs
  known_value known[known_values];
};

static void start_prefetch(prefetch_pipeline& p, std::size_t at) {
  p.round = 0;
  p.next = p.first = at;
  p.chains = current_definition_chains();
  for (known_value& k : p.known) k.position = ~std::size_t{0};
}

// The base-37 value of the identifier of `length` bytes at s[at].
static std::uint64_t value_at(const prefetch_pipeline& p, const unsigned char* s, std::size_t at, std::size_t length,
                              const unsigned char* limit) {
  const known_value& k = p.known[at % known_values];
  return k.position == at ? k.value : name_value(s + at, length, limit);
}

static void read_window(prefetch_pipeline& p, prefetch_window& w, const unsigned char* s, std::size_t base,
                        std::size_t fill, const unsigned char* limit) {
  block b = w.bytes = classify_block_at(s, base, fill);
  unsigned n = 0;
  for (std::uint64_t starts = b.letters & ~(b.names << 1); starts != 0 && n < 32; starts &= starts - 1) {
    unsigned k = static_cast<unsigned>(__builtin_ctzll(starts));
    std::uint64_t after = ~b.names >> k;
    if (after == 0) break;  // it goes on past the window
    std::size_t length = static_cast<unsigned>(__builtin_ctzll(after));
    w.values[n] = name_value(s + base + k, length, limit);
    prefetch_bucket(p.chains, w.values[n]);
    p.known[(base + k) % known_values] = {base + k, w.values[n]};
    ++n;
  }
  w.count = n;
}

// The classes of the block at `base`, a window's first byte: the window's
// own while it is still held, else worked out again.
static block block_of_window(const prefetch_pipeline& p, const unsigned char* s, std::size_t base, std::size_t fill) {
  std::size_t window = (base - p.first) / 64;
  if (window < p.round && window + prefetch_windows >= p.round) return p.windows[window % prefetch_windows].bytes;
  return classify_block_at(s, base, fill);
}

// Reads windows until the walk at `at` has all of them ahead of it.
static void advance_prefetch(prefetch_pipeline& p, const unsigned char* s, std::size_t at, std::size_t fill,
                             const unsigned char* limit) {
  while (p.next < fill && p.next < at + std::size_t{prefetch_windows} * 64) {
    for (unsigned stage = prefetch_windows - 1; stage >= 2; --stage) {
      if (p.round < stage) continue;
      prefetch_window& w = p.windows[(p.round - stage) % prefetch_windows];
      for (unsigned q = 0; q < w.count; ++q) w.cursors[q] = prefetch_chain_step(p.chains, w.cursors[q], w.values[q]);
    }
    if (p.round >= 1) {
      prefetch_window& w = p.windows[(p.round - 1) % prefetch_windows];
      for (unsigned q = 0; q < w.count; ++q) w.cursors[q] = prefetch_chain(p.chains, w.values[q]);
    }
    read_window(p, p.windows[p.round % prefetch_windows], s, p.next, fill, limit);
    ++p.round;
    p.next += 64;
  }
}

// Writes what replaces an identifier whose slot is found.
static void write_replacement(const definition_slot* slot, const char* name, std::size_t length) {
  if (slot->text != nullptr && slot->length != length_elsewhere)
    write_out(slot->text, slot->length);
  else
    output_ready_definition(yyout, slot, name, length);
}

// Same as the newline action's count.
static void count_lines(unsigned n) { line_no = static_cast<int>(static_cast<unsigned>(line_no) + n); }

// The bits set in a mask, without relying on a population-count
// instruction, which the baseline x86-64 lacks.
static unsigned count_bits(std::uint64_t m) {
  m = m - ((m >> 1) & 0x5555555555555555ULL);
  m = (m & 0x3333333333333333ULL) + ((m >> 2) & 0x3333333333333333ULL);
  m = (m + (m >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<unsigned>((m * 0x0101010101010101ULL) >> 56);
}

// The bits of a block from bit k on; none when k is 64 or more.
static std::uint64_t bits_from(std::size_t k) { return k < 64 ? ~std::uint64_t{0} << k : 0; }

// A directive line of the common shape, "#define", a name, a value and
// nothing but blanks up to its newline, all before the end of the buffered
// bytes, is taken in one go: the same tokens, found by the same rules,
// with the same actions in the same order, without a match and a dispatch
// for each. Any other line (an error, items after the value, a line cut by
// the end of the buffer) is left to the matcher, untouched.
struct plain_directive {
  std::size_t name, name_end;    // the name's bytes
  std::size_t value, value_end;  // the value's
  int rule;                      // and its rule
  std::size_t end;               // the line's newline
};

// The end of the run of bytes of `kind` (names or digits) from p: sixteen
// bytes a step while they lie before the fill, then byte by byte. The
// lengths of names and values vary from line to line; a loop per byte
// would end at a different count each time.
enum run_kind { NAME_RUN, DIGIT_RUN };

static std::size_t end_of_run(const unsigned char* s, std::size_t p, std::size_t fill, run_kind kind) {
  while (p + 16 <= fill) {
    window w = classify(s + p);
    unsigned run = kind == NAME_RUN ? w.names : w.names & ~w.letters;
    unsigned rest = ~run & 0xFFFFu;
    if (rest != 0) return p + static_cast<unsigned>(__builtin_ctz(rest));
    p += 16;
  }
  if (kind == NAME_RUN)
    while (is_name_byte(s[p])) ++p;
  else
    while (is_digit(s[p])) ++p;
  return p;
}

// Whether the line at `p` (at its keyword or the blanks before it) starts
// with the keyword, blanks and a name, whose bytes it finds.
[[gnu::always_inline]] static inline bool directive_name_at(const unsigned char* s, std::size_t p, std::size_t fill,
                                                            std::size_t& name, std::size_t& name_end) {
  while (is_blank(s[p])) ++p;
  if (fill - p < keyword.size() + 1 || std::memcmp(s + p, keyword.data(), keyword.size()) != 0 ||
      !is_blank(s[p + keyword.size()]))
    return false;
  p += keyword.size();
  while (is_blank(s[p])) ++p;
  if (byte_classes[s[p]] != LETTER_CLASS) return false;
  name = p;
  name_end = end_of_run(s, p, fill, NAME_RUN);
  return true;
}

// Whether the line at `start` (at its keyword or the blanks before it) is
// one; it looks and changes nothing.
static bool find_plain_directive(std::size_t start, plain_directive& d) {
  const auto* s = reinterpret_cast<const unsigned char*>(buffer->storage);
  const std::size_t fill = buffer->fill;  // s[fill] is the mark: no class below takes it
  if (!directive_name_at(s, start, fill, d.name, d.name_end)) return false;
  std::size_t p = d.name_end;
  while (is_blank(s[p])) ++p;
  d.value = p;
  if (is_digit(s[p]) || (byte_classes[s[p]] == SIGN_CLASS && is_digit(s[p + 1]))) {
    p = end_of_run(s, p + 1, fill, DIGIT_RUN);
    d.rule = INTEGER_RULE;
  } else if (s[p] == '"') {
    p = skip_string_body(s, p + 1, fill);
    if (s[p] != '"') return false;
    ++p;
    d.rule = STRING_RULE;
  } else if (byte_classes[s[p]] == LETTER_CLASS) {
    p = end_of_run(s, p, fill, NAME_RUN);
    d.rule = IDENTIFIER_RULE;
  } else {
    return false;
  }
  d.value_end = p;
  while (is_blank(s[p])) ++p;
  if (p >= fill || s[p] != '\n') return false;
  d.end = p;
  return true;
}

// The slot of the directive's name where the table holds it ready, or
// no_held_name; asked for every directive, and so kept short.
static std::size_t held_slot_of(const plain_directive& d) {
  std::size_t length = d.name_end - d.name;
  if (length > max_indexed_length) return no_held_name;
  const char* name = buffer->storage + d.name;
  char padded[max_indexed_length];
  if (d.name + max_indexed_length > buffer->fill) {  // past the mark and the NUL
    std::memset(padded, 0, sizeof padded);
    std::memcpy(padded, name, length);
    name = padded;
  }
  return find_held_name(name, length);
}

// A redefinition of a name the table holds ready in `slot` is handed over
// with the name where it lies, which the table need not copy; false, with
// nothing stored, where the general way must store it.
[[gnu::noinline]] static bool redefine_held_name(const plain_directive& d, std::size_t slot) {
  std::size_t length = d.name_end - d.name;
  yytext = buffer->storage + d.value;
  yyleng = d.value_end - d.value;
  switch (d.rule) {
    case INTEGER_RULE: {
      long value = 0;
      if (!long_of_integer(yytext, yytext + yyleng, value)) return false;
      redefine_held_int(slot, length, value);
      return true;
    }
    case STRING_RULE: redefine_held_str(slot, length, stash_token(), yyleng); return true;
    default: redefine_held_id(slot, length, stash_str(yytext, yyleng), yyleng); return true;
  }
}

// ---- The directives ahead, in a large table ----

// A store into a table of many names waits for its bucket, then for each
// item of its chain in turn, all of them scattered over memory. Where
// directives follow one another, the lines ahead are read for their names
// early: the bucket of each is asked for up to eight directives before its
// store, the first item of its chain three before, the item after that one
// before, so that the waits overlap; so is the name an alias stands for,
// which its store walks to. Nothing depends on it but speed: a line that is
// no `#define` and a name stops the reading ahead until the stores have
// passed it, and a refill, which moves the bytes, starts it again. The
// items the cursors hold may be replaced by the stores between two steps;
// they stay the table's memory until the next run, and a step reads only
// what an item of any value holds.
struct directive_ahead {
  std::size_t name;  // where the name starts in the buffer
  std::uint64_t value;
  std::uint64_t target;  // for an alias, its target's value, which its store looks up too
  bool alias;
  chain_cursor name_at, target_at;  // the look-ups ahead of the name and of the target
};
static constexpr unsigned directives_ahead = 8;  // a power of two
static directive_ahead ahead_ring[directives_ahead];
static unsigned ahead_first, ahead_count;
static std::size_t ahead_next;     // the start of the next line to read
static std::uint64_t ahead_moves;  // the refills when the lines ahead were read

static void read_directives_ahead(std::size_t from, const definition_chains& chains) {
  const auto* s = reinterpret_cast<const unsigned char*>(buffer->storage);
  const std::size_t fill = buffer->fill;
  if (ahead_moves != buffer_moves || ahead_next < from) {
    ahead_moves = buffer_moves;
    ahead_first = ahead_count = 0;
    ahead_next = from;
  }
  while (ahead_count < directives_ahead && ahead_next < fill) {
    std::size_t name = 0;
    std::size_t name_end = 0;
    // A line of another kind ends the reading ahead, which starts again
    // after it, with the first directive past it.
    if (!directive_name_at(s, ahead_next, fill, name, name_end)) return;
    const void* newline = std::memchr(s + name_end, '\n', fill - name_end);
    if (newline == nullptr) {  // the line goes on past the bytes read
      ahead_next = fill;
      return;
    }
    directive_ahead& a = ahead_ring[(ahead_first + ahead_count++) % directives_ahead];
    a = {name, name_value(s + name, name_end - name, s + fill + 2), 0, false, {}, {}};
    prefetch_bucket(chains, a.value);
    std::size_t value = name_end;
    while (is_blank(s[value])) ++value;
    if (byte_classes[s[value]] == LETTER_CLASS) {
      std::size_t value_end = end_of_run(s, value, fill, NAME_RUN);
      a.target = name_value(s + value, value_end - value, s + fill + 2);
      a.alias = true;
      prefetch_bucket(chains, a.target);
    }
    ahead_next = static_cast<std::size_t>(static_cast<const unsigned char*>(newline) - s) + 1;
  }
}

// Called with each directive of a large table before its store.
static void look_ahead_of_directive(const plain_directive& d) {
  while (ahead_count != 0 && ahead_ring[ahead_first].name <= d.name) {
    ahead_first = (ahead_first + 1) % directives_ahead;
    --ahead_count;
  }
  const definition_chains chains = current_definition_chains();  // each store may grow the table
  read_directives_ahead(d.end + 1, chains);
  if (ahead_count > 3) {
    directive_ahead& a = ahead_ring[(ahead_first + 3) % directives_ahead];
    a.name_at = prefetch_chain(chains, a.value);
    if (a.alias) a.target_at = prefetch_chain(chains, a.target);
  }
  if (ahead_count > 1) {
    directive_ahead& a = ahead_ring[(ahead_first + 1) % directives_ahead];
    a.name_at = prefetch_chain_step(chains, a.name_at, a.value);
    if (a.alias) a.target_at = prefetch_chain_step(chains, a.target_at, a.target);
  }
}

// Runs the actions its tokens would run: the keyword opens the directive
// (none was open), the name is stashed, the value stored; blanks do
// nothing inside a directive. The scan goes on after its newline.
static void take_plain_directive(const plain_directive& d) {
  std::size_t slot = held_slot_of(d);
  if (slot != no_held_name && redefine_held_name(d, slot)) {
    directive_items = 3;
    end_line();
    next_start = d.end + 1;
    return;
  }
  if (definition_table_is_large()) look_ahead_of_directive(d);
  char* text = buffer->storage;
  directive_items = 1;
  yytext = text + d.name;  // no NUL behind them, which no action needs
  yyleng = d.name_end - d.name;
  run_action(IDENTIFIER_RULE);
  yytext = text + d.value;
  yyleng = d.value_end - d.value;
  run_action(d.rule);
  end_line();
  next_start = d.end + 1;
}

// True when the line at next_start was one, and is taken.
static bool read_plain_directive() {
  plain_directive d;
  if (!find_plain_directive(next_start, d)) return false;
  take_plain_directive(d);
  return true;
}

// ---- Ordinary text by the index ----

// While the index decides every identifier and no terminal watches, a
// stretch of text well before the end of the buffered bytes is copied in
// pieces of fixed size: the bytes before an identifier and then its
// replacement (or its own bytes, when it has none) are each moved as 32
// bytes, and the output goes on by their true lengths, so that the next
// piece covers what lay beyond. Whether an identifier is defined, how long
// the bytes before it are and how long its replacement is then decide no
// branch, and most identifiers of a text cost no misprediction. What this
// does not cover (an alias, a long name or replacement, a longer run of
// other bytes) goes the general way from the same place.
static constexpr std::size_t fixed_piece = 32;

// A piece moved as one vector: where the copy is built for AVX, one load
// and one store.
using piece = char __attribute__((vector_size(fixed_piece)));
static void copy_piece(char* to, const char* from) {
  piece bytes;
  std::memcpy(&bytes, from, fixed_piece);
  std::memcpy(to, &bytes, fixed_piece);
}
// Room kept free in the output buffer at the start of every block and
// after every general write: a block's identifiers, at most 64, write
// at most 64 bytes each.
static constexpr std::size_t out_reserve = 8192;

static std::size_t newlines_between(const unsigned char* s, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (std::size_t p = from; p < to; ++p) n += s[p] == '\n';
  return n;
}

// The replacement of an identifier of at most max_indexed_length bytes:
// its own bytes when it is undefined, else what its slot (`slot`) holds
// ready, or a null text when output_ready_definition must decide.
struct replacement {
  const char* text;
  std::size_t length;
  const definition_slot* slot;
  std::uint64_t defined;  // all ones when the identifier has a definition, else none
};

// The index is kept at most an eighth full, so the first slot of a probe
// mostly decides: it holds the name, or is free. Only then is nothing
// branched on, since defined and undefined identifiers mix at random.
[[gnu::noinline]] static replacement look_up_further(const definition_index& index, name_words w, const char* name,
                                                     std::size_t length) {
  const definition_slot* slot = find_ready_definition(index, w);
  if (slot == nullptr) return {name, length, nullptr, 0};
  const definition_slot* final = index.slots + slot->target;
  return {final->text, final->length, slot, ~std::uint64_t{0}};
}

[[gnu::always_inline]] static inline replacement look_up_indexed(const definition_index& index, const char* name,
                                                                  std::size_t length) {
  name_words w = words_of_name(name, length);
  const definition_slot* slot = index.slots + (index_hash(w) >> index.shift);
  std::uint64_t differ = (slot->name[0] ^ w.low) | (slot->name[1] ^ w.high);
  // Another name holds the slot: both words are nonzero, and so is the
  // smaller, which a compiler tests in one branch.
  if (std::min(differ, slot->name[0]) != 0) [[unlikely]]
    return look_up_further(index, w, name, length);
  // An alias linked to a target that holds a value is replaced by that
  // value; any other alias comes out with no text.
  // Chosen by masks, not branched on: an undefined identifier is its own
  // replacement.
  const definition_slot* final = index.slots + slot->target;
  std::uint64_t found = 0 - static_cast<std::uint64_t>(differ == 0);  // all ones or none
  asm("" : "+r"(found));  // opaque to the compiler, which would otherwise branch on it after all
  auto text = (reinterpret_cast<std::uintptr_t>(final->text) & found) | (reinterpret_cast<std::uintptr_t>(name) & ~found);
  std::size_t text_length = (final->length & found) | (length & ~found);
  // NOLINTNEXTLINE(performance-no-int-to-ptr): a choice by masks, which is the point
  return {reinterpret_cast<const char*>(text), text_length, slot, found};
}

// The ways out of the fixed pieces, kept out of the loop so that its
// variables keep their registers: each hands the output position over to
// out_used, writes the general way and takes the position back.
[[gnu::noinline]] static char* write_long_gap(const char* out, const char* bytes, std::size_t length) {
  out_used = static_cast<std::size_t>(out - out_buffer);
  write_out(bytes, length);
  if (out_used > out_capacity - out_reserve) hand_over_output();
  return out_buffer + out_used;
}

[[gnu::noinline]] static char* write_replacement_slowly(const char* out, replacement r, const char* name,
                                                         std::size_t length) {
  out_used = static_cast<std::size_t>(out - out_buffer);
  if (r.slot != nullptr)
    output_ready_definition(yyout, r.slot, name, length);
  else
    output_substitution(yyout, name, length);
  if (out_used > out_capacity - out_reserve) hand_over_output();
  return out_buffer + out_used;
}

[[gnu::noinline]] static char* make_room(const char* out) {
  out_used = static_cast<std::size_t>(out - out_buffer);
  hand_over_output();
  return out_buffer + out_used;
}

// The end of the room for a block's writes in the buffer being filled,
// which changes whenever a full buffer is handed over.
static char* end_of_room() { return out_buffer + out_capacity - out_reserve; }

// The identifiers seen lately and those of them found defined: the counts
// of earlier stretches fade, so that short stretches do not swing a choice
// made from them.
struct defined_share {
  std::size_t seen;
  std::size_t defined;
};

static void add_to_share(defined_share& share, std::size_t seen, std::size_t defined) {
  share.seen = share.seen - share.seen / 8 + seen;
  share.defined = share.defined - share.defined / 8 + defined;
}

// Whether the next stretch is copied with the filter (see copy_indexed_text).
static bool few_defined = true;
static defined_share copy_share;

static void choose_copy(std::size_t identifiers, std::size_t defined) {
  add_to_share(copy_share, identifiers, defined);
  few_defined = 5 * copy_share.defined < copy_share.seen;
}

// Where identifiers start in a block: at its first letter of each run of
// name bytes that holds only digits before it (after "12", "abc" is an
// identifier of its own). The digits of a run are ones in `digits`, and a
// one added at the run's first byte carries through them to the first
// letter, or out of the run. `name_before` and `digits_before` say how the
// block before ended, and are set for the next.
struct run_state {
  std::uint64_t name_before;    // its last byte is a name byte
  std::uint64_t digits_before;  // and all of that run so far is digits
};

// The 64 bits from bit k (below 64) on of the 128 of `high` above `low`:
// one instruction on x86-64, where compilers do not see that k < 64.
static std::uint64_t bits_from_pair(std::uint64_t low, std::uint64_t high, unsigned k) {
#if defined(__x86_64__) && defined(__GNUC__)
  asm("shrdq %%cl, %1, %0" : "+r"(low) : "r"(high), "c"(k) : "cc");
  return low;
#else
  return low >> k | high << 1 << (63 - k);
#endif
}

static std::uint64_t identifier_starts(const block& b, run_state& before) {
  std::uint64_t run_starts = b.names & ~(b.names << 1 | before.name_before);
  std::uint64_t digits = b.names & ~b.letters;
  std::uint64_t carried;
  bool out_first = __builtin_add_overflow(run_starts, digits, &carried);
  bool out_second = __builtin_add_overflow(carried, before.digits_before, &carried);
  before.name_before = b.names >> 63;
  before.digits_before = static_cast<std::uint64_t>(out_first | out_second);
  return carried & b.letters;
}

// The classes of a block and the end of a string body, the wide way or
// the narrow one, as the copy is built.
template <bool wide>
[[gnu::always_inline]] static inline block classes_of_block(const unsigned char* p) {
#ifdef DEFSUB_WIDE_CLASSES
  if constexpr (wide) return classify_block_wide(p);
#endif
  return classify_block(p);
}

template <bool wide>
[[gnu::always_inline]] static inline std::size_t skip_string(const unsigned char* s, std::size_t i, std::size_t fill) {
#ifdef DEFSUB_WIDE_CLASSES
  if constexpr (wide) return skip_string_body_wide(s, i, fill);
#endif
  return skip_string_body_narrow(s, i, fill);
}

// Copies ordinary text from the token start `start`, like copy_ordinary_text,
// while it lies well before the end of the buffered bytes; returns where the
// general way must go on, a token bound, with the output and the lines
// counted up to there.
//
// Where few identifiers are defined, `filtered` first asks the index's
// filter, and an identifier it proves undefined joins the bytes before the
// next one, with no look-up and no write: the branch on it then goes the
// same way nearly every time. Where many are, every identifier is looked up
// and written, and nothing is branched on.
template <bool filtered, bool wide>
[[gnu::always_inline]] static inline std::size_t copy_indexed_text(std::size_t start) {
  const std::size_t fill = buffer->fill;
  if (fill < start + 192) return start;
  const char* const text = buffer->storage;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const std::size_t last_base = fill - 128;  // a block and the next one lie before the fill
  definition_index index = current_definition_index();  // taken again after every store
  std::size_t base = start;
  std::size_t run = start;    // start of the bytes not yet written
  std::size_t bound = start;  // the end of the last token passed, when filtered
  block b{};     // the classes of the block at base
  block next{};  // and of the one after it
  run_state before{0, 0};
  // Each stop is a token to look at: an identifier's start, a quote, a `#`
  // or a NUL. The bytes of an identifier hold no other stop, so each is
  // taken off as it is handled.
  std::uint64_t stops = 0;
  // Bit k: byte k of the block, or of the next one above, is no name byte,
  // so that a name starting at bit k ends at the first one from there.
  std::uint64_t after_names = 0;
  std::uint64_t after_names_next = 0;
  std::size_t lines = 0;  // newlines of the blocks passed
  std::size_t identifiers = 0;
  std::size_t defined = 0;
  char* out = out_buffer + out_used;
  // Takes up the block at base, once b and next hold its classes.
  auto enter_block = [&]() __attribute__((always_inline)) {
    if (out > end_of_room()) [[unlikely]]
      out = make_room(out);
    std::uint64_t starts = identifier_starts(b, before);
    // Counted a block at a time where few are looked up, with those the walk
    // leaves untaken at its end: a count for choose_copy only.
    if constexpr (filtered) identifiers += count_bits(starts);
    stops = starts | (b.stops & ~b.letters);
    after_names = ~b.names;
    after_names_next = ~next.names;
  };
  // Moves the walk to the next block; false when it lies too near the fill.
  auto next_block = [&]() __attribute__((always_inline)) {
    lines += count_bits(b.newlines);
    base += 64;
    if (base > last_base) return false;
    b = next;
    next = classes_of_block<wide>(s + base + 64);
    enter_block();
    return true;
  };
  // Moves the walk to `to`, a token bound after no name byte (a letter there
  // starts an identifier), with the lines counted up to there. False when
  // it lies too near the fill.
  auto seek = [&](std::size_t to) __attribute__((always_inline)) {
    base = to;
    if (base > last_base) return false;
    b = classes_of_block<wide>(s + base);
    next = classes_of_block<wide>(s + base + 64);
    before = {0, 0};
    enter_block();
    return true;
  };
  seek(start);  // within the fill, as tested above
  // Moves the walk past a long string to `to`, the byte after its closing
  // quote, without classifying the blocks inside it: they hold no newline,
  // and the quote is no name byte.
  auto jump_to = [&](std::size_t to) __attribute__((always_inline)) {
    lines += count_bits(b.newlines);  // those before the string
    return seek(to);
  };
  for (;;) {
    while (stops == 0)
      if (!next_block()) goto done;
    unsigned k = static_cast<unsigned>(__builtin_ctzll(stops));
    stops &= stops - 1;
    std::size_t i = base + k;
    if ((b.letters >> k & 1) == 0) {
      unsigned char c = s[i];
      std::size_t to = i + 1;  // past the token
      if (c == '"') {
        std::size_t j = skip_string<wide>(s, i + 1, fill);
        if (s[j] == '"') {
          to = j + 1;  // the string joins the bytes before the next identifier
          if (to - base >= 128 && !jump_to(to)) goto done;
          while (to - base >= 64)
            if (!next_block()) goto done;
          stops &= ~std::uint64_t{0} << (to - base);
        } else if (s[j] != '\n') {  // else no string: the quote is a token of its own
          break;  // it may close after a refill
        }
      } else if (c != 0) {  // a NUL of the input is echoed: the mark lies far behind
        // A `#`: the keyword takes in the blanks before it. A directive of
        // the common shape is taken here, after the output and the lines
        // before it (its warning names its line); the copy goes on after
        // it, unless the store gave the index up. Any other goes to the
        // matcher.
        std::size_t line = i;
        while (line > start && is_blank(s[line - 1])) --line;
        plain_directive d;
        if (!find_plain_directive(line, d)) break;
        if (line > run) out = write_long_gap(out, text + run, line - run);
        if (line >= base) lines += count_bits(b.newlines & ~(~std::uint64_t{0} << (line - base)));
        count_lines(static_cast<unsigned>(lines));
        lines = 0;
        out_used = static_cast<std::size_t>(out - out_buffer);
        take_plain_directive(d);
        index = current_definition_index();
        run = bound = base = next_start;
        if (index.slots == nullptr || !seek(base)) goto done;
        continue;
      }
      if constexpr (filtered) bound = to;
      continue;
    }
    // The identifier's end, in this block or the next.
    std::uint64_t after = bits_from_pair(after_names, after_names_next, k);
    if (after == 0) break;
    std::size_t length = static_cast<unsigned>(__builtin_ctzll(after));
    if constexpr (!filtered) ++identifiers;
    if constexpr (filtered) {
      bound = i + length;
      if (length <= max_indexed_length && !may_be_indexed(index, text + i, length)) continue;
    }
    std::size_t gap = i - run;
    if (gap <= fixed_piece) [[likely]] {
      copy_piece(out, text + run);
      out += gap;
    } else {
      out = write_long_gap(out, text + run, gap);
    }
    replacement r{nullptr, 0, nullptr, ~std::uint64_t{0}};  // a long name: counted as defined
    if (length <= max_indexed_length) [[likely]]
      r = look_up_indexed(index, text + i, length);
    defined -= r.defined;  // one more when all ones
    if (r.text != nullptr && r.length <= fixed_piece) [[likely]] {
      copy_piece(out, r.text);
      out += r.length;
    } else {
      out = write_replacement_slowly(out, r, text + i, length);
    }
    run = i + length;
  }
done:
  if constexpr (filtered) {
    if (bound > run) out = write_long_gap(out, text + run, bound - run);
    run = bound;
  }
  // The lines counted are those before `base`; the caller goes on at `run`.
  if (run >= base)
    lines += newlines_between(s, base, run);
  else
    lines -= newlines_between(s, run, base);
  count_lines(static_cast<unsigned>(lines));
  out_used = static_cast<std::size_t>(out - out_buffer);
  choose_copy(identifiers, defined);
  return run;
}

template <bool filtered>
[[gnu::noinline]] static std::size_t copy_indexed_narrow(std::size_t start) {
  return copy_indexed_text<filtered, false>(start);
}

#ifdef DEFSUB_WIDE_CLASSES
template <bool filtered>
[[gnu::noinline, gnu::target("avx2")]] static std::size_t copy_indexed_wide(std::size_t start) {
  return copy_indexed_text<filtered, true>(start);
}
#endif

static std::size_t copy_by_index(std::size_t start) {
#ifdef DEFSUB_WIDE_CLASSES
  if (classes_are_wide())
    return few_defined ? copy_indexed_wide<true>(start) : copy_indexed_wide<false>(start);
#endif
  return few_defined ? copy_indexed_narrow<true>(start) : copy_indexed_narrow<false>(start);
}

// Whether a look-up in a large table asks the filter first: that spares the
// look-ups of undefined names, and costs every name, defined or not, a
// key and a load of its own. Chosen from the share of names found defined
// lately, as the copy's way is.
static bool filter_first = true;
static defined_share large_share;

static void choose_filter(std::size_t seen, std::size_t defined) {
  add_to_share(large_share, seen, defined);
  filter_first = 2 * large_share.defined < large_share.seen;
}

// Copies ordinary text from the token start `i` and returns where the
// matcher must take over: at a `#` or at the blanks before one (the keyword
// takes them in), or at a token that reaches the end of the buffered bytes
// and may go on after a refill (the blanks before the end included). Every
// stop is a token bound of the full match, so the split, and so the output,
// are the same as token by token.
//
// Newlines are counted a block at a time, from where the walk entered it;
// the bytes that the walk jumps over (inside identifiers and strings) hold
// none.
static std::size_t copy_ordinary_text(std::size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(buffer->storage);
  // A directive's line starts with its `#`: the matcher takes over at once,
  // and classifying the bytes behind it would be wasted.
  if (s[i] == '#') return i;
  if (!out_is_terminal && current_definition_index().slots != nullptr) {
    i = copy_by_index(i);
    if (s[i] == '#') return i;
  }
  const char* text = buffer->storage;
  const std::size_t fill = buffer->fill;
  const unsigned char* limit = s + fill + 2;
  const std::uint64_t newline_stops = out_is_terminal ? ~std::uint64_t{0} : 0;  // a terminal sees each line
  std::size_t run = i;  // start of the bytes not yet echoed
  std::size_t lines = 0;
  std::size_t base = i;  // the block's first byte
  std::size_t lines_from = 0;  // its newlines before this bit are counted
  block b = classify_block_at(s, base, fill);
  const definition_index index = current_definition_index();  // no store happens in here
  const bool prefetch = definition_table_is_large();
  prefetch_pipeline ahead;
  if (prefetch) {
    start_prefetch(ahead, i);
    advance_prefetch(ahead, s, base, fill, limit);
  }
  bool back_over_blanks = false;
  const bool filter = filter_first;
  std::size_t seen = 0;
  std::size_t defined = 0;
  for (;;) {
    if (i - base >= 64) {
      lines += count_bits(b.newlines & bits_from(lines_from));
      lines_from = 0;  // the bytes jumped over lie in identifiers and strings
      if (prefetch) {
        base += (i - base) / 64 * 64;  // on the windows' grid, to take their classes
        b = block_of_window(ahead, s, base, fill);
        advance_prefetch(ahead, s, base, fill, limit);
      } else {
        base = i;
        b = classify_block_at(s, base, fill);
      }
    }
    std::uint64_t stops = (b.stops | (b.newlines & newline_stops)) & bits_from(i - base);
    if (stops == 0) {
      i = base + 64;
      continue;
    }
    unsigned k = static_cast<unsigned>(__builtin_ctzll(stops));
    i = base + k;
    if (b.letters >> k & 1) {
      std::uint64_t after = ~b.names >> k;
      std::size_t j;
      if (after != 0) {
        j = i + static_cast<unsigned>(__builtin_ctzll(after));
      } else {  // it goes on past the block
        j = base + 64;
        while (is_name_byte(s[j])) ++j;
      }
      if (j == fill) break;  // it may go on after a refill
      std::size_t length = j - i;
      const char* name = text + i;
      if (i + 16 > fill + 2 || j + 8 > fill + 2) {  // too near the end for the look-up by words
        write_out(text + run, i - run);
        output_substitution(yyout, name, length);
        i = run = j;
        continue;
      }
      // An undefined identifier is written as it stands: it joins the run.
      if (index.slots != nullptr && length <= max_indexed_length) {
        if (const definition_slot* slot = find_ready_definition(index, words_of_name(name, length))) {
          write_out_readable(text + run, i - run);
          write_replacement(slot, name, length);
          run = j;
        }
      } else if (++seen, !filter || may_be_defined(name_key(name, length))) {
        std::uint64_t value = prefetch ? value_at(ahead, s, i, length, limit) : name_value(s + i, length, limit);
        if (const dict_item* item = find_definition(name, length, value)) {
          write_out(text + run, i - run);
          output_definition(yyout, name, length, item);
          run = j;
          ++defined;
        }
      }
      i = j;
      continue;
    }
    unsigned char c = s[i];
    if (c == '"') {
      std::size_t j = skip_string_body(s, i + 1, fill);
      if (s[j] == '"')
        i = j + 1;
      else if (s[j] == '\n')
        ++i;  // no string: the quote is a token of its own
      else
        break;  // the string may close after a refill
    } else if (c == '\n') {  // to a terminal; counted with its block
      ++i;
      write_out(text + run, i - run);
      run = i;
      yy_flush_output();
    } else if (c == 0 && i < fill) {
      ++i;  // a NUL of the input
    } else {  // a `#`, or the end of the buffered bytes
      back_over_blanks = true;
      break;
    }
  }
  lines += count_bits(b.newlines & bits_from(lines_from) & ~bits_from(i - base));
  count_lines(static_cast<unsigned>(lines));
  if (seen != 0) choose_filter(seen, defined);
  if (back_over_blanks)
    while (i > run && is_blank(s[i - 1])) --i;
  write_out(text + run, i - run);
  return i;
}

#endif

// ---- The scan ----

static bool is_pipe_or_socket(FILE* stream) {
  int saved_errno = errno;
  struct stat st {};
  int fd = fileno(stream);  // none for a stream in memory
  bool pipe = fd >= 0 && fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  errno = saved_errno;
  return pipe;
}

static bool more_than_one_processor() {
  int saved_errno = errno;
  cpu_set_t cpus;
  bool more = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
  errno = saved_errno;
  return more;
}

static void set_up_scanner() {
  if (yyin == nullptr) yyin = stdin;
  if (yyout == nullptr) yyout = stdout;
  out_is_terminal = source_is_terminal(yyout);
  out_is_pipe = is_pipe_or_socket(yyout);
  out_by_thread = out_is_pipe && more_than_one_processor();
#ifdef DEFSUB_WIDE_CLASSES
  wide_classes = has_wide_classes();
  fill_wide_bytes();
#endif
  // NOLINTNEXTLINE(bugprone-sizeof-expression): the stack holds a pointer
  buffer_stack = static_cast<input_buffer**>(std::malloc(sizeof *buffer_stack));
  if (buffer_stack == nullptr) yy_fatal_error("out of dynamic memory in yyensure_buffer_stack()");
  auto* b = static_cast<input_buffer*>(std::malloc(sizeof(input_buffer)));
  if (b == nullptr) yy_fatal_error("out of dynamic memory in yy_create_buffer()");
  b->capacity = initial_capacity;
  b->storage = static_cast<char*>(std::malloc(initial_capacity + 2));
  if (b->storage == nullptr) yy_fatal_error("out of dynamic memory in yy_create_buffer()");
  reset_buffer(b, yyin);
  buffer_stack[0] = buffer = b;
  next_start = 0;
  byte_saved = false;
}

// Finds the next token; false at the end of the input.
static bool next_token() {
  match& m = current;
  m.state = START_STATE;
  m.start = m.cursor = next_start;
  auto* s = reinterpret_cast<unsigned char*>(buffer->storage);
  while (run_match(m, s, buffer->fill) == NO_RULE) {
    refill_result r = refill_buffer();
    s = reinterpret_cast<unsigned char*>(buffer->storage);
    if (r == LAST_MATCH) {
      finish_at_end(m);
      break;
    }
    if (r == END_OF_INPUT) return false;
  }
  return true;
}

int yylex() {
  if (buffer == nullptr) set_up_scanner();
  err_deferred = true;
  for (;;) {
    // The byte behind the last token must be back before the match reads it.
    if (byte_saved) {
      buffer->storage[next_start] = saved_byte;
      byte_saved = false;
    }
#if defined(DEFSUB_FAST_PATH_SWITCH)
    if (directive_items == 0 && !yy_token_by_token) {
      next_start = copy_ordinary_text(next_start);
      if (read_plain_directive()) continue;
    }
#elif !defined(DEFSUB_TOKEN_TRACE)
    if (directive_items == 0) {
      next_start = copy_ordinary_text(next_start);
      if (read_plain_directive()) continue;
    }
#endif
    if (!next_token()) break;
    char* storage = buffer->storage;
    yytext = storage + current.start;
    yyleng = current.end - current.start;
    saved_byte = storage[current.end];
    storage[current.end] = 0;
    byte_saved = true;
    next_start = current.end;
    run_action(current.rule);
  }
  reset_buffer(buffer, yyin);
  next_start = 0;
  yy_flush_output();
  err_deferred = false;
  return 0;
}

void init_lex(FILE* in) {
  yyin = in;
  directive_items = 0;
  ++buffer_moves;  // what was read ahead belongs to the run before, and to its table
  the_key = nullptr;
  line_no = 1;
  if (buffer != nullptr) {
    std::free(buffer->storage);
    std::free(buffer);
    std::free(buffer_stack);
    buffer = nullptr;
    buffer_stack = nullptr;
  }
  out_used = 0;
  err_used = 0;
  err_deferred = false;
}

char* stash_str(const char* text, std::size_t length) {
  char* copy = alloc_dict_text(length + 1);
  std::memcpy(copy, text, length);
  copy[length] = 0;
  return copy;
}

char* stash_str(const char* text) { return stash_str(text, std::strlen(text)); }

std::size_t yy_buffer_capacity() { return buffer != nullptr ? buffer->capacity : 0; }
