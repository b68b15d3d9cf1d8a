/*
 * Keeps earlier contents of files in memory, grouped by the path text a tool call gave. Saving
 * appends to that path's list and then trims the oldest entries across all paths; listing copies
 * out summaries without the contents. Both go through one reader-writer lock around the map.
 */
#include "tools/file_history.hpp"

#include <algorithm>
#include <tuple>

namespace zuv::file_history {

std::optional<std::string> extract_file_path(std::string_view path_argument, const Value& arguments) {
  if (path_argument.empty() || !arguments.is_object()) return std::nullopt;
  auto it = arguments.find(std::string(path_argument));
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::uint64_t FileHistory::save_snapshot(std::string_view file_path, std::string content,
                                         std::string_view tool_name) {
  // The write lock is held to the end, so other threads see the append and the eviction as one
  // step.
  auto map = platform::write_or_recover(snapshots_);
  auto it = map->find(file_path);
  if (it == map->end()) it = map->emplace(std::string(file_path), std::vector<FileSnapshot>{}).first;
  const std::uint64_t version = it->second.size();
  it->second.push_back(FileSnapshot{std::string(file_path), std::move(content), version,
                                    platform::now_utc(), std::string(tool_name)});

  std::size_t total = 0;
  for (const auto& [_, list] : *map) total += list.size();
  if (total <= max_snapshots_) return version;

  // Oldest first by time stamp; the stable sort keeps map order among equal stamps.
  std::vector<std::tuple<std::string, std::uint64_t, platform::SystemTime>> all;
  // The entries copy their path, so the strings used below stay valid when a map node is erased.
  all.reserve(total);
  for (const auto& [path, list] : *map) {
    for (const auto& s : list) all.emplace_back(path, s.version, s.timestamp);
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return std::get<2>(a) < std::get<2>(b); });
  // The snapshot just added counts too. At a limit of 500, the 501st makes excess 1; at a limit of
  // 0 the new one is itself dropped, though its version is still returned.
  const std::size_t excess = total - max_snapshots_;
  for (std::size_t i = 0; i < excess; ++i) {
    const auto& [path, ver, _] = all[i];
    auto f = map->find(path);
    if (f == map->end()) continue;
    auto& list = f->second;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [v = ver](const FileSnapshot& s) { return s.version == v; }),
               list.end());
    // A path without snapshots leaves the map, so emptied keys do not pile up.
    if (list.empty()) map->erase(f);
  }
  return version;
}

std::vector<VersionSummary> FileHistory::list_versions(std::string_view file_path) const {
  auto map = platform::read_or_recover(snapshots_);
  std::vector<VersionSummary> out;
  auto it = map->find(file_path);
  if (it == map->end()) return out;
  for (const auto& s : it->second) {
    out.push_back(VersionSummary{s.file_path, s.tool_name, s.version, s.content.size(), s.timestamp});
  }
  return out;
}

}  // namespace zuv::file_history
