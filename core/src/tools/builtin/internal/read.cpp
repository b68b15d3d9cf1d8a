#include "tools/builtin/internal/read.hpp"

#include <cstdint>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/text.hpp"
#include "tools/builtin/args.hpp"

namespace zuv::tools::builtin {

namespace {

// The numbered lines of the window [offset, offset + limit) of a text given
// in pieces. Lines end at "\n", a "\r" before it removed; a final "\n"
// starts no extra line. Of a line in the window only as much is held as its
// cut to kMaxLineBytes needs; lines outside it are only counted.
class Window {
 public:
  Window(std::uint64_t offset, std::uint64_t limit)
      : from_(offset), to_(limit > UINT64_MAX - offset ? UINT64_MAX : offset + limit) {}

  void feed(std::string_view piece) {
    const char* p = piece.data();
    const char* const end = p + piece.size();
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* stop = nl ? nl : end;
      if (index_ >= from_ && index_ < to_) hold(std::string_view(p, static_cast<std::size_t>(stop - p)));
      if (!nl) {
        open_ = true;
        return;
      }
      end_line(true);
      p = nl + 1;
    }
  }

  // The number of lines, once the whole text was fed.
  std::uint64_t finish() {
    if (open_) end_line(false);
    return index_;
  }

  std::string take() { return std::move(out_); }

 private:
  // The bytes held of a line: enough to cut it at a character boundary.
  static constexpr std::size_t kHeld = ReadTool::kMaxLineBytes + 1;

  void hold(std::string_view bytes) {
    length_ += bytes.size();
    if (line_.size() < kHeld) line_.append(bytes.substr(0, kHeld - line_.size()));
  }

  void end_line(bool by_line_feed) {
    if (index_ >= from_ && index_ < to_) {
      std::string_view line = line_;
      // A "\r" past the held bytes lies beyond the cut anyway.
      if (by_line_feed && length_ == line.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The line number right-aligned in six columns, then a tab.
      const fmt::format_int number(index_ + 1);
      if (number.size() < 6) out_.append(6 - number.size(), ' ');
      out_.append(number.data(), number.size());
      out_ += '\t';
      out_ += platform::cut_at_char_boundary(line, ReadTool::kMaxLineBytes);
      out_ += '\n';
      line_.clear();
      length_ = 0;
    }
    ++index_;
    open_ = false;
  }

  const std::uint64_t from_, to_;
  std::uint64_t index_ = 0;  // of the line being read
  bool open_ = false;        // that line has bytes but no "\n" yet
  std::string line_;
  std::size_t length_ = 0;   // of that line in all, when in the window
  std::string out_;
};

}  // namespace

ReadTool::ReadTool()
    : BuiltinTool("read",
                  "Read the contents of a file. Returns line-numbered output. Supports text files and images.",
                  {.path_argument = "file_path", .workspace_bound = true}) {}

Value ReadTool::parameters() const {
  return arguments_schema(
      {{"file_path", property("string",
                              "Required. Path to the file to read, absolute or relative to the workspace. Always "
                              "provide this exact field name: 'file_path'.")},
       {"offset", property("integer", "Optional. Line number to start reading from. 0-indexed. Default: 0.")},
       {"limit", property("integer", "Optional. Maximum number of lines to read. Default: 2000.")}},
      {"file_path"},
      Value::array({Value{{"file_path", "src/main.rs"}},
                    Value{{"file_path", "src/main.rs"}, {"offset", 40}, {"limit", 80}}}));
}

ToolOutput ReadTool::run(const Value& arguments, const ToolContext& context) const {
  const std::string* file_path = string_arg(arguments, "file_path");
  if (!file_path) return ToolOutput::error(required_message("file_path"));
  if (auto refused = refuse_nul("file_path", file_path)) return *refused;
  const std::uint64_t offset = unsigned_arg(arguments, "offset").value_or(0);
  const std::uint64_t limit = unsigned_arg(arguments, "limit").value_or(kDefaultLimit);

  ArgPath file = resolve_file_arg(context, *file_path);
  if (file.failure) return std::move(*file.failure);
  // The file goes by a block at a time: every line is counted (the answer
  // says how many follow the window) and every byte checked to be text, but
  // only the window's lines are kept.
  Window window(offset, limit);
  try {
    platform::read_file_blocks(file.path, kBlockBytes, true, [&](std::string_view block) { window.feed(block); });
  } catch (const Error& e) {
    return ToolOutput::error(fmt::format("Failed to read file {}: {}", file.path.string(), e.message()));
  }
  const std::uint64_t n = window.finish();

  if (offset >= n && (n > 0 || offset > 0)) {
    return ToolOutput::error(fmt::format("Offset {} exceeds file length ({} lines)", offset, n));
  }
  std::string out = window.take();
  if (limit < n - offset) {
    const std::uint64_t end = offset + limit;
    fmt::format_to(std::back_inserter(out), "\n... ({} more lines not shown, use offset/limit to read more)\n", n - end);
  }
  return ToolOutput::ok(std::move(out));
}

}  // namespace zuv::tools::builtin
