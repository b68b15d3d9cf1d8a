#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"

namespace zuv::platform {

namespace {

constexpr const char* kNotUtf8 = "file is not valid UTF-8";

[[noreturn]] void throw_errno(int err) { throw Error(std::generic_category().message(err)); }

// Closes the descriptor on every path out of a read.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The file at `path` opened for reading, its status in `st`; a directory is
// refused with EISDIR.
int open_for_reading(const std::filesystem::path& path, struct stat& st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno);
  Fd file{fd};
  if (::fstat(fd, &st) != 0) throw_errno(errno);
  if (S_ISDIR(st.st_mode)) throw_errno(EISDIR);
  file.fd = -1;
  return fd;
}

}  // namespace

void atomic_write(const std::filesystem::path& target, std::string_view content) {
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && S_ISDIR(old.st_mode)) throw_errno(EISDIR);
  AtomicWriteOptions options;
  options.new_mode = 0666;
  options.keep_mode = true;
  options.hidden = true;
  if (auto failure = write_file_atomically(target, content, options)) throw_errno(failure->error);
}

void rewrite_file(const std::filesystem::path& target, std::string_view content) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink < 2) {
    atomic_write(target, content);
    return;
  }
  int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno);
  Fd file{fd};
  // Written over from the start and cut after: the file is never shorter
  // than its new content while the write runs.
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) throw_errno(errno);
  if (::fsync(fd) != 0) throw_errno(errno);
}

namespace {
struct LineEnds {
  std::size_t crlf = 0, lf = 0, cr = 0;
};
LineEnds count_line_ends(std::string_view text, bool with_cr) {
  LineEnds n;
  const char* const stops = with_cr ? "\r\n" : "\n";
  for (std::size_t at = text.find_first_of(stops); at != std::string_view::npos; at = text.find_first_of(stops, at + 1)) {
    if (text[at] == '\r') {
      if (at + 1 < text.size() && text[at + 1] == '\n') ++n.crlf, ++at;
      else ++n.cr;
    } else if (at > 0 && text[at - 1] == '\r') {
      ++n.crlf;
    } else {
      ++n.lf;
    }
  }
  return n;
}
}  // namespace

bool mostly_crlf(std::string_view text) {
  const LineEnds n = count_line_ends(text, false);
  return n.crlf > n.lf;
}

std::string_view dominant_line_end(std::string_view text) {
  const LineEnds n = count_line_ends(text, true);
  if (n.cr > n.lf && n.cr > n.crlf) return "\r";
  return n.crlf > n.lf ? "\r\n" : "\n";
}

std::string read_file_bytes(const std::filesystem::path& path) {
  struct stat st {};
  Fd file{open_for_reading(path, st)};
  const int fd = file.fd;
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

void read_file_blocks(const std::filesystem::path& path, std::size_t block, bool text,
                      const std::function<void(std::string_view)>& sink) {
  struct stat st {};
  Fd file{open_for_reading(path, st)};
  const int fd = file.fd;
  block = std::max<std::size_t>(block, 1);
  // A file of known size smaller than a block needs a buffer of its size
  // only: a small file's read must not cost a block to allocate and clear.
  // Growth meanwhile is read on in further blocks; one that reports no size
  // (a /proc file) gets the whole block.
  constexpr std::size_t kLeastBlock = 4096;
  if (S_ISREG(st.st_mode) && st.st_size > 0)
    block = std::min(block, std::max(static_cast<std::size_t>(st.st_size), kLeastBlock));
  // The first bytes of a character cut by a block's end (at most three) wait
  // at the front of the buffer for the rest. Only bytes read are looked at:
  // the buffer is not cleared first.
  const auto buf = std::make_unique_for_overwrite<char[]>(block + 3);
  std::size_t held = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.get() + held, block);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno);
    }
    if (n == 0) break;
    std::string_view data(buf.get(), held + static_cast<std::size_t>(n));
    held = text ? utf8_incomplete_tail(data) : 0;
    std::string_view whole = data.substr(0, data.size() - held);
    if (text && !is_valid_utf8(whole)) throw Error(kNotUtf8);
    if (!whole.empty()) sink(whole);
    std::memmove(buf.get(), data.data() + whole.size(), held);
  }
  if (held > 0) throw Error(kNotUtf8);
}

std::string read_file_text(const std::filesystem::path& path) {
  std::string bytes = read_file_bytes(path);
  if (!is_valid_utf8(bytes)) throw Error(kNotUtf8);
  return bytes;
}

}  // namespace zuv::platform
