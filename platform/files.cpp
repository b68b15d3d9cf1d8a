#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/error.hpp"
#include "platform/ids.hpp"
#include "platform/text.hpp"

namespace zuv::platform {

namespace {

[[noreturn]] void throw_errno(int err) { throw Error(std::generic_category().message(err)); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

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

std::string hex_suffix() {
  static const char* digits = "0123456789abcdef";
  std::string raw = random_bytes(6);
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

void atomic_write(const std::filesystem::path& target, std::string_view content) {
  struct stat old {};
  bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed && S_ISDIR(old.st_mode)) throw_errno(EISDIR);

  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::path tmp;
  int fd = -1;
  // Hidden, beside the target; a very long name is not repeated, so the
  // temporary name stays within the file system's limit.
  std::string base = "." + target.filename().string();
  if (base.size() > 200) base = ".zuv";
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = dir / (base + ".tmp-" + hex_suffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) throw_errno(errno);
  }
  if (fd < 0) throw_errno(EEXIST);
  Fd file(fd);

  auto fail = [&](int err) {
    ::close(file.release());
    ::unlink(tmp.c_str());
    throw_errno(err);
  };
  if (existed) {
    if (::fchmod(file.get(), old.st_mode & 07777) != 0) fail(errno);
    // Keeping the owner needs privileges we usually lack; the mode is what matters.
    (void)!::fchown(file.get(), old.st_uid, old.st_gid);
  }
  if (!write_all(file.get(), content)) fail(errno);
  if (::fsync(file.get()) != 0) fail(errno);
  if (::close(file.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw_errno(err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw_errno(err);
  }
  // Make the rename itself durable; a failure here leaves the new content in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
}

std::string read_file_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno);
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno(errno);
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR);
  // Read straight into the string, sized from fstat; files that grow meanwhile
  // (or report no size, like /proc files) are read on in chunks.
  std::string out;
  std::size_t len = 0;
  out.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  char probe[4096];
  for (;;) {
    const bool full = len == out.size();
    char* dst = full ? probe : out.data() + len;
    std::size_t room = full ? sizeof probe : out.size() - len;
    ssize_t n = ::read(fd, dst, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    if (n == 0) break;
    if (full) {
      out.append(probe, static_cast<std::size_t>(n));
      len = out.size();
    } else {
      len += static_cast<std::size_t>(n);
    }
  }
  out.resize(len);
  return out;
}

std::string read_file_text(const std::filesystem::path& path) {
  std::string bytes = read_file_bytes(path);
  if (!is_valid_utf8(bytes)) throw Error("file is not valid UTF-8");
  return bytes;
}

}  // namespace zuv::platform
