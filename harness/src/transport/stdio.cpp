#include "harness/src/transport/stdio.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "harness/src/error.hpp"
#include "platform/runtime.hpp"
#include "platform/subprocess.hpp"
#include "platform/text.hpp"

namespace zuv_qlx::transport::stdio {

namespace platform = zuv::platform;

struct StdioTransport::Child {
  std::mutex mu;
  std::optional<platform::Subprocess> process;
};

namespace {

std::string os_error_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Writes all of data; the errno of the failure, or 0.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EPIPE;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Raw lines of a descriptor: the line with its "\n", the unterminated rest at
// the end, false at the end or on a read error.
class RawLines {
 public:
  explicit RawLines(int fd) : fd_(fd) {}
  ~RawLines() { ::close(fd_); }
  bool next(std::string& line) {
    for (;;) {
      std::size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line.assign(buf_, 0, nl + 1);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = buf_.size();
      char chunk[8192];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n < 0 || buf_.empty()) return false;
        line.swap(buf_);
        buf_.clear();
        scanned_ = 0;
        return true;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t scanned_ = 0;
};

}  // namespace

std::shared_ptr<StdioTransport> StdioTransport::spawn(const std::string& program, const std::vector<std::string>& args,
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

  auto child = std::make_shared<Child>();
  try {
    child->process.emplace(platform::Subprocess::spawn(opts));
  } catch (const zuv::Error& e) {
    // The platform's text is "Failed to spawn {program}: {reason}"; keep the reason.
    std::string reason = e.message();
    std::string prefix = "Failed to spawn " + program + ": ";
    if (reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
    throw QlxError::transport("Failed to spawn process: " + reason);
  }
  std::shared_ptr<StdioTransport> t(new StdioTransport());
  t->stdin_fd_ = child->process->take_stdin();
  if (t->stdin_fd_ < 0) throw QlxError::transport("Failed to capture stdin");
  int out_fd = child->process->take_stdout();
  if (out_fd < 0) throw QlxError::transport("Failed to capture stdout");
  t->pid_ = child->process->pid();
  t->child_ = std::move(child);
  t->pending_ = std::make_shared<PendingRequests>();
  t->timeout_ = response_timeout;
  t->start_reader(out_fd);
  return t;
}

StdioTransport::~StdioTransport() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

void StdioTransport::start_reader(int stdout_fd) {
  platform::spawn_detached([fd = stdout_fd, pending = pending_, child = child_] {
    {
      RawLines lines(fd);
      std::string line;
      bool deaf = false;
      while (lines.next(line)) {
        // A line that is not UTF-8 ends the conversation like the end of the
        // stream; the rest is still drained, so the child never blocks on a
        // full pipe or dies of a broken one.
        if (deaf || !platform::is_valid_utf8(line)) {
          deaf = true;
          continue;
        }
        protocol::QlxResponse response;
        try {
          response = protocol::parse_response(line);
        } catch (const std::exception&) {
          continue;  // blank lines, other text, the harness's own notifications
        }
        pending->deliver(std::move(response));
      }
    }
    // The child's output is over: reap it when it exits, so it leaves no zombie.
    std::lock_guard lk(child->mu);
    child->process->wait();
  });
}

void StdioTransport::write_line(const std::string& json) {
  std::lock_guard lk(stdin_mu_);
  int err = write_all(stdin_fd_, json);
  if (err == 0) err = write_all(stdin_fd_, "\n");
  if (err != 0) throw QlxError::io(os_error_text(err));
}

QlxResponse StdioTransport::send_request(QlxRequest request) {
  auto ticket = pending_->add(request.id);
  try {
    write_line(protocol::to_json_text(request));
  } catch (...) {
    pending_->remove(ticket);
    throw;
  }
  return pending_->wait(ticket, timeout_);
}

void StdioTransport::send_notification(QlxNotification notification) {
  write_line(protocol::to_json_text(notification));
}

void StdioTransport::close() {}

}  // namespace zuv_qlx::transport::stdio
