#pragma once
// A sequential, depth-first directory walker that honours ignore files:
// `.ignore` files, `.gitignore` files inside a git repository, the
// repository's `.git/info/exclude` and the user's global excludes file, both
// in the walked tree and in the parent directories of its root.
//
// Precedence, for each entry below the root: `.ignore` files, the deepest
// directory first; then `.gitignore` files, the deepest first, up to the root
// of the repository the entry belongs to; then that repository's exclude file;
// then the global excludes file. The first file with a matching rule decides
// (within a file the last matching rule wins); a re-include ("!") decides too.
// Ignored directories are not entered. Symbolic links are reported but never
// followed; the root itself is followed.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zuv::platform {

struct WalkOptions {
  bool hidden = true;       // visit names that begin with '.'
  bool dot_ignore = true;   // `.ignore` files
  bool git_ignore = true;   // `.gitignore` files, inside a git repository only
  bool git_exclude = true;  // `.git/info/exclude` of the repository
  bool git_global = true;   // the global excludes file, inside a git repository only
  bool parents = true;      // ignore files of the root's parent directories
};

enum class EntryKind { File, Dir, Symlink, Other };

struct WalkEntry {
  std::string_view path;  // absolute and lexically normal; valid during the visit only
  std::string_view name;  // last component of `path`
  EntryKind kind;         // the entry's own type (links not followed; the root's followed)
  std::size_t depth;      // 0 for the root
};

enum class WalkAction {
  Continue,  // go on (and enter the entry when it is a directory)
  Skip,      // do not enter this directory
  Stop,      // end the walk
};

using WalkVisitor = std::function<WalkAction(const WalkEntry&)>;
// Receives an entry that could not be read (the root that does not exist, a
// directory that cannot be opened) with the operating system's reason.
using WalkErrorSink = std::function<void(std::string_view path, const std::string& reason)>;

// Visits `root` (made absolute and lexically normal) and then, when it is a
// directory, every entry below it that is not ignored, in pre-order and in
// the order the operating system lists each directory. Never throws for
// file system errors; they go to `on_error` and the walk goes on.
void walk(const std::filesystem::path& root, const WalkOptions& options, const WalkVisitor& visit,
          const WalkErrorSink& on_error = {});

}  // namespace zuv::platform
