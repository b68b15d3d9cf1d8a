#include "harness/src/transport/stdio.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "harness/src/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/subprocess.hpp"
#include "platform/text.hpp"

namespace zuv_qlx::transport::stdio {

namespace platform = zuv::platform;

struct StdioTransport::Child {
  std::optional<platform::Subprocess> process;
};

namespace {

constexpr std::string_view kLogTarget = "zuv_qlx::transport::stdio";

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
// the end, false at the end, on a read error or once `stop_fd` hangs up.
class RawLines {
 public:
  RawLines(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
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
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[1].revents != 0) return false;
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
  int stop_fd_;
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

  auto child = std::make_unique<Child>();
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
  t->pid_ = child->process->pid();
  t->child_ = std::move(child);
  if (t->stdin_fd_ < 0) throw QlxError::transport("Failed to capture stdin");
  int out_fd = t->child_->process->take_stdout();
  if (out_fd < 0) throw QlxError::transport("Failed to capture stdout");
  t->timeout_ = response_timeout;
  t->start_reader(out_fd);
  return t;
}

StdioTransport::StdioTransport() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw QlxError::io(os_error_text(errno));
  stop_read_ = fds[0];
  stop_write_ = fds[1];
}

StdioTransport::~StdioTransport() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // The reader must not outlive what it reads into; a child still running
  // is left to the process handle, which reaps it whenever it exits.
  stop_.cancel();
  ::close(stop_write_);
  if (reader_.valid()) reader_.wait();
  ::close(stop_read_);
}

void StdioTransport::start_reader(int stdout_fd) {
  reader_ = platform::spawn([this, fd = stdout_fd] {
    {
      RawLines lines(fd, stop_read_);
      std::string line;
      while (lines.next(line)) {
        // One garbled line costs only itself: the responses after it still count.
        if (!platform::is_valid_utf8(line)) {
          platform::log::warn(kLogTarget, "Skipped a harness output line that is not valid UTF-8",
                              {{"pid", pid_}, {"bytes", line.size()}});
          continue;
        }
        protocol::QlxResponse response;
        try {
          response = protocol::parse_response(line);
        } catch (const std::exception&) {
          continue;  // blank lines, other text, the harness's own notifications
        }
        pending_.deliver(std::move(response));
      }
    }
    // The child's output is over: reap it when it exits, so it leaves no zombie.
    child_->process->wait(std::nullopt, &stop_);
  });
}

void StdioTransport::write_line(const std::string& json) {
  std::lock_guard lk(stdin_mu_);
  int err = write_all(stdin_fd_, json);
  if (err == 0) err = write_all(stdin_fd_, "\n");
  if (err != 0) throw QlxError::io(os_error_text(err));
}

QlxResponse StdioTransport::send_request(QlxRequest request) {
  auto ticket = pending_.add(request.id);
  try {
    write_line(protocol::to_json_text(request));
  } catch (...) {
    pending_.remove(ticket);
    throw;
  }
  return pending_.wait(ticket, timeout_);
}

void StdioTransport::send_notification(QlxNotification notification) {
  write_line(protocol::to_json_text(notification));
}

void StdioTransport::close() {}

}  // namespace zuv_qlx::transport::stdio
