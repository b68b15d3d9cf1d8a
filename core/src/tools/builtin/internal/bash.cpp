#include "tools/builtin/internal/bash.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "platform/await.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/subprocess.hpp"
#include "platform/text.hpp"
#include "tools/builtin/args.hpp"
#include "tools/output_cap.hpp"

namespace zuv::tools::builtin {

namespace {

using platform::CancellationToken;
using platform::Clock;
using platform::Deadline;

constexpr std::size_t kReadChunk = 65536;

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The live output of one call. Each line goes out as its own delta while the
// channel has room, a long one in pieces of at most kMaxLiveEventBytes. Once
// the channel is full, lines gather into such pieces that go out, in order,
// as soon as there is room, so the pipe reader never waits for the channel
// and the command's time limit is the command's alone. At most
// kMaxLiveHeldBytes wait so: past that, lines are counted and skipped until
// what waits has gone, and then a notice says how many bytes were skipped.
// Once everything waiting has gone, lines go out one by one again. The
// channel tells no one when it has room: while pieces wait, it is tried
// again every kLiveRetry. A listener that takes nothing is waited for until
// the command's limit at the most; what it has not taken by then is dropped
// (the result holds it). Used by one coroutine only.
class LiveOutput {
 public:
  static constexpr auto kLiveRetry = std::chrono::milliseconds(10);

  explicit LiveOutput(const std::optional<platform::Sender<ToolStreamEvent>>& tx)
      : tx_(tx && !tx->is_closed() ? &*tx : nullptr), open_(tx_ != nullptr) {}

  // A piece of a line, and the line feed that ends it when `eol`.
  void write(std::string_view text, bool eol) {
    if (!open_) return;
    if (!flush()) return hold(text, eol);
    // Nothing waits to go out: this piece may overtake nothing.
    const std::size_t tail = eol ? 1 : 0;
    while (text.size() + tail > BashTool::kMaxLiveEventBytes) {
      const std::size_t n = platform::floor_char_boundary(text, BashTool::kMaxLiveEventBytes);
      std::string piece(text.substr(0, n));
      if (!try_send(piece)) return hold(text, eol);
      text.remove_prefix(n);
    }
    if (text.size() + tail == 0) return;
    std::string chunk;
    chunk.reserve(text.size() + tail);
    chunk.append(text);
    if (eol) chunk.push_back('\n');
    if (!try_send(chunk)) hold(text, eol);
  }

  // Sends what waits while the channel has room; true when nothing waits
  // any more (or the channel is gone).
  bool flush() {
    while (open_) {
      if (!waiting_.empty()) {
        const std::size_t size = waiting_.front().size();
        if (!try_send(waiting_.front())) return false;
        waiting_.pop_front();
        held_ -= size;
      } else if (skipping_) {
        // Everything held before the skip is sent: the notice comes in its place.
        std::string notice = fmt::format("[... {} bytes of output skipped ...]\n", skipped_);
        if (!try_send(notice)) return false;
        skipped_ = 0;
        skipping_ = false;
      } else {
        return true;
      }
    }
    return true;
  }

  bool waiting() const { return open_ && (!waiting_.empty() || skipping_); }

  // Returns once everything gathered is sent, the channel is gone, the
  // deadline has passed or the call is cancelled.
  platform::Async<void> finish(Deadline deadline, const CancellationToken& cancel) {
    while (!flush()) {
      if (deadline && Clock::now() >= *deadline) co_return;
      Clock::time_point next = Clock::now() + kLiveRetry;
      if (deadline && *deadline < next) next = *deadline;
      if (!co_await platform::sleep_until(next, &cancel)) co_return;
    }
  }

 private:
  // True when the piece went (it is then moved from); false when the channel
  // is full (the piece stays) or closed, which ends the sending: the reading
  // goes on.
  bool try_send(std::string& piece) {
    ToolStreamEvent event{std::move(piece)};
    switch (tx_->try_send_keeping(event)) {
      case platform::Sender<ToolStreamEvent>::TrySend::Ok:
        return true;
      case platform::Sender<ToolStreamEvent>::TrySend::Closed:
        open_ = false;
        waiting_.clear();
        return false;
      case platform::Sender<ToolStreamEvent>::TrySend::Full:
        piece = std::move(event.text);
        return false;
    }
    return false;
  }

  // The piece (or the rest of it) joins the waiting pieces, or is skipped.
  void hold(std::string_view text, bool eol) {
    if (!open_) return;
    const std::size_t tail = eol ? 1 : 0;
    const std::size_t size = text.size() + tail;
    if (size == 0) return;
    if (skipping_ || held_ + size > BashTool::kMaxLiveHeldBytes) {
      skipping_ = true;
      skipped_ += size;
      return;
    }
    held_ += size;
    if (waiting_.empty() || waiting_.back().size() + size > BashTool::kMaxLiveEventBytes) {
      while (text.size() + tail > BashTool::kMaxLiveEventBytes) {
        const std::size_t n = platform::floor_char_boundary(text, BashTool::kMaxLiveEventBytes);
        waiting_.emplace_back(text.substr(0, n));
        text.remove_prefix(n);
      }
      waiting_.emplace_back().reserve(BashTool::kMaxLiveEventBytes);
    }
    waiting_.back().append(text);
    if (eol) waiting_.back().push_back('\n');
  }

  const platform::Sender<ToolStreamEvent>* const tx_;
  bool open_;                         // lines are still to be sent
  std::deque<std::string> waiting_;  // pieces waiting for room, in order
  std::size_t held_ = 0;             // bytes in waiting_
  bool skipping_ = false;            // lines are skipped until waiting_ is sent
  std::uint64_t skipped_ = 0;        // bytes skipped since the last notice
};

// Where the output goes: the result, under the shared cap, and the live output.
class LineSink {
 public:
  explicit LineSink(LiveOutput& live) : live_(live) {}

  // A piece of a line, and its end when `eol`.
  void write(std::string_view text, bool eol) {
    cap_.append(text);
    if (eol) cap_.append("\n");
    live_.write(text, eol);
  }

  std::string take() { return std::move(cap_).take(); }

 private:
  LiveOutput& live_;
  OutputCap cap_;
};

struct Stream {
  int fd;
  platform::Utf8Decoder decoder;
  std::string pending;  // decoded text after the last line feed
  bool in_line = false;  // part of the line after it is handed on already
  bool open = true;

  explicit Stream(int f) : fd(f), open(f >= 0) {}

  // Hands on every whole line, and of an unfinished one longer than the
  // cap what it has so far: a line without end holds no more memory than
  // that and a read. Shorter lines stay whole in the merge of the streams.
  void emit_lines(LineSink& sink) {
    std::size_t from = 0;
    for (std::size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', from)) {
      std::string_view line(pending.data() + from, nl - from);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      sink.write(line, true);
      from = nl + 1;
      in_line = false;
    }
    std::size_t rest = pending.size() - from;
    if (rest >= BashTool::kMaxOutputBytes) {
      // A "\r" at the end waits: the "\n" after it would drop it.
      const std::size_t part = pending.back() == '\r' ? rest - 1 : rest;
      sink.write(std::string_view(pending.data() + from, part), false);
      from += part;
      in_line = true;
    }
    pending.erase(0, from);
  }

  // One read. End of file or a read error ends the stream, flushing its last line.
  void read_some(LineSink& sink) {
    char buf[kReadChunk];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      pending += decoder.finish();
      emit_lines(sink);
      if (!pending.empty() || in_line) sink.write(pending, true);  // a last line without "\n"
      pending.clear();
      open = false;
      return;
    }
    pending += decoder.push(std::string_view(buf, static_cast<std::size_t>(n)));
    emit_lines(sink);
  }
};

bool passed(const Deadline& d) { return d && Clock::now() >= *d; }

// The limit in whole seconds as a deadline; one too far off to represent never fires.
Deadline deadline_for(std::uint64_t timeout_ms) {
  const std::uint64_t secs = timeout_ms / 1000;
  constexpr std::uint64_t kFarOff = 100ull * 365 * 24 * 3600;  // a century
  if (secs > kFarOff) return std::nullopt;
  return Clock::now() + std::chrono::seconds(secs);
}

ToolOutput run_in_sandbox(BashSandbox& sandbox, const std::string& command) {
  BashSandboxOutput r;
  try {
    r = sandbox.exec_command(command, "/workspace");
  } catch (const Error& e) {
    throw Error("Sandbox bash execution failed: " + e.message(), e);
  } catch (const std::exception& e) {
    throw Error(std::string("Sandbox bash execution failed: ") + e.what());
  }
  ToolOutput out;
  out.content = r.stdout_text + r.stderr_text;
  out.success = r.exit_code == 0;
  out.metadata = Value{{"exit_code", r.exit_code}};
  return out;
}

struct ProcessOutput {
  enum class End { Finished, TimedOut, Cancelled };
  std::string output;
  End end = End::Finished;
};

// Reads the child's standard output and standard error to their ends, merged
// line by line in arrival order, decoded lossily. Keeps the output under the
// shared cap and hands all of it to `live`. Stops early when `deadline`
// passes or `cancel` fires; the caller then kills the process group. Waits
// on the awaiting loop, not a thread.
platform::Async<ProcessOutput> read_process_output(platform::Subprocess& child, Deadline deadline, LiveOutput& live,
                                                   const CancellationToken& cancel) {
  LineSink sink(live);
  Stream streams[2] = {Stream(child.take_stdout()), Stream(child.take_stderr())};
  OwnedFd out_fd(streams[0].fd), err_fd(streams[1].fd);

  ProcessOutput result;
  unsigned turn = 0;
  while (streams[0].open || streams[1].open) {
    // While lines wait for room in the channel, it is tried again soon.
    Deadline wake = deadline;
    if (live.waiting()) {
      const auto retry = Clock::now() + LiveOutput::kLiveRetry;
      if (!wake || retry < *wake) wake = retry;
    }
    const auto ready = co_await platform::fd_ready(
        std::array<int, 2>{streams[0].open ? streams[0].fd : -1, streams[1].open ? streams[1].fd : -1}, wake, &cancel);
    if (ready == platform::FdReady::Ready) {
      pollfd fds[2];
      int idx[2];
      nfds_t n = 0;
      // Streams that are ready together are taken in alternating order.
      for (unsigned k = 0; k < 2; ++k) {
        unsigned s = (turn + k) % 2;
        if (streams[s].open) {
          fds[n] = {streams[s].fd, POLLIN, 0};
          idx[n++] = static_cast<int>(s);
        }
      }
      ++turn;
      int rc = ::poll(fds, n, 0);
      if (rc < 0 && errno != EINTR) throw Error(fmt::format("poll failed: {}", std::strerror(errno)));
      for (nfds_t i = 0; rc > 0 && i < n; ++i) {
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) streams[idx[i]].read_some(sink);
      }
    }
    live.flush();
    if (!streams[0].open && !streams[1].open) break;
    if (cancel.is_cancelled()) {
      result.end = ProcessOutput::End::Cancelled;
      break;
    }
    if (passed(deadline)) {
      result.end = ProcessOutput::End::TimedOut;
      break;
    }
  }
  result.output = sink.take();
  co_return result;
}

}  // namespace

BashTool::BashTool()
    : BuiltinTool("bash",
                  "Execute a shell command in the workspace directory. On Windows this runs in a hidden PowerShell "
                  "session, not GNU bash. Use for running commands, installing packages, and running tests.") {}

Value BashTool::parameters() const {
  return arguments_schema(
      {{"command",
        property("string",
                 "Required. The exact shell command to execute. Always provide this exact field name: 'command'. On "
                 "Windows the command must be PowerShell-compatible; the tool provides a small compatibility shim "
                 "for curl, wget, bare HTTP verbs (GET/POST/PUT/PATCH/DELETE/OPTIONS), which, and head.")},
       {"timeout", property("integer", "Optional. Timeout in milliseconds. Default: 120000.")}},
      {"command"},
      Value::array({Value{{"command", "pytest packages/core -k parser"}},
                    Value{{"command", "npm test"}, {"timeout", 300000}}}));
}

platform::Async<ToolOutput> BashTool::execute(const Value& arguments, const ToolContext& context) const {
  const std::string* command = string_arg(arguments, "command");
  if (!command) co_return ToolOutput::error(required_message("command"));
  if (auto refused = refuse_nul("command", command)) co_return *refused;
  // The embedding program's sandbox answers on the calling thread: a thread
  // of the blocking pool.
  if (context.sandbox)
    co_return co_await platform::on_blocking_pool([&] { return run_in_sandbox(*context.sandbox, *command); });

  const std::uint64_t timeout_ms = unsigned_arg(arguments, "timeout").value_or(kDefaultTimeoutMs);
  const Deadline deadline = deadline_for(timeout_ms);

  platform::SubprocessOptions opts;
  opts.program = "bash";
  opts.args = {"-c", *command};
  opts.cwd = context.workspace.string();
  if (context.command_env) {
    for (const auto& [k, v] : *context.command_env) opts.env.emplace_back(k, v);
  }
  // stdin stays /dev/null; the child leads its own process group so that a
  // time-out or cancellation can kill everything it started.
  opts.pipe_stdin = false;
  opts.new_process_group = true;
  opts.kill_on_drop = true;

  std::optional<platform::Subprocess> child;
  try {
    // posix_spawn holds its caller until the child has run exec: not a worker.
    child.emplace(co_await platform::on_work_pool([&opts] { return platform::Subprocess::spawn(opts); }));
  } catch (const Error& e) {
    std::string reason = e.message();
    const std::string prefix = "Failed to spawn " + opts.program + ": ";
    if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
    throw e.with_message("Failed to spawn shell: " + reason);
  }

  const CancellationToken cancel = context.cancel ? *context.cancel : CancellationToken();
  LiveOutput live(context.event_tx);
  ProcessOutput read = co_await read_process_output(*child, deadline, live, cancel);

  std::optional<platform::ExitStatus> status;
  if (read.end == ProcessOutput::End::Finished) {
    // Bounded by the same limit: a command that closed its streams but runs on
    // is ended like one that is still writing.
    status = co_await child->wait_async(deadline, &cancel);
    if (!status) read.end = cancel.is_cancelled() ? ProcessOutput::End::Cancelled : ProcessOutput::End::TimedOut;
  }
  if (!status) {
    child->kill(SIGKILL);
    co_await child->wait_async();
    co_await live.finish(deadline, cancel);
    if (read.end == ProcessOutput::End::Cancelled)
      co_return ToolOutput::error(read.output + "\n\n[Command cancelled]");
    co_return ToolOutput::error(read.output + fmt::format("\n\n[Command timed out after {}ms]", timeout_ms));
  }

  // After the command the listener is waited for until the command's limit.
  co_await live.finish(deadline, cancel);
  const std::int32_t exit_code = status->code ? *status->code : -1;
  ToolOutput out;
  out.content = std::move(read.output);
  out.success = exit_code == 0;
  out.metadata = Value{{"exit_code", exit_code}};
  co_return out;
}

}  // namespace zuv::tools::builtin
