/*
 * Reads the file a call names and returns a window of its lines, each with its line number in
 * front. The text is loaded whole and its lines counted first, because the requested offset and
 * limit are checked and clamped against that count. Bad arguments and a failed read return an
 * error output before any formatting starts.
 */
#include "tools/builtin/internal/read.hpp"

#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "tools/builtin/args.hpp"

namespace zuv::tools::builtin {

std::string ReadTool::name() const { return "read"; }

std::string ReadTool::description() const {
  return "Read the contents of a file. Returns line-numbered output. Supports text files and images.";
}

Value ReadTool::parameters() const {
  return Value{
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"file_path", property("string",
                               "Required. Path to the file to read, absolute or relative to the workspace. Always "
                               "provide this exact field name: 'file_path'.")},
        {"offset", property("integer", "Optional. Line number to start reading from. 0-indexed. Default: 0.")},
        {"limit", property("integer", "Optional. Maximum number of lines to read. Default: 2000.")}}},
      {"required", Value::array({"file_path"})},
      {"examples",
       Value::array({Value{{"file_path", "src/main.rs"}},
                     Value{{"file_path", "src/main.rs"}, {"offset", 40}, {"limit", 80}}})},
  };
}

ToolOutput ReadTool::execute(const Value& arguments, const ToolContext& context) const {
  const std::string* file_path = string_arg(arguments, "file_path");
  if (!file_path) return ToolOutput::error(required_message("file_path"));
  if (auto refused = refuse_nul("file_path", file_path)) return *refused;
  const std::uint64_t offset = unsigned_arg(arguments, "offset").value_or(0);
  const std::uint64_t limit = unsigned_arg(arguments, "limit").value_or(kDefaultLimit);

  ArgFile file = read_file_arg(context, *file_path);
  if (file.failure) return std::move(*file.failure);
  const std::string& text = file.text;

  // Lines end at "\n"; a final "\n" starts no extra line.
  const char* data = text.data();
  const std::size_t size = text.size();
  std::uint64_t n = 0;
  for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', size - (p - data)))); ++p) ++n;
  if (size > 0 && text.back() != '\n') ++n;

  // An empty file has n == 0: offset 0 passes and gives empty output, while offset 1 is an error.
  // Past this test offset <= n, so n - offset below cannot wrap.
  if (offset >= n && (n > 0 || offset > 0)) {
    return ToolOutput::error(fmt::format("Offset {} exceeds file length ({} lines)", offset, n));
  }
  // Comparing with the lines left keeps offset + limit from overflowing on a huge limit. With n =
  // 10 and offset = 4, limit 80 gives end 10 and limit 3 gives end 7.
  const std::uint64_t end = limit > n - offset ? n : offset + limit;

  // Skip to the first line of the window; only the window is formatted.
  std::size_t pos = 0;
  // The search cannot come back null: every skipped line has another after it, so it ends in a
  // newline.
  for (std::uint64_t i = 0; i < offset; ++i) {
    const void* nl = std::memchr(data + pos, '\n', size - pos);
    pos = static_cast<std::size_t>(static_cast<const char*>(nl) - data) + 1;
  }
  std::string out;
  auto sink = std::back_inserter(out);
  for (std::uint64_t i = offset; i < end; ++i) {
    const void* nl = std::memchr(data + pos, '\n', size - pos);
    std::size_t stop = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : size;
    std::string_view line(data + pos, stop - pos);
    // A carriage return is dropped just as part of "\r\n"; on a last line without a newline it
    // stays.
    if (nl && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The line number right-aligned in six columns, then a tab.
    const fmt::format_int number(i + 1);
    if (number.size() < 6) out.append(6 - number.size(), ' ');
    out.append(number.data(), number.size());
    out += '\t';
    out += platform::cut_at_char_boundary(line, kMaxLineBytes);
    out += '\n';
    // After an unterminated last line this is size + 1, but the loop ends there, so it is not
    // used.
    pos = stop + 1;
  }
  if (limit < n - offset) {
    fmt::format_to(sink, "\n... ({} more lines not shown, use offset/limit to read more)\n", n - end);
  }
  return ToolOutput::ok(std::move(out));
}

}  // namespace zuv::tools::builtin
