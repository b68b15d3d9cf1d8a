/*
 * Lists one directory as text in three passes: it reads the entries into memory, sorts them, then
 * prints a line for each and a total. A path that cannot be examined or opened, or is no
 * directory, ends the call with a failed output before anything is read.
 */
#include "tools/builtin/internal/ls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "tools/builtin/args.hpp"

namespace zuv::tools::builtin {

namespace {

struct Entry {
  std::string name;
  // Points to a string literal, so nothing owns or frees it; comparisons go through string_view to
  // compare the text, not the pointers.
  const char* kind;
  std::uint64_t size;
  std::string sort_key;
};

const char* kind_of(mode_t m) {
  if (S_ISDIR(m)) return "dir";
  if (S_ISLNK(m)) return "link";
  return "file";
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{}B", bytes);
  auto b = static_cast<double>(bytes);
  // The unit is chosen before rounding, so 1048575 bytes gives "1024.0KB", not "1.0MB".
  if (bytes < 1048576) return fmt::format("{:.1f}KB", b / 1024.0);
  if (bytes < 1073741824) return fmt::format("{:.1f}MB", b / 1048576.0);
  return fmt::format("{:.1f}GB", b / 1073741824.0);
}

LsTool::LsTool()
    : BuiltinTool("ls",
                  "List contents of a directory with file types and sizes.",
                  {.path_argument = "path", .workspace_bound = true}) {}

Value LsTool::parameters() const {
  return arguments_schema(
      {{"path", property("string", "Optional. Directory path to list. Default: workspace root.")}},
      {},
      Value::array({Value::object(), Value{{"path", "src"}}}));
}

ToolOutput LsTool::run(const Value& arguments, const ToolContext& context) const {
  const std::string* arg = string_arg(arguments, "path");
  if (auto refused = refuse_nul("path", arg)) return *refused;
  // An absolute argument replaces the workspace in this join; a relative one is appended to it.
  std::filesystem::path path = context.workspace / std::filesystem::path(arg ? *arg : std::string("."));
  const std::string shown = path.string();

  struct stat st {};
  // stat follows links, so a link to a directory is listed like the directory itself.
  if (::stat(path.c_str(), &st) != 0) return ToolOutput::error("Directory not found: " + shown);
  if (!S_ISDIR(st.st_mode)) return ToolOutput::error("Not a directory: " + shown);

  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    return ToolOutput::error(
        fmt::format("Failed to read directory {}: {}", shown, std::generic_category().message(errno)));
  }
  std::vector<Entry> entries;
  const int dfd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (!e) break;  // the end, or a read error: the listing stops either way
    std::string_view raw = e->d_name;
    if (raw == "." || raw == "..") continue;
    // An entry that fstatat cannot examine stays in the list with this kind and size 0. The
    // converted name is for display and sorting only; the lookup below needs the raw bytes.
    Entry entry{platform::utf8_lossy(raw), "unknown", 0, {}};
    struct stat es {};
    // Looked up relative to the open directory and without following links, so a link shows as
    // "link" with its own size, even when its target is gone.
    if (::fstatat(dfd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.kind = kind_of(es.st_mode);
      entry.size = static_cast<std::uint64_t>(es.st_size);
    }
    entry.sort_key = platform::to_lower(entry.name);
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);

  // Directories come first, then names by lower-cased key; names with equal keys, such as "A" and
  // "a", keep the order readdir gave.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    bool ad = std::string_view(a.kind) == "dir", bd = std::string_view(b.kind) == "dir";
    if (ad != bd) return ad;
    return a.sort_key < b.sort_key;
  });

  std::string out = fmt::format("Directory: {}\n\n", shown);
  if (entries.empty()) {
    out += "(empty directory)\n";
    return ToolOutput::ok(std::move(out));
  }
  for (const auto& e : entries) {
    bool is_dir = std::string_view(e.kind) == "dir";
    out += fmt::format("{:<6} {:>8}  {}{}\n", e.kind, format_size(e.size), e.name, is_dir ? "/" : "");
  }
  out += fmt::format("\n{} entries\n", entries.size());
  return ToolOutput::ok(std::move(out));
}

}  // namespace zuv::tools::builtin
