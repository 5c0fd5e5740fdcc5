// Runs the whole filter inside the calling process, as often as wanted: the
// input comes from a stream that can cut it into pieces, interrupt reads
// and fail, and the output, the messages and the exit status are caught.
// Needs the scanner built with the tests' seam (tests/seam/knobs.h).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

struct filter_outcome {
  std::string out;
  std::string err;
  int status = 0;  // 0 when yylex returned, else the status of the early end
  bool operator==(const filter_outcome&) const = default;
};

// How the input reaches the scanner.
struct input_plan {
  std::string data;
  // 0: every read gets all it asks for. Otherwise the seed of the pieces:
  // reads of random short lengths, some failing with EINTR first.
  std::uint64_t pieces_seed = 0;
  // Reads deliver the bytes before this offset, then fail with fail_errno.
  std::size_t fail_at = std::string::npos;
  int fail_errno = EIO;
  // When set, the input is checked as defsub-check does, under this label.
  const char* check_label = nullptr;
};

filter_outcome run_filter(const input_plan& plan);

// The same for a harness that holds the fast ways against the plain one:
// with ordinary text taken token by token through the actions when
// `token_by_token` is set.
filter_outcome run_filter(const input_plan& plan, bool token_by_token);

// For reports: the bytes with everything outside printable ASCII escaped.
std::string printable(const std::string& bytes);
