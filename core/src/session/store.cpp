#include "session/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace zuv::store {

namespace fs = std::filesystem;
namespace log = platform::log;

namespace {

constexpr std::string_view kLogTarget = "zuv::store";

// Closes the descriptor on every path out of a save.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A file name's extension as Path::extension sees it: the part after the last
// dot, unless that dot starts the name.
bool split_json_name(const std::string& name, std::string& stem) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  if (name.compare(dot + 1, std::string::npos, "json") != 0) return false;
  stem = name.substr(0, dot);
  return true;
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// ---- FileSessionStore --------------------------------------------------------

std::shared_ptr<FileSessionStore> FileSessionStore::create(const fs::path& dir) {
  if (auto refusal = platform::nul_refusal("session directory", dir.native())) throw Error(*refusal);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(fmt::format("Failed to create session directory: {}", dir.string()), Error::os(ec));
  // Saves that a crash cut short left their temporary files behind.
  platform::remove_orphaned_temp_files(dir);
  return std::make_shared<FileSessionStore>(dir);
}

std::string FileSessionStore::safe_id(std::string_view id) {
  std::string out = platform::file_safe_id(id);
  std::replace(out.begin(), out.end(), '\0', '_');  // a NUL cannot stand in a file name
  return out;
}

fs::path FileSessionStore::session_path(std::string_view id) const {
  return dir_ / fmt::format("{}.json", safe_id(id));
}

void SessionStore::save_parts(const SessionData& head, const llm::History& messages,
                              llm::detail::MessageTexts&) {
  SessionData data = head;
  data.messages = messages.to_vector();
  save(data);
}

void FileSessionStore::save(const SessionData& data) {
  write_record(data.id, [&] { return conversation::to_json_pretty(data); });
}

void FileSessionStore::save_parts(const SessionData& head, const llm::History& messages,
                                  llm::detail::MessageTexts& texts) {
  write_record(head.id, [&] { return conversation::to_json_pretty(head, messages, texts); });
}

void FileSessionStore::write_record(const std::string& id, const std::function<std::string()>& to_text) {
  // Temporary files whose writer died go while this save makes its text,
  // writes and syncs: the scan reads the whole directory, and the save waits
  // on the disk anyway. Whoever comes to it first does the scan, so a runtime
  // thread that is slow to start never holds the save up.
  auto claimed = std::make_shared<std::atomic<bool>>(false);
  auto cleaned = platform::spawn([dir = dir_, claimed] {
    if (!claimed->exchange(true)) platform::remove_orphaned_temp_files(dir);
  });
  const fs::path path = session_path(id);
  std::string text;
  try {
    text = to_text();
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("Failed to serialize session: {}", id), e);
  }

  // Through "<safe id>.json.<nanos>.<pid>.tmp", synced and renamed into place;
  // the directory is not synced.
  platform::AtomicWriteOptions options;
  options.free_old_later = true;  // the caller waits for the file, not for the old one's freeing
  options.sync_directory = false;
  const auto failure = platform::write_file_atomically(path, text, options);
  if (!claimed->exchange(true)) platform::remove_orphaned_temp_files(dir_);  // not begun elsewhere
  else cleaned.join();
  if (failure) {
    using Step = platform::AtomicWriteFailure::Step;
    switch (failure->step) {
      case Step::Create:
        throw Error(fmt::format("Failed to create temp file: {}", failure->temp.string()), Error::os(failure->error));
      case Step::Write:
        throw Error(fmt::format("Failed to write session data: {}", id), Error::os(failure->error));
      case Step::Sync:
        throw Error(fmt::format("Failed to sync session file: {}", id), Error::os(failure->error));
      case Step::Rename:
        throw Error(fmt::format("Failed to rename session file: {}", id), Error::os(failure->error));
    }
  }
  log::debug(kLogTarget, fmt::format("Saved session {} to {}", id, path.string()));
}

std::optional<SessionData> FileSessionStore::load(const std::string& id) {
  const fs::path path = session_path(id);
  if (!entry_exists(path)) return std::nullopt;

  // Read with the system calls, so that every failure (a directory under the
  // name included) is a read error with its reason, never an empty text.
  std::string text;
  {
    auto read_error = [&](int err) {
      return Error(fmt::format("Failed to read session file: {}", path.string()), Error::os(err));
    };
    Fd file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) throw read_error(errno);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(file.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw read_error(errno);
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
  }
  if (!platform::is_valid_utf8(text))
    throw Error(fmt::format("Failed to read session file: {}", path.string()),
                Error("stream did not contain valid UTF-8"));

  SessionData data;
  try {
    data = conversation::from_json(text);
  } catch (const std::exception& e) {
    throw Error::wrap(fmt::format("Failed to parse session file: {}", path.string()), e);
  }
  log::debug(kLogTarget, fmt::format("Loaded session {} from {}", id, path.string()));
  return data;
}

void FileSessionStore::remove(const std::string& id) {
  const fs::path path = session_path(id);
  if (!entry_exists(path)) return;
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) throw Error(fmt::format("Failed to delete session file: {}", path.string()), Error::os(ec));
  log::debug(kLogTarget, fmt::format("Deleted session {} from {}", id, path.string()));
}

std::vector<std::string> FileSessionStore::list() {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) throw Error(fmt::format("Failed to read session directory: {}", dir_.string()), Error::os(ec));
  std::vector<std::string> ids;
  for (fs::directory_iterator end; it != end;) {
    std::string stem;
    if (split_json_name(it->path().filename().string(), stem) && platform::is_valid_utf8(stem))
      ids.push_back(std::move(stem));
    it.increment(ec);
    if (ec) throw Error::os(ec);
  }
  return ids;
}

bool FileSessionStore::exists(const std::string& id) { return entry_exists(session_path(id)); }

void FileSessionStore::health_check() {
  const fs::path probe = dir_ / ".health_check";
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (out) out << "ok";
    if (out) out.flush();
    if (!out) throw Error(fmt::format("Store directory not writable: {}", dir_.string()), Error::os(errno));
  }
  std::error_code ignored;
  fs::remove(probe, ignored);
}

// ---- MemorySessionStore ------------------------------------------------------

void MemorySessionStore::save(const SessionData& data) {
  SessionData copy = data;
  auto map = platform::write_or_recover(sessions_);
  map->insert_or_assign(copy.id, std::move(copy));
}

std::optional<SessionData> MemorySessionStore::load(const std::string& id) {
  auto map = platform::read_or_recover(sessions_);
  auto it = map->find(id);
  if (it == map->end()) return std::nullopt;
  return it->second;
}

void MemorySessionStore::remove(const std::string& id) {
  auto map = platform::write_or_recover(sessions_);
  map->erase(id);
}

std::vector<std::string> MemorySessionStore::list() {
  auto map = platform::read_or_recover(sessions_);
  std::vector<std::string> ids;
  ids.reserve(map->size());
  for (const auto& [id, _] : *map) ids.push_back(id);
  return ids;
}

bool MemorySessionStore::exists(const std::string& id) {
  auto map = platform::read_or_recover(sessions_);
  return map->count(id) != 0;
}

}  // namespace zuv::store
