#include "platform/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/runtime.hpp"

namespace zuv::platform {

namespace fs = std::filesystem;

namespace {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::int64_t nanos_since_epoch() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A writer is gone only when the kernel says no such process exists; EPERM
// means it runs under another user.
bool writer_gone(long pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (pid == static_cast<long>(::getpid())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// A memory file system frees a file's pages in a few microseconds, and pages
// freed on another thread come back colder to the next write: there freeing
// the old file later costs more than it saves.
bool frees_cheaply(int fd) {
  struct statfs st {};
  return ::fstatfs(fd, &st) == 0 && (st.f_type == TMPFS_MAGIC || st.f_type == RAMFS_MAGIC);
}

// The replaced target, held open across the rename: the rename then only
// drops its name, and its blocks are freed when the last descriptor closes.
// The descriptor is closed exactly once, wherever this ends up.
class HeldFile {
 public:
  explicit HeldFile(int fd) : fd_(fd) {}
  HeldFile(HeldFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldFile& operator=(HeldFile&&) = delete;
  ~HeldFile() { close(); }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

std::optional<AtomicWriteFailure> write_file_atomically(const fs::path& target, std::string_view content,
                                                        const AtomicWriteOptions& options) {
  using Step = AtomicWriteFailure::Step;
  struct stat old {};
  const bool keep = options.keep_mode && ::stat(target.c_str(), &old) == 0;

  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string base = target.filename().string();
  if (base.size() > 200) base = "zuv";  // the temporary name stays within the file system's limit
  if (options.hidden) base.insert(0, 1, '.');
  const long pid = static_cast<long>(::getpid());

  // Created exclusively: two writes in the same nanosecond cannot share one file.
  fs::path tmp;
  int fd = -1;
  std::int64_t nanos = nanos_since_epoch();
  for (int attempt = 0;; ++attempt, ++nanos) {
    tmp = dir / fmt::format("{}.{}.{}.tmp", base, nanos, pid);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, options.new_mode);
    if (fd >= 0) break;
    if (errno != EEXIST || attempt >= 1000) return AtomicWriteFailure{Step::Create, errno, tmp};
  }

  auto fail = [&](Step step, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return AtomicWriteFailure{step, err, tmp};
  };
  if (keep) {
    if (::fchmod(fd, old.st_mode & 07777) != 0) return fail(Step::Create, errno);
    // Keeping the owner needs privileges we usually lack; the mode is what matters.
    (void)!::fchown(fd, old.st_uid, old.st_gid);
  }
  if (!write_all(fd, content)) return fail(Step::Write, errno);
  if (::fsync(fd) != 0) return fail(Step::Sync, errno);
  const bool hold_old = options.free_old_later && !frees_cheaply(fd);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(Step::Write, errno);
  // O_PATH needs no permission on the file; a missing target holds nothing.
  HeldFile old_file(hold_old ? ::open(target.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC) : -1);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(Step::Rename, errno);

  if (options.sync_directory) {  // makes the rename itself durable
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
  }
  if (old_file.held()) spawn_detached([old = std::move(old_file)]() mutable { old.close(); });
  return std::nullopt;
}

bool parse_temp_file_name(std::string_view name, long& pid) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  const auto pid_dot = name.rfind('.');
  if (pid_dot == std::string_view::npos) return false;
  const std::string_view pid_text = name.substr(pid_dot + 1);
  name = name.substr(0, pid_dot);
  const auto nanos_dot = name.rfind('.');
  if (nanos_dot == std::string_view::npos || nanos_dot == 0) return false;
  if (!all_digits(pid_text) || !all_digits(name.substr(nanos_dot + 1))) return false;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  return ec == std::errc() && end == pid_text.data() + pid_text.size();
}

std::size_t remove_orphaned_temp_files(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    long pid = 0;
    if (!parse_temp_file_name(e->d_name, pid) || !writer_gone(pid)) continue;
    // Only regular files: a directory or link of that name is not ours.
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace zuv::platform
