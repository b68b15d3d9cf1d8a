/*
 * Confines tool paths to a workspace in two ways. The resolvers ask the file system for a
 * canonical path first and only then compare its components with the workspace's. The lexical
 * normaliser works on text alone, so its result says nothing about where symbolic links lead.
 */
#include "common/tools.hpp"

#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace zuv_common::tools {

namespace {

// Iterating "/ws/" yields "/", "ws" and an empty last part; dropping the empty one makes it equal
// to "/ws". The root stays a component, so "/ws" and "ws" differ.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    auto s = c.string();
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// "dir/" and "dir/." name the same entry as "dir": drop such trailing parts
// so that parent and final component are those of the entry itself.
fs::path strip_trailing_dots(fs::path p) {
  // The root is its own parent, so without the root test "/" would loop forever.
  while (!p.empty() && p != p.root_path()) {
    auto name = p.filename();
    if (!name.empty() && name != ".") break;
    p = p.parent_path();
  }
  return p;
}

}  // namespace

bool is_within(const fs::path& path, const fs::path& root) {
  auto pc = components(path);
  auto rc = components(root);
  // Also keeps pc[i] below in range.
  if (rc.size() > pc.size()) return false;
  for (std::size_t i = 0; i < rc.size(); ++i) {
    if (pc[i] != rc[i]) return false;
  }
  return true;
}

PathResult resolve_path(const fs::path& workspace, std::string_view path) {
  // An absolute `path` replaces the workspace in this join, so only the check on the canonical
  // result confines it.
  fs::path joined = workspace / fs::path(path);
  std::error_code ec;
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return PathResult::fail(ec.message());
  if (!is_within(canonical, workspace)) {
    return PathResult::fail("Path escapes workspace: " + std::string(path));
  }
  return PathResult::ok(std::move(canonical));
}

PathResult resolve_path_for_write(const fs::path& workspace, std::string_view path) {
  const std::string invalid = "Invalid path or parent directory doesn't exist: " + std::string(path);
  fs::path target = strip_trailing_dots(workspace / fs::path(path));
  if (target.empty() || target == target.root_path() || !target.has_filename()) {
    return PathResult::fail(invalid);
  }
  fs::path parent = target.parent_path();
  std::error_code ec;
  (void)fs::status(parent, ec);
  if (parent.empty() || ec) return PathResult::fail(invalid);

  fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return PathResult::fail("Failed to resolve parent: " + ec.message());
  if (!is_within(canonical_parent, workspace)) {
    return PathResult::fail("Path escapes workspace: " + std::string(path));
  }
  fs::path name = target.filename();
  // The name is appended after the containment check, so ".." would step above the directory just
  // checked: for "..", the parent is the workspace itself.
  if (name == "..") return PathResult::fail(invalid);
  return PathResult::ok(canonical_parent / name);
}

namespace {

// Parts are never empty or "."; ".." occurs only at the front of a relative path.
struct LexicalPath {
  bool absolute = false;
  std::vector<std::string> parts;
};

LexicalPath lexical_parts(std::string_view text) {
  LexicalPath out;
  out.absolute = !text.empty() && text.front() == '/';
  while (!text.empty()) {
    auto slash = text.find('/');
    auto part = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../../b" becomes "../b", while in "/../b" the ".." is dropped, since the root has no
      // parent.
      if (!out.parts.empty() && out.parts.back() != "..") {
        out.parts.pop_back();
      } else if (!out.absolute) {
        out.parts.emplace_back(part);
      }
      continue;
    }
    out.parts.emplace_back(part);
  }
  return out;
}

std::string join_parts(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string normalize_lexically(std::string_view path, const fs::path& workspace) {
  if (path.empty()) return {};
  std::string full(path);
  if (path.front() != '/' && !workspace.empty()) full = workspace.string() + "/" + full;
  LexicalPath p = lexical_parts(full);
  if (!workspace.empty()) {
    LexicalPath ws = lexical_parts(workspace.string());
    // The size test comes first so that p.parts[i] stays in range.
    bool inside = ws.absolute == p.absolute && ws.parts.size() <= p.parts.size();
    for (std::size_t i = 0; inside && i < ws.parts.size(); ++i) inside = p.parts[i] == ws.parts[i];
    if (inside) {
      // With workspace "/ws", "src/../lib/x.c" gives parts ws, lib, x.c and returns "lib/x.c";
      // "../etc" leaves the workspace and returns "/etc" below.
      auto rel = join_parts(p.parts, ws.parts.size());
      return rel.empty() ? std::string(".") : rel;
    }
  }
  auto joined = join_parts(p.parts, 0);
  if (p.absolute) return "/" + joined;
  return joined.empty() ? std::string(".") : joined;
}

}  // namespace zuv_common::tools
