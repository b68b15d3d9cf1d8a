#include "tools/builtin/internal/patch.hpp"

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

struct HunkRange {
  std::size_t old_start;
  std::optional<std::size_t> old_count;  // as written; none without a ","
  // How many lines of each side the body holds ("-3" is one line); none when
  // the header does not say in a form that reads.
  std::optional<std::size_t> old_lines, new_lines;
};

// Unsigned decimal with an optional leading "+".
std::optional<std::size_t> parse_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::size_t value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

HunkRange parse_range(std::string_view header) {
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
  HunkRange range{*start, std::nullopt, 1, std::nullopt};
  // A count that does not read is as good as none: only the start was ever
  // required, and the body then runs to the next header.
  if (comma != std::string_view::npos) range.old_lines = range.old_count = parse_number(old.substr(comma + 1));
  if (parts.size() > 1 && parts[1].starts_with('+')) {
    std::string_view added = parts[1].substr(1);
    const auto c = added.find(',');
    if (parse_number(added.substr(0, c))) range.new_lines = c == std::string_view::npos ? 1 : parse_number(added.substr(c + 1));
  }
  return range;
}

// "\ No newline at end of file": the line before it ends its side(s) of the file.
void add_marker(Hunk& h) {
  if (h.lines.empty()) return;
  const Hunk::Line::Kind k = h.lines.back().kind;
  if (k != Hunk::Line::Kind::Add) h.old_ends_without_newline = true;
  if (k != Hunk::Line::Kind::Remove) h.new_ends_without_newline = true;
}

// A "---" line followed by a "+++" line: the names of a file's two sides.
bool file_pair_at(const std::vector<DiffLine>& lines, std::size_t i) {
  return lines[i].text.starts_with("--- ") && i + 1 < lines.size() && lines[i + 1].text.starts_with("+++ ");
}

// The name a "---" or "+++" line gives, without the time stamp that follows a tab.
std::string header_path(std::string_view line) {
  std::string_view name = line.substr(4);
  return std::string(platform::trim(name.substr(0, name.find('\t'))));
}

constexpr std::string_view kNoFile = "/dev/null";

// One file's part of a diff, as its headers describe it.
struct Section {
  bool git = false;           // opened by "diff --git"
  bool named = false;         // its "---" and "+++" lines were read
  std::string_view command;   // the "diff" line that opened it
  std::string old_path, new_path;
  std::string rename_from, rename_to, copy_from, copy_to, old_mode, new_mode;
  bool created = false, deleted = false;  // "new file mode", "deleted file mode"
  std::size_t hunks = 0;

  // Hunks, file names or a git header: more than a stray "diff" line.
  bool real() const { return git || named || hunks > 0; }

  // git's "a/" and "b/" prefixes are not part of the names.
  std::string strip(std::string_view path, std::string_view prefix) const {
    if (git && path.starts_with(prefix)) path.remove_prefix(prefix.size());
    return std::string(path);
  }
  std::string old_name() const {
    if (named && old_path != kNoFile) return strip(old_path, "a/");
    return new_name();
  }
  std::string new_name() const {
    if (named && new_path != kNoFile) return strip(new_path, "b/");
    if (named) return strip(old_path, "a/");
    auto b = command.rfind(" b/");
    if (git && b != std::string_view::npos) return std::string(command.substr(b + 3));
    return std::string(command);
  }

  // What the headers do besides changing the file's lines, as a predicate
  // ("renames a to b"); empty when nothing.
  std::string other_change() const {
    std::vector<std::string> what;
    if (!rename_from.empty() || !rename_to.empty()) what.push_back(fmt::format("renames {} to {}", rename_from, rename_to));
    if (!copy_from.empty() || !copy_to.empty()) what.push_back(fmt::format("copies {} to {}", copy_from, copy_to));
    if (deleted || (named && new_path == kNoFile)) what.push_back(fmt::format("deletes {}", old_name()));
    if (!old_mode.empty() && !new_mode.empty() && old_mode != new_mode) {
      what.push_back(fmt::format("changes the mode of {} from {} to {}", new_name(), old_mode, new_mode));
    }
    return fmt::format("{}", fmt::join(what, " and "));
  }
};

// The extended header lines git writes between "diff --git" and the first hunk.
void read_git_header(Section& s, std::string_view line) {
  auto value = [&](std::string_view key, std::string& into) {
    if (!line.starts_with(key)) return false;
    into = std::string(platform::trim(line.substr(key.size())));
    return true;
  };
  std::string mode;
  if (value("rename from ", s.rename_from) || value("rename to ", s.rename_to) || value("copy from ", s.copy_from) ||
      value("copy to ", s.copy_to) || value("old mode ", s.old_mode) || value("new mode ", s.new_mode)) {
    return;
  }
  if (value("new file mode ", mode)) s.created = true;
  else if (value("deleted file mode ", mode)) s.deleted = true;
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
// `lines`: at `from` first, then ever farther below or above it, the line
// below first at equal distance (as git looks).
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
    if (from + d <= last && fits_at(from + d)) return from + d;
    if (d > 0 && d <= from && fits_at(from - d)) return from - d;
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

// A hunk whose old side stands nowhere and that removes no line has nothing
// left to place it by: its context line that differs at its start line (or
// the first, past the file's end) is named.
void refuse_unplaceable(const std::vector<FileLine>& lines, const Hunk& h, std::size_t number, std::size_t start) {
  if (std::any_of(h.lines.begin(), h.lines.end(), [](const Hunk::Line& l) { return l.kind == Kind::Remove; })) return;
  std::size_t at = start;
  const Hunk::Line* missing = nullptr;
  for (const auto& l : h.lines) {
    if (l.kind == Kind::Add) continue;
    if (at >= lines.size() || !same_trimmed(lines[at].text, l.text)) {
      missing = &l;
      break;
    }
    ++at;
  }
  throw PatchError(fmt::format("Could not find context line: {} near line {} (hunk {} removes no line, so its context must match)",
                               platform::debug_quoted(missing ? missing->text : std::string()), at + 1, number));
}

// What the diff does besides changing lines in one file, which this tool cannot do.
void refuse_other_changes(const Diff& diff, std::string_view text) {
  if (diff.files.size() > 1) {
    std::vector<std::string> names;
    for (const auto& f : diff.files) {
      if (std::find(names.begin(), names.end(), f) == names.end()) names.push_back(f);
    }
    if (names.size() == 1) {
      throw PatchError(fmt::format("The diff changes {} in {} sections, but this tool applies one file's diff at a time: "
                                   "give it one section per call", names[0], diff.files.size()));
    }
    throw PatchError(fmt::format("The diff changes {} files ({}), but this tool patches the one file at file_path: "
                                 "give it one file's diff per call", names.size(), fmt::join(names, ", ")));
  }
  if (!diff.other_change.empty()) {
    throw PatchError(fmt::format("The diff {}, but this tool only changes the lines of the file at file_path, in place",
                                 diff.other_change));
  }
  // Only a "/dev/null" old side says the file is new; git refuses it over a file that has content.
  if (diff.creates && !text.empty()) {
    throw PatchError("The diff creates the file (its old side is /dev/null), but the file is not empty");
  }
}

// Applies one hunk; true when it was placed by its whole old side. A "\"
// marker of a hunk that reaches the end of the file decides whether the file
// ends in a line end.
bool apply_one(std::vector<FileLine>& lines, const Hunk& h, std::size_t number, bool exact_line_ends,
               bool& final_newline) {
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
    refuse_unplaceable(lines, h, number, start);
    covered = place_by_removals(lines, h, start, exact_line_ends);
  }
  if (covered >= size && (h.old_ends_without_newline || h.new_ends_without_newline)) {
    final_newline = !h.new_ends_without_newline;
  }
  return at.has_value();
}

}  // namespace

Diff parse_diff(std::string_view diff) {
  const std::vector<DiffLine> lines = split_diff_lines(diff);
  Diff parsed;
  std::vector<Hunk>& hunks = parsed.hunks;
  std::vector<Section> sections;
  Section* section = nullptr;
  auto open_section = [&] { section = &sections.emplace_back(); };

  // The hunk being read: its header line and how much of each side its header counts are still owed.
  Hunk* current = nullptr;
  std::string_view header;
  std::optional<std::size_t> old_left, new_left;
  // Whether the hunk is whole before `line`: a header without a new range
  // leaves the added lines after its last old line to the hunk.
  auto whole_before = [&](std::string_view line) {
    return old_left == 0u && (new_left ? *new_left == 0 : !line.starts_with('+'));
  };
  enum class After { Nothing, Hunk, Signature } after = After::Nothing;
  auto end_hunk = [&] {
    if (current) after = After::Hunk;
    current = nullptr;
  };

  bool crlf_headers = false, crlf_body = false;
  long crlf_new_side = 0;  // new-side lines written with "\r\n" less those with "\n"
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto [line, crlf] = lines[i];
    if (is_header(line)) {
      crlf_headers = crlf_headers || crlf;
      end_hunk();
      HunkRange range = parse_range(line);
      if (!section) open_section();
      ++section->hunks;
      Hunk& h = hunks.emplace_back();
      h.old_start = range.old_start;
      h.old_count = range.old_count;
      current = &h;
      header = line;
      old_left = range.old_lines;
      new_left = range.new_lines;
      after = After::Nothing;
      continue;
    }
    if (current && (whole_before(line) || (line.empty() && old_left == 0u))) {
      // A "\" marker belongs to the line before it; anything else is past the hunk.
      if (line.starts_with('\\')) {
        add_marker(*current);
        continue;
      }
      end_hunk();
    }
    if (current) {
      // A hunk that its header's counts do not end (or that has none) ends
      // where the next file's headers begin.
      if (line.starts_with("diff --git ") ||
          (file_pair_at(lines, i) && i + 2 < lines.size() && is_header(lines[i + 2].text))) {
        end_hunk();
      } else {
        crlf_body = crlf_body || crlf;
        if (!line.empty() && (line.front() == '+' || line.front() == ' ')) crlf_new_side += crlf ? 1 : -1;
        const char c = line.empty() ? ' ' : line.front();
        const std::string_view rest = line.empty() ? line : line.substr(1);
        if (c == '\\') {
          add_marker(*current);
          continue;
        }
        Kind kind = c == '+' ? Kind::Add : c == '-' ? Kind::Remove : Kind::Context;
        // A line with none of the marks is context, all of it.
        current->lines.push_back({kind, std::string(c == '+' || c == '-' || c == ' ' ? rest : line), crlf});
        if (kind != Kind::Add && old_left && *old_left > 0) --*old_left;
        if (kind != Kind::Remove && new_left && *new_left > 0) --*new_left;
        continue;
      }
    }

    // Outside hunks: file headers, and what else a diff carries around them.
    if (line.starts_with("diff ")) {
      open_section();
      section->git = line.starts_with("diff --git ");
      section->command = line;
      after = After::Nothing;
    } else if (file_pair_at(lines, i)) {
      if (!section || section->named || section->hunks > 0) open_section();
      section->named = true;
      section->old_path = header_path(line);
      section->new_path = header_path(lines[i + 1].text);
      after = After::Nothing;
      ++i;
    } else if (after == After::Hunk && line == "-- ") {
      after = After::Signature;  // a mail's signature: the end of its diff
    } else if (after == After::Hunk && (line.starts_with('+') || line.starts_with('-'))) {
      // A change past the counts would be lost: the counts are wrong.
      throw PatchError(fmt::format("Hunk {} has more lines than its header {} counts: {} follows its last line",
                                   hunks.size(), header, platform::debug_quoted(line)));
    } else if (section && section->git && section->hunks == 0) {
      read_git_header(*section, line);
    }
  }
  end_hunk();

  std::erase_if(sections, [](const Section& s) { return !s.real(); });
  for (const Section& s : sections) {
    parsed.files.push_back(s.new_name());
    if (sections.size() == 1) parsed.other_change = s.other_change();
    parsed.creates = parsed.creates || s.created || s.old_path == kNoFile;
  }
  if (hunks.empty() && parsed.other_change.empty() && parsed.files.size() < 2) {
    throw PatchError("No @@ hunk headers found in diff");
  }
  // A diff whose every line ends in "\r\n" was carried so: its line ends say
  // nothing of the file's. Where only lines of the body do, they are the file's.
  parsed.exact_line_ends = crlf_body && !crlf_headers;
  parsed.crlf = crlf_new_side > 0;
  return parsed;
}

PatchedText apply_hunks(std::string_view text, const Diff& diff) {
  refuse_other_changes(diff, text);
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
  PatchedText result;
  for (std::size_t i : order) {
    if (!apply_one(lines, hunks[i], i + 1, diff.exact_line_ends, final_newline)) {
      result.placed_by_removals.push_back(i + 1);
    }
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

PatchTool::PatchTool()
    : BuiltinTool("patch",
                  "Apply a unified diff patch to a file. Use this for complex multi-line edits where the edit tool "
                  "would be cumbersome. The diff must be in unified diff format with @@ hunk headers.",
                  {.path_argument = "file_path", .workspace_bound = true, .writes_files = true}) {}

Value PatchTool::parameters() const {
  return arguments_schema(
      {{"file_path",
        property("string", "Required. Path to the file to patch. Always provide this exact field name: 'file_path'.")},
       {"diff", property("string", "Required. Unified diff content with @@ hunk headers.")}},
      {"file_path", "diff"},
      Value::array({Value{{"file_path", "src/lib.rs"},
                          {"diff", "@@ -1,3 +1,3 @@\n line1\n-old_line\n+new_line\n line3"}}}));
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
