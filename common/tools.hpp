#pragma once
// Workspace path helpers for the file tools: every path a tool touches is
// resolved against the session's workspace and refused when it leaves it.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace zuv_common::tools {

// A resolved path, or the message that explains why it could not be resolved.
class PathResult {
 public:
  static PathResult ok(std::filesystem::path path) { return PathResult(std::move(path), {}, true); }
  static PathResult fail(std::string message) { return PathResult({}, std::move(message), false); }

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::filesystem::path& value() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  PathResult(std::filesystem::path p, std::string e, bool ok)
      : path_(std::move(p)), error_(std::move(e)), ok_(ok) {}
  std::filesystem::path path_;
  std::string error_;
  bool ok_;
};

// True when `path` equals `root` or lies below it, compared component by
// component (so "/ws2" is not inside "/ws"). Both should be canonical or at
// least lexically normal; empty trailing components are ignored.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The canonical path of an existing file or directory inside `workspace`
// (which must be canonical). Fails with the operating system's error text
// when it does not exist, "Path escapes workspace: {path}" when it lies outside
// (a symbolic link that points out of the workspace included). The file tools
// put their "Failed to resolve path: " before either.
PathResult resolve_path(const std::filesystem::path& workspace, std::string_view path);

// A path inside `workspace` for a file that may not exist yet: the canonical
// parent joined with the final component, which is not resolved. Fails with
// "Invalid path or parent directory doesn't exist: {path}", "Failed to resolve
// parent: {os error}" or "Path escapes workspace: {path}".
PathResult resolve_path_for_write(const std::filesystem::path& workspace, std::string_view path);

// Lexical normal form of a path argument, for matching it against rules: "."
// and empty components dropped, ".." applied to the component before it. A
// relative path is taken relative to `workspace` (when one is given); a result
// inside the workspace is given relative to it ("." for the workspace itself),
// one outside as an absolute path. Without a workspace a relative path stays
// relative. The file system is never consulted; the empty text stays empty.
std::string normalize_lexically(std::string_view path, const std::filesystem::path& workspace);

}  // namespace zuv_common::tools
