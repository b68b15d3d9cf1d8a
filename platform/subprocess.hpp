#pragma once
// Child processes over posix_spawn and pipes. Every descriptor is O_CLOEXEC,
// the child runs in its own process group, and the whole group is killed when
// the handle is dropped while the child still runs. No SIGCHLD handler is
// installed: children are reaped with waitpid on their own pid only. The
// awaited forms (wait_async, fd_ready, fd_writable, run_to_completion) hold
// no thread: the loop of the awaiting coroutine watches the descriptors.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async.hpp"
#include "platform/cancel.hpp"

namespace zuv::platform {

enum class FdReady { Ready, Timeout, Cancelled };

// Waits until one of the two descriptors (a -1 is skipped) is readable, at its end
// or failed, the deadline passes or the token is cancelled, whichever is
// first; a poll() with no time-out then tells which. Under a loop only;
// nothing else may watch these descriptors on that loop meanwhile.
Async<FdReady> fd_ready(std::array<int, 2> fds, Deadline deadline = std::nullopt,
                        const CancellationToken* token = nullptr);
// The same for room to write in one descriptor (or its failure): for a
// non-blocking pipe that was full.
Async<FdReady> fd_writable(int fd, Deadline deadline = std::nullopt, const CancellationToken* token = nullptr);

struct SubprocessOptions {
  std::string program;                  // looked up on PATH when it has no "/"
  std::vector<std::string> args;        // arguments after argv[0]
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the inherited environment
  std::vector<std::string> env_remove;  // removed from the inherited environment
  bool clear_env = false;               // start from an empty environment
  bool pipe_stdin = false;              // otherwise stdin is /dev/null
  bool pipe_stdout = true;              // otherwise /dev/null
  bool pipe_stderr = true;              // otherwise /dev/null
  bool stderr_to_stdout = false;        // both streams on the stdout pipe
  bool inherit_stderr = false;          // the host's own stderr (overrides pipe_stderr)
  bool new_process_group = true;
  bool kill_on_drop = true;
};

struct ExitStatus {
  std::optional<int> code;    // exit code when the child exited
  std::optional<int> signal;  // signal number when it was killed
  bool success() const { return code && *code == 0; }
};

class Subprocess {
 public:
  // Throws zuv::Error ("Failed to spawn {program}: {strerror}", the system's
  // error as its cause) when the child cannot start, "Failed to spawn {program}: arguments must not contain NUL
  // characters" when the program, an argument, the directory or a variable does.
  static Subprocess spawn(const SubprocessOptions& opts);

  Subprocess(Subprocess&&) noexcept;
  Subprocess& operator=(Subprocess&&) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }

  // Writes all of data to the child's stdin; false when the pipe is closed.
  bool write_stdin(std::string_view data);
  void close_stdin();
  // Hands the pipe ends over to the caller (who then closes them).
  int take_stdout();
  int take_stderr();
  int take_stdin();

  // Non-blocking: the status once the child has exited. A child reaped by
  // someone else (a host with SIGCHLD ignored) reports neither code nor signal.
  std::optional<ExitStatus> try_wait();
  // Waits for exit until the deadline or cancellation (nullopt then; the child runs on).
  std::optional<ExitStatus> wait(Deadline deadline = std::nullopt, const CancellationToken* token = nullptr);
  // The same, awaited: the loop watches the child's pidfd (without one, the
  // exit is looked for at a growing period, up to 50 ms).
  Async<std::optional<ExitStatus>> wait_async(Deadline deadline = std::nullopt,
                                              const CancellationToken* token = nullptr);
  // Sends sig to the whole process group (or to the child alone without one).
  // Does nothing once the child has been reaped (its pid may be reused), nor
  // in a process forked from the one that started it: the child is not its own.
  void kill(int sig = 9);
  bool running();

 private:
  Subprocess() = default;
  void close_fds();
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
  bool group_ = true;
  bool kill_on_drop_ = true;
  pid_t owner_ = -1;  // the process that started the child
  std::optional<ExitStatus> status_;
};

// What a child wrote and how it ended, each stream read to its end and
// decoded lossily (invalid UTF-8 becomes U+FFFD).
struct CompletedProcess {
  std::string stdout_text;
  std::string stderr_text;
  ExitStatus status;
  bool killed = false;  // the deadline or the token came first: the group was killed
};

// Spawns with standard output and standard error piped apart, feeds `input`
// to standard input (/dev/null without one), reads both streams to their ends
// and awaits the exit, all on the awaiting loop. At the deadline or the
// token's cancellation the child's group is killed and reaped, and what it
// wrote until then is returned. Throws zuv::Error as spawn does when the
// child cannot start.
Async<CompletedProcess> run_to_completion(SubprocessOptions opts, std::optional<std::string> input = std::nullopt,
                                          Deadline deadline = std::nullopt,
                                          const CancellationToken* token = nullptr);

// Reads lines from a descriptor, decoding UTF-8 lossily (invalid bytes become
// U+FFFD, an incomplete sequence at a chunk end is carried to the next chunk).
// Never stops on bad input; a final line without "\n" is returned at EOF.
class LineReader {
 public:
  explicit LineReader(int fd, bool own_fd = true);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  enum class Status { Line, Eof, Timeout, Cancelled };
  // The next line without its "\n" (nor the "\r" of a "\r\n"). A deadline or
  // token ends the wait; the partial line read so far is kept for the next call.
  Status next_line(std::string& out, Deadline deadline = std::nullopt,
                   const CancellationToken* token = nullptr);
  // Reads everything to EOF, lossily decoded.
  std::string read_all();

 private:
  int fd_;
  bool own_;
  std::string buf_;       // decoded text; bytes before head_ were returned already
  std::size_t head_ = 0;
  std::string pending_;   // incomplete UTF-8 tail
  bool eof_ = false;
  bool fill(Deadline deadline, const CancellationToken* token, Status& why);
};

}  // namespace zuv::platform
