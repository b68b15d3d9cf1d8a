#include "mcp/transport/stdio.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <coroutine>
#include <csignal>
#include <cstring>
#include <deque>
#include <variant>

#include "platform/await.hpp"
#include "platform/error.hpp"
#include "platform/event_loop.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace zuv::mcp::transport::stdio {

namespace log = platform::log;
constexpr const char* kStdioLog = "zuv::mcp::transport::stdio";

namespace {

// How often the reader looks for a child that exited while its output stays open.
constexpr auto kExitPoll = std::chrono::milliseconds(500);
// How long a closed output waits for the child's exit status, and how often it looks.
constexpr auto kExitGrace = std::chrono::seconds(1);
constexpr auto kExitGraceStep = std::chrono::milliseconds(20);
// How many chunks of output the reader takes in a row before it lets its loop run other work.
constexpr std::size_t kChunksBeforeYield = 16;
// The most one message may take: a server that writes more without a line
// feed is dropped rather than let grow the host's memory without bound.
constexpr std::size_t kMaxMessageBytes = 64u << 20;
constexpr const char* kInheritedText =
    "MCP server belongs to the process this one was forked from; connect it again in this process";

std::string quoted_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += json::to_string(args[i]);
  }
  return out + "]";
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

// Awaits a descriptor of the awaiting coroutine's loop: the epoll events that
// came (EPOLLERR and EPOLLHUP too), or 0 once the deadline passed first.
class FdReady final : platform::IoWatch, platform::LoopTimer {
 public:
  FdReady(int fd, std::uint32_t events, platform::Deadline deadline)
      : fd_(fd), events_(events), deadline_(deadline) {}
  FdReady(const FdReady&) = delete;
  FdReady& operator=(const FdReady&) = delete;

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    loop_ = &platform::EventLoop::running();
    handle_ = h;
    loop_->watch(*this, fd_, events_);
    if (deadline_) loop_->arm(*this, *deadline_);
  }
  std::uint32_t await_resume() const noexcept { return came_; }

 private:
  void on_io(std::uint32_t events) override {
    came_ = events;
    finish();
  }
  void on_timer() override { finish(); }
  void finish() {
    loop_->unwatch(*this);
    loop_->disarm(*this);
    loop_->post(handle_);
  }

  int fd_;
  std::uint32_t events_;
  platform::Deadline deadline_;
  platform::EventLoop* loop_ = nullptr;
  std::coroutine_handle<> handle_;
  std::uint32_t came_ = 0;
};

}  // namespace

struct StdioTransport::Child {
  std::mutex mu;
  std::optional<platform::Subprocess> proc;  // emptied by close

  void kill() {
    std::lock_guard lock(mu);
    if (proc) proc->kill(SIGKILL);
  }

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

// The server's standard input. A line goes straight into the pipe from the
// caller that sends it; only what the pipe cannot take at once is queued and
// finished by a coroutine awaiting room in the pipe, so sending never waits
// on a server that stops reading, and lines never interleave.
struct StdioTransport::Writer : std::enable_shared_from_this<Writer> {
  std::mutex mu;
  std::deque<std::string> queue;  // written in order; the front from `written` on
  std::size_t written = 0;
  bool finishing = false;  // the coroutine that finishes the queue runs
  bool closed = false;
  int fd = -1;  // non-blocking; closed once the writer is shut and nothing finishes

  ~Writer() {
    if (fd >= 0) ::close(fd);
  }

  // False once the pipe has failed or the transport has gone.
  bool send(std::string line) {
    std::lock_guard lock(mu);
    if (closed) return false;
    if (queue.empty()) {
      std::size_t off = 0;
      if (!write_some(line, off)) return fail_locked();
      if (off == line.size()) return true;
      line.erase(0, off);
    }
    queue.push_back(std::move(line));
    if (!finishing) {
      finishing = true;
      platform::spawn(finish(shared_from_this())).detach();
    }
    return true;
  }

  void shut() {
    std::lock_guard lock(mu);
    closed = true;
    queue.clear();
    if (!finishing) close_fd_locked();
  }

 private:
  // Writes what the pipe takes of data from `off` on; false when the pipe failed.
  bool write_some(const std::string& data, std::size_t& off) const {
    while (off < data.size()) {
      const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n > 0) off += static_cast<std::size_t>(n);
      else if (n < 0 && errno == EINTR) continue;
      else if (n < 0 && errno == EAGAIN) return true;
      else return false;
    }
    return true;
  }

  bool fail_locked() {
    closed = true;  // later attempts to send fail at once
    queue.clear();
    return false;
  }
  void close_fd_locked() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Writes the queue out as the pipe makes room; a server that never reads
  // again ends it when the pipe breaks at its exit.
  static platform::Async<void> finish(std::shared_ptr<Writer> self) {
    for (;;) {
      int waiting_fd = -1;
      {
        std::lock_guard lock(self->mu);
        while (!self->closed && !self->queue.empty()) {
          if (!self->write_some(self->queue.front(), self->written)) {
            log::error(kStdioLog, fmt::format("Failed to write to MCP stdin: {}", std::strerror(errno)));
            self->fail_locked();
            break;
          }
          if (self->written < self->queue.front().size()) break;
          self->queue.pop_front();
          self->written = 0;
        }
        if (self->closed || self->queue.empty()) {
          self->finishing = false;
          if (self->closed) self->close_fd_locked();
          co_return;
        }
        waiting_fd = self->fd;  // stays open while this coroutine finishes
      }
      (void)co_await FdReady(waiting_fd, EPOLLOUT, std::nullopt);
    }
  }
};

// The replies side: requests waiting for their reply, each with the sender
// of its one-value channel, and the reader coroutine that fills them.
struct StdioTransport::Pending {
  // The reply to a request, or why the message that carried it could not be read.
  using Reply = std::variant<JsonRpcResponse, std::string>;
  struct Entry {
    std::uint64_t seq;
    platform::Sender<Reply> reply;
  };

  std::mutex mu;
  std::map<std::uint64_t, Entry> waiting;
  std::uint64_t next_seq = 0;
  std::optional<std::string> gone;  // the failure of every request once the server has gone
  std::atomic<bool> alive{true};

  // Used only by the reader coroutine.
  std::shared_ptr<Child> child;
  std::shared_ptr<Writer> writer;  // the server's requests are answered here
  platform::Sender<McpNotification> notifications;

  // Every waiting request fails at once with `why`, and so does every later one.
  void end(std::string why) {
    std::map<std::uint64_t, Entry> failed;
    {
      std::lock_guard lock(mu);
      if (gone) return;
      gone = std::move(why);
      alive.store(false);
      failed.swap(waiting);
    }
    // Dropping the senders ends their receivers' waits.
  }
  std::optional<std::string> gone_reason() {
    std::lock_guard lock(mu);
    return gone;
  }

  // A request waits from here on: where its reply comes, and the mark that
  // leave() knows it by.
  std::pair<std::uint64_t, platform::Receiver<Reply>> enter(std::uint64_t id) {
    auto [tx, rx] = platform::channel<Reply>(1);
    std::lock_guard lock(mu);
    if (gone) throw Error(*gone);
    const std::uint64_t seq = next_seq++;
    waiting.insert_or_assign(id, Entry{seq, std::move(tx)});
    return {seq, std::move(rx)};
  }
  void leave(std::uint64_t id, std::uint64_t seq) {
    std::lock_guard lock(mu);
    if (auto it = waiting.find(id); it != waiting.end() && it->second.seq == seq) waiting.erase(it);
  }

  // The reader: every line of the server's output until it ends or the child
  // has gone. Owns `fd`.
  static platform::Async<void> read(std::shared_ptr<Pending> self, int fd) {
    std::string chunk(64 * 1024, '\0');
    std::string text;     // decoded, not yet ended by a newline
    std::string partial;  // an incomplete UTF-8 sequence at a chunk's end
    std::size_t unbroken = 0;  // chunks read since the loop last ran anything else
    for (;;) {
      if (++unbroken == kChunksBeforeYield) {
        // A server that writes without pause must not keep the rest of the loop waiting.
        unbroken = 0;
        (void)co_await FdReady(fd, EPOLLIN, std::nullopt);
      }
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n > 0) {
        std::string_view data(chunk.data(), static_cast<std::size_t>(n));
        std::string joined;
        if (!partial.empty()) {
          joined = std::move(partial) + std::string(data);
          data = joined;
        }
        const std::size_t keep = platform::utf8_incomplete_tail(data);
        const std::size_t seen = text.size();  // holds no line feed
        text += platform::utf8_lossy(data.substr(0, data.size() - keep));
        partial.assign(data.substr(data.size() - keep));
        self->take_lines(text, seen);
        if (text.size() > kMaxMessageBytes) {
          self->child->kill();
          self->end(fmt::format("MCP server dropped: a message of more than {} bytes (the limit of one message)",
                                kMaxMessageBytes));
          break;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        unbroken = 0;
        if (co_await FdReady(fd, EPOLLIN, platform::deadline_after(kExitPoll)) == 0) {
          if (auto why = self->child->ended()) {
            self->end(fmt::format("MCP server exited: {}", *why));
            break;
          }
        }
        continue;
      }
      // The end of the output, or an error that ends it; a last line without "\n" counts.
      text += platform::utf8_lossy(partial);
      self->take_line(text);
      log::debug(kStdioLog, "MCP stdout closed");
      self->end(fmt::format("MCP server exited: {}", co_await self->why_output_ended()));
      break;
    }
    ::close(fd);
  }

 private:
  // The lines ended in `text`, whose first `seen` bytes hold no line feed.
  void take_lines(std::string& text, std::size_t seen) {
    std::size_t from = 0;
    for (std::size_t nl; (nl = text.find('\n', seen)) != std::string::npos; from = seen = nl + 1)
      take_line(std::string_view(text).substr(from, nl - from));
    text.erase(0, from);
  }
  void take_line(std::string_view line) {
    if (const auto t = trimmed(line); !t.empty()) handle(t);
  }

  void handle(std::string_view text) {
    JsonRpcIncoming message;
    try {
      message = read_incoming(text);
    } catch (const json::JsonError& e) {
      // A reply that cannot be read still fails its request at once, with the reader's words.
      if (const auto id = unreadable_reply_id(text))
        if (deliver(*id, fmt::format("Unreadable MCP reply: {}", e.what()))) return;
      log::warn(kStdioLog, fmt::format("Unknown MCP message: {}", text));
      return;
    }
    if (auto* response = std::get_if<JsonRpcResponse>(&message)) {
      if (!response->id) return;  // nobody can wait for it
      const std::uint64_t id = *response->id;
      (void)deliver(id, std::move(*response));
    } else if (auto* request = std::get_if<JsonRpcServerRequest>(&message)) {
      // Never waits: a server that stops reading must not stop its replies being read.
      if (!writer->send(write_answer(*request) + "\n"))
        log::debug(kStdioLog, fmt::format("No answer sent for the MCP server's request {}", request->method));
    } else {
      // Unread notifications are dropped when the channel is full, so replies keep flowing.
      (void)notifications.try_send(McpNotification::from_json_rpc(std::get<JsonRpcNotification>(message)));
    }
  }

  // Hands the request of that id its reply; false when none waits for it
  // (a late reply: its request has given up).
  bool deliver(std::uint64_t id, Reply reply) {
    platform::Sender<Reply> to;
    {
      std::lock_guard lock(mu);
      auto it = waiting.find(id);
      if (it == waiting.end()) return false;
      to = std::move(it->second.reply);
      waiting.erase(it);
    }
    (void)to.try_send(std::move(reply));
    return true;
  }

  // The child's exit status when it comes within the grace time.
  platform::Async<std::string> why_output_ended() {
    const auto until = platform::Clock::now() + kExitGrace;
    for (;;) {
      if (auto why = child->ended()) co_return *why;
      if (platform::Clock::now() >= until) co_return "its output closed";
      (void)co_await platform::sleep_async(kExitGraceStep);
    }
  }
};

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
    // The system's reason ("Too many open files") is part of the text that status and callers show.
    const auto* z = dynamic_cast<const Error*>(&e);
    const std::string reason = z && z->cause() ? z->cause()->message() : e.what();
    throw Error::wrap(fmt::format("Failed to spawn MCP server: {} {}: {}", command, quoted_list(args), reason), e);
  }
  const int in = child->take_stdin();
  if (in < 0) throw Error("No stdin");
  const int out = child->take_stdout();
  if (out < 0) {
    ::close(in);
    throw Error("No stdout");
  }
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  ::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK);

  auto t = std::shared_ptr<StdioTransport>(new StdioTransport());
  auto [notif_tx, notif_rx] = platform::channel<McpNotification>(100);
  t->child_ = std::make_shared<Child>();
  t->child_->proc = std::move(child);
  t->writer_ = std::make_shared<Writer>();
  t->writer_->fd = in;
  t->pending_ = std::make_shared<Pending>();
  t->pending_->child = t->child_;
  t->pending_->writer = t->writer_;
  t->pending_->notifications = std::move(notif_tx);
  t->notifications_.fill(std::move(notif_rx));
  t->timeout_secs_ = timeout_secs;
  t->owner_ = ::getpid();
  platform::spawn(Pending::read(t->pending_, out)).detach();
  return t;
}

StdioTransport::~StdioTransport() {
  shut();
  if (writer_) writer_->shut();
}

bool StdioTransport::is_connected() const { return connected_.load() && pending_->alive.load() && !inherited(); }

bool StdioTransport::inherited() const { return ::getpid() != owner_; }

void StdioTransport::fail(const char* otherwise) const {
  if (!connected_.load()) throw Error("Transport not connected");
  if (auto why = pending_->gone_reason()) throw Error(*why);
  throw Error(otherwise);
}

platform::Async<JsonRpcResponse> StdioTransport::request(JsonRpcRequest request) {
  if (!connected_.load()) throw Error("Transport not connected");
  if (inherited()) throw Error(kInheritedText);
  const std::uint64_t id = request.id;
  auto [seq, reply] = pending_->enter(id);
  // No entry outlives its request, whatever way it ends.
  struct Cleanup {
    Pending& p;
    std::uint64_t id;
    std::uint64_t seq;
    ~Cleanup() { p.leave(id, seq); }
  } cleanup{*pending_, id, seq};

  std::string line = write_request(request);
  line += '\n';
  if (!writer_->send(std::move(line))) fail("Failed to send request");

  // A limit too far to represent means no limit in practice.
  constexpr std::uint64_t kMaxSecs = 100ULL * 365 * 24 * 3600;
  const platform::Deadline deadline =
      timeout_secs_ > kMaxSecs ? std::nullopt : platform::deadline_after(std::chrono::seconds(timeout_secs_));
  auto got = co_await platform::recv_async(reply, deadline);
  if (got.status == platform::RecvStatus::Value) {
    if (auto* unreadable = std::get_if<std::string>(&*got.value)) throw Error(ErrorKind::Protocol, *unreadable);
    co_return std::get<JsonRpcResponse>(std::move(*got.value));
  }
  if (got.status == platform::RecvStatus::Timeout)
    throw Error::timeout(fmt::format("MCP request timed out after {}s", timeout_secs_));
  fail("Response channel closed");
}

platform::Async<void> StdioTransport::notify(JsonRpcNotification notification) {
  if (!connected_.load()) throw Error("Transport not connected");
  if (inherited()) throw Error(kInheritedText);
  if (auto why = pending_->gone_reason()) throw Error(*why);
  std::string line = write_notification(notification);
  line += '\n';
  if (!writer_->send(std::move(line))) fail("Failed to send notification");
  co_return;
}

platform::Receiver<McpNotification> StdioTransport::notifications() { return notifications_.take(); }

platform::Async<void> StdioTransport::close() {
  shut();
  co_return;
}

void StdioTransport::shut() {
  connected_.exchange(false);
  if (!child_ || inherited()) return;  // the server is the other process's
  std::optional<platform::Subprocess> child;
  {
    std::lock_guard lock(child_->mu);
    child.swap(child_->proc);
  }
  if (child) {
    child->kill(SIGKILL);
    (void)child->wait();  // at once: the child was killed
  }
}

std::size_t StdioTransport::pending_count() const {
  std::lock_guard lock(pending_->mu);
  return pending_->waiting.size();
}

}  // namespace zuv::mcp::transport::stdio
