/*
 * Walks a directory tree depth first and hands the visitor each entry that the hidden-file option
 * and the ignore rules let through, a directory before its contents. run() prepares the root and
 * stacks one Level for each directory above it; enter() then reads a directory, pushes its own
 * Level, visits the entries and calls itself for subdirectories. All steps share one path buffer,
 * path_, and the stack levels_, so enter() must leave both as it found them. ignored() judges
 * whatever path_ holds at that moment.
 */
#include "platform/walker.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/ignore.hpp"

namespace zuv::platform {

namespace {

std::string os_reason(int err) { return std::generic_category().message(err); }

EntryKind kind_of_mode(mode_t m) {
  if (S_ISREG(m)) return EntryKind::File;
  if (S_ISDIR(m)) return EntryKind::Dir;
  if (S_ISLNK(m)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// One directory on the way from the file system root to the entry being
// looked at, with the ignore files that apply from it.
struct Level {
  std::size_t rel_offset = 0;  // where paths relative to this directory start
  std::optional<IgnoreRules> dot_ignore;
  std::optional<IgnoreRules> git_ignore;
  std::optional<IgnoreRules> exclude;
  bool repo_root = false;
  bool in_repo = false;
};

struct Listing {
  struct Item {
    // Offsets, not views, because names may reallocate while the listing is being read.
    std::uint32_t offset;
    std::uint32_t length;
    unsigned char type;
  };
  std::string names;
  std::vector<Item> items;
  std::string_view name(const Item& it) const { return std::string_view(names).substr(it.offset, it.length); }
};

class Walk {
 public:
  Walk(const WalkOptions& o, const WalkVisitor& v, const WalkErrorSink& e) : opt_(o), visit_(v), err_(e) {}

  void run(const std::filesystem::path& root_arg) {
    std::error_code ec;
    std::filesystem::path root = std::filesystem::absolute(root_arg, ec);
    if (ec) root = root_arg;
    // Normalising "/a/b/." leaves "/a/b/"; the slash at the end must go, as the name and the
    // ancestor paths are cut at the last slash. "/" itself stays.
    root = root.lexically_normal();
    path_ = root.string();
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();

    struct stat st {};
    // stat() follows a link, so a root that is a link to a directory is walked; links found
    // further down are reported as links and not entered.
    if (::stat(path_.c_str(), &st) != 0) {
      error(path_, errno);
      return;
    }
    EntryKind kind = kind_of_mode(st.st_mode);
    std::string_view name = path_;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos && name.size() > 1) {
      name = name.substr(slash + 1);
    }
    if (kind == EntryKind::Dir) push_parents();
    // The root goes to the visitor at depth 0 without any hidden or ignore test.
    WalkAction a = visit_(WalkEntry{path_, name, kind, 0});
    if (a != WalkAction::Continue || kind != EntryKind::Dir) return;
    enter(1);
  }

 private:
  void error(std::string_view path, int err) {
    // Without an error sink, failures are dropped and the walk goes on.
    if (err_) err_(path, os_reason(err));
  }

  // Skips the slash behind the directory: "/home" has length 5, so relative paths start at 6. "/"
  // already ends in its slash, hence 1.
  std::size_t rel_offset_for(std::size_t dir_len) const { return dir_len <= 1 ? 1 : dir_len + 1; }

  bool exists(const std::string& p) const {
    struct stat st {};
    // Anything named ".git" counts, a plain file or a dangling link too.
    return ::lstat(p.c_str(), &st) == 0;
  }

  // Levels for the directories above the root (from "/" down to the root's
  // parent): they decide repository membership and add their ignore files.
  void push_parents() {
    // For "/a/b" this collects 2 ("/a") and then 1 ("/"); the loop below goes backwards, so the
    // levels are pushed from "/" down. The root's own level is left to enter().
    std::vector<std::size_t> ends;  // lengths of the ancestor paths within path_
    for (std::size_t i = path_.size(); i > 1;) {
      auto slash = path_.rfind('/', i - 1);
      if (slash == std::string::npos) break;
      ends.push_back(slash == 0 ? 1 : slash);
      if (slash == 0) break;
      i = slash;
    }
    bool in_repo = false;
    for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
      std::string dir = path_.substr(0, *it);
      std::string base = dir == "/" ? "/" : dir + "/";
      Level lv;
      lv.rel_offset = rel_offset_for(*it);
      lv.repo_root = exists(base + ".git");
      // Membership is worked out even when the parents option is off: a walk that starts inside a
      // repository needs it for the .gitignore files below.
      in_repo = in_repo || lv.repo_root;
      lv.in_repo = in_repo;
      load_level(lv, base, opt_.parents, opt_.parents, opt_.parents);
      push_level(std::move(lv));
    }
  }

  void load_level(Level& lv, const std::string& base, bool dot, bool git, bool excl) {
    if (dot && opt_.dot_ignore) lv.dot_ignore = nonempty(IgnoreRules::load(base + ".ignore"));
    // Needs lv.in_repo to be set before the call; outside a repository .gitignore files have no
    // effect.
    if (git && opt_.git_ignore && lv.in_repo) lv.git_ignore = nonempty(IgnoreRules::load(base + ".gitignore"));
    if (lv.repo_root && (opt_.git_exclude || opt_.git_global)) {
      if (excl && opt_.git_exclude) lv.exclude = nonempty(IgnoreRules::load(base + ".git/info/exclude"));
      if (opt_.git_global && !global_loaded_) {
        // Set before the lookup, so that a missing file is not searched for again at the next
        // repository root.
        global_loaded_ = true;
        if (auto file = global_excludes_file()) global_ = nonempty(IgnoreRules::load(*file));
      }
    }
  }

  static std::optional<IgnoreRules> nonempty(std::optional<IgnoreRules> r) {
    // An empty rule set is stored as absent, which lets ignored() pass over the level without
    // matching.
    if (r && r->empty()) return std::nullopt;
    return r;
  }

  void push_level(Level lv) {
    // The index is taken before the push, so it is the one the new level gets; pop_level() relies
    // on this to drop the matching entry.
    if (lv.repo_root) repos_.push_back(levels_.size());
    levels_.push_back(std::move(lv));
  }

  void pop_level() {
    if (!repos_.empty() && repos_.back() == levels_.size() - 1) repos_.pop_back();
    levels_.pop_back();
  }

  bool ignored(bool is_dir) const {
    auto rel = [&](const Level& lv) { return std::string_view(path_).substr(lv.rel_offset); };
    // The innermost .ignore with an opinion decides, and comes before all git rules. A match other
    // than Ignore also ends the search and keeps the entry.
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (!it->dot_ignore) continue;
      IgnoreMatch m = it->dot_ignore->matched(rel(*it), is_dir);
      if (m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
    }
    if (repos_.empty()) return false;
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (it->git_ignore) {
        IgnoreMatch m = it->git_ignore->matched(rel(*it), is_dir);
        if (m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
      }
      // Stops at the nearest repository root, so the .gitignore files of an outer repository do
      // not reach into a nested one.
      if (it->repo_root) break;
    }
    const Level& repo = levels_[repos_.back()];
    if (repo.exclude) {
      IgnoreMatch m = repo.exclude->matched(rel(repo), is_dir);
      if (m != IgnoreMatch::None) return m == IgnoreMatch::Ignore;
    }
    // The global rules come last and see the path relative to the innermost repository root.
    if (global_) return global_->matched(rel(repo), is_dir) == IgnoreMatch::Ignore;
    return false;
  }

  bool read_listing(Listing& out) {
    DIR* d = ::opendir(path_.c_str());
    if (!d) {
      error(path_, errno);
      return false;
    }
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) break;
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      std::size_t len = std::strlen(n);
      out.items.push_back({static_cast<std::uint32_t>(out.names.size()), static_cast<std::uint32_t>(len),
                           e->d_type});
      out.names.append(n, len);
    }
    ::closedir(d);
    return true;
  }

  // Walks the directory whose path is in path_; its entries have `depth`.
  void enter(std::size_t depth) {
    // The directory is read in full and closed before any entry is visited, so recursion holds no
    // directory stream open, however deep it goes.
    Listing listing;
    if (!read_listing(listing)) return;

    bool has_git = false, has_ignore = false, has_gitignore = false;
    for (const auto& it : listing.items) {
      std::string_view n = listing.name(it);
      if (n == ".git") has_git = true;
      else if (n == ".ignore") has_ignore = true;
      else if (n == ".gitignore") has_gitignore = true;
    }
    Level lv;
    lv.rel_offset = rel_offset_for(path_.size());
    lv.repo_root = has_git;
    lv.in_repo = has_git || (!levels_.empty() && levels_.back().in_repo);
    const std::string base = path_.size() == 1 ? path_ : path_ + "/";
    // The flags from the listing spare an attempt to open ignore files that are not there.
    load_level(lv, base, has_ignore, has_gitignore, true);
    push_level(std::move(lv));

    const std::size_t dir_len = path_.size();
    for (const auto& it : listing.items) {
      std::string_view name = listing.name(it);
      // Cuts off the previous entry's name. Doing it here lets each continue below leave path_ as
      // it is.
      path_.resize(dir_len);
      if (path_.back() != '/') path_ += '/';
      path_.append(name);
      if (!opt_.hidden && name.front() == '.') continue;

      EntryKind kind;
      switch (it.type) {
        case DT_REG: kind = EntryKind::File; break;
        case DT_DIR: kind = EntryKind::Dir; break;
        case DT_LNK: kind = EntryKind::Symlink; break;
        // Some file systems do not report a type; lstat() then finds it without following a link.
        case DT_UNKNOWN: {
          struct stat st {};
          if (::lstat(path_.c_str(), &st) != 0) {
            error(path_, errno);
            continue;
          }
          kind = kind_of_mode(st.st_mode);
          break;
        }
        default: kind = EntryKind::Other; break;
      }
      // An ignored directory is not entered either, so rules further down cannot bring back
      // anything inside it.
      if (ignored(kind == EntryKind::Dir)) continue;

      std::string_view entry_name = std::string_view(path_).substr(path_.size() - name.size());
      WalkAction a = visit_(WalkEntry{path_, entry_name, kind, depth});
      if (a == WalkAction::Stop) {
        // Tells the callers up the recursion to stop too; each still restores path_ and pops its
        // level on the way out.
        stopped_ = true;
        break;
      }
      // A visitor that returns something other than Continue keeps the walk out of this directory
      // only.
      if (a == WalkAction::Continue && kind == EntryKind::Dir) {
        enter(depth + 1);
        if (stopped_) break;
      }
    }
    path_.resize(dir_len);
    pop_level();
  }

  // References to the arguments of walk(), valid only while that call runs.
  const WalkOptions& opt_;
  const WalkVisitor& visit_;
  const WalkErrorSink& err_;
  std::string path_;
  std::vector<Level> levels_;
  std::vector<std::size_t> repos_;  // indexes of repository roots in levels_
  std::optional<IgnoreRules> global_;
  bool global_loaded_ = false;
  bool stopped_ = false;
};

}  // namespace

void walk(const std::filesystem::path& root, const WalkOptions& options, const WalkVisitor& visit,
          const WalkErrorSink& on_error) {
  Walk(options, visit, on_error).run(root);
}

}  // namespace zuv::platform
