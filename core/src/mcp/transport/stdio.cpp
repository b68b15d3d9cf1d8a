#include "mcp/transport/stdio.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <thread>

#include "platform/cancel.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace zuv::mcp::transport::stdio {

namespace log = platform::log;
constexpr const char* kStdioLog = "zuv::mcp::transport::stdio";

namespace {

// How often a reader looks for a child that exited while its output stays open.
constexpr auto kExitPoll = std::chrono::milliseconds(500);
// How long a closed output waits for the child's exit status.
constexpr auto kExitGrace = std::chrono::seconds(1);
// How long the server's output must go unread by callers before the idle reader takes it over.
constexpr auto kIdleQuiet = std::chrono::milliseconds(20);

std::string quoted_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += json::to_string(args[i]);
  }
  return out + "]";
}

bool passed(const platform::Deadline& deadline) { return deadline && platform::Clock::now() >= *deadline; }

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

}  // namespace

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

// The server's standard input. A line goes straight into the pipe from the
// thread that sends it; only what the pipe cannot take at once is queued for
// the writer thread, so sending never waits on a server that stops reading,
// and lines never interleave.
struct StdioTransport::Writer {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> queue;  // written in order by the writer thread; the front may be under way
  bool closed = false;
  int fd = -1;  // non-blocking; closed by the writer thread as it ends

  // False once the pipe has failed or the transport has gone.
  bool send(std::string line) {
    std::lock_guard lock(mu);
    if (closed) return false;
    if (queue.empty()) {
      std::size_t off = 0;
      while (off < line.size()) {
        const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
        if (n > 0) off += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else if (n < 0 && errno == EAGAIN) break;
        else return fail_locked();
      }
      if (off == line.size()) return true;
      line.erase(0, off);
    }
    queue.push_back(std::move(line));
    cv.notify_one();
    return true;
  }

  void shut() {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_one();
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return closed || !queue.empty(); });
      if (queue.empty()) break;
      const std::string& front = queue.front();  // stays in place: senders only append
      lock.unlock();
      const bool ok = write_all(front);
      lock.lock();
      queue.pop_front();
      if (!ok) {
        log::error(kStdioLog, fmt::format("Failed to write to MCP stdin: {}", std::strerror(errno)));
        fail_locked();
        break;
      }
    }
    ::close(fd);
  }

 private:
  bool fail_locked() {
    closed = true;  // later attempts to send fail at once
    queue.clear();
    return false;
  }

  bool write_all(const std::string& data) const {
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n > 0) {
        off += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, -1);
      } else if (!(n < 0 && errno == EINTR)) {
        return false;
      }
    }
    return true;
  }
};

// The replies side. Whoever waits reads: a caller waiting for its reply
// reads the server's output itself and hands every other reply to its
// waiter, so a call costs no thread hand-off of its own. One reader at a
// time holds the output; when it leaves, the next waiter takes over, and the
// idle thread reads (notifications, late replies, the end of the output) only
// once no caller has come for a while, giving the output back at once when
// one comes. The idle thread sleeps on a timer until kIdleQuiet after the
// last caller left. A caller sets the timer only when it is not running
// already; the idle thread, woken early, sets it again for what is left of
// the quiet time. So calls that follow each other closely cost no timer
// call each, and the idle thread wakes at most once per kIdleQuiet meanwhile.
struct StdioTransport::Pending {
  struct Slot {
    std::condition_variable cv;
    std::optional<JsonRpcResponse> response;
    bool done = false;  // answered, or the server has gone
  };
  enum class Holder { Nobody, Caller, Idle };

  std::mutex mu;
  std::map<std::uint64_t, Slot*> waiting;
  std::optional<std::string> gone;  // how the server ended, once it has
  std::atomic<bool> alive{true};
  Holder holder = Holder::Nobody;
  std::optional<platform::CancellationToken> idle_kick;  // ends the idle thread's read
  // Wakes the idle thread: kIdleQuiet after the output was left to nobody,
  // at once when the server has gone.
  const int quiet_timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  bool quiet_timer_running = false;  // set, and its expiry not yet taken by the idle thread
  platform::Clock::time_point left_at{};  // when the last caller left the output to nobody

  // Used only by the holder of the output.
  std::optional<platform::LineReader> reader;
  std::string line;
  std::shared_ptr<Child> child;
  std::shared_ptr<Writer> writer;  // the server's requests are answered here
  platform::Sender<McpNotification> notifications;

  Pending() {
    if (quiet_timer < 0) throw Error("Failed to create a timer", Error::os(errno));
  }
  ~Pending() { ::close(quiet_timer); }

  // Every waiting request fails at once and so does every later one.
  void end(std::string why) {
    {
      std::lock_guard lock(mu);
      if (gone) return;
      gone = std::move(why);
      alive.store(false);
      for (auto& [_, slot] : waiting) {
        slot->done = true;
        slot->cv.notify_one();
      }
      waiting.clear();
    }
    set_quiet_timer(std::chrono::nanoseconds(1));
  }
  std::optional<std::string> gone_reason() {
    std::lock_guard lock(mu);
    return gone;
  }

  // A request waits from here on; the idle thread gives the output back.
  void enter(std::uint64_t id, Slot& slot) {
    std::lock_guard lock(mu);
    if (gone) throw Error(fmt::format("MCP server exited: {}", *gone));
    waiting.insert_or_assign(id, &slot);
    if (holder == Holder::Idle && idle_kick) {
      idle_kick->cancel();
      idle_kick.reset();
    }
  }
  void leave(std::uint64_t id, Slot& slot) {
    std::lock_guard lock(mu);
    if (auto it = waiting.find(id); it != waiting.end() && it->second == &slot) waiting.erase(it);
    if (holder != Holder::Nobody) return;
    wake_next();
    if (!waiting.empty() || gone) return;
    // A caller that comes meanwhile finds the output free; the timer only
    // makes the idle thread look.
    left_at = platform::Clock::now();
    if (!quiet_timer_running) {
      quiet_timer_running = true;
      set_quiet_timer(kIdleQuiet);
    }
  }

  // Waits for the slot's reply, reading the output whenever nobody else does.
  // True once the slot is done (its response is there unless the server has
  // gone), false when the deadline passes first.
  bool await(Slot& slot, platform::Deadline deadline) {
    std::unique_lock lock(mu);
    for (;;) {
      if (slot.done) return true;
      if (passed(deadline)) return false;
      if (holder == Holder::Nobody) {
        holder = Holder::Caller;
        lock.unlock();
        try {
          while (!read_one(exit_poll_deadline(deadline), nullptr) || !answered(slot)) {
            if (passed(deadline) || !alive.load()) break;
          }
        } catch (...) {
          lock.lock();
          release(&slot);
          throw;
        }
        lock.lock();
        release(&slot);
        continue;
      }
      if (deadline) slot.cv.wait_until(lock, *deadline);
      else slot.cv.wait(lock);
    }
  }

  // The idle thread: reads while no caller does, until the server has gone.
  // It waits for the timer while callers come and go, and reads for as long
  // as none comes once the output has been left to nobody for kIdleQuiet.
  void idle() {
    std::unique_lock lock(mu);
    for (;;) {
      if (gone) break;
      const bool busy = holder != Holder::Nobody || !waiting.empty();
      const auto quiet_left = left_at + kIdleQuiet - platform::Clock::now();
      if (busy || quiet_left > quiet_left.zero()) {
        // While a call is under way, the caller that leaves the output to
        // nobody sets the timer.
        if (!busy && !quiet_timer_running) {
          quiet_timer_running = true;
          set_quiet_timer(quiet_left);
        }
        lock.unlock();
        wait_quiet_timer();
        lock.lock();
        quiet_timer_running = false;
        continue;
      }
      holder = Holder::Idle;
      platform::CancellationToken kick;
      idle_kick = kick;
      lock.unlock();
      read_one(platform::deadline_after(kExitPoll), &kick);
      lock.lock();
      idle_kick.reset();
      release(nullptr);
    }
  }

 private:
  bool answered(Slot& slot) {
    std::lock_guard lock(mu);
    return slot.done;
  }

  // Makes the timer run out `after` from now, whatever it was set to.
  void set_quiet_timer(std::chrono::nanoseconds after) const {
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(after.count() / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(after.count() % 1'000'000'000);
    (void)::timerfd_settime(quiet_timer, 0, &spec, nullptr);
  }
  // Until the timer runs out (at once if it already has).
  void wait_quiet_timer() const {
    std::uint64_t expirations = 0;
    while (::read(quiet_timer, &expirations, sizeof expirations) < 0 && errno == EINTR) {
    }
  }

  // Gives up the output (mu held): to the first other waiter, else to the idle thread.
  void release(const Slot* self) {
    holder = Holder::Nobody;
    wake_next(self);
  }
  void wake_next(const Slot* except = nullptr) {
    for (auto& [_, slot] : waiting)
      if (slot != except) {
        slot->cv.notify_one();
        return;
      }
  }

  static platform::Deadline exit_poll_deadline(const platform::Deadline& deadline) {
    auto poll = platform::Clock::now() + kExitPoll;
    return deadline && *deadline < poll ? deadline : platform::Deadline(poll);
  }

  // Reads and handles one line, or notices the server's end. False when the
  // wait ended without a line.
  bool read_one(platform::Deadline deadline, const platform::CancellationToken* token) {
    const auto status = reader->next_line(line, deadline, token);
    if (status == platform::LineReader::Status::Cancelled) return false;
    if (status == platform::LineReader::Status::Timeout) {
      if (auto why = child->ended()) end(std::move(*why));
      return false;
    }
    if (status != platform::LineReader::Status::Line) {
      log::debug(kStdioLog, "MCP stdout closed");
      end(why_output_ended());
      return false;
    }
    if (const auto text = trimmed(line); !text.empty()) handle(text);
    return true;
  }

  void handle(std::string_view text) {
    JsonRpcIncoming message;
    try {
      message = read_incoming(text);
    } catch (const json::JsonError&) {
      log::warn(kStdioLog, fmt::format("Unknown MCP message: {}", text));
      return;
    }
    if (auto* response = std::get_if<JsonRpcResponse>(&message)) {
      if (!response->id) return;  // nobody can wait for it
      std::lock_guard lock(mu);
      auto it = waiting.find(*response->id);
      if (it == waiting.end()) return;  // a late reply: its request has given up
      Slot& slot = *it->second;
      waiting.erase(it);
      slot.response = std::move(*response);
      slot.done = true;
      slot.cv.notify_one();
    } else if (auto* request = std::get_if<JsonRpcServerRequest>(&message)) {
      // Never waits: a server that stops reading must not stop its replies being read.
      if (!writer->send(write_answer(*request) + "\n"))
        log::debug(kStdioLog, fmt::format("No answer sent for the MCP server's request {}", request->method));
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
};

std::shared_ptr<StdioTransport> StdioTransport::spawn_with_timeout(const std::string& command,
                                                                   const std::vector<std::string>& args,
                                                                   const std::map<std::string, std::string>& env,
                                                                   std::uint64_t timeout_secs) {
  auto pending = std::make_shared<Pending>();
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
  ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);

  auto t = std::shared_ptr<StdioTransport>(new StdioTransport());
  auto [notif_tx, notif_rx] = platform::channel<McpNotification>(100);
  t->child_ = std::make_shared<Child>();
  t->child_->proc = std::move(child);
  t->writer_ = std::make_shared<Writer>();
  t->writer_->fd = in;
  t->pending_ = std::move(pending);
  t->pending_->reader.emplace(out);
  t->pending_->child = t->child_;
  t->pending_->writer = t->writer_;
  t->pending_->notifications = std::move(notif_tx);
  t->notifications_.fill(std::move(notif_rx));
  t->timeout_secs_ = timeout_secs;
  platform::spawn_detached([writer = t->writer_] { writer->run(); });
  platform::spawn_detached([pending = t->pending_] { pending->idle(); });
  return t;
}

StdioTransport::~StdioTransport() {
  close();
  if (writer_) writer_->shut();
}

bool StdioTransport::is_connected() const { return connected_.load() && pending_->alive.load(); }

void StdioTransport::fail(const char* otherwise) const {
  if (!connected_.load()) throw Error("Transport not connected");
  if (auto why = pending_->gone_reason()) throw Error(fmt::format("MCP server exited: {}", *why));
  throw Error(otherwise);
}

JsonRpcResponse StdioTransport::request(JsonRpcRequest request) {
  if (!connected_.load()) throw Error("Transport not connected");
  const std::uint64_t id = request.id;
  Pending::Slot slot;
  pending_->enter(id, slot);
  // No entry outlives its request, whatever way it ends.
  struct Cleanup {
    Pending& p;
    std::uint64_t id;
    Pending::Slot& slot;
    ~Cleanup() { p.leave(id, slot); }
  } cleanup{*pending_, id, slot};

  std::string line = write_request(request);
  line += '\n';
  if (!writer_->send(std::move(line))) fail("Failed to send request");

  // A limit too far to represent means no limit in practice.
  constexpr std::uint64_t kMaxSecs = 100ULL * 365 * 24 * 3600;
  platform::Deadline deadline =
      timeout_secs_ > kMaxSecs ? std::nullopt : platform::deadline_after(std::chrono::seconds(timeout_secs_));
  if (!pending_->await(slot, deadline))
    throw Error::timeout(fmt::format("MCP request timed out after {}s", timeout_secs_));
  if (slot.response) return std::move(*slot.response);  // done: nobody else touches the slot
  fail("Response channel closed");
}

void StdioTransport::notify(JsonRpcNotification notification) {
  if (!connected_.load()) throw Error("Transport not connected");
  if (auto why = pending_->gone_reason()) throw Error(fmt::format("MCP server exited: {}", *why));
  std::string line = write_notification(notification);
  line += '\n';
  if (!writer_->send(std::move(line))) fail("Failed to send notification");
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
