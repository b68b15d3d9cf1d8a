#pragma once
// In-memory record of what files held before the write, edit and patch tools
// changed them, bounded to a total number of snapshots over all files.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"
#include "platform/rwlock.hpp"
#include "platform/time.hpp"

namespace zuv::file_history {

struct FileSnapshot {
  std::string file_path;  // as the tool call gave it
  std::string content;    // empty for a file that did not exist yet
  std::uint64_t version = 0;
  platform::SystemTime timestamp;
  std::string tool_name;
};

struct VersionSummary {
  std::string file_path;
  std::string tool_name;
  std::uint64_t version = 0;
  std::uint64_t size = 0;  // content length in bytes
  platform::SystemTime timestamp;
};

// The argument `path_argument` of a call that writes files, when it is a
// string; nullopt for an empty `path_argument` (a tool that writes none).
std::optional<std::string> extract_file_path(std::string_view path_argument, const Value& arguments);

class FileHistory {
 public:
  explicit FileHistory(std::size_t max_snapshots) : max_snapshots_(max_snapshots) {}

  // Stores a snapshot and returns its version: the number of snapshots held
  // for that path before it. Evicts the oldest snapshots beyond the limit.
  std::uint64_t save_snapshot(std::string_view file_path, std::string content,
                              std::string_view tool_name);

  // The snapshots held for exactly this path, oldest first.
  std::vector<VersionSummary> list_versions(std::string_view file_path) const;

  std::size_t max_snapshots() const { return max_snapshots_; }

 private:
  platform::RwLock<std::map<std::string, std::vector<FileSnapshot>, std::less<>>> snapshots_;
  std::size_t max_snapshots_;
};

}  // namespace zuv::file_history
