#include "tools/builtin/patch.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "tools/atomic_write.hpp"
#include "tools/builtin/args.hpp"

namespace zuv::tools::builtin {

namespace {

constexpr std::string_view kLogTarget = "zuv::tools::patch";

// Lines split at "\n", a "\r" before it removed; a final line without "\n" counts.
std::vector<std::string_view> split_diff_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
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

std::size_t parse_old_start(std::string_view header) {
  std::string_view after = header.substr(2);
  auto close = after.find("@@");
  if (close == std::string_view::npos) throw PatchError(fmt::format("Invalid hunk header: {}", header));
  auto parts = split_whitespace(platform::trim(after.substr(0, close)));
  if (parts.empty()) throw PatchError(fmt::format("Invalid hunk header: {}", header));
  std::string_view old = parts[0];
  if (!old.starts_with('-')) throw PatchError(fmt::format("Invalid old range in hunk header: {}", header));
  old.remove_prefix(1);
  old = old.substr(0, old.find(','));
  if (old.starts_with('+')) old.remove_prefix(1);
  std::size_t value = 0;
  auto [ptr, ec] = std::from_chars(old.data(), old.data() + old.size(), value);
  if (old.empty() || ec != std::errc() || ptr != old.data() + old.size()) {
    throw PatchError(fmt::format("Invalid old start line in hunk header: {}", header));
  }
  return value;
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

void apply_one(std::vector<FileLine>& lines, const Hunk& h) {
  const std::size_t start = h.old_start == 0 ? 0 : h.old_start - 1;

  std::size_t offset = 0;
  for (const auto& l : h.lines) {
    if (l.kind == Hunk::Line::Kind::Add) continue;
    if (l.kind == Hunk::Line::Kind::Context) {
      std::size_t at = start + offset;
      if (at < lines.size() && !same_trimmed(lines[at].text, l.text)) {
        platform::log::warn(kLogTarget, fmt::format("Context mismatch at line {}: expected {}, found {}", at + 1,
                                                    platform::debug_quoted(l.text), platform::debug_quoted(lines[at].text)));
      }
    }
    ++offset;
  }

  std::vector<std::size_t> found;
  std::size_t search = start;
  for (const auto& l : h.lines) {
    if (l.kind != Hunk::Line::Kind::Remove) continue;
    std::size_t i = search;
    while (i < lines.size() && !same_trimmed(lines[i].text, l.text)) ++i;
    if (i >= lines.size()) {
      throw PatchError(fmt::format("Could not find line to remove: {} near line {}", platform::debug_quoted(l.text), start + 1));
    }
    found.push_back(i);
    search = i + 1;
  }

  // Each run of added lines goes after the file line that precedes it in the
  // hunk; a run before any such line goes before the first removed line, or
  // at the start line when the hunk removes nothing before it.
  struct Run {
    std::size_t at;
    std::vector<const std::string*> texts;
  };
  std::vector<Run> runs;
  std::size_t cursor = start, removal = 0;
  bool seen_old = false;
  for (std::size_t k = 0; k < h.lines.size(); ++k) {
    const auto& l = h.lines[k];
    if (l.kind == Hunk::Line::Kind::Context) {
      cursor = (seen_old ? cursor : start) + 1;
      seen_old = true;
    } else if (l.kind == Hunk::Line::Kind::Remove) {
      cursor = found[removal++] + 1;
      seen_old = true;
    } else {
      if (k == 0 || h.lines[k - 1].kind != Hunk::Line::Kind::Add) {
        std::size_t at = cursor;
        if (!seen_old) {
          for (std::size_t j = k + 1; j < h.lines.size(); ++j) {
            if (h.lines[j].kind == Hunk::Line::Kind::Add) continue;
            if (h.lines[j].kind == Hunk::Line::Kind::Remove) at = found[removal];
            break;
          }
        }
        runs.push_back({std::min(at, lines.size()), {}});
      }
      runs.back().texts.push_back(&l.text);
    }
  }
  std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.at < b.at; });

  std::vector<bool> removed(lines.size(), false);
  for (std::size_t i : found) removed[i] = true;
  std::vector<FileLine> out;
  out.reserve(lines.size() + runs.size());
  std::size_t r = 0;
  for (std::size_t i = 0; i <= lines.size(); ++i) {
    for (; r < runs.size() && runs[r].at == i; ++r) {
      for (const std::string* t : runs[r].texts) out.push_back({*t, FileLine::End::None});
    }
    if (i < lines.size() && !removed[i]) out.push_back(std::move(lines[i]));
  }
  lines = std::move(out);
}

}  // namespace

std::vector<Hunk> parse_diff(std::string_view diff) {
  std::vector<Hunk> hunks;
  Hunk* current = nullptr;
  for (std::string_view line : split_diff_lines(diff)) {
    if (is_header(line)) {
      Hunk h;
      h.old_start = parse_old_start(line);
      hunks.push_back(std::move(h));
      current = &hunks.back();
      continue;
    }
    if (!current) continue;
    using K = Hunk::Line::Kind;
    if (line.empty()) current->lines.push_back({K::Context, std::string()});
    else if (line.front() == ' ') current->lines.push_back({K::Context, std::string(line.substr(1))});
    else if (line.front() == '+') current->lines.push_back({K::Add, std::string(line.substr(1))});
    else if (line.front() == '-') current->lines.push_back({K::Remove, std::string(line.substr(1))});
    else if (line.front() == '\\') continue;  // "\ No newline at end of file" stands for no line
    else current->lines.push_back({K::Context, std::string(line)});
  }
  if (hunks.empty()) throw PatchError("No @@ hunk headers found in diff");
  return hunks;
}

std::string apply_hunks(std::string_view text, const std::vector<Hunk>& hunks) {
  std::vector<FileLine> lines = split_file(text);
  std::size_t crlf = 0, lf = 0;
  for (const auto& l : lines) {
    if (l.end == FileLine::End::CrLf) ++crlf;
    else if (l.end == FileLine::End::Lf) ++lf;
  }
  const std::string_view usual = crlf > lf ? "\r\n" : "\n";
  const bool final_newline = !text.empty() && text.back() == '\n';

  std::vector<const Hunk*> order;
  for (const auto& h : hunks) order.push_back(&h);
  std::stable_sort(order.begin(), order.end(), [](const Hunk* a, const Hunk* b) { return a->old_start > b->old_start; });
  for (const Hunk* h : order) apply_one(lines, *h);

  std::string out;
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
  return out;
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

ToolOutput PatchTool::execute(const Value& arguments, const ToolContext& context) const {
  const std::string* file_path = string_arg(arguments, "file_path");
  if (!file_path) return ToolOutput::error(required_message("file_path"));
  if (auto refused = refuse_nul("file_path", file_path)) return *refused;
  const std::string* diff = string_arg(arguments, "diff");
  if (!diff) return ToolOutput::error(required_message("diff"));

  ArgFile file = read_file_arg(context, *file_path);
  if (file.failure) return std::move(*file.failure);
  const std::filesystem::path& path = file.path;
  const std::string& text = file.text;
  std::vector<Hunk> hunks;
  try {
    hunks = parse_diff(*diff);
  } catch (const PatchError& e) {
    return ToolOutput::error("Failed to parse diff: " + e.message());
  }
  std::string patched;
  try {
    patched = apply_hunks(text, hunks);
  } catch (const PatchError& e) {
    return ToolOutput::error("Failed to apply patch: " + e.message());
  }
  try {
    atomic_write(path, patched);
  } catch (const Error& e) {
    return ToolOutput::error(fmt::format("Failed to write patched file {}: {}", path.string(), e.message()));
  }
  return ToolOutput::ok(fmt::format("Applied {} hunk(s) to {}", hunks.size(), path.string()));
}

}  // namespace zuv::tools::builtin
