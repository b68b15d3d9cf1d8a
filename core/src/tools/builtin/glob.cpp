#include "tools/builtin/glob.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/glob.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "tools/builtin/args.hpp"

namespace zuv::tools::builtin {

namespace {

constexpr std::string_view kGlobLog = "zuv::tools::glob";

std::string slashes(std::string_view pattern) {
  std::string out(pattern);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The index of the ']' that closes the bracket expression opening at `open`,
// or npos when it is not closed (its '[' is then an ordinary character).
std::size_t class_end(std::string_view p, std::size_t open) {
  std::size_t j = open + 1;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
  if (j < p.size() && p[j] == ']') ++j;
  return p.find(']', j);
}

// Splits at '/' outside bracket expressions.
std::vector<std::string> split_components(const std::string& p) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '/') {
      out.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    if (c == '[') {
      std::size_t close = class_end(p, i);
      if (close != std::string::npos) {
        cur.append(p, i, close - i + 1);
        i = close;
        continue;
      }
    }
    cur += c;
  }
  out.push_back(std::move(cur));
  return out;
}

// The pattern with each brace group that spans path components (one whose
// alternatives hold a '/' or a "**", or climb with "..") written out, one
// pattern per choice, so that the walk goes component by component; a group
// within one component stays for that component's matcher. A group left
// unclosed stays too, for the compiler to refuse.
void expand_spanning_braces(const std::string& p, std::size_t from, std::vector<std::string>& out) {
  for (std::size_t i = from; i < p.size(); ++i) {
    if (p[i] == '[') {
      std::size_t close = class_end(p, i);
      if (close != std::string::npos) i = close;
      continue;
    }
    if (p[i] != '{') continue;
    std::vector<std::string> alts(1);
    std::size_t j = i + 1;
    for (; j < p.size() && p[j] != '}'; ++j) {
      if (p[j] == '[') {
        std::size_t close = class_end(p, j);
        if (close != std::string::npos) {
          alts.back().append(p, j, close - j + 1);
          j = close;
          continue;
        }
      }
      if (p[j] == ',') alts.emplace_back();
      else alts.back() += p[j];
    }
    if (j == p.size()) break;
    const bool spans = std::any_of(alts.begin(), alts.end(), [](const std::string& a) {
      return a.find('/') != std::string::npos || a.find("**") != std::string::npos || a == "..";
    });
    if (!spans) {
      i = j;
      continue;
    }
    for (const auto& alt : alts) expand_spanning_braces(p.substr(0, i) + alt + p.substr(j + 1), i + alt.size(), out);
    return;
  }
  out.push_back(p);
}

std::vector<std::string> expand_spanning_braces(const std::string& p) {
  std::vector<std::string> out;
  expand_spanning_braces(p, 0, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

struct Component {
  enum class Kind { Literal, Wild, Recursive } kind;
  std::string text;
  std::optional<platform::Glob> glob;
};

struct Listing {
  struct Item {
    std::string name;
    unsigned char type;  // DT_DIR, DT_LNK or another d_type, never DT_UNKNOWN
  };
  std::vector<Item> items;
  dev_t dev = 0;  // the directory's own identity
  ino_t ino = 0;
};

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// Symbolic links to directories inside the workspace are followed; "**"
// enters each real directory once, under its real path where the walk
// without links reaches it, so that a link cycle ends and every directory's
// entries are listed at most once by it.
class Matcher {
 public:
  Matcher(std::vector<Component> comps, std::size_t follow_upto, bool dirs_only, std::string workspace,
          std::string workspace_real)
      : comps_(std::move(comps)),
        follow_upto_(follow_upto),
        dirs_only_(dirs_only),
        workspace_(std::move(workspace)),
        workspace_real_(std::move(workspace_real)) {}

  void run(const std::string& start) {
    match(start, 0, nullptr);
    // Links met by "**" are entered after every directory the walk reaches
    // without them, each round in path order, so the result is the same
    // whatever order the directories list their entries in.
    while (!deferred_.empty()) {
      auto round = std::move(deferred_);
      deferred_.clear();
      std::sort(round.begin(), round.end());
      for (const auto& [path, i] : round) match(path, i, nullptr);
    }
  }

  std::vector<std::string> take() {
    std::sort(found_.begin(), found_.end());
    found_.erase(std::unique(found_.begin(), found_.end()), found_.end());
    return std::move(found_);
  }

 private:
  bool read(const std::string& dir, Listing& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
      int err = errno;
      if (err != ENOENT && err != ENOTDIR) {
        platform::log::warn(kGlobLog, fmt::format("Glob entry error: {}: {}", platform::utf8_lossy(dir),
                                                    std::generic_category().message(err)));
      }
      return false;
    }
    const int dfd = ::dirfd(d);
    struct stat self {};
    if (::fstat(dfd, &self) == 0) {
      out.dev = self.st_dev;
      out.ino = self.st_ino;
    }
    for (;;) {
      dirent* e = ::readdir(d);
      if (!e) break;
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        type = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ? DT_REG
               : S_ISDIR(st.st_mode)                                    ? DT_DIR
               : S_ISLNK(st.st_mode)                                    ? DT_LNK
                                                                        : DT_REG;
      }
      out.items.push_back({std::string(n), type});
    }
    ::closedir(d);
    return true;
  }

  void emit(const std::string& path) {
    std::string_view p = path;
    const std::string& w = workspace_;
    if (p == w) return;  // the workspace itself has no relative name
    if (w == "/" && p.starts_with('/')) {
      p.remove_prefix(1);
    } else if (p.size() > w.size() && p.starts_with(w) && p[w.size()] == '/') {
      p.remove_prefix(w.size() + 1);
    }
    found_.push_back(platform::utf8_lossy(p));
  }

  // A link whose target is a directory inside the workspace.
  bool inner_directory_link(const std::string& path) const {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return false;
    std::string_view r(real);
    const std::string& w = workspace_real_;
    const bool inside = r == w || (r.starts_with(w) && (w == "/" || (r.size() > w.size() && r[w.size()] == '/')));
    std::free(real);
    return inside;
  }

  // Whether the walk may enter `path`, whose own type (not following a link) is `type`.
  bool enterable(const std::string& path, unsigned char type, bool follow_any) const {
    if (type == DT_DIR) return true;
    if (type != DT_LNK) return false;
    if (follow_any) {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    return inner_directory_link(path);
  }

  static unsigned char type_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return DT_UNKNOWN;
    return S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
  }

  void match(const std::string& dir, std::size_t i, const Listing* cached) {
    if (i == comps_.size()) {
      emit(dir);
      return;
    }
    const Component& c = comps_[i];
    const bool last = i + 1 == comps_.size();
    const bool follow_any = i < follow_upto_;
    switch (c.kind) {
      case Component::Kind::Literal: {
        std::string p = join(dir, c.text);
        const unsigned char type = type_of(p);
        if (type == DT_UNKNOWN) return;
        if (last && !dirs_only_) emit(p);
        else if (enterable(p, type, follow_any)) match(p, i + 1, nullptr);
        return;
      }
      case Component::Kind::Wild: {
        Listing own;
        if (!cached) {
          if (!read(dir, own)) return;
          cached = &own;
        }
        for (const auto& it : cached->items) {
          if (!c.glob->matches(it.name)) continue;
          std::string p = join(dir, it.name);
          if (last && !dirs_only_) emit(p);
          else if (enterable(p, it.type, false)) match(p, i + 1, nullptr);
        }
        return;
      }
      case Component::Kind::Recursive: {
        Listing here;
        if (!read(dir, here)) return;
        if (!entered_.insert({here.dev, here.ino, i}).second) return;
        match(dir, i + 1, &here);  // no directory at all
        for (const auto& it : here.items) {
          if (it.type == DT_DIR) match(join(dir, it.name), i, nullptr);
          else if (it.type == DT_LNK) {
            std::string p = join(dir, it.name);
            if (inner_directory_link(p)) deferred_.emplace_back(std::move(p), i);
          }
        }
        return;
      }
    }
  }

  std::vector<Component> comps_;
  std::size_t follow_upto_;
  bool dirs_only_;
  std::string workspace_;
  std::string workspace_real_;
  std::set<std::tuple<dev_t, ino_t, std::size_t>> entered_;  // by "**": directory and component
  std::vector<std::pair<std::string, std::size_t>> deferred_;
  std::vector<std::string> found_;
};

// The path without "." components, empty components and trailing '/'.
std::string tidy(const std::filesystem::path& p) {
  std::string out;
  bool absolute = p.is_absolute();
  for (const auto& part : p) {
    std::string s = part.string();
    if (s.empty() || s == "." || s == "/") continue;
    out += '/';
    out += s;
  }
  if (!absolute && !out.empty()) out.erase(0, 1);
  if (out.empty()) out = absolute ? "/" : ".";
  return out;
}

// The matches of one pattern (without spanning brace groups, already
// compiled once to check it), sorted.
std::vector<std::string> walk(const std::string& full, const std::filesystem::path& base, std::string workspace,
                              std::string workspace_real) {
  // The base directory is a path, not a pattern: its characters are literal.
  const bool absolute = full.starts_with('/');
  std::string start = absolute ? "/" : tidy(base);

  std::vector<Component> comps;
  std::size_t follow_upto = 0;
  bool wild_seen = false;
  for (auto& text : split_components(full)) {
    if (text.empty() || text == ".") continue;
    Component c;
    if (text == "**") {
      if (!comps.empty() && comps.back().kind == Component::Kind::Recursive) continue;
      c.kind = Component::Kind::Recursive;
    } else if (!platform::has_glob_wildcard(text)) {
      c.kind = Component::Kind::Literal;
    } else {
      c.kind = Component::Kind::Wild;
      c.glob = platform::Glob::compile(text, platform::kFilePatternSyntax);
    }
    wild_seen = wild_seen || c.kind != Component::Kind::Literal;
    // Only the literal head of an absolute pattern is followed through links.
    if (absolute && !wild_seen) follow_upto = comps.size() + 1;
    c.text = std::move(text);
    comps.push_back(std::move(c));
  }

  // A pattern that ends in '/' names directories only.
  const bool dirs_only = full.size() > 1 && full.ends_with('/');
  Matcher m(std::move(comps), follow_upto, dirs_only, std::move(workspace), std::move(workspace_real));
  m.run(start);
  return m.take();
}

}  // namespace

GlobTool::GlobTool()
    : BuiltinTool("glob",
                  "Find files matching a glob pattern. Returns a list of file paths.",
                  {.path_argument = "path", .workspace_bound = true}) {}

Value GlobTool::parameters() const {
  return arguments_schema(
      {{"pattern", property("string",
                            "Required. Glob pattern to match, for example '**/*.rs' or 'src/**/*.ts'. Always provide "
                            "this exact field name: 'pattern'.")},
       {"path", property("string", "Optional. Base directory for the search. Default: workspace root.")}},
      {"pattern"},
      Value::array({Value{{"pattern", "**/*.rs"}}, Value{{"pattern", "*.md"}, {"path", "docs"}}}));
}

ToolOutput GlobTool::run(const Value& arguments, const ToolContext& context) const {
  const std::string* pattern = string_arg(arguments, "pattern");
  if (!pattern) return ToolOutput::error(required_message("pattern"));
  const std::string* path = string_arg(arguments, "path");
  // The pattern's fixed leading part becomes a directory to open.
  if (auto refused = refuse_nul("pattern", pattern)) return *refused;
  if (auto refused = refuse_nul("path", path)) return *refused;

  const std::vector<std::string> patterns = expand_spanning_braces(slashes(*pattern));
  for (const auto& full : patterns) {
    try {
      (void)platform::Glob::compile(full, platform::kFilePatternSyntax);
    } catch (const platform::GlobError& e) {
      return ToolOutput::error(fmt::format("Invalid glob pattern '{}': {}", *pattern, e.message()));
    }
  }
  std::error_code ec;
  std::filesystem::path real_ws = std::filesystem::weakly_canonical(context.workspace, ec);
  if (ec) real_ws = context.workspace;
  std::vector<std::string> found;
  for (const auto& full : patterns) {
    std::vector<std::string> more = walk(full, path ? context.workspace / std::filesystem::path(*path) : context.workspace,
                                         context.workspace.string(), real_ws.string());
    found.insert(found.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  if (patterns.size() > 1) {
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
  }
  if (found.empty()) return ToolOutput::ok("No files found matching pattern: " + *pattern);
  std::string out;
  for (const auto& f : found) {
    out += f;
    out += '\n';
  }
  out.pop_back();
  out += fmt::format("\n\n{} file(s) found", found.size());
  return ToolOutput::ok(std::move(out));
}

std::optional<std::string> GlobTool::workspace_violation(const Value& arguments, const ToolContext& context) const {
  return glob_pattern_boundary_violation(arguments, context);
}

std::optional<std::string> glob_pattern_boundary_violation(const Value& arguments, const ToolContext& context) {
  const std::string* pattern = string_arg(arguments, "pattern");
  if (!pattern) return std::nullopt;
  bool escapes = false;
  for (const auto& full : expand_spanning_braces(slashes(*pattern))) {
    escapes = escapes || full.starts_with('/');
    for (const auto& part : split_components(full)) escapes = escapes || part == "..";
  }
  if (!escapes) return std::nullopt;
  return fmt::format("Workspace boundary violation: tool 'glob' path '{}' escapes workspace '{}'", *pattern,
                     context.workspace.string());
}

}  // namespace zuv::tools::builtin
