// The git helpers against real repositories, and their parsers on listings
// that real repositories rarely produce.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>

#include "git/git.hpp"
#include "git_repo.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace fs = std::filesystem;
using namespace zuv::git;
using zuv::platform::block_on;
using zuv::testing::GitRepo;
using zuv::testing::TempWorkspace;

namespace {

// Gives back the message of a zuv::Error, or a fixed text when nothing was thrown, so a missing
// error shows up as a readable mismatch. Exceptions of other types pass through and fail the test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const zuv::Error& e) {
    return e.message();
  }
  return "(no error)";
}

}  // namespace

TEST(GitHelpers, RepositoryChecksAndRawRuns) {
  GitRepo repo;
  TempWorkspace plain;
  EXPECT_TRUE(block_on(is_git_available()));
  EXPECT_TRUE(block_on(is_git_repo(repo.dir())));
  EXPECT_FALSE(block_on(is_git_repo(plain.path())));
  // A path that does not exist is answered with false, not with an exception.
  EXPECT_FALSE(block_on(is_git_repo(plain.path() / "missing")));

  // A failing git command does not throw here: the caller has to look at the success flag and
  // finds git's explanation in the error output.
  GitOutput bad = block_on(run_git(repo.dir(), {"no-such-subcommand"}));
  EXPECT_FALSE(bad.success);
  EXPECT_NE(bad.stderr_text.find("no-such-subcommand"), std::string::npos);
  GitOutput ok = block_on(run_git(repo.dir(), {"rev-parse", "--git-dir"}));
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.stdout_text, ".git\n");
}

// Before the first commit HEAD cannot be resolved. Status then reports "(detached)" with an empty
// commit, and the listings come back empty instead of failing.
TEST(GitHelpers, NewRepositoryWithoutCommits) {
  GitRepo repo;
  repo.write("untracked.txt", "x");
  RepoStatus s = block_on(get_status(repo.dir()));
  EXPECT_EQ(s.branch, "(detached)");
  EXPECT_EQ(s.commit, "");
  EXPECT_EQ(s.dirty_count, 1u);
  EXPECT_TRUE(s.is_dirty);
  EXPECT_FALSE(s.is_worktree);
  EXPECT_TRUE(block_on(get_log(repo.dir(), 10)).empty());
  EXPECT_TRUE(block_on(list_branches(repo.dir())).empty());
  EXPECT_TRUE(block_on(list_stashes(repo.dir())).empty());
  // Stashing needs a first commit: git's refusal is the error.
  EXPECT_TRUE(error_of([&] { block_on(stash(repo.dir(), std::nullopt, false)); }).starts_with("Failed to stash: "));
}

TEST(GitHelpers, StatusAndLogOfCommits) {
  GitRepo repo;
  repo.commit("a.txt", "1", "first");
  repo.commit("a.txt", "2", "second | with bar");
  RepoStatus s = block_on(get_status(repo.dir()));
  EXPECT_EQ(s.branch, "main");
  // The commit field holds the abbreviated hash and the subject. The pattern takes seven digits or
  // more, as git lengthens the abbreviation when it needs to.
  EXPECT_TRUE(std::regex_match(s.commit, std::regex("[0-9a-f]{7,} second \\| with bar"))) << s.commit;
  EXPECT_EQ(s.dirty_count, 0u);
  EXPECT_FALSE(s.is_dirty);
  repo.write("a.txt", "3");
  repo.write("b.txt", "new");
  // The two entries are the modified a.txt and the untracked b.txt, so untracked files count as
  // dirty.
  EXPECT_EQ(block_on(get_status(repo.dir())).dirty_count, 2u);

  auto log = block_on(get_log(repo.dir(), 10));
  // Entries come newest first, so index 1 is the older commit.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].message, "first");
  EXPECT_EQ(log[1].author, "Tess Ter");
  EXPECT_TRUE(std::regex_match(log[1].hash, std::regex("[0-9a-f]{40}")));
  EXPECT_TRUE(std::regex_match(log[1].date, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d"))) << log[1].date;
  // A "|" in the subject shifts the rest into the later fields, as split.
  EXPECT_EQ(log[0].message, "second ");
  EXPECT_EQ(log[0].author, " with bar");
  // Nine characters cover "Tess Ter|": the date field takes all that is left after the third bar,
  // here the real author and the real date.
  EXPECT_EQ(log[0].date.substr(0, 9), "Tess Ter|");
  EXPECT_EQ(block_on(get_log(repo.dir(), 1)).size(), 1u);
  EXPECT_TRUE(block_on(get_log(repo.dir(), 0)).empty());
}

TEST(GitHelpers, BranchesAndDetachedHead) {
  GitRepo repo;
  repo.commit("a.txt", "1", "first");
  block_on(create_branch(repo.dir(), "dev", "HEAD"));  // also checks it out
  auto branches = block_on(list_branches(repo.dir()));
  // The order is git's own, by name, so "dev" comes before "main" whichever is checked out.
  ASSERT_EQ(branches.size(), 2u);
  EXPECT_EQ(branches[0].name, "dev");
  EXPECT_TRUE(branches[0].is_current);
  EXPECT_EQ(branches[1].name, "main");
  EXPECT_FALSE(branches[1].is_current);

  // The error is the prefix followed by git's error output unchanged, including its final newline.
  EXPECT_EQ(error_of([&] { block_on(create_branch(repo.dir(), "dev", "HEAD")); }),
            "Failed to create branch: fatal: a branch named 'dev' already exists\n");
  EXPECT_TRUE(error_of([&] { block_on(create_branch(repo.dir(), "other", "no-such-base")); })
                  .starts_with("Failed to create branch: fatal: "));

  // Option-like values never reach git.
  EXPECT_EQ(error_of([&] { block_on(create_branch(repo.dir(), "-f", "HEAD")); }), "name must not begin with '-': -f");
  EXPECT_EQ(error_of([&] { block_on(create_branch(repo.dir(), "x", "--orphan")); }), "base must not begin with '-': --orphan");
  // The count is still two, so none of the refused calls left a branch behind.
  EXPECT_EQ(block_on(list_branches(repo.dir())).size(), 2u);

  repo.git({"checkout", "-q", "--detach"});
  // A detached HEAD with a commit is reported as "HEAD", unlike the "(detached)" of a repository
  // without commits.
  EXPECT_EQ(block_on(get_status(repo.dir())).branch, "HEAD");
  branches = block_on(list_branches(repo.dir()));
  // Git lists the detached HEAD as a line of its own ahead of the two branches, and the parser
  // keeps it as the current entry.
  ASSERT_EQ(branches.size(), 3u);
  EXPECT_TRUE(branches[0].is_current);
  EXPECT_TRUE(branches[0].name.starts_with("(HEAD detached at ")) << branches[0].name;
}

TEST(GitHelpers, Stashes) {
  GitRepo repo;
  repo.commit("a.txt", "1", "first");
  repo.write("a.txt", "2");
  block_on(stash(repo.dir(), std::string("one"), false));
  repo.write("a.txt", "3");
  block_on(stash(repo.dir(), std::nullopt, false));
  repo.write("u.txt", "untracked");
  // A message may begin with a dash, unlike a branch name or a diff target. The last argument
  // makes the stash take untracked files too, which is why u.txt is gone afterwards.
  block_on(stash(repo.dir(), std::string("-with a dash"), true));
  EXPECT_FALSE(fs::exists(repo.dir() / "u.txt"));

  auto stashes = block_on(list_stashes(repo.dir()));
  ASSERT_EQ(stashes.size(), 3u);
  EXPECT_EQ(stashes[0].index, 0u);
  EXPECT_EQ(stashes[0].message, "On main: -with a dash");
  EXPECT_EQ(stashes[1].index, 1u);
  // Without a message git writes its own, from the branch, the short hash and the subject.
  // Stashing does not move the branch, so the newest log entry is still the commit that the stash
  // was made on.
  EXPECT_EQ(stashes[1].message, "WIP on main: " + block_on(get_log(repo.dir(), 1))[0].hash.substr(0, 7) + " first");
  EXPECT_EQ(stashes[2].index, 2u);
  EXPECT_EQ(stashes[2].message, "On main: one");
}

// Without a target the result is a summary of changes per file, empty for a clean tree; with a
// target it is the full patch.
TEST(GitHelpers, Diffs) {
  GitRepo repo;
  repo.commit("a.txt", "1\n", "first");
  repo.commit("a.txt", "2\n", "second");
  EXPECT_EQ(block_on(get_diff(repo.dir(), std::nullopt)), "");
  repo.write("a.txt", "3\n");
  EXPECT_NE(block_on(get_diff(repo.dir(), std::nullopt)).find("a.txt | 2 +-"), std::string::npos);
  std::string patch = block_on(get_diff(repo.dir(), std::string("HEAD~1")));
  EXPECT_NE(patch.find("diff --git a/a.txt b/a.txt"), std::string::npos);
  // The committed value 2 does not appear, because the target is compared with the working tree:
  // HEAD~1 holds 1 and the file on disk holds 3.
  EXPECT_NE(patch.find("-1\n+3\n"), std::string::npos);
  // An option as target would make git write a file of its choosing.
  const fs::path out = repo.root() / "written";
  EXPECT_EQ(error_of([&] { block_on(get_diff(repo.dir(), "--output=" + out.string())); }),
            "target must not begin with '-': --output=" + out.string());
  EXPECT_FALSE(fs::exists(out));
}

TEST(GitHelpers, WorktreesLinkedDetachedAndRemoved) {
  GitRepo repo;
  repo.commit("a.txt", "1", "first");
  const fs::path linked = repo.root() / "linked";
  // The last argument chooses between creating the branch along with the worktree (true) and
  // checking out one that exists (false), as done for "existing" below.
  block_on(create_worktree(repo.dir(), "feature", linked, true));
  EXPECT_TRUE(block_on(get_status(linked)).is_worktree);
  EXPECT_FALSE(block_on(get_status(repo.dir())).is_worktree);
  repo.git({"branch", "existing"});
  const fs::path second = repo.root() / "second";
  block_on(create_worktree(repo.dir(), "existing", second, false));
  repo.git({"worktree", "add", "-q", "--detach", (repo.root() / "detached").string()});
  repo.git({"worktree", "lock", second.string()});

  auto list = block_on(list_worktrees(repo.dir()));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].path, repo.dir().string());
  EXPECT_EQ(list[0].branch, "main");
  // Only the main worktree's place at the front is relied on; the linked ones are looked up by the
  // last part of their path.
  std::map<std::string, WorktreeInfo> by_name;
  for (const auto& w : list) by_name[fs::path(w.path).filename().string()] = w;
  EXPECT_EQ(by_name["linked"].branch, "feature");
  EXPECT_EQ(by_name["second"].branch, "existing");  // locked: the extra line is ignored
  EXPECT_TRUE(by_name["detached"].is_detached);
  EXPECT_EQ(by_name["detached"].branch, "");
  EXPECT_FALSE(by_name["linked"].is_detached || by_name["linked"].is_bare);

  std::string again = error_of([&] { block_on(create_worktree(repo.dir(), "feature", repo.root() / "again", true)); });
  EXPECT_TRUE(again.starts_with("Failed to create worktree: ")) << again;
  // Git's fatal line is searched for anywhere in the text, so other output from git may stand
  // between it and the prefix.
  EXPECT_NE(again.find("fatal: a branch named 'feature' already exists"), std::string::npos) << again;
  EXPECT_EQ(error_of([&] { block_on(create_worktree(repo.dir(), "--detach", repo.root() / "x", false)); }),
            "branch must not begin with '-': --detach");

  // One untracked file is enough for git to refuse the removal. The forced call then deletes the
  // directory together with that file, and 4 worktrees become 3.
  repo.write("../linked/dirty.txt", "x");
  EXPECT_TRUE(error_of([&] { block_on(remove_worktree(repo.dir(), linked, false)); }).starts_with("Failed to remove worktree: "));
  block_on(remove_worktree(repo.dir(), linked, true));
  EXPECT_FALSE(fs::exists(linked));
  EXPECT_EQ(block_on(list_worktrees(repo.dir())).size(), 3u);
}

TEST(GitHelpers, BareRepositoryListsItselfAsBare) {
  GitRepo repo;
  repo.commit("a.txt", "1", "first");
  const fs::path bare = repo.root() / "bare.git";
  zuv::testing::git_in(repo.root(), {"clone", "-q", "--bare", repo.dir().string(), bare.string()});
  // The bare repository has no checkout of its own, so "main" is free to be checked out in a
  // linked worktree.
  zuv::testing::git_in(bare, {"worktree", "add", "-q", (repo.root() / "from-bare").string(), "main"});
  auto list = block_on(list_worktrees(bare));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].is_bare);
  EXPECT_EQ(list[1].branch, "main");
  EXPECT_FALSE(list[1].is_bare);
}

TEST(GitParsers, Listings) {
  // Blank lines are dropped, a carriage return is trimmed, and leading stars and spaces are
  // stripped together, so "*  ** odd" leaves "odd".
  auto branches = parse_branches("* main\r\n\n   \n  dev\n*  ** odd\n");
  ASSERT_EQ(branches.size(), 3u);
  EXPECT_EQ(branches[0].name, "main");
  EXPECT_TRUE(branches[0].is_current);
  EXPECT_EQ(branches[1].name, "dev");
  EXPECT_FALSE(branches[1].is_current);
  EXPECT_EQ(branches[2].name, "odd");

  // Each line is split into at most three fields, so bars in the subject survive. An index that is
  // not a number or has no braces becomes 0, and the line with only two fields is skipped, which
  // leaves three of four.
  auto stashes = parse_stashes("h1|stash@{2}|subject | with bar\nh2|stash@{x}|s\nonly|two\nh3|nobraces|t");
  ASSERT_EQ(stashes.size(), 3u);
  EXPECT_EQ(stashes[0].index, 2u);
  EXPECT_EQ(stashes[0].message, "subject | with bar");
  EXPECT_EQ(stashes[1].index, 0u);
  EXPECT_EQ(stashes[2].index, 0u);
  EXPECT_EQ(stashes[2].message, "t");

  // Four fields are needed and the last takes the rest: "h|a|b|c|d|e" gives the date "c|d|e",
  // without its carriage return. The line with three fields is dropped.
  auto log = parse_log("h|s|a|2024-01-02 03:04\nh|a|b|c|d|e\r\nshort|line|x\n");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].date, "2024-01-02 03:04");
  EXPECT_EQ(log[1].message, "a");
  EXPECT_EQ(log[1].author, "b");
  EXPECT_EQ(log[1].date, "c|d|e");

  // A "worktree" line opens each entry, and the last one counts even without a blank line after
  // it. Only the prefix refs/heads/ is removed, so "feat/x" keeps its slash, while a ref under
  // refs/remotes leaves the branch empty.
  auto worktrees = parse_worktrees(
      "worktree /m\nHEAD 1111\nbranch refs/heads/main\n\n"
      "worktree /l\nHEAD 2222\nbranch refs/heads/feat/x\nlocked reason\n\n"
      "worktree /b\nbare\n\n"
      "worktree /d\nHEAD 3333\ndetached\n\n"
      "worktree /r\nbranch refs/remotes/origin/main\nprunable gone\n");
  ASSERT_EQ(worktrees.size(), 5u);
  EXPECT_EQ(worktrees[0].branch, "main");
  EXPECT_EQ(worktrees[1].path, "/l");
  EXPECT_EQ(worktrees[1].branch, "feat/x");
  EXPECT_TRUE(worktrees[2].is_bare);
  EXPECT_FALSE(worktrees[2].is_detached);
  EXPECT_TRUE(worktrees[3].is_detached);
  EXPECT_EQ(worktrees[4].branch, "");
  // Attributes with no "worktree" line before them belong to no entry and are ignored.
  EXPECT_TRUE(parse_worktrees("HEAD 1\nbranch refs/heads/x\n").empty());
}

// The result is the error text for a value that begins with a dash, and nothing otherwise. Only
// the first character counts, so an empty value and a dash further inside a path both pass.
TEST(GitParsers, OptionLikeValues) {
  EXPECT_EQ(option_like("ref", "-b"), "ref must not begin with '-': -b");
  EXPECT_FALSE(option_like("ref", "feature-x"));
  EXPECT_FALSE(option_like("ref", ""));
  EXPECT_FALSE(option_like("path", "/abs/-x"));
}
