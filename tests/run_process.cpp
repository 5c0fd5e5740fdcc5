/*
 * Starts the program in a forked child with its standard streams on pipes, files or a
 * pseudo-terminal, then gathers its output and how it ended. run_defsub feeds the input and drains
 * both outputs from a single poll loop, so that neither process waits forever on a full pipe.
 * run_in_terminal instead types line by line and waits for each reply. In both, the child wires
 * its descriptors before exec_defsub replaces it, and the parent closes its copies of the child's
 * ends, without which the end of the output would never show.
 */
#include "run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <utmp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// _Exit skips exit handlers and stdio flushing, so a forked child does not write out buffered
// output inherited from the parent. Called in the parent, it ends the whole test process.
[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::_Exit(127);
}

// For the child only; it does not return. execv wants writable char pointers, so `copies` owns the
// strings, and their addresses are taken only once the vector is complete.
void exec_defsub(std::string program, const std::vector<std::string>& args, bool ignore_sigpipe = false) {
  std::vector<char*> argv;
  if (program.empty()) program = DEFSUB_BINARY;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  signal(SIGPIPE, ignore_sigpipe ? SIG_IGN : SIG_DFL);  // an ignored signal stays ignored across exec
  execv(program.c_str(), argv.data());
  die("execv");
}

// After a signal `status` keeps its initial -1, and `signal` tells which one it was.
void collect_status(pid_t pid, run_result& r) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
}

// False means the end of the stream or a real error; an interrupted read returns true with nothing
// appended, so the caller simply tries again.
bool read_some(int fd, std::string& into) {
  char chunk[65536];
  ssize_t n = read(fd, chunk, sizeof chunk);
  if (n > 0) {
    into.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && errno == EINTR;
}

}  // namespace

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The caller owns the file and has to unlink it. The loop is there because write may take only
// part of the data.
std::string write_temp_file(const std::string& contents) {
  char path[] = "/tmp/defsub-test-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) die("mkstemp");
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n <= 0) die("write");
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return path;
}

run_result run_defsub(const run_options& o) {
  // Writing to a program that has stopped reading must fail with EPIPE instead of killing the
  // tests. exec_defsub sets the child's own disposition.
  signal(SIGPIPE, SIG_IGN);
  std::string temp;
  std::vector<std::string> args = o.args;
  if (o.mode == STDIN_FILE || o.mode == ARGUMENT) {
    temp = write_temp_file(o.input);
    if (o.mode == ARGUMENT) args = {temp};
  }
  int in_pipe[2] = {-1, -1}, out_pipe[2], err_pipe[2];
  bool piped_input = o.mode == STDIN_PIPE || o.mode == STDIN_DRIBBLE;
  if ((piped_input && pipe(in_pipe) < 0) || pipe(out_pipe) < 0 || pipe(err_pipe) < 0) die("pipe");
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (piped_input) {
      dup2(in_pipe[0], 0);
    } else {
      int fd = open(o.mode == STDIN_FILE ? temp.c_str() : "/dev/null", O_RDONLY);
      dup2(fd, 0);
    }
    if (!o.stdout_path.empty()) {
      int fd = open(o.stdout_path.c_str(), O_WRONLY);
      if (fd < 0) die("open stdout");
      dup2(fd, 1);
    } else {
      dup2(out_pipe[1], 1);
    }
    dup2(err_pipe[1], 2);
    // Must follow the dup2 calls. A child that kept its copy of the input pipe's write end would
    // never see the end of its input.
    for (int fd = 3; fd < 64; ++fd) close(fd);
    for (int fd : o.closed_fds) close(fd);
    if (o.address_space_limit != 0) {
      rlimit limit{o.address_space_limit, o.address_space_limit};
      setrlimit(RLIMIT_AS, &limit);
    }
    exec_defsub(o.program, args, o.ignore_sigpipe);
  }
  if (piped_input) close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (o.stop_reading_output) close(out_pipe[0]);

  run_result r;
  int to_child = piped_input ? in_pipe[1] : -1;
  // poll reports room for some bytes, not for a whole piece. A blocking write could then stall
  // while the program itself waits for its full output pipe to be read.
  if (to_child >= 0) fcntl(to_child, F_SETFL, O_NONBLOCK);
  std::string pending = o.generate ? std::string() : o.input;
  std::size_t written = 0;
  bool more_to_generate = static_cast<bool>(o.generate);
  unsigned dribble_step = 0;
  bool out_open = !o.stop_reading_output, err_open = true;
  while (out_open || err_open) {
    // The next piece is requested only when the last is fully written. A final piece that comes
    // with false is still sent; the pipe is closed on the pass that finds nothing left.
    if (to_child >= 0 && written == pending.size()) {
      pending.clear();
      written = 0;
      if (more_to_generate) more_to_generate = o.generate(pending);
      if (pending.empty() && !more_to_generate) {
        close(to_child);
        to_child = -1;
      }
    }
    pollfd fds[3];
    int n = 0;
    int out_at = -1, err_at = -1, in_at = -1;
    if (out_open) fds[out_at = n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[err_at = n++] = {err_pipe[0], POLLIN, 0};
    if (to_child >= 0) fds[in_at = n++] = {to_child, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      die("poll");
    }
    // Testing for any event, not just POLLIN, also catches a hang-up, which read_some then turns
    // into the end of the stream.
    if (out_at >= 0 && fds[out_at].revents != 0 && !read_some(out_pipe[0], r.out)) {
      close(out_pipe[0]);
      out_open = false;
    }
    if (err_at >= 0 && fds[err_at].revents != 0 && !read_some(err_pipe[0], r.err)) {
      close(err_pipe[0]);
      err_open = false;
    }
    if (in_at >= 0 && fds[in_at].revents != 0) {
      std::size_t amount = pending.size() - written;
      // Piece sizes cycle through 1 to 7 bytes, and the pause after each write gives the program
      // time to read them separately.
      if (o.mode == STDIN_DRIBBLE) amount = std::min<std::size_t>(amount, 1 + dribble_step++ % 7);
      ssize_t w = write(to_child, pending.data() + written, amount);
      if (w > 0) {
        written += static_cast<std::size_t>(w);
        if (o.mode == STDIN_DRIBBLE) std::this_thread::sleep_for(std::chrono::microseconds(100));
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        close(to_child);  // the program stopped reading
        to_child = -1;
        more_to_generate = false;
      }
    }
  }
  if (to_child >= 0) close(to_child);
  collect_status(pid, r);
  if (!temp.empty()) unlink(temp.c_str());
  return r;
}

run_result run_in_terminal(const std::vector<typed_line>& lines, std::vector<std::string>* seen) {
  int err_pipe[2];
  if (pipe(err_pipe) < 0) die("pipe");
  // The terminal is set up before the fork: set up in the child, it raced
  // with the first typed line, which was then echoed.
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) die("openpty");
  termios t;
  tcgetattr(slave, &t);
  // With echo on, typed lines would mix with the replies in `out`; with output processing on, each
  // "\n" could arrive as "\r\n".
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tcsetattr(slave, TCSANOW, &t);
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    close(master);
    if (login_tty(slave) < 0) die("login_tty");
    // login_tty has just put all three standard streams on the terminal, so the standard error can
    // be moved to its pipe only after it.
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    close(err_pipe[1]);
    exec_defsub({}, {});
  }
  close(slave);
  close(err_pipe[1]);
  run_result r;
  // Compares lengths only, against everything shown so far; the contents are left to the caller.
  // Polling in 100 ms steps lets the 10-second deadline be checked while the terminal is silent.
  auto wait_for = [&](const std::string& wanted) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (r.out.size() < wanted.size() && std::chrono::steady_clock::now() < deadline) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) > 0 && !read_some(master, r.out)) break;
    }
  };
  std::string expected;
  for (const typed_line& l : lines) {
    // The reply to the line before must be there before this one is typed.
    // A program that has already ended (a malformed directive) reads no more.
    if (write(master, l.line.data(), l.line.size()) != static_cast<ssize_t>(l.line.size())) break;
    expected += l.reply;
    wait_for(expected);
    if (seen != nullptr) seen->push_back(r.out);
  }
  char end_of_input = 4;  // VEOF at the start of a line
  (void)!write(master, &end_of_input, 1);
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0 || !read_some(master, r.out)) break;  // EIO once the program is gone
  }
  while (read_some(err_pipe[0], r.err)) {
  }
  close(err_pipe[0]);
  close(master);
  collect_status(pid, r);
  return r;
}
