#include "harness/src/transport/stdio.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>

#include "harness/src/error.hpp"
#include "platform/await.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/subprocess.hpp"
#include "platform/text.hpp"

namespace zuv_qlx::transport::stdio {

namespace platform = zuv::platform;

namespace {

constexpr std::string_view kLogTarget = "zuv_qlx::transport::stdio";

std::string os_error_text(int err) { return std::error_code(err, std::system_category()).message(); }

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// The child and its standard output: what the reader coroutine needs, which
// it keeps until it has seen the output's end or the stop.
struct StdioTransport::Output {
  PendingRequests pending;
  platform::CancellationToken stop;
  std::optional<platform::Subprocess> process;
  int pid = -1;

  // Hands each response in the output (whose descriptor it owns) to its
  // request until the output ends, then fails the requests still waiting
  // and reaps the child.
  static platform::Async<void> read(std::shared_ptr<Output> self, int fd) {
    std::string buf;
    std::size_t scanned = 0;  // buf holds no "\n" before this
    std::string chunk(8192, '\0');
    bool ended = false;
    while (!ended) {
      if (co_await platform::fd_ready({fd, -1}, std::nullopt, &self->stop) == platform::FdReady::Cancelled) break;
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n > 0) {
        buf.append(chunk.data(), static_cast<std::size_t>(n));
        std::size_t from = 0;
        for (std::size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos; scanned = from = nl + 1)
          self->take(std::string_view(buf).substr(from, nl + 1 - from));
        buf.erase(0, from);
        scanned = buf.size();
        continue;
      }
      // The end: an unterminated last line counts, one that a read error broke off does not.
      if (n == 0 && !buf.empty()) self->take(buf);
      ended = true;
    }
    ::close(fd);
    if (!ended) co_return;
    // The output is over, so nothing can answer a request: those that wait,
    // and any sent later, fail now rather than at their time limit.
    self->pending.fail_all();
    // Reap the child when it exits, so it leaves no zombie.
    (void)co_await self->process->wait_async(std::nullopt, &self->stop);
  }

 private:
  void take(std::string_view line) {
    // One garbled line costs only itself: the responses after it still count.
    if (!platform::is_valid_utf8(line)) {
      platform::log::warn(kLogTarget, "Skipped a harness output line that is not valid UTF-8",
                          {{"pid", pid}, {"bytes", line.size()}});
      return;
    }
    protocol::QlxResponse response;
    try {
      response = protocol::parse_response(line);
    } catch (const std::exception&) {
      return;  // blank lines, other text, the harness's own notifications
    }
    pending.deliver(std::move(response));
  }
};

// The child's standard input. A line goes straight into the pipe when no
// other waits before it; what the pipe cannot take at once waits, in order,
// for a coroutine that awaits room in the pipe, and its sender awaits that.
// So no write waits on a thread for a child that reads slowly, and lines
// never interleave.
struct StdioTransport::Input : std::enable_shared_from_this<Input> {
  struct Line {
    std::string text;
    std::size_t written = 0;
    platform::OneshotSender<int> done;  // 0, or the errno of the failed write
  };

  std::mutex mu;
  std::deque<Line> waiting;
  bool finishing = false;  // the coroutine that finishes the waiting lines runs
  bool closed = false;
  int fd = -1;  // non-blocking
  platform::CancellationToken stop;

  ~Input() { close_fd(); }

  // The await throws QlxError::io when the pipe fails.
  platform::Async<void> write_line(std::string text) {
    std::optional<platform::OneshotReceiver<int>> done;
    {
      std::lock_guard lk(mu);
      std::size_t written = 0;
      if (waiting.empty()) {
        if (const int err = put(text, written)) throw QlxError::io(os_error_text(err));
        if (written == text.size()) co_return;
      }
      auto [tx, rx] = platform::oneshot<int>();
      waiting.push_back(Line{std::move(text), written, std::move(tx)});
      done.emplace(std::move(rx));
      if (!finishing) {
        finishing = true;
        platform::spawn(finish(shared_from_this())).detach();
      }
    }
    const auto r = co_await platform::recv_async(*done);
    // A line dropped unwritten: the transport has gone.
    const int err = r ? *r.value : EPIPE;
    if (err != 0) throw QlxError::io(os_error_text(err));
  }

  // Closes the pipe, at once or once the coroutine that finishes lines sees it.
  void shut() {
    {
      std::lock_guard lk(mu);
      closed = true;
      waiting.clear();
      if (!finishing) close_fd();
    }
    stop.cancel();
  }

 private:
  // Writes what the pipe takes of `text` from `written` on: 0, or the errno of a failure.
  int put(const std::string& text, std::size_t& written) const {
    while (written < text.size()) {
      const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      else if (n < 0 && errno == EINTR) continue;
      else if (n < 0 && errno == EAGAIN) return 0;
      else return n < 0 ? errno : EPIPE;
    }
    return 0;
  }

  void close_fd() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  static platform::Async<void> finish(std::shared_ptr<Input> self) {
    for (;;) {
      int full = -1;
      {
        std::lock_guard lk(self->mu);
        while (!self->closed && !self->waiting.empty()) {
          Line& line = self->waiting.front();
          const int err = self->put(line.text, line.written);
          if (err == 0 && line.written < line.text.size()) break;
          (void)line.done.send(err);
          self->waiting.pop_front();
        }
        if (self->closed || self->waiting.empty()) {
          self->finishing = false;
          if (self->closed) self->close_fd();
          co_return;
        }
        full = self->fd;  // stays open while this coroutine runs
      }
      (void)co_await platform::fd_writable(full, std::nullopt, &self->stop);
    }
  }
};

std::unique_ptr<StdioTransport> StdioTransport::spawn(const std::string& program, const std::vector<std::string>& args,
                                                      std::chrono::milliseconds response_timeout) {
  platform::SubprocessOptions opts;
  opts.program = program;
  opts.args = args;
  opts.pipe_stdin = true;
  opts.pipe_stdout = true;
  opts.pipe_stderr = false;
  opts.inherit_stderr = true;
  opts.new_process_group = false;
  opts.kill_on_drop = false;

  std::optional<platform::Subprocess> process;
  try {
    process.emplace(platform::Subprocess::spawn(opts));
  } catch (const zuv::Error& e) {
    // The platform's text is "Failed to spawn {program}: {reason}"; keep the reason.
    std::string reason = e.message();
    std::string prefix = "Failed to spawn " + program + ": ";
    if (reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
    throw QlxError::transport("Failed to spawn process: " + reason);
  }
  std::unique_ptr<StdioTransport> t(new StdioTransport());
  t->input_ = std::make_shared<Input>();
  t->output_ = std::make_shared<Output>();
  t->input_->fd = process->take_stdin();
  t->pid_ = process->pid();
  if (t->input_->fd < 0) throw QlxError::transport("Failed to capture stdin");
  const int out_fd = process->take_stdout();
  if (out_fd < 0) throw QlxError::transport("Failed to capture stdout");
  set_nonblocking(t->input_->fd);
  set_nonblocking(out_fd);
  t->output_->pid = t->pid_;
  t->output_->process = std::move(process);
  t->timeout_ = response_timeout;
  platform::spawn(Output::read(t->output_, out_fd)).detach();
  return t;
}

StdioTransport::~StdioTransport() {
  // Closing the child's input is its cue to exit; a child still running then
  // is left to the process handle, which reaps it whenever it exits.
  if (input_) input_->shut();
  if (output_) output_->stop.cancel();
}

platform::Async<QlxResponse> StdioTransport::send_request(QlxRequest request) {
  auto ticket = output_->pending.add(request.id);
  try {
    co_await input_->write_line(protocol::to_json_text(request) + "\n");
  } catch (...) {
    output_->pending.remove(ticket);
    throw;
  }
  co_return co_await output_->pending.wait(std::move(ticket), timeout_);
}

platform::Async<void> StdioTransport::send_notification(QlxNotification notification) {
  co_await input_->write_line(protocol::to_json_text(notification) + "\n");
}

platform::Async<void> StdioTransport::close() { co_return; }

std::size_t StdioTransport::pending_count() const { return output_->pending.size(); }

}  // namespace zuv_qlx::transport::stdio
