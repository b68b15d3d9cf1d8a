#pragma once
// Ignore files in gitignore syntax (.gitignore, .ignore, .git/info/exclude,
// the global excludes file) and the lookup of the user's global excludes file.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/glob.hpp"

namespace zuv::platform {

enum class IgnoreMatch { None, Ignore, Whitelist };

// The rules of one ignore file, matched against paths relative to the
// directory the file applies to. Within one file the last matching rule wins.
//
// Syntax: blank lines and lines starting with '#' are skipped; trailing spaces
// are dropped unless escaped with '\'; a leading '!' re-includes ("\!" and
// "\#" are literal); a trailing '/' limits the rule to directories; a rule
// with a '/' at its start or in its middle is anchored to the directory,
// otherwise it matches a name at any depth; "**/", "/**/" and "/**" span
// directories. Lines that do not compile are skipped.
class IgnoreRules {
 public:
  IgnoreRules() = default;
  static IgnoreRules parse(std::string_view text);
  // The rules of a file; nullopt when it cannot be read.
  static std::optional<IgnoreRules> load(const std::filesystem::path& file);

  bool empty() const { return rules_.empty(); }
  std::size_t size() const { return rules_.size(); }

  // `rel_path` uses '/' separators and has no leading '/'.
  IgnoreMatch matched(std::string_view rel_path, bool is_dir) const;

 private:
  struct Rule {
    Glob glob;
    bool negated = false;
    bool dir_only = false;
    bool basename = false;  // matched against the last component only
  };
  std::vector<Rule> rules_;
};

// The user's global excludes file: core.excludesFile from the user's git
// configuration ($XDG_CONFIG_HOME/git/config or ~/.config/git/config, then
// ~/.gitconfig, the later one winning), else $XDG_CONFIG_HOME/git/ignore, else
// ~/.config/git/ignore. Read from the environment on each call; nullopt when
// neither HOME nor XDG_CONFIG_HOME gives a place. The file need not exist.
std::optional<std::filesystem::path> global_excludes_file();

}  // namespace zuv::platform
