#include "tools/builtin/grep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "platform/glob.hpp"
#include "platform/text.hpp"
#include "platform/walker.hpp"
#include "tools/builtin/args.hpp"

namespace zuv::tools::builtin {

namespace {

// One reusable buffer for the whole file, read with as few calls as it takes.
class FileBuffer {
 public:
  bool load(const char* path) {
    size_ = 0;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return false;
    }
    // One byte more than the size, so a single read reaches the end.
    reserve(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
    for (;;) {
      if (size_ == cap_) reserve(cap_ * 2);
      ssize_t n = ::read(fd, data_.get() + size_, cap_ - size_);
      if (n < 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return false;
      }
      if (n == 0) break;
      size_ += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return true;
  }

  std::string_view view() const { return {data_.get(), size_}; }

 private:
  void reserve(std::size_t want) {
    if (want <= cap_) return;
    std::size_t cap = std::max<std::size_t>(want, 64 * 1024);
    auto fresh = std::make_unique_for_overwrite<char[]>(cap);
    if (size_) std::memcpy(fresh.get(), data_.get(), size_);
    data_ = std::move(fresh);
    cap_ = cap;
  }

  std::unique_ptr<char[]> data_;
  std::size_t cap_ = 0;
  std::size_t size_ = 0;
};

// Whether whole-buffer search could miss a line that matches on its own:
// anchors to the whole text (\A, \z) or flags that turn multi-line off.
bool needs_line_by_line(std::string_view expr) {
  for (std::size_t i = 0; i < expr.size(); ++i) {
    char c = expr[i];
    if (c == '\\' && i + 1 < expr.size()) {
      if (expr[i + 1] == 'A' || expr[i + 1] == 'z') return true;
      ++i;
      continue;
    }
    if (c == '(' && i + 1 < expr.size() && expr[i + 1] == '?') {
      bool risky = false;
      std::size_t j = i + 2;
      while (j < expr.size() && (std::isalpha(static_cast<unsigned char>(expr[j])) || expr[j] == '-')) {
        if (expr[j] == 'm' || expr[j] == '-') risky = true;
        ++j;
      }
      if (risky && j < expr.size() && (expr[j] == ')' || expr[j] == ':')) return true;
    }
  }
  return false;
}

// A text that every matching line must contain: the plain ASCII characters
// the expression starts with (the last one dropped when a quantifier follows
// it). Empty when there is none, or when an alternation could make it optional.
std::string required_literal(std::string_view expr) {
  if (expr.find('|') != std::string_view::npos) return {};
  std::string lit;
  for (std::size_t i = 0; i < expr.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(expr[i]);
    if (c >= 0x80 || c == '\n' || c == '\r' || std::strchr(".[]()|^$*+?{}\\", c)) {
      if ((c == '*' || c == '+' || c == '?' || c == '{') && !lit.empty()) lit.pop_back();
      break;
    }
    lit += static_cast<char>(c);
  }
  return lit.size() >= 2 ? lit : std::string();
}

// The code point of the character escape at `e[i]` ('\\'), or -1 for a
// class escape (\d, \pL, ...) or anything else that is not one character, and
// the escape's length. The expression has compiled, so its escapes are whole.
std::pair<long, std::size_t> escaped_char(std::string_view e, std::size_t i) {
  if (i + 1 >= e.size()) return {-1, 1};
  const char c = e[i + 1];
  auto hex = [](char h) -> long {
    if (h >= '0' && h <= '9') return h - '0';
    h = static_cast<char>(h | 0x20);
    return h >= 'a' && h <= 'f' ? h - 'a' + 10 : -0x1000000;
  };
  switch (c) {
    case 'n': return {'\n', 2};
    case 't': return {'\t', 2};
    case 'r': return {'\r', 2};
    case 'f': return {'\f', 2};
    case 'v': return {'\v', 2};
    case 'a': return {'\a', 2};
    case 'x': {
      if (i + 2 < e.size() && e[i + 2] == '{') {
        const std::size_t close = e.find('}', i + 3);
        if (close == std::string_view::npos) return {-1, 2};
        long v = 0;
        for (std::size_t k = i + 3; k < close && v <= 0x10FFFF; ++k) v = v * 16 + hex(e[k]);
        return {v, close + 1 - i};
      }
      if (i + 3 < e.size()) return {hex(e[i + 2]) * 16 + hex(e[i + 3]), 4};
      return {-1, 2};
    }
    case 'p':
    case 'P': {
      if (i + 2 < e.size() && e[i + 2] == '{') {
        const std::size_t close = e.find('}', i + 3);
        return {-1, close == std::string_view::npos ? e.size() - i : close + 1 - i};
      }
      return {-1, 3};
    }
    default: break;
  }
  // Octal: \0 and up to two more digits, or \1-\7 followed by at least one.
  auto octal = [&](std::size_t k) { return k < e.size() && e[k] >= '0' && e[k] <= '7'; };
  if (c == '0' || (c >= '1' && c <= '7' && octal(i + 2))) {
    long v = c - '0';
    std::size_t len = 2;
    while (len < 4 && octal(i + len)) v = v * 8 + (e[i + len++] - '0');
    return {v, len};
  }
  if (std::isalnum(static_cast<unsigned char>(c))) return {-1, 2};  // \d, \w, \b, ...
  return {static_cast<unsigned char>(c), 2};                        // an escaped punctuation mark
}

// Whether the expression asks for a line feed anywhere: written as itself,
// as an escape (\n, \x0A, \x{a}, \012) or as the only member of a bracket
// class. Lines are matched one at a time and hold none, so that part can never
// match: the caller meant something else. A class with other members, or a
// negated one, simply never matches the line feed.
bool needs_line_feed(std::string_view e) {
  for (std::size_t i = 0; i < e.size(); ++i) {
    const char c = e[i];
    if (c == '\n') return true;
    if (c == '\\' && i + 1 < e.size() && e[i + 1] == 'Q') {
      const std::size_t end = e.find("\\E", i + 2);
      if (e.substr(i + 2, end == std::string_view::npos ? std::string_view::npos : end - i - 2).find('\n') !=
          std::string_view::npos)
        return true;
      if (end == std::string_view::npos) return false;
      i = end + 1;
      continue;
    }
    if (c == '\\') {
      auto [cp, len] = escaped_char(e, i);
      if (cp == '\n') return true;
      i += len - 1;
      continue;
    }
    if (c != '[') continue;
    std::size_t j = i + 1;
    const bool negated = j < e.size() && e[j] == '^';
    if (negated) ++j;
    bool only_lf = true;
    for (bool first = true; j < e.size() && (first || e[j] != ']'); first = false) {
      if (e[j] == '[' && j + 1 < e.size() && e[j + 1] == ':') {
        const std::size_t close = e.find(":]", j + 2);
        if (close != std::string_view::npos) {
          only_lf = false;
          j = close + 2;
          continue;
        }
      }
      auto member = [&](std::size_t k) -> std::pair<long, std::size_t> {
        if (e[k] == '\\') return escaped_char(e, k);
        return {static_cast<unsigned char>(e[k]), 1};
      };
      auto [lo, len] = member(j);
      j += len;
      long hi = lo;
      if (j + 1 < e.size() && e[j] == '-' && e[j + 1] != ']') {
        auto [h, hlen] = member(j + 1);
        hi = h;
        j += 1 + hlen;
      }
      only_lf = only_lf && lo == '\n' && hi == '\n';
    }
    if (!negated && only_lf) return true;
    i = j;
  }
  return false;
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

struct LineHit {
  std::size_t index;  // 0-based line number
  std::size_t begin;  // offset of the line's first byte
  std::size_t end;    // offset of its '\n' (or the end of the text)
};

class LineSearch {
 public:
  LineSearch(const RE2& line_re, const RE2* buffer_re, bool has_dollar, std::string literal)
      : line_re_(line_re), buffer_re_(buffer_re), has_dollar_(has_dollar), literal_(std::move(literal)) {}

  void find(std::string_view text, std::vector<LineHit>& hits) const {
    hits.clear();
    if (!literal_.empty()) {
      find_by_literal(text, hits);
      return;
    }
    // "$" does not match before "\r\n" in the buffer, though it does at the end
    // of the line with its "\r" removed: such files go line by line.
    bool by_buffer = buffer_re_ && !(has_dollar_ && std::memchr(text.data(), '\r', text.size()));
    if (by_buffer) find_in_buffer(text, hits);
    else find_by_line(text, hits);
  }

 private:
  bool line_matches(std::string_view line) const { return RE2::PartialMatch(strip_cr(line), line_re_); }

  // The buffer expression never matches across a line feed, so each of its
  // matches points at a candidate line, which the line expression confirms.
  void find_in_buffer(std::string_view text, std::vector<LineHit>& hits) const {
    const std::size_t n = text.size();
    const char* base = text.data();
    std::size_t pos = 0, counted = 0, line_no = 0;
    re2::StringPiece whole(base, n), m;
    while (pos <= n) {
      if (!buffer_re_->Match(whole, pos, n, RE2::UNANCHORED, &m, 1)) break;
      std::size_t s = static_cast<std::size_t>(m.data() - base);
      if (s >= n && (n == 0 || base[n - 1] == '\n')) break;  // past the last line
      const void* nl = s > pos ? ::memrchr(base + pos, '\n', s - pos) : nullptr;
      std::size_t begin = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1 : pos;
      line_no += static_cast<std::size_t>(std::count(base + counted, base + begin, '\n'));
      counted = begin;
      const void* e = s < n ? std::memchr(base + s, '\n', n - s) : nullptr;
      std::size_t end = e ? static_cast<std::size_t>(static_cast<const char*>(e) - base) : n;
      if (line_matches(text.substr(begin, end - begin))) hits.push_back({line_no, begin, end});
      if (end >= n) break;
      pos = end + 1;
    }
  }

  // Lines that hold the required literal are the only candidates.
  void find_by_literal(std::string_view text, std::vector<LineHit>& hits) const {
    const std::size_t n = text.size();
    const char* base = text.data();
    std::size_t pos = 0, counted = 0, line_no = 0;
    while (pos < n) {
      const void* hit = ::memmem(base + pos, n - pos, literal_.data(), literal_.size());
      if (!hit) break;
      std::size_t s = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
      const void* nl = s > pos ? ::memrchr(base + pos, '\n', s - pos) : nullptr;
      std::size_t begin = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1 : pos;
      line_no += static_cast<std::size_t>(std::count(base + counted, base + begin, '\n'));
      counted = begin;
      const void* e = std::memchr(base + s, '\n', n - s);
      std::size_t end = e ? static_cast<std::size_t>(static_cast<const char*>(e) - base) : n;
      if (line_matches(text.substr(begin, end - begin))) hits.push_back({line_no, begin, end});
      pos = end + 1;
    }
  }

  void find_by_line(std::string_view text, std::vector<LineHit>& hits) const {
    const std::size_t n = text.size();
    std::size_t begin = 0, index = 0;
    while (begin < n) {
      const void* e = std::memchr(text.data() + begin, '\n', n - begin);
      std::size_t end = e ? static_cast<std::size_t>(static_cast<const char*>(e) - text.data()) : n;
      if (line_matches(text.substr(begin, end - begin))) hits.push_back({index, begin, end});
      begin = end + 1;
      ++index;
    }
  }

  const RE2& line_re_;
  const RE2* buffer_re_;
  bool has_dollar_;
  std::string literal_;
};

// Start offsets of every line of a text.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  if (text.empty()) return starts;
  starts.push_back(0);
  for (const char* p = text.data(); (p = static_cast<const char*>(
                                         std::memchr(p, '\n', static_cast<std::size_t>(text.data() + text.size() - p))));) {
    ++p;
    std::size_t off = static_cast<std::size_t>(p - text.data());
    if (off >= text.size()) break;
    starts.push_back(off);
  }
  return starts;
}

class Search {
 public:
  Search(const LineSearch& lines, std::optional<platform::Glob> filter, std::size_t context, std::string workspace)
      : lines_(lines), filter_(std::move(filter)), context_(context), workspace_(std::move(workspace)) {}

  platform::WalkAction visit(const platform::WalkEntry& e) {
    if (e.kind != platform::EntryKind::File) return platform::WalkAction::Continue;
    if (e.depth > 0 && filter_ && !filter_->matches(e.name)) return platform::WalkAction::Continue;
    return search_file(e.path) ? platform::WalkAction::Continue : platform::WalkAction::Stop;
  }

  bool truncated() const { return truncated_; }
  std::string& output() { return out_; }
  int matches() const { return matches_; }
  int files() const { return files_; }

 private:
  // False when the output cap was reached and the walk must stop.
  bool search_file(std::string_view path) {
    path_buf_.assign(path);
    if (!buf_.load(path_buf_.c_str())) return true;
    std::string_view text = buf_.view();
    lines_.find(text, hits_);
    // A NUL byte marks a binary file (an archive of text files is valid UTF-8).
    if (hits_.empty() || std::memchr(text.data(), '\0', text.size()) || !platform::is_valid_utf8(text)) return true;

    ++files_;
    std::string shown = display_path(path);
    std::vector<std::size_t> starts;
    if (context_ > 0) starts = line_starts(text);
    for (const LineHit& h : hits_) {
      if (out_.size() > GrepTool::kMaxOutputBytes) {
        out_ += "\n... (output truncated)\n";
        truncated_ = true;
        return false;
      }
      ++matches_;
      if (context_ == 0) {
        append_line('>', shown, h.index, text.substr(h.begin, h.end - h.begin));
        continue;
      }
      std::size_t from = h.index >= context_ ? h.index - context_ : 0;
      std::size_t to = std::min(starts.size() - 1, h.index + std::min(context_, starts.size()));
      for (std::size_t i = from; i <= to; ++i) {
        std::size_t b = starts[i];
        std::size_t e = i + 1 < starts.size() ? starts[i + 1] - 1 : text.size();
        if (i + 1 == starts.size() && e > b && text[e - 1] == '\n') --e;
        append_line(i == h.index ? '>' : ' ', shown, i, text.substr(b, e - b));
      }
      out_ += "--\n";
    }
    return true;
  }

  void append_line(char marker, std::string_view shown, std::size_t index, std::string_view line) {
    char num[24];
    auto r = std::to_chars(num, num + sizeof num, index + 1);
    out_ += marker;
    out_ += shown;
    out_ += ':';
    out_.append(num, static_cast<std::size_t>(r.ptr - num));
    out_ += ": ";
    out_ += strip_cr(line);
    out_ += '\n';
  }

  std::string display_path(std::string_view p) const {
    const std::string& w = workspace_;
    if (w == "/" && p.starts_with('/')) p.remove_prefix(1);
    else if (p.size() > w.size() && p.starts_with(w) && p[w.size()] == '/') p.remove_prefix(w.size() + 1);
    return platform::utf8_lossy(p);
  }

  const LineSearch& lines_;
  std::optional<platform::Glob> filter_;
  std::size_t context_;
  std::string workspace_;
  FileBuffer buf_;
  std::string path_buf_;
  std::vector<LineHit> hits_;
  std::string out_;
  int matches_ = 0;
  int files_ = 0;
  bool truncated_ = false;
};

}  // namespace

GrepTool::GrepTool()
    : BuiltinTool("grep",
                  "Search for a pattern in files using ripgrep. Returns matching lines with file paths and line "
                  "numbers.",
                  {.path_argument = "path", .workspace_bound = true}) {}

Value GrepTool::parameters() const {
  return arguments_schema(
      {{"pattern", property("string",
                            "Required. Regular expression pattern to search for. Always provide this exact field "
                            "name: 'pattern'.")},
       {"path", property("string", "Optional. Directory or file to search in. Default: workspace root.")},
       {"glob", property("string", "Optional. Glob pattern to filter files, for example '*.rs' or '*.{ts,tsx}'.")},
       {"context", property("integer", "Optional. Number of context lines to show before and after matches.")},
       {"-i", property("boolean", "Optional. Case insensitive search.")}},
      {"pattern"},
      Value::array({Value{{"pattern", "TODO"}},
                    Value{{"pattern", "fn main"}, {"path", "src"}, {"glob", "*.rs"}, {"context", 2}}}));
}

ToolOutput GrepTool::run(const Value& arguments, const ToolContext& context) const {
  const std::string* pattern = string_arg(arguments, "pattern");
  if (!pattern) return ToolOutput::error(required_message("pattern"));
  const std::string expr = true_arg(arguments, "-i") ? "(?i)" + *pattern : *pattern;

  RE2::Options options;
  options.set_log_errors(false);
  RE2 line_re(expr, options);
  if (!line_re.ok()) return ToolOutput::error(fmt::format("Invalid regex pattern '{}': {}", *pattern, line_re.error()));
  if (needs_line_feed(*pattern)) {
    return ToolOutput::error(fmt::format(
        "Invalid regex pattern '{}': it matches a line break, but each line is matched on its own", *pattern));
  }

  std::unique_ptr<RE2> buffer_re;
  if (!needs_line_by_line(expr)) {
    RE2::Options bo = options;
    bo.set_never_nl(true);
    bo.set_max_mem(64 << 20);
    buffer_re = std::make_unique<RE2>("(?m)" + expr, bo);
    if (!buffer_re->ok()) buffer_re.reset();
  }
  LineSearch lines(line_re, buffer_re.get(), expr.find('$') != std::string::npos, required_literal(expr));

  std::filesystem::path root = context.workspace;
  if (const std::string* p = string_arg(arguments, "path")) {
    if (auto refused = refuse_nul("path", p)) return *refused;
    root = context.workspace / std::filesystem::path(*p);
  }

  std::optional<platform::Glob> filter;
  if (const std::string* g = string_arg(arguments, "glob")) {
    // Refused as the glob tool refuses it: a filter that filtered nothing
    // would answer for files the caller did not ask about.
    try {
      filter = platform::Glob::compile(*g, platform::kFilePatternSyntax);
    } catch (const platform::GlobError& e) {
      return ToolOutput::error(fmt::format("Invalid glob pattern '{}': {}", *g, e.message()));
    }
  }
  std::size_t ctx_lines = 0;
  if (auto c = unsigned_arg(arguments, "context")) {
    ctx_lines = static_cast<std::size_t>(std::min<std::uint64_t>(*c, SIZE_MAX / 4));
  }

  Search search(lines, std::move(filter), ctx_lines, context.workspace.string());
  platform::WalkOptions walk;  // hidden entries included, every ignore source honoured
  platform::walk(root, walk, [&](const platform::WalkEntry& e) { return search.visit(e); });

  std::string& out = search.output();
  if (search.truncated()) {
    out += fmt::format("Found {} matches in {} files (output truncated)", search.matches(), search.files());
    return ToolOutput::ok(std::move(out));
  }
  if (search.matches() == 0) return ToolOutput::ok("No matches found for pattern: " + *pattern);
  out += fmt::format("\n{} match(es) in {} file(s)", search.matches(), search.files());
  return ToolOutput::ok(std::move(out));
}

}  // namespace zuv::tools::builtin
