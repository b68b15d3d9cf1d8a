#pragma once
// "patch": applies the hunks of a unified diff to one existing workspace file.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "tools/builtin/builtin_tool.hpp"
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
  // The file each file section of the diff changes, as its headers name it
  // (git's "a/" and "b/" dropped; empty for hunks without headers), in diff order.
  std::vector<std::string> files;
  // What a one-file diff's headers do besides changing lines, as a predicate
  // ("renames a to b", "deletes a", "changes the mode of a from 100644 to
  // 100755"); empty when nothing.
  std::string other_change;
  // Its old side is "/dev/null" or git says "new file mode".
  bool creates = false;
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

// The hunks of a unified diff in diff order, its file sections, and what its
// line ends say. A hunk's body ends where its header's counts end ("-3" counts
// one line), and a "\" marker line after it says the line before ends its side
// of the file without a line end. A header count that does not read lets the
// body run to the next "@@" header or file header, as does a body shorter
// than its counts. Between hunks, file headers ("diff --git", a "---" line followed by
// a "+++" line) open a file section and git's extended headers are read;
// other lines are ignored, but a "+" or "-" line after a hunk's end (its
// change would be lost) is refused, unless a mail signature ("-- ") comes first.
// Throws PatchError: "Invalid hunk header: {}", "Invalid old range in hunk
// header: {}", "Invalid old start line in hunk header: {}" (each with the
// header line), "Hunk {} has more lines than its header {} counts: {} follows
// its last line", "No @@ hunk headers found in diff" (unless its headers
// change something else, or name several files).
Diff parse_diff(std::string_view diff);

struct PatchedText {
  std::string text;
  // Hunks (1-based, in diff order) whose old side matched nowhere and that
  // were placed by their removed lines alone.
  std::vector<std::size_t> placed_by_removals;
};

// Applies the hunks bottom-up (highest old start first). First it refuses a
// diff that changes several files, or does more than change lines in place
// (renames, copies, deletes, changes a mode), or creates the file when the
// file has content. A hunk goes where its whole old side (context and removed
// lines, in order) stands: at its start line, else at the nearest offset below
// or above (below first); the exact text first, then the text trimmed of white
// space. Only when it stands nowhere are its removed lines searched from its
// start line on by their trimmed text, each run of added lines then going in
// where it stands in the hunk; a hunk that removes nothing is refused then.
// Every line keeps its own line end; added lines take the diff's where it is
// exact about them, else the file's usual one (CRLF or LF; the diff's, for a
// file without line ends), and the file's final line end (or its absence) is
// kept unless a "\" marker says otherwise. An old count of 0 names the line
// after which the hunk goes (0: before the first). Throws PatchError "Could not
// find line to remove: {} near line {}", "Could not find context line: {} near
// line {} (hunk {} removes no line, so its context must match)", "The diff
// changes {} files ({}), ...", "The diff {what}, but this tool only changes the
// lines of the file at file_path, in place", "The diff creates the file (its
// old side is /dev/null), but the file is not empty".
PatchedText apply_hunks(std::string_view text, const Diff& diff);

class PatchTool : public BuiltinTool<BlockingTool> {
 public:
  PatchTool();
  Value parameters() const override;
  // Never throws: every failure is a failed output, and the file is written
  // (see platform::rewrite_file) only when every hunk applies. The answer says
  // which hunks were placed by their removed lines alone. No metadata of its own.
  ToolOutput run(const Value& arguments, const ToolContext& context) const override;
};

}  // namespace zuv::tools::builtin
