/*
 * Writes a text argument to a file inside the workspace and reports its size, line count and, as
 * metadata, the old and new content. A run goes from argument checks to a containment test on the
 * parent directory, creation of missing directories, path resolution, link following and a second
 * containment test, and only then to the rewrite. The order matters: each test guards the file
 * system change after it, and the old text must be read before it is replaced.
 */
#include "tools/builtin/internal/write.hpp"

#include <system_error>

#include <fmt/format.h>

#include "common/tools.hpp"
#include "platform/error.hpp"
#include "tools/atomic_write.hpp"
#include "tools/builtin/args.hpp"
#include "tools/builtin/internal/links.hpp"

namespace fs = std::filesystem;

namespace zuv::tools::builtin {

namespace {

// Whether creating the missing directories of `parent` stays inside the
// workspace: its nearest existing ancestor must lie inside, and the missing
// components below it must never climb above that ancestor.
bool parent_stays_inside(const fs::path& parent, const fs::path& workspace) {
  fs::path ancestor = parent;
  std::error_code ec;
  // Climbs until something exists. A root is its own parent, so the equality check below ends the
  // loop there.
  while (!ancestor.empty() && !fs::exists(ancestor, ec)) {
    fs::path up = ancestor.parent_path();
    if (up == ancestor) break;
    ancestor = up;
  }
  if (ancestor.empty()) return false;
  // Resolving links first means a linked directory is judged by where it really leads, not by its
  // spelling.
  fs::path canonical = fs::canonical(ancestor, ec);
  if (ec || !zuv_common::tools::is_within(canonical, workspace)) return false;

  // Skips the components that make up the ancestor, then tracks depth below it. With /ws existing
  // and /ws/new missing, "/ws/new/../x" gives depths 1, 0, 1 and passes, while "/ws/new/../../x"
  // reaches -1 and is refused.
  std::size_t skip = 0;
  for (auto it = ancestor.begin(); it != ancestor.end(); ++it) ++skip;
  long depth = 0;
  std::size_t i = 0;
  for (const auto& part : parent) {
    if (i++ < skip) continue;
    if (part == ".." ) {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
  }
  return true;
}

}  // namespace

std::uint64_t count_lines(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) n += c == '\n';
  // Counts the unterminated last line: "a\nb" has one "\n" but gives 2, while "a\n" stays at 1.
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

WriteTool::WriteTool()
    : BuiltinTool("write",
                  "Write content to a file. Creates the file and parent directories if they don't exist.",
                  {.path_argument = "file_path", .workspace_bound = true, .writes_files = true}) {}

Value WriteTool::parameters() const {
  return arguments_schema(
      {{"file_path",
        property("string", "Required. Path to the file to write. Always provide this exact field name: 'file_path'.")},
       {"content", property("string",
                            "Required. Full content to write to the file. Always provide this exact field name: "
                            "'content'.")}},
      {"file_path", "content"},
      Value::array({Value{{"file_path", "notes.txt"}, {"content", "hello world"}}}));
}

ToolOutput WriteTool::run(const Value& arguments, const ToolContext& context) const {
  const std::string* file_path = string_arg(arguments, "file_path");
  if (!file_path) return ToolOutput::error(required_message("file_path"));
  if (auto refused = refuse_nul("file_path", file_path)) return *refused;
  const std::string* content = string_arg(arguments, "content");
  if (!content) return ToolOutput::error(required_message("content"));
  const std::string escapes = "Failed to resolve path: Path escapes workspace: " + *file_path;

  // An absolute file_path replaces the workspace in this join, so the target may lie anywhere
  // until the parent check has passed.
  const fs::path target = context.workspace / fs::path(*file_path);
  const fs::path parent = target.parent_path();
  // Must come before create_directories, which would otherwise leave directories outside the
  // workspace even if the write were refused later.
  if (!parent_stays_inside(parent, context.workspace)) return ToolOutput::error(escapes);
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) {
      return ToolOutput::error(
          fmt::format("Failed to create parent directories for {}: {}", target.string(), ec.message()));
    }
  }

  auto resolved = zuv_common::tools::resolve_path_for_write(context.workspace, *file_path);
  if (!resolved) return ToolOutput::error("Failed to resolve path: " + resolved.error());
  const fs::path& path = resolved.value();

  // A link is written through, and only when it ends inside the workspace.
  fs::path real;
  try {
    real = follow_links(path);
  } catch (const Error& e) {
    return ToolOutput::error(fmt::format("Failed to write file {}: {}", path.string(), e.message()));
  }
  if (!zuv_common::tools::is_within(real, context.workspace)) return ToolOutput::error(escapes);

  // Stays unset for a new file or one whose text can't be read; the "before" key is then left out,
  // which differs from an empty old file.
  std::optional<std::string> before;
  std::error_code ec;
  if (fs::is_regular_file(real, ec)) {
    try {
      before = read_file_text(real);
    } catch (const Error&) {
      // An old content that is not text is simply not reported.
    }
  }

  // An existing file is rewritten as all of its names see it (see rewrite_file).
  try {
    rewrite_file(real, *content);
  } catch (const Error& e) {
    return ToolOutput::error(fmt::format("Failed to write file {}: {}", path.string(), e.message()));
  }

  Value metadata = {{"file_path", *file_path}, {"after", *content}};
  if (before) metadata["before"] = std::move(*before);
  // The size is in bytes, not characters, and the path shown is the resolved one before links are
  // followed.
  return ToolOutput::ok(fmt::format("Wrote {} bytes ({} lines) to {}", content->size(), count_lines(*content),
                                    path.string()))
      .with_metadata(std::move(metadata));
}

}  // namespace zuv::tools::builtin
