// Runs the built program as a separate process, the way users run it, and
// collects everything it writes and how it ended.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct run_result {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when a signal ended the process
  int signal = 0;
};

enum input_mode {
  STDIN_FILE,     // the standard input is a regular file
  STDIN_PIPE,     // a pipe, written in large pieces
  STDIN_DRIBBLE,  // a pipe that receives a few bytes at a time
  ARGUMENT,       // a file named by the only argument
};

struct run_options {
  input_mode mode = STDIN_PIPE;
  std::string input;
  // When set, produces the input piece by piece, for inputs too large to
  // hold; returns false after the last piece.
  std::function<bool(std::string&)> generate;
  std::vector<std::string> args;  // used as given when mode is not ARGUMENT
  std::string stdout_path;        // the output goes to this file instead of a pipe
  bool stop_reading_output = false;  // close our end of the output pipe at once
  bool ignore_sigpipe = false;       // writes into a closed pipe then fail instead
  unsigned long address_space_limit = 0;  // bytes; 0 for none
  std::vector<int> closed_fds;  // of 0, 1, 2: closed when the program starts
  std::string program;          // another program to run in defsub's place
};

run_result run_defsub(const run_options& options);

// One line typed at a terminal and the output it must bring.
struct typed_line {
  std::string line;
  std::string reply;
};

// Runs the program with both its standard input and its output on a
// pseudo-terminal that echoes and translates nothing; the standard error
// goes to a pipe. Each line is typed only once the reply to the one before
// it has appeared in full (or 10 seconds have passed), then the end of the
// input is typed. The result's `out` holds all the terminal showed; `seen`,
// when given, gets what it had shown once each line's reply was awaited.
run_result run_in_terminal(const std::vector<typed_line>& lines, std::vector<std::string>* seen = nullptr);

std::string read_file(const std::string& path);
std::string write_temp_file(const std::string& contents);
