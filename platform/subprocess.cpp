#include "platform/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "platform/await.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"
#include "platform/timer.hpp"

extern char** environ;

namespace zuv::platform {

namespace {

// How often the end of a child left running is checked for.
constexpr auto kReapPoll = std::chrono::milliseconds(200);

// A write to a pipe whose reader is gone must fail with EPIPE, not kill the
// host. A handler the host installed itself is left alone.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction cur {};
    if (sigaction(SIGPIPE, nullptr, &cur) == 0 && !(cur.sa_flags & SA_SIGINFO) &&
        cur.sa_handler == SIG_DFL)
      signal(SIGPIPE, SIG_IGN);
  });
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Keeps pipe ends above the standard descriptors, so that the child's dup2 onto
// 0..2 always makes a fresh descriptor (which drops close-on-exec).
int lift(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    close_fd(r);
    close_fd(w);
  }
  int open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    r = lift(fds[0]);
    if (r < 0) {
      int err = errno;
      ::close(fds[1]);
      return err;
    }
    w = lift(fds[1]);
    return w < 0 ? errno : 0;
  }
  int release_r() {
    int fd = r;
    r = -1;
    return fd;
  }
  int release_w() {
    int fd = w;
    w = -1;
    return fd;
  }
};

ExitStatus decode_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

std::string key_of(const std::string& kv) { return kv.substr(0, kv.find('=')); }

struct ChildEnv {
  std::vector<std::string> vars;
  std::vector<char*> ptrs;
  std::optional<std::string> path;  // the child's PATH
};

void build_env(const SubprocessOptions& o, ChildEnv& env) {
  if (!o.clear_env)
    for (char** e = environ; e && *e; ++e) env.vars.emplace_back(*e);
  auto remove = [&](const std::string& key) {
    env.vars.erase(std::remove_if(env.vars.begin(), env.vars.end(),
                                  [&](const std::string& kv) { return key_of(kv) == key; }),
                   env.vars.end());
  };
  for (const auto& k : o.env_remove) remove(k);
  for (const auto& [k, v] : o.env) {
    remove(k);
    env.vars.push_back(k + "=" + v);
  }
  for (auto& kv : env.vars) {
    if (key_of(kv) == "PATH") env.path = kv.substr(5);
    env.ptrs.push_back(kv.data());
  }
  env.ptrs.push_back(nullptr);
}

// Looks a bare program name up on the child's own PATH, as the child would
// see it; nullopt when no executable file of that name is found.
std::optional<std::string> search_path(const std::string& program, const std::string& path) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// Wakes a poll() when a token is cancelled: an eventfd that the token's
// callback writes to. The registration is dropped before the descriptor closes.
class CancelWaker {
 public:
  explicit CancelWaker(const CancellationToken* token) {
    if (!token) return;
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) return;
    int fd = fd_;
    reg_ = token->on_cancel([fd] {
      std::uint64_t one = 1;
      ssize_t r = ::write(fd, &one, sizeof one);
      (void)r;
    });
  }
  ~CancelWaker() {
    reg_.reset();
    close_fd(fd_);
  }
  CancelWaker(const CancelWaker&) = delete;
  CancelWaker& operator=(const CancelWaker&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  CancelRegistration reg_;
};

// Milliseconds to wait in one poll: -1 for ever, 0 when the deadline has passed.
int poll_timeout(const Deadline& deadline, int cap_ms) {
  int ms = -1;
  if (deadline) {
    auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto c = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    ms = static_cast<int>(std::min<long long>(c, INT_MAX));
  }
  if (cap_ms >= 0 && (ms < 0 || ms > cap_ms)) ms = cap_ms;
  return ms;
}

bool deadline_passed(const Deadline& d) { return d && Clock::now() >= *d; }

}  // namespace

// ---- Subprocess --------------------------------------------------------------

Subprocess Subprocess::spawn(const SubprocessOptions& opts) {
  ignore_sigpipe_once();
  auto fail = [&](int err) -> Error {
    std::string text = fmt::format("Failed to spawn {}: {}", opts.program, errno_text(err));
    return Error(errno_kind(err), std::move(text));
  };
  // The system would cut each of these at a NUL and run something else.
  bool nul = opts.program.find('\0') != std::string::npos || (opts.cwd && opts.cwd->find('\0') != std::string::npos);
  for (const auto& a : opts.args) nul = nul || a.find('\0') != std::string::npos;
  for (const auto& [k, v] : opts.env) nul = nul || k.find('\0') != std::string::npos || v.find('\0') != std::string::npos;
  if (nul) throw Error(fmt::format("Failed to spawn {}: arguments must not contain NUL characters", opts.program));

  ChildEnv env;
  build_env(opts, env);
  std::string exe = opts.program;
  bool use_path = opts.program.find('/') == std::string::npos;
  if (use_path) {
    // posix_spawnp searches the parent's PATH; a child given another PATH
    // finds its program on that one.
    const char* parent_path = std::getenv("PATH");
    bool same = parent_path ? (env.path && *env.path == parent_path) : !env.path;
    if (!same) {
      auto found = search_path(opts.program, env.path.value_or("/bin:/usr/bin"));
      if (!found) throw fail(ENOENT);
      exe = *found;
      use_path = false;
    }
  }

  std::vector<std::string> argv_store;
  argv_store.reserve(opts.args.size() + 1);
  argv_store.push_back(opts.program);
  for (const auto& a : opts.args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  Pipe in, out, err;
  bool want_err_pipe = opts.pipe_stderr && !opts.stderr_to_stdout && !opts.inherit_stderr;
  if (opts.pipe_stdin)
    if (int e = in.open()) throw fail(e);
  if (opts.pipe_stdout)
    if (int e = out.open()) throw fail(e);
  if (want_err_pipe)
    if (int e = err.open()) throw fail(e);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  int rc = 0;
  auto check = [&](int r) {
    if (r != 0 && rc == 0) rc = r;
  };
  if (opts.cwd) check(posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str()));
  if (opts.pipe_stdin) check(posix_spawn_file_actions_adddup2(&fa, in.r, 0));
  else check(posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0));
  if (opts.pipe_stdout) check(posix_spawn_file_actions_adddup2(&fa, out.w, 1));
  else check(posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0));
  if (opts.stderr_to_stdout) check(posix_spawn_file_actions_adddup2(&fa, 1, 2));
  else if (want_err_pipe) check(posix_spawn_file_actions_adddup2(&fa, err.w, 2));
  else if (!opts.inherit_stderr) check(posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0));

  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever the host (which ignores SIGPIPE) has set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  sigset_t mask, def;
  sigemptyset(&mask);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  check(posix_spawnattr_setsigmask(&attr, &mask));
  check(posix_spawnattr_setsigdefault(&attr, &def));
  if (opts.new_process_group) check(posix_spawnattr_setpgroup(&attr, 0));
  check(posix_spawnattr_setflags(&attr, flags));
  if (rc != 0) throw fail(rc);

  pid_t pid = -1;
  rc = use_path ? posix_spawnp(&pid, exe.c_str(), &fa, &attr, argv.data(), env.ptrs.data())
                : posix_spawn(&pid, exe.c_str(), &fa, &attr, argv.data(), env.ptrs.data());
  if (rc != 0) throw fail(rc);

  Subprocess p;
  p.pid_ = pid;
  p.pidfd_ = open_pidfd(pid);
  p.group_ = opts.new_process_group;
  p.kill_on_drop_ = opts.kill_on_drop;
  if (opts.pipe_stdin) p.stdin_fd_ = in.release_w();
  if (opts.pipe_stdout) p.stdout_fd_ = out.release_r();
  if (want_err_pipe) p.stderr_fd_ = err.release_r();
  return p;  // the child's pipe ends close with the Pipe objects
}

Subprocess::Subprocess(Subprocess&& o) noexcept
    : pid_(o.pid_),
      pidfd_(o.pidfd_),
      stdin_fd_(o.stdin_fd_),
      stdout_fd_(o.stdout_fd_),
      stderr_fd_(o.stderr_fd_),
      group_(o.group_),
      kill_on_drop_(o.kill_on_drop_),
      status_(o.status_) {
  o.pid_ = -1;
  o.pidfd_ = o.stdin_fd_ = o.stdout_fd_ = o.stderr_fd_ = -1;
  o.status_.reset();
}

Subprocess& Subprocess::operator=(Subprocess&& o) noexcept {
  if (this != &o) {
    Subprocess old(std::move(*this));  // dropped at the end of this scope
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    stdin_fd_ = o.stdin_fd_;
    stdout_fd_ = o.stdout_fd_;
    stderr_fd_ = o.stderr_fd_;
    group_ = o.group_;
    kill_on_drop_ = o.kill_on_drop_;
    status_ = o.status_;
    o.pid_ = -1;
    o.pidfd_ = o.stdin_fd_ = o.stdout_fd_ = o.stderr_fd_ = -1;
    o.status_.reset();
  }
  return *this;
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !status_) {
    if (kill_on_drop_) {
      if (!try_wait()) {
        kill(SIGKILL);
        int st;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
      }
    } else if (!try_wait()) {
      // Left running: reap it whenever it ends, so no zombie stays behind.
      // The child may outlive any task, so the timer polls for its end
      // rather than a pooled thread waiting on it.
      pid_t pid = pid_;
      Timer::get()
          .every(kReapPoll, [pid] {
            int st;
            pid_t r;
            while ((r = waitpid(pid, &st, WNOHANG)) < 0 && errno == EINTR) {
            }
            return r == 0;  // still running; reaped or not ours any more ends the polling
          })
          .detach();
    }
  }
  close_fds();
  close_fd(pidfd_);
}

void Subprocess::close_fds() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

bool Subprocess::write_stdin(std::string_view data) {
  if (stdin_fd_ < 0) return false;
  while (!data.empty()) {
    ssize_t n = ::write(stdin_fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pfd{stdin_fd_, POLLOUT, 0};
        ::poll(&pfd, 1, -1);
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void Subprocess::close_stdin() { close_fd(stdin_fd_); }

int Subprocess::take_stdout() { return std::exchange(stdout_fd_, -1); }
int Subprocess::take_stderr() { return std::exchange(stderr_fd_, -1); }
int Subprocess::take_stdin() { return std::exchange(stdin_fd_, -1); }

std::optional<ExitStatus> Subprocess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decode_status(st);
      break;
    }
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // ECHILD: reaped elsewhere (e.g. the host set SIGCHLD to SIG_IGN); the
    // child is gone and its status is lost.
    status_ = ExitStatus{};
    break;
  }
  close_fd(pidfd_);
  return status_;
}

std::optional<ExitStatus> Subprocess::wait(Deadline deadline, const CancellationToken* token) {
  if (auto s = try_wait()) return s;
  if (pid_ <= 0) return std::nullopt;
  CancelWaker waker(token);
  // Without a pidfd the exit is noticed by polling, at a growing period.
  int backoff_ms = 1;
  for (;;) {
    if (auto s = try_wait()) return s;
    if (token && token->is_cancelled()) return std::nullopt;
    if (deadline_passed(deadline)) return std::nullopt;
    pollfd fds[2];
    nfds_t n = 0;
    int cap = -1;
    if (pidfd_ >= 0) fds[n++] = {pidfd_, POLLIN, 0};
    else {
      cap = backoff_ms;
      backoff_ms = std::min(backoff_ms * 2, 50);
    }
    if (waker.fd() >= 0) fds[n++] = {waker.fd(), POLLIN, 0};
    else if (token) cap = cap < 0 ? 20 : std::min(cap, 20);
    int timeout = poll_timeout(deadline, cap);
    if (n == 0) {
      if (timeout > 0) ::usleep(static_cast<useconds_t>(timeout) * 1000);
    } else {
      ::poll(fds, n, timeout);
    }
  }
}

void Subprocess::kill(int sig) {
  // Once reaped, the pid may belong to someone else.
  if (pid_ <= 0 || status_) return;
  if (group_) {
    if (::kill(-pid_, sig) == 0 || errno != ESRCH) return;
  }
  ::kill(pid_, sig);
}

bool Subprocess::running() { return pid_ > 0 && !try_wait(); }

namespace {

// The descriptors as the awaited event: watched by the awaiting loop from the
// suspension to the resumption.
struct FdsEvent {
  struct Watch final : IoWatch {
    detail::WakeNode* node = nullptr;
    void on_io(std::uint32_t) override { node->fire(detail::Woken::Event); }
  };
  std::array<int, 2> fds;
  std::uint32_t events;  // EPOLLIN or EPOLLOUT
  std::array<Watch, 2> watches;
  EventLoop* loop = nullptr;

  FdsEvent(std::array<int, 2> f, std::uint32_t e) : fds(f), events(e) {}
  FdsEvent(FdsEvent&& o) noexcept : fds(o.fds), events(o.events) {}  // only before it is watched

  // The watches fire on the awaiting loop's thread, which also unwatches
  // them before the node goes: no wake-up can come after unsubscribe.
  bool subscribe(detail::WakeNode& node) {
    loop = &EventLoop::running();
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0) continue;
      watches[i].node = &node;
      loop->watch(watches[i], fds[i], events);
    }
    return true;
  }
  void unsubscribe() {
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (fds[i] >= 0) loop->unwatch(watches[i]);
  }
};

Async<FdReady> fds_event_async(FdsEvent event, Deadline deadline, const CancellationToken* token) {
  const auto woken = co_await detail::WakeAwaiter<FdsEvent>(std::move(event), deadline, token);
  switch (woken) {
    case detail::Woken::Event: co_return FdReady::Ready;
    case detail::Woken::Timeout: co_return FdReady::Timeout;
    case detail::Woken::Cancelled: co_return FdReady::Cancelled;
  }
  co_return FdReady::Ready;
}

}  // namespace

Async<FdReady> fd_ready_async(std::array<int, 2> fds, Deadline deadline, const CancellationToken* token) {
  return fds_event_async(FdsEvent(fds, EPOLLIN), deadline, token);
}

Async<FdReady> fd_writable_async(int fd, Deadline deadline, const CancellationToken* token) {
  return fds_event_async(FdsEvent({fd, -1}, EPOLLOUT), deadline, token);
}

Async<std::optional<ExitStatus>> Subprocess::wait_async(Deadline deadline, const CancellationToken* token) {
  auto backoff = std::chrono::milliseconds(1);
  for (;;) {
    if (auto s = try_wait()) co_return s;
    if (pid_ <= 0) co_return std::nullopt;
    if (pidfd_ >= 0) {
      if (co_await fd_ready_async({pidfd_, -1}, deadline, token) != FdReady::Ready) co_return try_wait();
      continue;
    }
    Deadline next = Clock::now() + backoff;
    if (deadline && *deadline < *next) next = deadline;
    backoff = std::min(backoff * 2, std::chrono::milliseconds(50));
    const bool slept = co_await sleep_until_async(*next, token);
    if (!slept || (deadline && Clock::now() >= *deadline)) co_return try_wait();
  }
}

// ---- LineReader --------------------------------------------------------------

LineReader::LineReader(int fd, bool own_fd) : fd_(fd), own_(own_fd) {}

LineReader::~LineReader() {
  if (own_ && fd_ >= 0) ::close(fd_);
}

LineReader::Status LineReader::next_line(std::string& out, Deadline deadline,
                                         const CancellationToken* token) {
  std::size_t from = head_;
  for (;;) {
    std::size_t nl = buf_.find('\n', from);
    if (nl != std::string::npos) {
      std::size_t end = nl;
      if (end > head_ && buf_[end - 1] == '\r') --end;
      out.assign(buf_, head_, end - head_);
      head_ = nl + 1;
      if (head_ == buf_.size()) {
        buf_.clear();
        head_ = 0;
      } else if (head_ > 65536 && head_ > buf_.size() / 2) {
        buf_.erase(0, head_);
        head_ = 0;
      }
      return Status::Line;
    }
    if (eof_) {
      if (head_ >= buf_.size()) {
        buf_.clear();
        head_ = 0;
        return Status::Eof;
      }
      out.assign(buf_, head_);
      buf_.clear();
      head_ = 0;
      return Status::Line;
    }
    from = buf_.size();
    Status why;
    if (!fill(deadline, token, why)) return why;
    if (from < head_) from = head_;
  }
}

std::string LineReader::read_all() {
  Status why;
  while (!eof_) fill(std::nullopt, nullptr, why);
  std::string rest = buf_.substr(std::min(head_, buf_.size()));
  buf_.clear();
  head_ = 0;
  return rest;
}

bool LineReader::fill(Deadline deadline, const CancellationToken* token, Status& why) {
  char chunk[65536];
  std::optional<CancelWaker> waker;
  if (token) waker.emplace(token);
  for (;;) {
    if (token && token->is_cancelled()) {
      why = Status::Cancelled;
      return false;
    }
    if (deadline || token) {
      if (deadline_passed(deadline)) {
        why = Status::Timeout;
        return false;
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {-1, POLLIN, 0}};
      nfds_t n = 1;
      int cap = -1;
      if (waker && waker->fd() >= 0) fds[n++].fd = waker->fd();
      else if (token) cap = 20;
      int r = ::poll(fds, n, poll_timeout(deadline, cap));
      if (r <= 0 || fds[0].revents == 0) continue;
    }
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (errno == EAGAIN && !deadline && !token) {
        pollfd pfd{fd_, POLLIN, 0};
        ::poll(&pfd, 1, -1);
      }
      continue;
    }
    if (got <= 0) {  // end of input, or an error that ends it
      eof_ = true;
      if (!pending_.empty()) {
        buf_ += utf8_lossy(pending_);
        pending_.clear();
      }
      return true;
    }
    std::string_view data(chunk, static_cast<std::size_t>(got));
    std::string joined;
    if (!pending_.empty()) {
      joined = std::move(pending_);
      joined.append(data);
      data = joined;
    }
    std::size_t keep = utf8_incomplete_tail(data);
    buf_ += utf8_lossy(data.substr(0, data.size() - keep));
    pending_.assign(data.substr(data.size() - keep));
    return true;
  }
}

CompletedProcess run_to_completion(SubprocessOptions opts) {
  opts.pipe_stdin = false;
  opts.pipe_stdout = opts.pipe_stderr = true;
  opts.stderr_to_stdout = false;
  Subprocess child = Subprocess::spawn(opts);
  // Both pipes are drained together, so a child that fills one while the
  // other is being read never blocks.
  int fds[2] = {child.take_stdout(), child.take_stderr()};
  std::string raw[2];
  char chunk[65536];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    int which[2];
    nfds_t n = 0;
    for (int k = 0; k < 2; ++k) {
      if (fds[k] < 0) continue;
      p[n] = {fds[k], POLLIN, 0};
      which[n++] = k;
    }
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int& fd = fds[which[i]];
      ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) close_fd(fd);
      else raw[which[i]].append(chunk, static_cast<std::size_t>(got));
    }
  }
  close_fd(fds[0]);
  close_fd(fds[1]);
  CompletedProcess done;
  done.stdout_text = utf8_lossy(raw[0]);
  done.stderr_text = utf8_lossy(raw[1]);
  auto status = child.wait();
  if (status) done.status = *status;
  return done;
}

}  // namespace zuv::platform
