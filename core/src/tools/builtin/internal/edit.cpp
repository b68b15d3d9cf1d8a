#include "tools/builtin/internal/edit.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/files.hpp"
#include "tools/atomic_write.hpp"
#include "tools/builtin/args.hpp"

namespace fs = std::filesystem;

namespace zuv::tools::builtin {

namespace {

// A place of the text that old_string names.
struct Span {
  std::size_t pos;
  std::size_t len;
};

// Every occurrence of `needle` as written, overlapping ones included, left to
// right. The empty needle occurs at every character boundary (the text is
// valid UTF-8). A needle's leading "\n" never matches the "\n" of a "\r\n":
// that would leave the "\r" alone.
void find_all(std::string_view text, std::string_view needle, std::vector<Span>& out) {
  if (needle.empty()) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) out.push_back({i, 0});
    }
    out.push_back({text.size(), 0});
    return;
  }
  const bool leading_lf = needle.front() == '\n';
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) {
    if (leading_lf && pos > 0 && text[pos - 1] == '\r') continue;
    out.push_back({pos, needle.size()});
  }
}

// Each lone "\n" of the text as `line_end`.
std::string with_line_end(std::string_view text, std::string_view line_end) {
  if (line_end == "\n") return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += line_end;
    else out += text[i];
  }
  return out;
}

// The places old_string names, in text order: read shows a "\r\n" line end
// as a "\n", so besides the text as written, the text with each lone "\n"
// as "\r\n" names a place too, in whatever file holds such line ends.
std::vector<Span> occurrences(std::string_view text, std::string_view old_string) {
  std::vector<Span> out;
  find_all(text, old_string, out);
  if (text.find("\r\n") == std::string_view::npos) return out;
  const std::string crlf = with_line_end(old_string, "\r\n");
  if (crlf == old_string) return out;
  find_all(text, crlf, out);
  std::sort(out.begin(), out.end(), [](const Span& a, const Span& b) { return a.pos < b.pos; });
  return out;
}

// The occurrences that a left-to-right replacement reaches: each one that
// starts at or after the end of the one replaced before it.
std::vector<Span> disjoint(const std::vector<Span>& at) {
  std::vector<Span> out;
  for (const Span& s : at) {
    if (out.empty() || s.pos >= out.back().pos + std::max<std::size_t>(out.back().len, 1)) out.push_back(s);
  }
  return out;
}

std::string replace_at(std::string_view text, const std::vector<Span>& at, std::string_view replacement) {
  std::string out;
  out.reserve(text.size() + at.size() * replacement.size());
  std::size_t from = 0;
  for (const Span& s : at) {
    out.append(text.substr(from, s.pos - from));
    out.append(replacement);
    from = s.pos + s.len;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

EditTool::EditTool()
    : BuiltinTool("edit",
                  "Edit a file by replacing a specific string with another. The old_string must be unique in the file "
                  "unless replace_all is true.",
                  {.path_argument = "file_path", .workspace_bound = true, .writes_files = true}) {}

Value EditTool::parameters() const {
  return arguments_schema(
      {{"file_path",
        property("string", "Required. Path to the file to edit. Always provide this exact field name: 'file_path'.")},
       {"old_string",
        property("string", "Required. The exact string to replace. It must be unique unless replace_all=true.")},
       {"new_string", property("string", "Required. The replacement string.")},
       {"replace_all", property("boolean", "Optional. Replace all occurrences. Default: false.")}},
      {"file_path", "old_string", "new_string"},
      Value::array({Value{{"file_path", "src/lib.rs"}, {"old_string", "old_value"}, {"new_string", "new_value"}},
                    Value{{"file_path", "src/lib.rs"},
                          {"old_string", "foo"},
                          {"new_string", "bar"},
                          {"replace_all", true}}}));
}

ToolOutput EditTool::run(const Value& arguments, const ToolContext& context) const {
  const std::string* file_path = string_arg(arguments, "file_path");
  if (!file_path) return ToolOutput::error(required_message("file_path"));
  if (auto refused = refuse_nul("file_path", file_path)) return *refused;
  const std::string* old_string = string_arg(arguments, "old_string");
  if (!old_string) return ToolOutput::error(required_message("old_string"));
  const std::string* new_string = string_arg(arguments, "new_string");
  if (!new_string) return ToolOutput::error(required_message("new_string"));
  const bool replace_all = true_arg(arguments, "replace_all");

  ArgFile file = read_file_arg(context, *file_path);
  if (file.failure) return std::move(*file.failure);
  const fs::path& path = file.path;
  const std::string& text = file.text;

  // A text copied from what the read tool shows (lines without their "\r")
  // names the file's lines, and every line the replacement writes takes the
  // line end most of the file's lines have.
  auto at = occurrences(text, *old_string);
  if (at.empty()) return ToolOutput::error(fmt::format("old_string not found in {}", path.string()));
  if (at.size() > 1 && !replace_all) {
    return ToolOutput::error(fmt::format(
        "old_string found {} times in {}. Use replace_all=true to replace all occurrences, or provide a more "
        "specific string.",
        at.size(), path.string()));
  }
  // Uniqueness counts overlapping occurrences too: a text that overlaps
  // itself names more than one place.
  if (replace_all) at = disjoint(at);
  std::string updated = replace_at(text, at, with_line_end(*new_string, platform::dominant_line_end(text)));
  try {
    rewrite_file(path, updated);
  } catch (const Error& e) {
    return ToolOutput::error(fmt::format("Failed to write file {}: {}", path.string(), e.message()));
  }
  return ToolOutput::ok(fmt::format("Replaced {} occurrence(s) in {}", replace_all ? at.size() : 1, path.string()));
}

}  // namespace zuv::tools::builtin
