// The ignore-aware walker on real trees, inside and outside git repositories.
#include <set>

#include <gtest/gtest.h>

#include "platform/walker.hpp"
#include "support/search_helpers.hpp"

using namespace zuv::platform;
using zuv::testing::ScopedHome;
using zuv::testing::TempWorkspace;
namespace fs = std::filesystem;

namespace {

struct Seen {
  std::set<std::string> paths;  // relative to the root, "/" after directories
  std::vector<std::string> errors;
};

Seen walk_rel(const fs::path& root, WalkOptions opt = {}) {
  Seen seen;
  std::string base = root.lexically_normal().string();
  walk(
      root, opt,
      [&](const WalkEntry& e) {
        if (e.depth == 0) return WalkAction::Continue;
        std::string rel(e.path.substr(base.size() + 1));
        if (e.kind == EntryKind::Dir) rel += '/';
        if (e.kind == EntryKind::Symlink) rel += '@';
        seen.paths.insert(rel);
        return WalkAction::Continue;
      },
      [&](std::string_view p, const std::string& reason) { seen.errors.push_back(std::string(p) + ": " + reason); });
  return seen;
}

bool has(const Seen& s, const std::string& p) { return s.paths.count(p) > 0; }

class Walker : public ::testing::Test {
 protected:
  ScopedHome home;
  TempWorkspace ws;
};

}  // namespace

TEST_F(Walker, GitignoreOnlyInsideRepository) {
  ws.write(".gitignore", "*.log\n");
  ws.write("a.log", "x");
  ws.write("a.txt", "x");
  auto outside = walk_rel(ws.path());
  EXPECT_TRUE(has(outside, "a.log"));
  EXPECT_TRUE(has(outside, ".gitignore"));  // hidden entries are visited

  zuv::testing::git_init(ws.path());
  auto inside = walk_rel(ws.path());
  EXPECT_FALSE(has(inside, "a.log"));
  EXPECT_TRUE(has(inside, "a.txt"));
  EXPECT_TRUE(has(inside, ".git/"));  // not ignored by anything
}

TEST_F(Walker, RulesNegationDirectoryOnlyAnchoredAndUnenteredDirectories) {
  zuv::testing::git_init(ws.path());
  ws.write(".gitignore", "*.tmp\nbuild/\n/top.txt\nlogs\n");
  ws.write("sub/.gitignore", "!keep.tmp\n");
  ws.write("x.tmp", "");
  ws.write("sub/x.tmp", "");
  ws.write("sub/keep.tmp", "");
  ws.write("build/out.o", "");
  ws.write("build/.gitignore", "!*\n");  // never read: the directory is not entered
  ws.write("file_named_build/build", "");
  ws.write("top.txt", "");
  ws.write("sub/top.txt", "");
  ws.write("logs", "");
  auto s = walk_rel(ws.path());
  EXPECT_FALSE(has(s, "x.tmp"));
  EXPECT_FALSE(has(s, "sub/x.tmp"));
  EXPECT_TRUE(has(s, "sub/keep.tmp"));  // the deeper file re-includes it
  EXPECT_FALSE(has(s, "build/"));
  EXPECT_FALSE(has(s, "build/out.o"));
  EXPECT_TRUE(has(s, "file_named_build/build"));  // "build/" is for directories only
  EXPECT_FALSE(has(s, "top.txt"));
  EXPECT_TRUE(has(s, "sub/top.txt"));  // anchored to the root
  EXPECT_FALSE(has(s, "logs"));
}

TEST_F(Walker, SourcesAndTheirPrecedence) {
  zuv::testing::git_init(ws.path());
  ws.write(".gitignore", "*.txt\n!global_back.txt\n");
  ws.write(".ignore", "!keep.txt\nonly_dot_ignore.md\n");
  home.dir().write(".config/git/ignore", "global.bin\n");
  for (auto f : {"a.txt", "keep.txt", "global_back.txt", "only_dot_ignore.md", "global.bin", "x.md"}) {
    ws.write(f, "");
  }
  ws.write("excluded.md", "");
  ws.write(".git/info/exclude", "excluded.md\nglobal_back.txt\n");
  auto s = walk_rel(ws.path());
  EXPECT_FALSE(has(s, "a.txt"));
  EXPECT_TRUE(has(s, "keep.txt"));            // .ignore outranks .gitignore
  EXPECT_FALSE(has(s, "only_dot_ignore.md"));
  EXPECT_TRUE(has(s, "global_back.txt"));     // .gitignore outranks the exclude file
  EXPECT_FALSE(has(s, "excluded.md"));        // the exclude file
  EXPECT_FALSE(has(s, "global.bin"));         // ~/.config/git/ignore
  EXPECT_TRUE(has(s, "x.md"));

  // core.excludesFile in ~/.gitconfig takes the place of the default file.
  home.dir().write("my-excludes", "x.md\n");
  home.dir().write(".gitconfig", "[user]\n\tname = t\n[core]\n\texcludesFile = ~/my-excludes\n");
  s = walk_rel(ws.path());
  EXPECT_FALSE(has(s, "x.md"));
  EXPECT_TRUE(has(s, "global.bin"));

  // The global file is a git setting: outside a repository it does nothing.
  TempWorkspace plain;
  plain.write("x.md", "");
  EXPECT_TRUE(has(walk_rel(plain.path()), "x.md"));
}

TEST_F(Walker, ParentDirectoriesAndNestedRepositories) {
  zuv::testing::git_init(ws.path());
  ws.write(".gitignore", "*.gen\n");
  ws.write(".ignore", "*.skip\n");
  ws.write("src/deep/a.gen", "");
  ws.write("src/deep/a.skip", "");
  ws.write("src/deep/a.c", "");
  auto s = walk_rel(ws / "src");
  EXPECT_EQ(s.paths, (std::set<std::string>{"deep/", "deep/a.c"}));

  // Inside a nested repository the outer .gitignore no longer applies, .ignore still does.
  zuv::testing::git_init(ws / "vendor/lib");
  ws.write("vendor/lib/x.gen", "");
  ws.write("vendor/lib/x.skip", "");
  s = walk_rel(ws / "vendor");
  EXPECT_TRUE(has(s, "lib/x.gen"));
  EXPECT_FALSE(has(s, "lib/x.skip"));
}

TEST_F(Walker, SymlinksHiddenActionsAndErrors) {
  ws.write("real/f.txt", "");
  ws.write(".hidden/h.txt", "");
  ws.symlink("link", ws / "real");
  ws.symlink("dangling", ws / "nowhere");
  auto s = walk_rel(ws.path());
  EXPECT_TRUE(has(s, "link@"));
  EXPECT_TRUE(has(s, "dangling@"));
  EXPECT_FALSE(has(s, "link/f.txt"));  // links are not followed
  EXPECT_TRUE(has(s, ".hidden/h.txt"));

  WalkOptions no_hidden;
  no_hidden.hidden = false;
  EXPECT_FALSE(has(walk_rel(ws.path(), no_hidden), ".hidden/"));

  // The root itself is followed when it is a link.
  EXPECT_EQ(walk_rel(ws / "link").paths, (std::set<std::string>{"f.txt"}));

  std::vector<std::string> visited;
  walk(ws.path(), {}, [&](const WalkEntry& e) {
    visited.emplace_back(e.name);
    if (e.name == "real") return WalkAction::Skip;
    if (e.name == "h.txt") return WalkAction::Stop;
    return WalkAction::Continue;
  });
  EXPECT_EQ(std::count(visited.begin(), visited.end(), "f.txt"), 0);
  EXPECT_EQ(visited.back(), "h.txt");

  auto missing = walk_rel(ws / "missing");
  EXPECT_TRUE(missing.paths.empty());
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_NE(missing.errors[0].find("No such file or directory"), std::string::npos);
}
