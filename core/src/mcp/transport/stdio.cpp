#include "mcp/transport/stdio.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>

#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace zuv::mcp::transport::stdio {

namespace log = platform::log;
constexpr const char* kLogTarget = "zuv::mcp::transport::stdio";

struct StdioTransport::Pending {
  std::mutex mu;
  std::map<std::uint64_t, platform::Sender<JsonRpcResponse>> waiting;

  void remove(std::uint64_t id) {
    std::lock_guard lock(mu);
    waiting.erase(id);
  }
};

namespace {

std::string quoted_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += json::to_string(args[i]);
  }
  return out + "]";
}

bool write_all(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

void run_writer(int fd, platform::Receiver<std::string> lines) {
  while (auto line = lines.recv()) {
    if (!write_all(fd, *line)) {
      log::error(kLogTarget, fmt::format("Failed to write to MCP stdin: {}", std::strerror(errno)));
      break;
    }
  }
  lines.close();  // later attempts to queue a line fail at once
  ::close(fd);
}

void run_reader(int fd, std::shared_ptr<StdioTransport::Pending> pending,
                platform::Sender<McpNotification> notifications) {
  platform::LineReader reader(fd);
  std::string line;
  while (reader.next_line(line) == platform::LineReader::Status::Line) {
    std::string_view text = line;
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) continue;
    text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
    try {
      JsonRpcResponse response = read_response(text);
      if (response.id) {
        std::lock_guard lock(pending->mu);
        auto it = pending->waiting.find(*response.id);
        if (it != pending->waiting.end()) {
          (void)it->second.try_send(std::move(response));  // a gone waiter drops it
          pending->waiting.erase(it);
        }
        continue;
      }
    } catch (const json::JsonError&) {
      // Not a response: it is tried as a notification below.
    }
    try {
      // Unread notifications are dropped when the channel is full, so replies keep flowing.
      (void)notifications.try_send(McpNotification::from_json_rpc(read_notification(text)));
    } catch (const json::JsonError&) {
      log::warn(kLogTarget, fmt::format("Unknown MCP message: {}", text));
    }
  }
  log::debug(kLogTarget, "MCP stdout closed");
}

}  // namespace

std::shared_ptr<StdioTransport> StdioTransport::spawn_with_timeout(const std::string& command,
                                                                   const std::vector<std::string>& args,
                                                                   const std::map<std::string, std::string>& env,
                                                                   std::uint64_t timeout_secs) {
  platform::SubprocessOptions opts;
  opts.program = command;
  opts.args = args;
  opts.env.assign(env.begin(), env.end());
  opts.pipe_stdin = true;
  opts.pipe_stdout = true;
  opts.inherit_stderr = true;  // the server's standard error is the host's own
  opts.kill_on_drop = true;
  std::optional<platform::Subprocess> child;
  try {
    child.emplace(platform::Subprocess::spawn(opts));
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("Failed to spawn MCP server: {} {}", command, quoted_list(args)), e);
  }
  const int in = child->take_stdin();
  if (in < 0) throw Error("No stdin");
  const int out = child->take_stdout();
  if (out < 0) {
    ::close(in);
    throw Error("No stdout");
  }

  auto t = std::shared_ptr<StdioTransport>(new StdioTransport());
  auto [line_tx, line_rx] = platform::channel<std::string>(100);
  auto [notif_tx, notif_rx] = platform::channel<McpNotification>(100);
  t->child_ = std::move(child);
  t->writer_ = std::move(line_tx);
  t->pending_ = std::make_shared<Pending>();
  t->notifications_.fill(std::move(notif_rx));
  t->timeout_secs_ = timeout_secs;
  platform::spawn_detached([in, rx = std::move(line_rx)]() mutable { run_writer(in, std::move(rx)); });
  platform::spawn_detached([out, p = t->pending_, tx = std::move(notif_tx)]() mutable {
    run_reader(out, std::move(p), std::move(tx));
  });
  return t;
}

StdioTransport::~StdioTransport() { close(); }

JsonRpcResponse StdioTransport::request(JsonRpcRequest request) {
  if (!connected_.load()) throw Error("Transport not connected");
  const std::uint64_t id = request.id;
  auto [tx, rx] = platform::channel<JsonRpcResponse>(1);
  {
    std::lock_guard lock(pending_->mu);
    pending_->waiting.insert_or_assign(id, std::move(tx));
  }
  // No entry outlives its request, whatever way it ends.
  struct Cleanup {
    Pending& p;
    std::uint64_t id;
    ~Cleanup() { p.remove(id); }
  } cleanup{*pending_, id};

  std::string line = write_request(request);
  line += '\n';
  if (!writer_.send(std::move(line))) throw Error("Failed to send request");

  // A limit too far to represent means no limit in practice.
  constexpr std::uint64_t kMaxSecs = 100ULL * 365 * 24 * 3600;
  platform::Deadline deadline =
      timeout_secs_ > kMaxSecs ? std::nullopt : platform::deadline_after(std::chrono::seconds(timeout_secs_));
  auto got = rx.recv(deadline);
  if (got.status == platform::RecvStatus::Value) return std::move(*got);
  if (got.status == platform::RecvStatus::Timeout)
    throw Error(fmt::format("MCP request timed out after {}s", timeout_secs_));
  throw Error("Response channel closed");
}

void StdioTransport::notify(JsonRpcNotification notification) {
  if (!connected_.load()) throw Error("Transport not connected");
  std::string line = write_notification(notification);
  line += '\n';
  if (!writer_.send(std::move(line))) throw Error("Failed to send notification");
}

platform::Receiver<McpNotification> StdioTransport::notifications() { return notifications_.take(); }

void StdioTransport::close() {
  connected_.exchange(false);
  std::optional<platform::Subprocess> child;
  {
    std::lock_guard lock(child_mu_);
    child.swap(child_);
  }
  if (child) {
    child->kill(SIGKILL);
    (void)child->wait();
  }
}

std::size_t StdioTransport::pending_count() const {
  std::lock_guard lock(pending_->mu);
  return pending_->waiting.size();
}

}  // namespace zuv::mcp::transport::stdio
