#pragma once
// "patch": applies the hunks of a unified diff to one existing workspace file.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "tools/tool.hpp"

namespace zuv::tools::builtin {

// One hunk, its body in diff order.
struct Hunk {
  struct Line {
    enum class Kind { Context, Remove, Add } kind;
    std::string text;
  };
  std::vector<Line> lines;
  std::size_t old_start = 0;  // 1-based, as written in the header
};

// Thrown by parse_diff and apply_hunks; the message is the reason.
class PatchError : public Error {
 public:
  using Error::Error;
};

// The hunks of a unified diff in diff order. Lines before the first "@@"
// header are ignored; a "\" marker line ("\ No newline at end of file") stands
// for no file line. Throws PatchError: "Invalid hunk header: {}", "Invalid old
// range in hunk header: {}", "Invalid old start line in hunk header: {}" (each
// with the header line), "No @@ hunk headers found in diff".
std::vector<Hunk> parse_diff(std::string_view diff);

// Applies the hunks bottom-up (highest old start first). Each hunk's lines to
// remove are found from its start line on by their text trimmed of white
// space; each run of added lines goes in where it stands in the hunk, after
// the file line that precedes it. Every line keeps its own line end, added
// lines take the file's usual one (CRLF or LF), and the file's final line end
// (or its absence) is kept. Context lines are only compared: a mismatch is a
// warning. Throws PatchError "Could not find line to remove: {} near line {}".
std::string apply_hunks(std::string_view text, const std::vector<Hunk>& hunks);

class PatchTool : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  Value parameters() const override;
  // Never throws: every failure is a failed output, and the file is written
  // (through a temporary file renamed over it) only when every hunk applies.
  // No metadata of its own.
  ToolOutput execute(const Value& arguments, const ToolContext& context) const override;
  ToolTraits traits() const override { return {"file_path", true, true, false}; }
};

}  // namespace zuv::tools::builtin
