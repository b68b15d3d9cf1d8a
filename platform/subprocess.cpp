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
#include "platform/runtime.hpp"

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

namespace {

Error spawn_failure(const SubprocessOptions& opts, int err) {
  return Error(fmt::format("Failed to spawn {}: {}", opts.program, errno_text(err)), Error::os(err));
}

// The system would cut each of these at a NUL and run something else.
void refuse_nul(const SubprocessOptions& opts) {
  auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  bool nul = has_nul(opts.program) || (opts.cwd && has_nul(*opts.cwd));
  for (const auto& a : opts.args) nul = nul || has_nul(a);
  for (const auto& [k, v] : opts.env) nul = nul || has_nul(k) || has_nul(v);
  if (nul) throw Error(fmt::format("Failed to spawn {}: arguments must not contain NUL characters", opts.program));
}

// What to start: the program as given, to be looked up on PATH by
// posix_spawnp when use_path is set.
struct Executable {
  std::string path;
  bool use_path = false;
};

Executable resolve_program(const SubprocessOptions& opts, const ChildEnv& env) {
  Executable exe{opts.program, opts.program.find('/') == std::string::npos};
  if (!exe.use_path) return exe;
  // posix_spawnp searches the parent's PATH; a child given another PATH
  // finds its program on that one.
  const char* parent_path = std::getenv("PATH");
  const bool same = parent_path ? (env.path && *env.path == parent_path) : !env.path;
  if (same) return exe;
  auto found = search_path(opts.program, env.path.value_or("/bin:/usr/bin"));
  if (!found) throw spawn_failure(opts, ENOENT);
  return Executable{std::move(*found), false};
}

struct ChildArgv {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  explicit ChildArgv(const SubprocessOptions& opts) {
    store.reserve(opts.args.size() + 1);
    store.push_back(opts.program);
    store.insert(store.end(), opts.args.begin(), opts.args.end());
    for (auto& a : store) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
  }
};

// The pipes the options ask for; the child's ends close with them.
struct ChildPipes {
  Pipe in, out, err;
  bool err_pipe = false;
  explicit ChildPipes(const SubprocessOptions& opts)
      : err_pipe(opts.pipe_stderr && !opts.stderr_to_stdout && !opts.inherit_stderr) {
    if (opts.pipe_stdin)
      if (int e = in.open()) throw spawn_failure(opts, e);
    if (opts.pipe_stdout)
      if (int e = out.open()) throw spawn_failure(opts, e);
    if (err_pipe)
      if (int e = err.open()) throw spawn_failure(opts, e);
  }
};

// The file actions and attributes of one posix_spawn; the first failing call's error wins.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&fa_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void set_files(const SubprocessOptions& opts, const ChildPipes& pipes) {
    if (opts.cwd) check(posix_spawn_file_actions_addchdir_np(&fa_, opts.cwd->c_str()));
    if (opts.pipe_stdin) check(posix_spawn_file_actions_adddup2(&fa_, pipes.in.r, 0));
    else check(posix_spawn_file_actions_addopen(&fa_, 0, "/dev/null", O_RDONLY, 0));
    if (opts.pipe_stdout) check(posix_spawn_file_actions_adddup2(&fa_, pipes.out.w, 1));
    else check(posix_spawn_file_actions_addopen(&fa_, 1, "/dev/null", O_WRONLY, 0));
    if (opts.stderr_to_stdout) check(posix_spawn_file_actions_adddup2(&fa_, 1, 2));
    else if (pipes.err_pipe) check(posix_spawn_file_actions_adddup2(&fa_, pipes.err.w, 2));
    else if (!opts.inherit_stderr) check(posix_spawn_file_actions_addopen(&fa_, 2, "/dev/null", O_WRONLY, 0));
  }

  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever the host (which ignores SIGPIPE) has set.
  void set_signals(bool new_process_group) {
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
    sigset_t mask, def;
    sigemptyset(&mask);
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    check(posix_spawnattr_setsigmask(&attr_, &mask));
    check(posix_spawnattr_setsigdefault(&attr_, &def));
    if (new_process_group) check(posix_spawnattr_setpgroup(&attr_, 0));
    check(posix_spawnattr_setflags(&attr_, flags));
  }

  // Starts the child; the error number of the first failure, 0 on success.
  int spawn(const Executable& exe, ChildArgv& argv, ChildEnv& env, pid_t& pid) {
    if (rc_ != 0) return rc_;
    return exe.use_path ? posix_spawnp(&pid, exe.path.c_str(), &fa_, &attr_, argv.ptrs.data(), env.ptrs.data())
                        : posix_spawn(&pid, exe.path.c_str(), &fa_, &attr_, argv.ptrs.data(), env.ptrs.data());
  }

 private:
  void check(int r) {
    if (r != 0 && rc_ == 0) rc_ = r;
  }
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
  int rc_ = 0;
};

}  // namespace

Subprocess Subprocess::spawn(const SubprocessOptions& opts) {
  ignore_sigpipe_once();
  refuse_nul(opts);
  ChildEnv env;
  build_env(opts, env);
  const Executable exe = resolve_program(opts, env);
  ChildArgv argv(opts);
  ChildPipes pipes(opts);

  SpawnSetup setup;
  setup.set_files(opts, pipes);
  setup.set_signals(opts.new_process_group);
  pid_t pid = -1;
  if (int rc = setup.spawn(exe, argv, env, pid)) throw spawn_failure(opts, rc);

  Subprocess p;
  p.pid_ = pid;
  p.owner_ = ::getpid();
  p.pidfd_ = open_pidfd(pid);
  p.group_ = opts.new_process_group;
  p.kill_on_drop_ = opts.kill_on_drop;
  if (opts.pipe_stdin) p.stdin_fd_ = pipes.in.release_w();
  if (opts.pipe_stdout) p.stdout_fd_ = pipes.out.release_r();
  if (pipes.err_pipe) p.stderr_fd_ = pipes.err.release_r();
  return p;
}

Subprocess::Subprocess(Subprocess&& o) noexcept
    : pid_(o.pid_),
      pidfd_(o.pidfd_),
      stdin_fd_(o.stdin_fd_),
      stdout_fd_(o.stdout_fd_),
      stderr_fd_(o.stderr_fd_),
      group_(o.group_),
      kill_on_drop_(o.kill_on_drop_),
      owner_(o.owner_),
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
    owner_ = o.owner_;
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
  if (pid_ <= 0 || status_ || ::getpid() != owner_) return;
  if (group_) {
    if (::kill(-pid_, sig) == 0 || errno != ESRCH) return;
  }
  ::kill(pid_, sig);
}

bool Subprocess::running() { return pid_ > 0 && !try_wait(); }

namespace {

// A descriptor and what it is waited for (EPOLLIN or EPOLLOUT); -1 is skipped.
struct FdWant {
  int fd = -1;
  std::uint32_t events = 0;
};
using FdWants = std::array<FdWant, 3>;

// The descriptors as the awaited event: watched by the awaiting loop from the
// suspension to the resumption.
struct FdsEvent {
  struct Watch final : IoWatch {
    detail::WakeNode* node = nullptr;
    void on_io(std::uint32_t) override { node->fire(detail::Woken::Event); }
  };
  FdWants wants;
  std::array<Watch, 3> watches;
  EventLoop* loop = nullptr;

  explicit FdsEvent(FdWants w) : wants(w) {}
  FdsEvent(FdsEvent&& o) noexcept : wants(o.wants) {}  // only before it is watched

  // The watches fire on the awaiting loop's thread, which also unwatches
  // them before the node goes: no wake-up can come after unsubscribe.
  bool subscribe(detail::WakeNode& node) {
    loop = &EventLoop::running();
    for (std::size_t i = 0; i < wants.size(); ++i) {
      if (wants[i].fd < 0) continue;
      watches[i].node = &node;
      loop->watch(watches[i], wants[i].fd, wants[i].events);
    }
    return true;
  }
  void unsubscribe() {
    for (std::size_t i = 0; i < wants.size(); ++i)
      if (wants[i].fd >= 0) loop->unwatch(watches[i]);
  }
};

Async<FdReady> fds_ready(FdWants wants, Deadline deadline, const CancellationToken* token) {
  const auto woken = co_await detail::WakeAwaiter<FdsEvent>(FdsEvent(wants), deadline, token);
  switch (woken) {
    case detail::Woken::Event: co_return FdReady::Ready;
    case detail::Woken::Timeout: co_return FdReady::Timeout;
    case detail::Woken::Cancelled: co_return FdReady::Cancelled;
  }
  co_return FdReady::Ready;
}

}  // namespace

Async<FdReady> fd_ready(std::array<int, 2> fds, Deadline deadline, const CancellationToken* token) {
  return fds_ready({FdWant{fds[0], EPOLLIN}, FdWant{fds[1], EPOLLIN}, FdWant{}}, deadline, token);
}

Async<FdReady> fd_writable(int fd, Deadline deadline, const CancellationToken* token) {
  return fds_ready({FdWant{fd, EPOLLOUT}, FdWant{}, FdWant{}}, deadline, token);
}

Async<std::optional<ExitStatus>> Subprocess::wait_async(Deadline deadline, const CancellationToken* token) {
  auto backoff = std::chrono::milliseconds(1);
  for (;;) {
    if (auto s = try_wait()) co_return s;
    if (pid_ <= 0) co_return std::nullopt;
    if (pidfd_ >= 0) {
      if (co_await fd_ready({pidfd_, -1}, deadline, token) != FdReady::Ready) co_return try_wait();
      continue;
    }
    Deadline next = Clock::now() + backoff;
    if (deadline && *deadline < *next) next = deadline;
    backoff = std::min(backoff * 2, std::chrono::milliseconds(50));
    const bool slept = co_await sleep_until(*next, token);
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

namespace {

// The parent's ends of a run's three pipes, non-blocking, each closed at its
// end: standard input once all of it is written (or the child stops reading),
// an output at its end of file or failure.
class RunPipes {
 public:
  RunPipes(Subprocess& child, std::string_view input)
      : fds_{child.take_stdin(), child.take_stdout(), child.take_stderr()}, input_(input) {
    if (input_.empty()) close_fd(fds_[0]);
    for (int fd : fds_)
      if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  ~RunPipes() {
    for (int& fd : fds_) close_fd(fd);
  }
  RunPipes(const RunPipes&) = delete;
  RunPipes& operator=(const RunPipes&) = delete;

  bool open() const { return fds_[0] >= 0 || fds_[1] >= 0 || fds_[2] >= 0; }
  FdWants wants() const { return {FdWant{fds_[0], EPOLLOUT}, FdWant{fds_[1], EPOLLIN}, FdWant{fds_[2], EPOLLIN}}; }

  // One non-blocking step on every pipe that is ready now.
  void transfer() {
    pollfd p[3] = {{fds_[0], POLLOUT, 0}, {fds_[1], POLLIN, 0}, {fds_[2], POLLIN, 0}};
    if (::poll(p, 3, 0) <= 0) return;
    if (p[0].revents) write_input();
    for (int k = 1; k < 3; ++k)
      if (p[k].revents) read_output(fds_[k], raw[k - 1]);
  }

  std::string raw[2];  // standard output and standard error as read

 private:
  void write_input() {
    ssize_t n = ::write(fds_[0], input_.data(), input_.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n < 0) input_ = {};  // the child closed its end: the rest goes nowhere
    else input_.remove_prefix(static_cast<std::size_t>(n));
    if (input_.empty()) close_fd(fds_[0]);
  }
  static void read_output(int& fd, std::string& into) {
    char chunk[65536];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) close_fd(fd);
    else into.append(chunk, static_cast<std::size_t>(got));
  }

  std::array<int, 3> fds_;
  std::string_view input_;
};

}  // namespace

Async<CompletedProcess> run_to_completion(SubprocessOptions opts, std::optional<std::string> input,
                                          Deadline deadline, const CancellationToken* token) {
  opts.pipe_stdin = input.has_value();
  opts.pipe_stdout = opts.pipe_stderr = true;
  opts.stderr_to_stdout = opts.inherit_stderr = false;
  // posix_spawn holds its caller until the child has run exec: not a worker.
  Subprocess child = co_await on_work_pool([&opts] { return Subprocess::spawn(opts); });
  // All three pipes move together, so a child that fills one while another
  // is being served never blocks.
  RunPipes pipes(child, input ? std::string_view(*input) : std::string_view());
  CompletedProcess done;
  while (pipes.open() && !done.killed) {
    done.killed = co_await fds_ready(pipes.wants(), deadline, token) != FdReady::Ready;
    pipes.transfer();
  }
  std::optional<ExitStatus> status;
  if (!done.killed) {
    status = co_await child.wait_async(deadline, token);
    done.killed = !status;
  }
  if (done.killed) {
    child.kill(SIGKILL);
    status = co_await child.wait_async();
    pipes.transfer();  // what the group wrote before it died
  }
  done.status = status.value_or(ExitStatus{});
  done.stdout_text = utf8_lossy(pipes.raw[0]);
  done.stderr_text = utf8_lossy(pipes.raw[1]);
  co_return done;
}

}  // namespace zuv::platform
