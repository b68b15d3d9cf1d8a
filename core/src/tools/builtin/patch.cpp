#include "tools/builtin/patch.hpp"

#include "platform/runtime.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "tools/atomic_write.hpp"
#include "tools/builtin/args.hpp"

namespace zuv::tools::builtin {

namespace {

constexpr std::string_view kPatchLog = "zuv::tools::patch";

struct DiffLine {
  std::string_view text;  // without its line end
  bool crlf;              // it ended in "\r\n"
};

// Lines split at "\n", a "\r" before it removed; a final line without "\n" counts.
std::vector<DiffLine> split_diff_lines(std::string_view text) {
  std::vector<DiffLine> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    const bool crlf = nl != std::string_view::npos && !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);
    out.push_back({line, crlf});
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool is_header(std::string_view line) { return line.size() >= 2 && line.starts_with("@@"); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < s.size()) {
    while (i < s.size() && ws(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !ws(s[i])) ++i;
    if (i > start) parts.push_back(s.substr(start, i - start));
  }
  return parts;
}

struct OldRange {
  std::size_t start;
  std::optional<std::size_t> count;
};

// Unsigned decimal with an optional leading "+".
std::optional<std::size_t> parse_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::size_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

OldRange parse_old_range(std::string_view header) {
  std::string_view after = header.substr(2);
  auto close = after.find("@@");
  if (close == std::string_view::npos) throw PatchError(fmt::format("Invalid hunk header: {}", header));
  auto parts = split_whitespace(platform::trim(after.substr(0, close)));
  if (parts.empty()) throw PatchError(fmt::format("Invalid hunk header: {}", header));
  std::string_view old = parts[0];
  if (!old.starts_with('-')) throw PatchError(fmt::format("Invalid old range in hunk header: {}", header));
  old.remove_prefix(1);
  const auto comma = old.find(',');
  auto start = parse_number(old.substr(0, comma));
  if (!start) throw PatchError(fmt::format("Invalid old start line in hunk header: {}", header));
  // A count that does not read is as good as none: only the start was ever required.
  std::optional<std::size_t> count;
  if (comma != std::string_view::npos) count = parse_number(old.substr(comma + 1));
  return {*start, count};
}

struct FileLine {
  std::string text;
  enum class End { None, Lf, CrLf } end = End::None;
};

std::vector<FileLine> split_file(std::string_view text) {
  std::vector<FileLine> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back({std::string(text), FileLine::End::None});
      break;
    }
    std::string_view line = text.substr(0, nl);
    FileLine::End end = FileLine::End::Lf;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      end = FileLine::End::CrLf;
    }
    out.push_back({std::string(line), end});
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool same_trimmed(std::string_view a, std::string_view b) { return platform::trim(a) == platform::trim(b); }

using Kind = Hunk::Line::Kind;

// Where the hunk's old side (context and removed lines in order) stands in
// `lines`: at `from` first, then ever farther above or below it, the line
// above first at equal distance.
std::optional<std::size_t> find_old_side(const std::vector<FileLine>& lines, const std::vector<const std::string*>& old,
                                         std::size_t from, bool trimmed) {
  const std::size_t m = old.size();
  if (m > lines.size()) return std::nullopt;
  const std::size_t last = lines.size() - m;  // the last position it fits at
  auto fits_at = [&](std::size_t p) {
    for (std::size_t k = 0; k < m; ++k) {
      if (trimmed ? !same_trimmed(lines[p + k].text, *old[k]) : lines[p + k].text != *old[k]) return false;
    }
    return true;
  };
  from = std::min(from, last);
  for (std::size_t d = 0; d <= std::max(from, last - from); ++d) {
    if (d > 0 && d <= from && fits_at(from - d)) return from - d;
    if (from + d <= last && fits_at(from + d)) return from + d;
  }
  return std::nullopt;
}

// An added line: with the diff's line end where the diff is exact about them,
// else with the file's usual one, chosen when the text is put together.
FileLine added(const Hunk::Line& l, bool exact_line_ends) {
  if (!exact_line_ends) return {l.text, FileLine::End::None};
  return {l.text, l.crlf ? FileLine::End::CrLf : FileLine::End::Lf};
}

// The hunk's old side replaced by its new side at `at`. Context lines keep
// the file's own text and line ends.
void replace_at(std::vector<FileLine>& lines, const Hunk& h, std::size_t at, std::size_t old_size,
                bool exact_line_ends) {
  std::vector<FileLine> out;
  out.reserve(lines.size() + h.lines.size());
  std::move(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(at), std::back_inserter(out));
  std::size_t k = at;
  for (const auto& l : h.lines) {
    if (l.kind == Kind::Context) out.push_back(std::move(lines[k++]));
    else if (l.kind == Kind::Remove) ++k;
    else out.push_back(added(l, exact_line_ends));
  }
  std::move(lines.begin() + static_cast<std::ptrdiff_t>(at + old_size), lines.end(), std::back_inserter(out));
  lines = std::move(out);
}

// The lenient placement for a hunk whose old side stands nowhere: its removed
// lines are searched from the start line on by their trimmed text, and each
// run of added lines goes after the file line that precedes it in the hunk (a
// run before any such line goes before the first removed line, or at the
// start line when the hunk removes nothing before it). Context lines are only
// compared, a mismatch logged. Gives the index just past the last old line
// the hunk covers.
std::size_t place_by_removals(std::vector<FileLine>& lines, const Hunk& h, std::size_t start, bool exact_line_ends) {
  std::size_t offset = 0;
  for (const auto& l : h.lines) {
    if (l.kind == Kind::Add) continue;
    if (l.kind == Kind::Context) {
      std::size_t at = start + offset;
      if (at < lines.size() && !same_trimmed(lines[at].text, l.text)) {
        platform::log::warn(kPatchLog, fmt::format("Context mismatch at line {}: expected {}, found {}", at + 1,
                                                    platform::debug_quoted(l.text), platform::debug_quoted(lines[at].text)));
      }
    }
    ++offset;
  }

  std::vector<std::size_t> found;
  std::size_t search = start;
  for (const auto& l : h.lines) {
    if (l.kind != Kind::Remove) continue;
    std::size_t i = search;
    while (i < lines.size() && !same_trimmed(lines[i].text, l.text)) ++i;
    if (i >= lines.size()) {
      throw PatchError(fmt::format("Could not find line to remove: {} near line {}", platform::debug_quoted(l.text), start + 1));
    }
    found.push_back(i);
    search = i + 1;
  }

  struct Run {
    std::size_t at;
    std::vector<const Hunk::Line*> added;
  };
  std::vector<Run> runs;
  std::size_t cursor = start, removal = 0;
  bool seen_old = false;
  for (std::size_t k = 0; k < h.lines.size(); ++k) {
    const auto& l = h.lines[k];
    if (l.kind == Kind::Context) {
      cursor = (seen_old ? cursor : start) + 1;
      seen_old = true;
    } else if (l.kind == Kind::Remove) {
      cursor = found[removal++] + 1;
      seen_old = true;
    } else {
      if (k == 0 || h.lines[k - 1].kind != Kind::Add) {
        std::size_t at = cursor;
        if (!seen_old) {
          for (std::size_t j = k + 1; j < h.lines.size(); ++j) {
            if (h.lines[j].kind == Kind::Add) continue;
            if (h.lines[j].kind == Kind::Remove) at = found[removal];
            break;
          }
        }
        runs.push_back({std::min(at, lines.size()), {}});
      }
      runs.back().added.push_back(&l);
    }
  }
  std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.at < b.at; });
  const std::size_t covered = std::max(found.empty() ? 0 : found.back() + 1, start + offset);

  std::vector<bool> removed(lines.size(), false);
  for (std::size_t i : found) removed[i] = true;
  std::vector<FileLine> out;
  out.reserve(lines.size() + runs.size());
  std::size_t r = 0;
  for (std::size_t i = 0; i <= lines.size(); ++i) {
    for (; r < runs.size() && runs[r].at == i; ++r) {
      for (const Hunk::Line* l : runs[r].added) out.push_back(added(*l, exact_line_ends));
    }
    if (i < lines.size() && !removed[i]) out.push_back(std::move(lines[i]));
  }
  lines = std::move(out);
  return covered;
}

// Applies one hunk; true when it was placed by its whole old side. A "\"
// marker of a hunk that reaches the end of the file decides whether the file
// ends in a line end.
bool apply_one(std::vector<FileLine>& lines, const Hunk& h, bool exact_line_ends, bool& final_newline) {
  std::vector<const std::string*> old;
  for (const auto& l : h.lines) {
    if (l.kind != Kind::Add) old.push_back(&l.text);
  }
  // A header with an old count of 0 names the line after which the hunk goes.
  const std::size_t start = h.old_start == 0 ? 0 : h.old_start - (h.old_count == 0u ? 0 : 1);
  const std::size_t size = lines.size();

  std::optional<std::size_t> at;
  if (old.empty()) at = std::min(start, size);
  else if (!(at = find_old_side(lines, old, start, false))) at = find_old_side(lines, old, start, true);
  std::size_t covered;
  if (at) {
    replace_at(lines, h, *at, old.size(), exact_line_ends);
    covered = *at + old.size();
  } else {
    covered = place_by_removals(lines, h, start, exact_line_ends);
  }
  if (covered >= size && (h.old_ends_without_newline || h.new_ends_without_newline)) {
    final_newline = !h.new_ends_without_newline;
  }
  return at.has_value();
}

}  // namespace

Diff parse_diff(std::string_view diff) {
  Diff parsed;
  std::vector<Hunk>& hunks = parsed.hunks;
  Hunk* current = nullptr;
  std::size_t empties = 0;  // empty diff lines not yet known to belong to the hunk
  auto old_lines = [](const Hunk& h) {
    return static_cast<std::size_t>(std::count_if(h.lines.begin(), h.lines.end(),
                                                  [](const Hunk::Line& l) { return l.kind != Kind::Add; }));
  };
  auto flush_empties = [&](bool at_end) {
    if (!current) return;
    // Blank lines trailing a hunk (a diff pasted with a blank line after it)
    // are kept only as far as the header's old count asks for them.
    if (at_end && current->old_count) {
      std::size_t have = old_lines(*current);
      empties = *current->old_count > have ? std::min(empties, *current->old_count - have) : 0;
    }
    for (; empties > 0; --empties) current->lines.push_back({Kind::Context, std::string()});
  };
  bool crlf_headers = false, crlf_body = false;
  long crlf_new_side = 0;  // new-side lines written with "\r\n" less those with "\n"
  for (auto [line, crlf] : split_diff_lines(diff)) {
    if (current && !line.empty() && (line.front() == '+' || line.front() == ' ')) crlf_new_side += crlf ? 1 : -1;
    if (is_header(line)) {
      crlf_headers = crlf_headers || crlf;
      flush_empties(true);
      OldRange range = parse_old_range(line);
      Hunk h;
      h.old_start = range.start;
      h.old_count = range.count;
      hunks.push_back(std::move(h));
      current = &hunks.back();
      continue;
    }
    if (!current) continue;
    crlf_body = crlf_body || crlf;
    if (line.empty()) {
      ++empties;
      continue;
    }
    flush_empties(false);
    if (line.front() == ' ') current->lines.push_back({Kind::Context, std::string(line.substr(1))});
    else if (line.front() == '+') current->lines.push_back({Kind::Add, std::string(line.substr(1)), crlf});
    else if (line.front() == '-') current->lines.push_back({Kind::Remove, std::string(line.substr(1))});
    else if (line.front() == '\\') {
      // "\ No newline at end of file": the line before it ends its side(s) of the file.
      if (current->lines.empty()) continue;
      Kind k = current->lines.back().kind;
      if (k != Kind::Add) current->old_ends_without_newline = true;
      if (k != Kind::Remove) current->new_ends_without_newline = true;
    } else {
      current->lines.push_back({Kind::Context, std::string(line)});
    }
  }
  flush_empties(true);
  if (hunks.empty()) throw PatchError("No @@ hunk headers found in diff");
  // A diff whose every line ends in "\r\n" was carried so: its line ends say
  // nothing of the file's. Where only lines of the body do, they are the file's.
  parsed.exact_line_ends = crlf_body && !crlf_headers;
  parsed.crlf = crlf_new_side > 0;
  return parsed;
}

PatchedText apply_hunks(std::string_view text, const Diff& diff) {
  const std::vector<Hunk>& hunks = diff.hunks;
  std::vector<FileLine> lines = split_file(text);
  // The file's usual line end; a file without any takes the diff's.
  bool crlf = mostly_crlf(text);
  if (text.find('\n') == std::string_view::npos) crlf = diff.crlf;
  const std::string_view usual = crlf ? "\r\n" : "\n";
  // An empty file has no last line to keep without a line end.
  bool final_newline = text.empty() || text.back() == '\n';

  std::vector<std::size_t> order(hunks.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return hunks[a].old_start > hunks[b].old_start; });
  // A hunk whose old side is empty at line 0 is a new file's diff: only an
  // empty file stands before it, as git sees it too.
  for (std::size_t i = 0; i < hunks.size(); ++i) {
    if (!text.empty() && hunks[i].old_start == 0 &&
        std::none_of(hunks[i].lines.begin(), hunks[i].lines.end(), [](const Hunk::Line& l) { return l.kind != Kind::Add; })) {
      throw PatchError(fmt::format("Hunk {} creates the file (its old side is empty at line 0), but the file is not empty", i + 1));
    }
  }
  PatchedText result;
  for (std::size_t i : order) {
    if (!apply_one(lines, hunks[i], diff.exact_line_ends, final_newline)) result.placed_by_removals.push_back(i + 1);
  }
  std::sort(result.placed_by_removals.begin(), result.placed_by_removals.end());

  std::string& out = result.text;
  out.reserve(text.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const FileLine& l = lines[i];
    out += l.text;
    if (i + 1 == lines.size() && !final_newline) break;
    switch (l.end) {
      case FileLine::End::CrLf: out += "\r\n"; break;
      case FileLine::End::Lf: out += '\n'; break;
      case FileLine::End::None: out += usual; break;
    }
  }
  return result;
}

std::string PatchTool::name() const { return "patch"; }

std::string PatchTool::description() const {
  return "Apply a unified diff patch to a file. Use this for complex multi-line edits where the edit tool would be "
         "cumbersome. The diff must be in unified diff format with @@ hunk headers.";
}

Value PatchTool::parameters() const {
  return Value{
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"file_path",
         property("string", "Required. Path to the file to patch. Always provide this exact field name: 'file_path'.")},
        {"diff", property("string", "Required. Unified diff content with @@ hunk headers.")}}},
      {"required", Value::array({"file_path", "diff"})},
      {"examples", Value::array({Value{{"file_path", "src/lib.rs"},
                                       {"diff", "@@ -1,3 +1,3 @@\n line1\n-old_line\n+new_line\n line3"}}})},
  };
}

platform::Async<ToolOutput> PatchTool::execute(const Value& arguments, const ToolContext& context) const {
  co_return co_await platform::on_work_pool([&] { return run(arguments, context); });
}

ToolOutput PatchTool::run(const Value& arguments, const ToolContext& context) const {
  const std::string* file_path = string_arg(arguments, "file_path");
  if (!file_path) return ToolOutput::error(required_message("file_path"));
  if (auto refused = refuse_nul("file_path", file_path)) return *refused;
  const std::string* diff = string_arg(arguments, "diff");
  if (!diff) return ToolOutput::error(required_message("diff"));

  ArgFile file = read_file_arg(context, *file_path);
  if (file.failure) return std::move(*file.failure);
  const std::filesystem::path& path = file.path;
  const std::string& text = file.text;
  Diff parsed;
  try {
    parsed = parse_diff(*diff);
  } catch (const PatchError& e) {
    return ToolOutput::error("Failed to parse diff: " + e.message());
  }
  PatchedText patched;
  try {
    patched = apply_hunks(text, parsed);
  } catch (const PatchError& e) {
    return ToolOutput::error("Failed to apply patch: " + e.message());
  }
  try {
    rewrite_file(path, patched.text);
  } catch (const Error& e) {
    return ToolOutput::error(fmt::format("Failed to write patched file {}: {}", path.string(), e.message()));
  }
  std::string answer = fmt::format("Applied {} hunk(s) to {}", parsed.hunks.size(), path.string());
  if (!patched.placed_by_removals.empty()) {
    // The caller should know which changes went in on weaker evidence.
    fmt::format_to(std::back_inserter(answer), " (the context of hunk(s) {} did not match; placed by the removed lines alone)",
                   fmt::join(patched.placed_by_removals, ", "));
  }
  return ToolOutput::ok(std::move(answer));
}

}  // namespace zuv::tools::builtin
