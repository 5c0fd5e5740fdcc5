// The output and the messages: one buffer of what a pipe holds, delivered when
// full, at each line end to a terminal, before each wait for a terminal line and
// at the end, just after the messages' buffer. A failed write ends the run.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#if defined(__GLIBC__)
#include <stdio_ext.h>
#endif

#include "knobs.h"
#include "private.h"

namespace {

// Linux's default pipe size: a write of it takes one wake-up of the reader; a
// larger one waits for the reader halfway.
constexpr std::size_t out_capacity = std::size_t{1} << 16;

constexpr std::size_t err_capacity = 4096;
char err_buffer[err_capacity];
std::size_t err_used;
bool err_deferred;  // during a scan

void deliver_errors() {
  if (err_used == 0) return;
  std::size_t used = err_used;
  err_used = 0;
  std::fwrite(err_buffer, 1, used, stderr);
}

[[noreturn]] void report_write_failure() {
  error_message("Error: cannot write the standard output\n");
  end_run(2);
}

// From where the bytes lie, a pipe's worth a write: one write of megabytes has
// writer and reader wake each other every 64 KiB with nothing done between.
void deliver(const char* bytes, std::size_t length) {
  if (checker != nullptr) return;  // a check writes no text
  for (std::size_t done = 0; done < length; done += out.capacity) {
    std::size_t n = std::min(out.capacity, length - done);
    if (std::fwrite(bytes + done, 1, n, yyout) != n) report_write_failure();
  }
  if (std::fflush(yyout) != 0) report_write_failure();
}

}  // namespace

output_buffer out{nullptr, 0, out_capacity};
bool out_is_terminal;

namespace {

// Ours is the stream's buffer: one more would copy every byte again and, at 4096
// bytes, write ours in two calls, the last block kept back until the flush. Only
// for a stream unwritten and with a file descriptor; a terminal keeps its own.
void write_output_unbuffered(FILE* stream) {
#if defined(__GLIBC__)
  if (out_is_terminal || fileno(stream) < 0 || __fbufsize(stream) != 0) return;
  int saved_errno = errno;
  setvbuf(stream, nullptr, _IONBF, 0);
  errno = saved_errno;
#else
  (void)stream;
#endif
}

}  // namespace

void set_up_output() {
  if (out.bytes == nullptr) {  // not static: an address space too small for it ends the run with a message
    out.bytes = static_cast<char*>(std::malloc(out_capacity));
    if (out.bytes == nullptr) yy_fatal_error("out of dynamic memory in yy_create_buffer()");
  }
  int saved_errno = errno;  // isatty sets it when the answer is no
  out_is_terminal = checker == nullptr && isatty(fileno(yyout)) > 0;
  errno = saved_errno;
  write_output_unbuffered(yyout);
}

void flush_output() {
  deliver_errors();
  if (out.used == 0) return;
  std::size_t used = out.used;
  out.used = 0;
  deliver(out.bytes, used);
}

void write_out_slowly(const char* bytes, std::size_t length) {
  // The room left first, so that every write but the last is of a whole buffer,
  // not of what happened to be buffered before a long stretch.
  if (out.used < out.capacity) {
    std::size_t room = out.capacity - out.used;
    std::memcpy(out.bytes + out.used, bytes, room);
    out.used = out.capacity;
    bytes += room;
    length -= room;
  }
  flush_output();
  if (length < out.capacity) {
    std::memcpy(out.bytes, bytes, length);
    out.used = length;
    return;
  }
  deliver(bytes, length);  // a text longer than the buffer
}

void yy_output(FILE* stream, const char* bytes, std::size_t length) {
  if (stream == yyout)
    write_out(bytes, length);
  else
    std::fwrite(bytes, 1, length, stream);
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
  if (!err_deferred || length > err_capacity) return nullptr;
  if (length > err_capacity - err_used) deliver_errors();
  return err_buffer + err_used;
}

void yy_error_written(std::size_t length) { err_used += length; }

void error_message(std::string_view text) { yy_error_output(text.data(), text.size()); }

void defer_messages(bool during_scan) {
  if (!during_scan) deliver_errors();
  err_deferred = during_scan;
}

void forget_output() {
  out.used = 0;
  err_used = 0;
  err_deferred = false;
}

void end_run(int status) {
  deliver_errors();
  knobs::before_exit(status);
  std::exit(status);
}

void yy_fatal_error(const char* msg) {
  // The messages before the output, so that a failing write cannot hide them.
  deliver_errors();
  if (checker != nullptr) checker->out_of_memory();  // a check's only fatal errors are of memory
  std::fprintf(stderr, "%s\n", msg);
  flush_output();
  end_run(2);
}
