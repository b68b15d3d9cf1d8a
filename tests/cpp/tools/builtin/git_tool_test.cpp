// The "git" tool on real repositories: its texts, metadata and refusals.
#include <gtest/gtest.h>

#include <fstream>

#include "git/git.hpp"
#include "cpp/git/git_repo.hpp"
#include "platform/runtime.hpp"
#include "tools/builtin/builtin.hpp"
#include "tools/builtin/git.hpp"
#include "tools/registry.hpp"

namespace fs = std::filesystem;
using zuv::Value;
using zuv::testing::GitRepo;
using zuv::testing::TempWorkspace;
using namespace zuv::tools;

namespace {

// The tests run the git tool against real repositories and compare its text and metadata, mostly
// word for word. Git ties a tool context to one workspace; each call makes a new GitTool and
// blocks until the answer is there, so what carries over between calls is the repository itself.
// Tests also change that repository directly through GitRepo, and check results through the
// zuv::git functions or the files on disk. Order matters within a test: later calls count the
// branches, stashes and worktrees that earlier ones made.
struct Git {
  explicit Git(const fs::path& ws) : ctx(ws) {}
  ToolOutput operator()(Value args) const { return zuv::platform::block_on(builtin::GitTool().execute(args, ctx)); }
  ToolContext ctx;
};

// Metadata is left to the caller, since some successful answers, such as a diff, have none. The
// content is printed on failure because it then holds the error text.
void expect_ok(const ToolOutput& out, const std::string& text) {
  EXPECT_TRUE(out.success) << out.content;
  EXPECT_EQ(out.content, text);
}

// Also holds the rule that a failed call carries no metadata. Failures whose text depends on git's
// wording are checked by prefix in the tests instead.
void expect_failed(const ToolOutput& out, const std::string& text) {
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.content, text);
  EXPECT_FALSE(out.metadata);
}

}  // namespace

TEST(GitTool, NameDescriptionSchemaAndRegistration) {
  builtin::GitTool tool;
  EXPECT_EQ(tool.name(), "git");
  // Pins the description by its length; a rewording that changes the length needs this number
  // changed too.
  EXPECT_EQ(tool.description().size(), 175u);
  Value schema = tool.parameters();
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(schema["required"], Value::array({"command"}));
  std::vector<std::string> keys;
  for (const auto& [k, v] : schema["properties"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"base", "command", "force", "include_untracked", "max_count", "message",
                                            "name", "new_branch", "path", "ref", "remote_name", "target"}));
  EXPECT_EQ(schema["properties"]["command"]["enum"].size(), 8u);
  EXPECT_EQ(schema["properties"]["max_count"]["type"], "integer");
  ASSERT_EQ(schema["examples"].size(), 11u);
  EXPECT_EQ(schema["examples"][10], (Value{{"command", "worktree"}, {"subcommand", "list"}}));

  ToolRegistry registry("/tmp");
  register_builtins(registry);
  EXPECT_TRUE(registry.get("git"));
}

TEST(GitTool, ArgumentChecksComeBeforeAndAfterTheRepositoryCheck) {
  TempWorkspace plain;
  Git git(plain.path());
  // The directory is not a repository, yet the missing command is what gets reported, so that
  // check comes first. An unknown command, two lines on, loses to the repository check.
  expect_failed(git(Value::object()), "command parameter is required");
  expect_failed(git(Value{{"command", 3}}), "command parameter is required");
  expect_failed(git(Value{{"command", "whatever"}}), "Not a git repository: " + plain.str());

  GitRepo repo;
  // Command names are case-sensitive: "Status" is unknown although "status" exists.
  expect_failed(Git(repo.dir())(Value{{"command", "Status"}}),
                "Unknown command: Status. Use: status, log, branch, checkout, diff, stash, remote, worktree");
}

TEST(GitTool, StatusTextAndMetadata) {
  GitRepo repo;
  repo.commit("a.txt", "1", "first");
  Git git(repo.dir());
  ToolOutput out = git(Value{{"command", "status"}});
  // The hash differs from run to run, so the expected text takes it from the git layer.
  std::string commit = zuv::platform::block_on(zuv::git::get_status(repo.dir())).commit;
  expect_ok(out, "Workspace: " + repo.dir().string() + "\nBranch:    main\nCommit:    " + commit +
                     "\nStatus:    clean\nWorktree:  no (main)");
  EXPECT_EQ(*out.metadata,
            (Value{{"branch", "main"}, {"dirty_count", 0}, {"is_dirty", false}, {"is_worktree", false}}));
  // An untracked file counts as an uncommitted change.
  repo.write("b.txt", "x");
  out = git(Value{{"command", "status"}});
  EXPECT_NE(out.content.find("\nStatus:    1 uncommitted change(s)\n"), std::string::npos);
  EXPECT_EQ((*out.metadata)["dirty_count"], 1);
}

TEST(GitTool, LogCountsAndEntries) {
  GitRepo repo;
  Git git(repo.dir());
  // A repository without commits is a success with its own text, not an error.
  expect_ok(git(Value{{"command", "log"}}), "No commits found.");
  // Eleven commits, one more than the default limit of 10, so that the default shows in the counts
  // below.
  for (int i = 0; i < 11; ++i) repo.git({"commit", "-q", "--allow-empty", "-m", "c" + std::to_string(i)});

  // An answer without metadata counts as 0.
  auto count = [&](Value args) {
    ToolOutput out = git(std::move(args));
    return out.metadata ? (*out.metadata)["count"].get<int>() : 0;
  };
  EXPECT_EQ(count(Value{{"command", "log"}}), 10);
  // Negative and fractional limits fall back to 10 instead of failing. 11 is honoured, so 10 is a
  // default and not a ceiling, and 0 is taken literally and gives the empty answer.
  EXPECT_EQ(count(Value{{"command", "log"}, {"max_count", -1}}), 10);
  EXPECT_EQ(count(Value{{"command", "log"}, {"max_count", 2.5}}), 10);
  EXPECT_EQ(count(Value{{"command", "log"}, {"max_count", 11}}), 11);
  expect_ok(git(Value{{"command", "log"}, {"max_count", 0}}), "No commits found.");

  auto c = zuv::platform::block_on(zuv::git::get_log(repo.dir(), 1))[0];
  ToolOutput one = git(Value{{"command", "log"}, {"max_count", 1}});
  // The newest commit comes first: of c0 to c10, a limit of 1 leaves c10. The hash is cut to seven
  // characters.
  expect_ok(one, "Commit log (1 entries):\n\n" + c.hash.substr(0, 7) + " - Tess Ter (" + c.date + ")\n  c10");
}

TEST(GitTool, BranchesCreateListAndRefusals) {
  GitRepo repo;
  repo.commit("a.txt", "1", "first");
  Git git(repo.dir());
  ToolOutput listed = git(Value{{"command", "branch"}, {"name", 7}});  // a non-text name lists
  expect_ok(listed, "Branches:\n* main");
  EXPECT_EQ(*listed.metadata, (Value{{"count", 1}}));

  ToolOutput created = git(Value{{"command", "branch"}, {"name", "dev"}});
  expect_ok(created, "Created branch: dev (based on HEAD)");
  EXPECT_EQ(*created.metadata, (Value{{"base", "HEAD"}, {"branch", "dev"}}));
  // Creating a branch also switches to it: the star has moved from main to dev.
  expect_ok(git(Value{{"command", "branch"}}), "Branches:\n* dev\n  main");
  // The prefix appears twice and git's message keeps its final newline; both are part of the exact
  // text.
  expect_failed(git(Value{{"command", "branch"}, {"name", "dev"}, {"base", "main"}}),
                "Failed to create branch: Failed to create branch: fatal: a branch named 'dev' already exists\n");
  // Git would read a value with a leading dash as an option, so the tool refuses it and names the
  // argument at fault.
  expect_failed(git(Value{{"command", "branch"}, {"name", "x"}, {"base", "--orphan"}}),
                "base must not begin with '-': --orphan");
}

TEST(GitTool, CheckoutAnswers) {
  GitRepo repo;
  repo.commit("a.txt", "1", "first");
  repo.git({"branch", "dev"});
  Git git(repo.dir());
  expect_failed(git(Value{{"command", "checkout"}}), "ref parameter is required for checkout");
  expect_ok(git(Value{{"command", "checkout"}, {"ref", "dev"}}), "Checked out: dev");
  EXPECT_EQ(zuv::platform::block_on(zuv::git::get_status(repo.dir())).branch, "dev");

  ToolOutput missing = git(Value{{"command", "checkout"}, {"ref", "nope"}});
  expect_failed(missing, "Failed to checkout: error: pathspec 'nope' did not match any file(s) known to git\n");

  // This commit makes a.txt differ between dev and main, so switching would overwrite the
  // uncommitted edit and git refuses. Without it git would carry the edit along and the plain
  // checkout would succeed. With force the edit is discarded.
  repo.commit("a.txt", "2", "on dev");
  repo.write("a.txt", "dirty");
  EXPECT_FALSE(git(Value{{"command", "checkout"}, {"ref", "main"}}).success);
  expect_ok(git(Value{{"command", "checkout"}, {"ref", "main"}, {"force", true}}), "Checked out: main");
  expect_failed(git(Value{{"command", "checkout"}, {"ref", "--orphan=x"}}), "ref must not begin with '-': --orphan=x");
  // Still main and dev: the refused ref created no branch.
  EXPECT_EQ(zuv::platform::block_on(zuv::git::list_branches(repo.dir())).size(), 2u);
}

TEST(GitTool, DiffAndStash) {
  GitRepo repo;
  repo.commit("a.txt", "1\n", "first");
  Git git(repo.dir());
  expect_ok(git(Value{{"command", "diff"}}), "No changes.");
  repo.write("a.txt", "2\n");
  ToolOutput d = git(Value{{"command", "diff"}, {"target", "HEAD"}});
  EXPECT_TRUE(d.success);
  EXPECT_TRUE(d.content.starts_with("diff --git a/a.txt b/a.txt\n"));
  // A diff answers with text alone, even on success.
  EXPECT_FALSE(d.metadata);
  expect_failed(git(Value{{"command", "diff"}, {"target", "--no-index"}}), "target must not begin with '-': --no-index");

  // With neither message nor include_untracked the command lists; either one makes it create a
  // stash.
  ToolOutput none = git(Value{{"command", "stash"}});
  expect_ok(none, "No stashes found.");
  EXPECT_EQ(*none.metadata, (Value{{"count", 0}}));
  expect_ok(git(Value{{"command", "stash"}, {"message", "WIP"}}), "Created stash");
  std::string text;
  std::getline(std::ifstream(repo.dir() / "a.txt"), text);
  EXPECT_EQ(text, "1");  // the change went into the stash
  // A new file is left alone by a plain stash. Only include_untracked takes it, which is why it is
  // gone from the directory afterwards.
  repo.write("u.txt", "u");
  expect_ok(git(Value{{"command", "stash"}, {"include_untracked", true}}), "Created stash");
  EXPECT_FALSE(fs::exists(repo.dir() / "u.txt"));
  // A clean tree: git makes no stash, and the answer says so.
  for (const Value& args : {Value{{"command", "stash"}, {"message", "nothing here"}},
                            Value{{"command", "stash"}, {"include_untracked", true}}})
    expect_ok(git(args), "No local changes to save: nothing was stashed");
  ToolOutput listed = git(Value{{"command", "stash"}});
  EXPECT_TRUE(listed.success);
  // The newest stash is number 0: the untracked one, which had no message and so got git's "WIP on
  // main:" text. The one with the message "WIP" has moved to 1 and reads "On main: WIP".
  EXPECT_TRUE(listed.content.starts_with("Stashes:\n0: WIP on main: ")) << listed.content;
  EXPECT_TRUE(listed.content.ends_with("\n1: On main: WIP")) << listed.content;
  EXPECT_EQ(*listed.metadata, (Value{{"count", 2}}));

  // Git cannot stash before the first commit, which gives a failure that does not depend on the
  // files present.
  GitRepo empty;
  ToolOutput failed = Git(empty.dir())(Value{{"command", "stash"}, {"message", "m"}});
  EXPECT_FALSE(failed.success);
  EXPECT_TRUE(failed.content.starts_with("Failed to stash: Failed to stash: ")) << failed.content;
}

TEST(GitTool, Remotes) {
  GitRepo repo;
  repo.commit("a.txt", "1", "first");
  Git git(repo.dir());
  expect_ok(git(Value{{"command", "remote"}}), "No remotes configured.");
  const fs::path bare = repo.root() / "origin.git";
  zuv::testing::git_in(repo.root(), {"init", "-q", "--bare", bare.string()});
  repo.git({"remote", "add", "origin", bare.string()});
  // Git prints one line for fetching and one for pushing per remote, and the answer keeps the
  // newline at the end.
  expect_ok(git(Value{{"command", "remote"}}),
            "Remotes:\norigin\t" + bare.string() + " (fetch)\norigin\t" + bare.string() + " (push)\n");

  // A remote entry git cannot read makes it fail: a failure, not an empty list.
  std::ofstream(repo.dir() / ".git" / "config", std::ios::app) << "[remote \"broken\"]\n\turl\n";
  // The damaged entry must still leave a recognisable repository; otherwise the tool would stop at
  // its repository check and never list remotes.
  ASSERT_TRUE(zuv::platform::block_on(zuv::git::is_git_repo(repo.dir())));
  ToolOutput broken = git(Value{{"command", "remote"}});
  EXPECT_FALSE(broken.success);
  EXPECT_TRUE(broken.content.starts_with("Failed to list remotes: error: missing value for 'remote.broken.url'"))
      << broken.content;
}

TEST(GitTool, Worktrees) {
  GitRepo repo;
  repo.commit("a.txt", "1", "first");
  Git git(repo.dir());
  // A subcommand that is not text is treated as absent, and the default is to list.
  ToolOutput listed = git(Value{{"command", "worktree"}, {"subcommand", 5}});
  expect_ok(listed, "Worktrees (1):\n  " + repo.dir().string() + " [main]");
  EXPECT_EQ(*listed.metadata, (Value{{"count", 1}}));

  // Without a path the worktree lands beside the workspace, named after it.
  ToolOutput created = git(Value{{"command", "worktree"}, {"subcommand", "create"}, {"branch", "feat/x"}});
  // The default place is the workspace's directory name, a dash and the branch. The slash in
  // "feat/x" stays a separator, so the worktree is x inside repo-feat.
  const fs::path derived = repo.root() / "repo-feat/x";
  expect_ok(created, "Created worktree at: " + derived.string() + "\nBranch: feat/x");
  EXPECT_EQ(*created.metadata, (Value{{"branch", "feat/x"}, {"path", derived.string()}}));
  EXPECT_TRUE(fs::exists(derived / "a.txt"));

  // Above, "branch" alone served as the name. Here a "name" of the wrong type is present and
  // "branch" does not stand in for it.
  expect_failed(git(Value{{"command", "worktree"}, {"subcommand", "create"}, {"name", 1}, {"branch", "b"}}),
                "branch name is required for worktree create");
  expect_failed(git(Value{{"command", "worktree"}, {"subcommand", "create"}, {"name", "-b"}}),
                "name must not begin with '-': -b");
  expect_failed(git(Value{{"command", "worktree"}, {"subcommand", "create"}, {"name", "n"}, {"path", "-x"}}),
                "path must not begin with '-': -x");
  repo.git({"branch", "kept"});
  // new_branch false checks out the existing branch instead of creating one. The relative path is
  // taken from the workspace and reported in full.
  expect_ok(git(Value{{"command", "worktree"},
                      {"subcommand", "create"},
                      {"name", "kept"},
                      {"path", "kept-wt"},
                      {"new_branch", false}}),
            "Created worktree at: " + (repo.dir() / "kept-wt").string() + "\nBranch: kept");
  // Without new_branch a new branch is created, so the name of an existing one fails.
  ToolOutput again = git(Value{{"command", "worktree"}, {"subcommand", "create"}, {"name", "kept"}, {"path", "again"}});
  EXPECT_FALSE(again.success);
  EXPECT_TRUE(again.content.starts_with("Failed to create worktree: Failed to create worktree: ")) << again.content;
  EXPECT_NE(again.content.find("fatal: a branch named 'kept' already exists"), std::string::npos) << again.content;

  ToolOutput all = git(Value{{"command", "worktree"}});
  // The main worktree, feat/x and kept; the failed attempt added none.
  EXPECT_TRUE(all.content.starts_with("Worktrees (3):\n")) << all.content;
  EXPECT_NE(all.content.find("  " + derived.string() + " [feat/x]"), std::string::npos);

  expect_failed(git(Value{{"command", "worktree"}, {"subcommand", "remove"}}),
                "path parameter is required for worktree remove");
  // Removal echoes the path as it was given, whereas creation reports the full path.
  expect_ok(git(Value{{"command", "worktree"}, {"subcommand", "remove"}, {"path", "kept-wt"}}),
            "Removed worktree at: kept-wt");
  EXPECT_FALSE(fs::exists(repo.dir() / "kept-wt"));
  expect_failed(git(Value{{"command", "worktree"}, {"subcommand", "remove"}, {"path", "--force"}}),
                "path must not begin with '-': --force");
  expect_failed(git(Value{{"command", "worktree"}, {"subcommand", "prune"}}),
                "Unknown worktree subcommand: prune. Use: list, create, remove");
}

// A worktree path stays inside the workspace or is the default place beside
// it; every other path is refused before git runs, naming the argument.
TEST(GitTool, WorktreePathsAreConfined) {
  GitRepo repo;
  repo.commit("a.txt", "1", "first");
  // A link inside the workspace that points to its parent. "out-link/through-link" looks inside
  // when read as text but would land beside the repository, so links have to be followed before
  // the path is judged.
  fs::create_directory_symlink(repo.root(), repo.dir() / "out-link");
  Git git(repo.dir());
  struct Case {
    std::string path;
    bool allowed;
    fs::path lands;  // where the worktree is made, when allowed
  };
  // "sub" is never created, so "sub/../wt2" must be reduced to wt2 without needing that directory
  // to exist.
  const Case cases[] = {
      {"../../../x", false, {}},
      {"../sibling", false, {}},
      {(repo.root() / "abs-wt").string(), false, {}},
      {"/tmp/zuv-git-escape", false, {}},
      {"out-link/through-link", false, {}},
      {"inner/wt", true, repo.dir() / "inner/wt"},
      {"sub/../wt2", true, repo.dir() / "wt2"},
      {"../repo-named", true, repo.root() / "repo-named"},  // the default place, spelled out
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Each case needs a fresh branch name because creation makes a new branch: the first seven get
    // b0 to b6. The last must be "named", since the default place depends on the branch and
    // "../repo-named" is allowed for that name alone.
    const std::string branch = c.allowed && c.path == "../repo-named" ? "named" : "b" + std::to_string(n++);
    ToolOutput out = git(Value{{"command", "worktree"}, {"subcommand", "create"}, {"name", branch}, {"path", c.path}});
    if (c.allowed) {
      EXPECT_TRUE(out.success) << out.content;
      EXPECT_TRUE(fs::exists(c.lands / "a.txt"));
      continue;
    }
    // The default in the message is worked out from the branch: "../sibling" runs as b1, so it
    // suggests repo-b1 beside the repository.
    expect_failed(out, "Failed to create worktree: path '" + c.path + "' is outside the workspace; give a path inside " +
                           repo.dir().string() + " or leave path out for the default " +
                           (repo.root() / ("repo-" + branch)).string());
    EXPECT_EQ(repo.git({"branch", "--list", branch}), "");  // git never ran
  }
  EXPECT_FALSE(fs::exists(repo.root() / "x"));
  EXPECT_FALSE(fs::exists("/tmp/zuv-git-escape"));
  // Where the path through the link would have ended up.
  EXPECT_FALSE(fs::exists(repo.root() / "through-link"));

  // Without a path: the default place beside the repository.
  expect_ok(git(Value{{"command", "worktree"}, {"subcommand", "create"}, {"name", "dflt"}}),
            "Created worktree at: " + (repo.root() / "repo-dflt").string() + "\nBranch: dflt");
}
