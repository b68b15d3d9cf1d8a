// The git operations and their parsers. The installer lives in git_install.cpp.
#include "git/git.hpp"

#include <charconv>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/subprocess.hpp"
#include "platform/text.hpp"

namespace zuv::git {

namespace fs = std::filesystem;

namespace {

// Lines split at "\n" without their "\r"; a final line ending adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The returned views point into `text`, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    // Without a newline `nl` is npos and substr takes the whole rest; the break below then ends
    // the loop.
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// At most `parts` pieces split at "|"; the last keeps any further "|".
std::vector<std::string_view> split_bars(std::string_view line, std::size_t parts) {
  // "a|b|c|d" with 3 parts gives "a", "b" and "c|d". Too few bars give fewer pieces, so callers
  // check the size before indexing.
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    std::size_t bar = line.find('|');
    if (bar == std::string_view::npos) break;
    out.push_back(line.substr(0, bar));
    line.remove_prefix(bar + 1);
  }
  out.push_back(line);
  return out;
}

// Called before the argument list is built, so a refused value never reaches a git process.
void refuse_option_like(std::string_view what, std::string_view value) {
  if (auto refusal = option_like(what, value)) throw Error(*refusal);
}

std::string trimmed(const std::string& s) { return std::string(platform::trim(s)); }

// The arguments of a run listed in place: GCC 12 does not compile a braced
// list inside a co_await expression.
template <class... Args>
std::vector<std::string> git_args(Args&&... args) {
  return {std::string(std::forward<Args>(args))...};
}

// Runs a changing command; a non-zero exit fails with git's standard error after `failure`.
platform::Async<void> run_checked(const fs::path& dir, std::vector<std::string> args, std::string_view failure) {
  GitOutput out = co_await run_git(dir, std::move(args));
  if (!out.success) throw Error(fmt::format("{}: {}", failure, out.stderr_text));
}

// git's standard output, whatever its exit status.
platform::Async<std::string> git_stdout(const fs::path& dir, std::vector<std::string> args) {
  // For queries where a failed command may simply count as no output; the parsers turn that into
  // an empty list. A git that can't be started still throws.
  co_return (co_await run_git(dir, std::move(args))).stdout_text;
}

}  // namespace

std::optional<std::string> option_like(std::string_view what, std::string_view value) {
  // Only the first character matters: "-f" is refused, "a-b" passes, and so does an empty value.
  if (value.empty() || value.front() != '-') return std::nullopt;
  return fmt::format("{} must not begin with '-': {}", what, value);
}

platform::Async<GitOutput> start_git(const fs::path& dir, std::vector<std::string> args) {
  platform::SubprocessOptions opts;
  opts.program = git_program();
  // "-C" must precede the subcommand. Git itself changes to `dir`, so the working directory of
  // this process plays no part.
  opts.args = {"-C", dir.string()};
  opts.args.insert(opts.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  platform::CompletedProcess done = co_await platform::run_to_completion(std::move(opts));
  // A non-zero exit is a normal result here; callers decide whether it is an error.
  co_return GitOutput{std::move(done.stdout_text), done.status.success(), std::move(done.stderr_text)};
}

platform::Async<GitOutput> run_git(const fs::path& dir, std::vector<std::string> args) {
  // Outside the try, so that an installer error isn't shortened by the handler below.
  co_await ensure_git_installed();
  try {
    co_return co_await start_git(dir, std::move(args));
  } catch (const Error& e) {
    // The system's reason alone: the spawn message ends with it.
    const std::string& text = e.message();
    // Searching from the end skips earlier colons: "Failed to spawn git: Permission denied"
    // becomes "Failed to execute git: Permission denied".
    std::size_t colon = text.rfind(": ");
    throw Error("Failed to execute git: " + (colon == std::string::npos ? text : text.substr(colon + 2)));
  }
}

platform::Async<bool> is_git_repo(const fs::path& dir) {
  try {
    // A directory outside any repository makes git exit non-zero, so it gives the same false as a
    // git that can't start.
    co_return (co_await start_git(dir, git_args("rev-parse", "--git-dir"))).success;
  } catch (const Error&) {
    co_return false;
  }
}

platform::Async<bool> is_git_available() {
  platform::SubprocessOptions opts;
  opts.program = git_program();
  opts.args = {"--version"};
  try {
    co_return (co_await platform::run_to_completion(std::move(opts))).status.success();
  } catch (const Error&) {
    co_return false;
  }
}

platform::Async<RepoStatus> get_status(const fs::path& dir) {
  RepoStatus status;
  GitOutput head = co_await run_git(dir, git_args("rev-parse", "--abbrev-ref", "HEAD"));
  // The fallback depends on the exit status alone, for example in a repository that has no commit
  // yet.
  status.branch = head.success ? trimmed(head.stdout_text) : "(detached)";
  // Without decoration no branch or tag names get between the abbreviated hash and the subject.
  status.commit = trimmed(co_await git_stdout(dir, git_args("log", "--oneline", "-1", "--no-decorate")));
  // A linked worktree keeps its git directory below .git/worktrees of the main repository, so the
  // printed path gives it away.
  status.is_worktree =
      trimmed(co_await git_stdout(dir, git_args("rev-parse", "--git-dir"))).find(".git/worktrees") != std::string::npos;
  // Named: the lines point into it.
  const std::string changes = co_await git_stdout(dir, git_args("status", "--porcelain", "--short"));
  // Git prints one line per changed path, so this counts paths, not edits.
  for (std::string_view line : split_lines(changes)) {
    if (!line.empty()) ++status.dirty_count;
  }
  status.is_dirty = status.dirty_count > 0;
  co_return status;
}

std::vector<BranchInfo> parse_branches(std::string_view text) {
  std::vector<BranchInfo> branches;
  for (std::string_view line : split_lines(text)) {
    line = platform::trim(line);
    if (line.empty()) continue;
    BranchInfo b;
    b.is_current = line.front() == '*';
    // Removes the "* " of the current branch. For a line of nothing but stars find_first_not_of
    // gives npos, and the min limits the cut to the line's length, as remove_prefix requires.
    line.remove_prefix(std::min(line.find_first_not_of("* "), line.size()));
    b.name = std::string(line);
    branches.push_back(std::move(b));
  }
  return branches;
}

platform::Async<std::vector<BranchInfo>> list_branches(const fs::path& dir) {
  co_return parse_branches(co_await git_stdout(dir, git_args("branch")));
}

platform::Async<void> create_branch(const fs::path& dir, const std::string& name, const std::string& base) {
  // Both names are checked before anything runs. The checkout below also switches `dir` to the new
  // branch.
  refuse_option_like("name", name);
  refuse_option_like("base", base);
  // A non-zero exit fails even when git wrote nothing to say why.
  co_await run_checked(dir, git_args("checkout", "-b", name, base), "Failed to create branch");
}

std::vector<StashInfo> parse_stashes(std::string_view text) {
  std::vector<StashInfo> stashes;
  for (std::string_view line : split_lines(text)) {
    // The message comes last, so its own bars survive: "<hash>|stash@{2}|fix a|b" gives index 2
    // and message "fix a|b".
    auto parts = split_bars(line, 3);
    if (parts.size() < 3) continue;
    StashInfo s;
    std::string_view selector = parts[1];
    std::size_t open = selector.find('{');
    // Without an opening brace `close` takes over npos, so the single test below covers either
    // brace missing.
    std::size_t close = open == std::string_view::npos ? open : selector.find('}', open);
    if (close != std::string_view::npos) {
      std::string_view digits = selector.substr(open + 1, close - open - 1);
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The text between the braces must be a number to its last character. Otherwise the index
      // keeps its default 0 and the stash is still listed.
      if (ec == std::errc() && end == digits.data() + digits.size()) s.index = n;
    }
    s.message = std::string(parts[2]);
    stashes.push_back(std::move(s));
  }
  return stashes;
}

platform::Async<std::vector<StashInfo>> list_stashes(const fs::path& dir) {
  co_return parse_stashes(co_await git_stdout(dir, git_args("stash", "list", "--format=%H|%gd|%s")));
}

namespace {
// The commit of the newest stash; empty when there is none.
platform::Async<std::string> newest_stash(const fs::path& dir) {
  // With these flags a missing ref prints nothing and only sets the exit status, which git_stdout
  // ignores; hence the empty string.
  co_return trimmed(co_await git_stdout(dir, git_args("rev-parse", "--quiet", "--verify", "refs/stash")));
}
}  // namespace

platform::Async<bool> stash(const fs::path& dir, const std::optional<std::string>& message, bool include_untracked) {
  std::vector<std::string> args = {"stash", "push"};
  if (include_untracked) args.push_back("-u");
  if (message) {
    args.push_back("-m");
    // Needs no option check, because git takes the argument after "-m" as its value even when it
    // begins with '-'.
    args.push_back(*message);
  }
  // git succeeds without a stash when there is nothing to save; the stash ref tells.
  const std::string before = co_await newest_stash(dir);
  co_await run_checked(dir, std::move(args), "Failed to stash");
  co_return co_await newest_stash(dir) != before;
}

std::vector<CommitInfo> parse_log(std::string_view text) {
  std::vector<CommitInfo> commits;
  for (std::string_view line : split_lines(text)) {
    // The order of the pieces follows the format string in get_log, so the two must change
    // together. Lines with fewer than four fields are skipped.
    auto parts = split_bars(line, 4);
    if (parts.size() < 4) continue;
    commits.push_back(
        CommitInfo{std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), std::string(parts[3])});
  }
  return commits;
}

platform::Async<std::vector<CommitInfo>> get_log(const fs::path& dir, std::uint64_t max_count) {
  // The limit becomes an option such as "-20"; with 0 git lists no commits.
  co_return parse_log(co_await git_stdout(
      dir, git_args("log", "--format=%H|%s|%an|%ad", "--date=format:%Y-%m-%d %H:%M", fmt::format("-{}", max_count))));
}

platform::Async<std::string> get_diff(const fs::path& dir, const std::optional<std::string>& target) {
  // Without a target git compares the working tree with the index, so changes already staged don't
  // appear.
  if (!target) co_return co_await git_stdout(dir, git_args("diff", "--stat"));
  refuse_option_like("target", *target);
  // The target stays one argument: a range such as "a..b" works, while "a b" is not split in two.
  co_return co_await git_stdout(dir, git_args("diff", *target));
}

// Each record starts with a "worktree " line and its attributes follow. A record is therefore
// stored only when the next one starts or the text ends. Lines that match no branch below, such as
// "HEAD <hash>" and the blank separators, are ignored.
std::vector<WorktreeInfo> parse_worktrees(std::string_view text) {
  constexpr std::string_view kWorktree = "worktree ";
  constexpr std::string_view kBranch = "branch refs/heads/";
  std::vector<WorktreeInfo> worktrees;
  WorktreeInfo current;
  for (std::string_view line : split_lines(text)) {
    if (line.starts_with(kWorktree)) {
      if (!current.path.empty()) worktrees.push_back(std::move(current));
      // Assigning a fresh record clears the flags: moving the old one out leaves its bool values
      // in place, and they would carry over to the next worktree.
      current = WorktreeInfo{.path = std::string(line.substr(kWorktree.size()))};
    } else if (line.starts_with(kBranch)) {
      // Only the fixed prefix is cut, so "branch refs/heads/feature/x" gives "feature/x".
      current.branch = std::string(line.substr(kBranch.size()));
    } else if (line == "bare") {
      current.is_bare = true;
    } else if (line == "detached") {
      current.is_detached = true;
    }
  }
  // No further "worktree " line follows the last record, so it is stored here. Empty input leaves
  // the path empty and adds nothing.
  if (!current.path.empty()) worktrees.push_back(std::move(current));
  return worktrees;
}

platform::Async<std::vector<WorktreeInfo>> list_worktrees(const fs::path& dir) {
  co_return parse_worktrees(co_await git_stdout(dir, git_args("worktree", "list", "--porcelain")));
}

platform::Async<void> create_worktree(const fs::path& dir, const std::string& branch, const fs::path& path, bool new_branch) {
  refuse_option_like("branch", branch);
  refuse_option_like("path", path.string());
  // The order differs by case: with "-b" the branch is that option's value and comes before the
  // path, while an existing branch follows the path.
  std::vector<std::string> args =
      new_branch ? std::vector<std::string>{"worktree", "add", "-b", branch, path.string()}
                 : std::vector<std::string>{"worktree", "add", path.string(), branch};
  co_await run_checked(dir, std::move(args), "Failed to create worktree");
}

platform::Async<void> remove_worktree(const fs::path& dir, const fs::path& path, bool force) {
  refuse_option_like("path", path.string());
  // Without "--force" git refuses to remove a worktree with modified or untracked files, and the
  // caller gets that refusal as an Error.
  std::vector<std::string> args = force ? std::vector<std::string>{"worktree", "remove", "--force", path.string()}
                                        : std::vector<std::string>{"worktree", "remove", path.string()};
  co_await run_checked(dir, std::move(args), "Failed to remove worktree");
}

}  // namespace zuv::git
