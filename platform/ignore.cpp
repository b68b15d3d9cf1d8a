/*
 * Parses gitignore-style text into ordered glob rules, tests relative paths against them, and
 * finds the user's global excludes file from git's configuration. Parsing turns each usable line
 * into a rule with flags for negation, directories only and basename matching; matching then reads
 * the rules backwards. The lookup of the global file only yields a path, which may not exist;
 * loading it is a separate step that returns nullopt when it can't be read.
 */
#include "platform/ignore.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/text.hpp"

namespace zuv::platform {

namespace {

GlobSyntax ignore_syntax() {
  GlobSyntax s;
  s.literal_separator = true;
  s.braces = false;
  s.backslash_escape = true;
  s.caret_negation = true;
  s.strict_recursive = false;
  return s;
}

std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Only the input stream is checked: copying an empty file sets failbit on the output stream, yet
  // must still return an empty string.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A git config value: quotes removed, escapes applied, comments cut.
std::string config_value(std::string_view raw) {
  std::string out;
  bool quoted = false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (c == '\\' && i + 1 < raw.size()) {
      char n = raw[++i];
      // An escaped quote lands here and is kept as text, so it doesn't toggle the quoted state.
      out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
    } else if (!quoted && (c == '#' || c == ';')) {
      break;
    } else {
      out += c;
    }
  }
  return std::string(trim_ascii(out));
}

// core.excludesFile of one git config file, when it sets it.
std::optional<std::string> excludes_from_config(const std::filesystem::path& file) {
  auto text = read_text(file);
  if (!text) return std::nullopt;
  std::optional<std::string> found;
  bool in_core = false;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = trim_ascii(line);
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;
    if (l.front() == '[') {
      auto close = l.find(']');
      std::string_view section = l.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      section = trim_ascii(section);
      // The whole header must be "core", so a subsection such as [core "x"] turns this off. Text
      // after the bracket is still parsed, which covers "[core] excludesFile = a" on one line.
      in_core = ascii_iequal(section, "core");
      if (close != std::string_view::npos) l = trim_ascii(l.substr(close + 1));
      else l = {};
      if (l.empty()) continue;
    }
    if (!in_core) continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    if (!ascii_iequal(trim_ascii(l.substr(0, eq)), "excludesfile")) continue;
    // No early return, so the last assignment in the file wins.
    found = config_value(trim_ascii(l.substr(eq + 1)));
  }
  return found;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules out;
  const GlobSyntax syntax = ignore_syntax();
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Trailing spaces go unless the last one is escaped.
    while (!line.empty() && line.back() == ' ') {
      if (line.size() >= 2 && line[line.size() - 2] == '\\') break;
      line.remove_suffix(1);
    }
    Rule rule;
    if (!line.empty() && line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    }
    // The trailing slash must go before the search for inner slashes below: "build/" stays a
    // basename rule that matches at any depth, while "src/gen" and "/build" are tied to the whole
    // relative path.
    if (!line.empty() && line.back() == '/') {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    bool anchored = false;
    if (!line.empty() && line.front() == '/') {
      anchored = true;
      line.remove_prefix(1);
    }
    if (line.empty()) continue;
    if (line.find('/') != std::string_view::npos) anchored = true;
    rule.basename = !anchored;
    try {
      rule.glob = Glob::compile(line, syntax);
    } catch (const GlobError&) {
      // A malformed pattern drops only its own line; the other rules still load.
      continue;
    }
    out.rules_.push_back(std::move(rule));
  }
  return out;
}

std::optional<IgnoreRules> IgnoreRules::load(const std::filesystem::path& file) {
  auto text = read_text(file);
  if (!text) return std::nullopt;
  return parse(*text);
}

// Later rules override earlier ones, so the first hit from the end decides: after "*.log" and
// "!keep.log", keep.log is Whitelist and a.log is Ignore. Only the given path is tested, not its
// parents: with "build/", the file build/x yields None.
IgnoreMatch IgnoreRules::matched(std::string_view rel_path, bool is_dir) const {
  if (rules_.empty()) return IgnoreMatch::None;
  while (!rel_path.empty() && rel_path.back() == '/') rel_path.remove_suffix(1);
  std::string_view name = rel_path;
  if (auto slash = rel_path.rfind('/'); slash != std::string_view::npos) name = rel_path.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->glob.matches(it->basename ? name : rel_path)) {
      return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
    }
  }
  return IgnoreMatch::None;
}

std::optional<std::filesystem::path> global_excludes_file() {
  auto home = env("HOME");
  auto xdg = env("XDG_CONFIG_HOME");
  std::optional<std::filesystem::path> config_dir;
  if (xdg) config_dir = std::filesystem::path(*xdg);
  else if (home) config_dir = std::filesystem::path(*home) / ".config";

  std::optional<std::string> value;
  if (config_dir) value = excludes_from_config(*config_dir / "git" / "config");
  if (home) {
    // The home file is read second and overrides the config directory's value, even with an empty
    // one, which then leads to the default path below.
    if (auto v = excludes_from_config(std::filesystem::path(*home) / ".gitconfig")) value = v;
  }
  if (value && !value->empty()) {
    if (value->starts_with("~/")) {
      if (!home) return std::nullopt;
      // Both characters of "~/" are cut, because appending a path that starts with a slash would
      // replace the home directory.
      return std::filesystem::path(*home) / value->substr(2);
    }
    return std::filesystem::path(*value);
  }
  if (config_dir) return *config_dir / "git" / "ignore";
  return std::nullopt;
}

}  // namespace zuv::platform
