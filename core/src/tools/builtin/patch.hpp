#pragma once
// "patch": applies the hunks of a unified diff to one existing workspace file.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "tools/tools.hpp"

namespace zuv::tools::builtin {

// One hunk, its body in diff order.
struct Hunk {
  struct Line {
    enum class Kind { Context, Remove, Add } kind;
    std::string text;
    bool crlf = false;  // written with "\r\n" in the diff
  };
  std::vector<Line> lines;
  std::size_t old_start = 0;               // 1-based, as written in the header
  std::optional<std::size_t> old_count;    // as written; none when the header gives no count
  // "\ No newline at end of file" after the old side's, or the new side's, last line.
  bool old_ends_without_newline = false;
  bool new_ends_without_newline = false;
};

struct Diff {
  std::vector<Hunk> hunks;  // in diff order
  // The diff's own line ends are the file's: its body writes some lines with
  // "\r\n" though its headers end in "\n" (as git diffs a file with CRLF lines).
  bool exact_line_ends = false;
  // Most lines of its new sides are written with "\r\n".
  bool crlf = false;
};

// Thrown by parse_diff and apply_hunks; the message is the reason.
class PatchError : public Error {
 public:
  using Error::Error;
};

// The hunks of a unified diff in diff order, and what its line ends say. Lines before the first "@@"
// header are ignored; a "\" marker line says the line before it ends its side
// of the file without a line end. Empty lines at the end of a hunk beyond its
// old count are not part of it. Throws PatchError: "Invalid hunk header: {}",
// "Invalid old range in hunk header: {}", "Invalid old start line in hunk
// header: {}" (each with the header line), "No @@ hunk headers found in diff".
Diff parse_diff(std::string_view diff);

struct PatchedText {
  std::string text;
  // Hunks (1-based, in diff order) whose old side matched nowhere and that
  // were placed by their removed lines alone.
  std::vector<std::size_t> placed_by_removals;
};

// Applies the hunks bottom-up (highest old start first). A hunk goes where
// its whole old side (context and removed lines, in order) stands: at its
// start line, else at the nearest offset above or below; the exact text
// first, then the text trimmed of white space. Only when it stands nowhere
// are its removed lines searched from its start line on by their trimmed
// text, each run of added lines then going in where it stands in the hunk.
// Every line keeps its own line end; added lines take the diff's where it is
// exact about them, else the file's usual one (CRLF or LF; the diff's, for a
// file without line ends), and the file's final line end (or its absence) is kept unless
// a "\" marker says otherwise. A hunk whose old side is empty at line 0 (a
// new file's diff) applies only to an empty text. Throws PatchError "Could
// not find line to remove: {} near line {}", or "Hunk {} creates the file
// (its old side is empty at line 0), but the file is not empty".
PatchedText apply_hunks(std::string_view text, const Diff& diff);

class PatchTool : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  Value parameters() const override;
  // Never throws: every failure is a failed output, and the file is written
  // (see platform::rewrite_file) only when every hunk applies. The answer says
  // which hunks were placed by their removed lines alone. No metadata of its own.
  // On the work pool.
  platform::Async<ToolOutput> execute(const Value& arguments, const ToolContext& context) const override;
  ToolTraits traits() const override { return {"file_path", true, true, false}; }

 private:
  ToolOutput run(const Value& arguments, const ToolContext& context) const;
};

}  // namespace zuv::tools::builtin
