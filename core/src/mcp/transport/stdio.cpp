#include "mcp/transport/stdio.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <thread>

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
  std::optional<std::string> gone;  // how the server ended, once it has
  std::atomic<bool> alive{true};

  void remove(std::uint64_t id) {
    std::lock_guard lock(mu);
    waiting.erase(id);
  }
  // Every waiting request fails at once (its channel closes) and so does every later one.
  void end(std::string why) {
    std::map<std::uint64_t, platform::Sender<JsonRpcResponse>> dropped;
    {
      std::lock_guard lock(mu);
      gone = std::move(why);
      alive.store(false);
      dropped.swap(waiting);
    }
  }
  std::optional<std::string> gone_reason() {
    std::lock_guard lock(mu);
    return gone;
  }
};

struct StdioTransport::Child {
  std::mutex mu;
  std::optional<platform::Subprocess> proc;  // emptied by close

  // How the child ended, once it has; nothing while it runs.
  std::optional<std::string> ended() {
    std::lock_guard lock(mu);
    if (!proc) return std::string("closed");
    auto status = proc->try_wait();
    if (!status) return std::nullopt;
    if (status->code) return fmt::format("exit code {}", *status->code);
    if (status->signal) return fmt::format("killed by signal {}", *status->signal);
    return std::string("exited");
  }
};

namespace {

// How often the reader looks for a child that exited while its output stays open.
constexpr auto kExitPoll = std::chrono::milliseconds(500);
// How long a closed output waits for the child's exit status.
constexpr auto kExitGrace = std::chrono::seconds(1);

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

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

struct Reader {
  std::shared_ptr<StdioTransport::Pending> pending;
  std::shared_ptr<StdioTransport::Child> child;
  platform::Sender<McpNotification> notifications;
  platform::Sender<std::string> answers;  // the server's requests are answered on the writer channel

  void handle(std::string_view text) {
    JsonRpcIncoming message;
    try {
      message = read_incoming(text);
    } catch (const json::JsonError&) {
      log::warn(kLogTarget, fmt::format("Unknown MCP message: {}", text));
      return;
    }
    if (auto* response = std::get_if<JsonRpcResponse>(&message)) {
      if (!response->id) return;  // nobody can wait for it
      std::lock_guard lock(pending->mu);
      auto it = pending->waiting.find(*response->id);
      if (it != pending->waiting.end()) {
        (void)it->second.try_send(std::move(*response));  // a gone waiter drops it
        pending->waiting.erase(it);
      }
    } else if (auto* request = std::get_if<JsonRpcServerRequest>(&message)) {
      // Never waits: a server that stops reading must not stop its replies being read.
      if (answers.try_send(write_answer(*request) + "\n") != platform::Sender<std::string>::TrySend::Ok)
        log::debug(kLogTarget, fmt::format("No answer queued for the MCP server's request {}", request->method));
    } else {
      // Unread notifications are dropped when the channel is full, so replies keep flowing.
      (void)notifications.try_send(McpNotification::from_json_rpc(std::get<JsonRpcNotification>(message)));
    }
  }

  // The child's exit status when it comes within the grace time.
  std::string why_output_ended() {
    const auto until = std::chrono::steady_clock::now() + kExitGrace;
    for (;;) {
      if (auto why = child->ended()) return *why;
      if (std::chrono::steady_clock::now() >= until) return "its output closed";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void run(int fd) {
    platform::LineReader reader(fd);
    std::string line;
    for (;;) {
      const auto status = reader.next_line(line, platform::deadline_after(kExitPoll));
      if (status == platform::LineReader::Status::Timeout) {
        if (auto why = child->ended()) {
          pending->end(std::move(*why));
          break;
        }
        continue;
      }
      if (status != platform::LineReader::Status::Line) {
        log::debug(kLogTarget, "MCP stdout closed");
        pending->end(why_output_ended());
        break;
      }
      if (const auto text = trimmed(line); !text.empty()) handle(text);
    }
  }
};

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
  t->child_ = std::make_shared<Child>();
  t->child_->proc = std::move(child);
  t->pending_ = std::make_shared<Pending>();
  t->notifications_.fill(std::move(notif_rx));
  t->timeout_secs_ = timeout_secs;
  Reader reader{t->pending_, t->child_, std::move(notif_tx), line_tx};
  t->writer_ = std::move(line_tx);
  platform::spawn_detached([in, rx = std::move(line_rx)]() mutable { run_writer(in, std::move(rx)); });
  platform::spawn_detached([out, reader = std::move(reader)]() mutable { reader.run(out); });
  return t;
}

StdioTransport::~StdioTransport() { close(); }

bool StdioTransport::is_connected() const { return connected_.load() && pending_->alive.load(); }

void StdioTransport::fail(const char* otherwise) const {
  if (!connected_.load()) throw Error("Transport not connected");
  if (auto why = pending_->gone_reason()) throw Error(fmt::format("MCP server exited: {}", *why));
  throw Error(otherwise);
}

JsonRpcResponse StdioTransport::request(JsonRpcRequest request) {
  if (!connected_.load()) throw Error("Transport not connected");
  const std::uint64_t id = request.id;
  auto [tx, rx] = platform::channel<JsonRpcResponse>(1);
  {
    std::lock_guard lock(pending_->mu);
    if (pending_->gone) throw Error(fmt::format("MCP server exited: {}", *pending_->gone));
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
  if (!writer_.send(std::move(line))) fail("Failed to send request");

  // A limit too far to represent means no limit in practice.
  constexpr std::uint64_t kMaxSecs = 100ULL * 365 * 24 * 3600;
  platform::Deadline deadline =
      timeout_secs_ > kMaxSecs ? std::nullopt : platform::deadline_after(std::chrono::seconds(timeout_secs_));
  auto got = rx.recv(deadline);
  if (got.status == platform::RecvStatus::Value) return std::move(*got);
  if (got.status == platform::RecvStatus::Timeout)
    throw Error::timeout(fmt::format("MCP request timed out after {}s", timeout_secs_));
  fail("Response channel closed");
}

void StdioTransport::notify(JsonRpcNotification notification) {
  if (!connected_.load()) throw Error("Transport not connected");
  if (auto why = pending_->gone_reason()) throw Error(fmt::format("MCP server exited: {}", *why));
  std::string line = write_notification(notification);
  line += '\n';
  if (!writer_.send(std::move(line))) fail("Failed to send notification");
}

platform::Receiver<McpNotification> StdioTransport::notifications() { return notifications_.take(); }

void StdioTransport::close() {
  connected_.exchange(false);
  if (!child_) return;
  std::optional<platform::Subprocess> child;
  {
    std::lock_guard lock(child_->mu);
    child.swap(child_->proc);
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
