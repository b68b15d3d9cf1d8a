/*
 * Exposes git as one tool with a "command" argument that selects a handler. Each handler reads its
 * own arguments leniently, refuses texts that git would take for options, awaits the git layer,
 * and formats the answer as text, often with metadata. Errors thrown by the typed git helpers are
 * caught beside the call and become failed outputs that name the action, while checkout and remote
 * run git directly and look at its success flag. Some handlers both list and create, and the
 * arguments present decide which. The repository check runs before any handler.
 */
#include "tools/builtin/git.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/tools.hpp"
#include "git/git.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"
#include "tools/builtin/args.hpp"

namespace zuv::tools::builtin {

namespace fs = std::filesystem;

namespace {

// The first of the arguments git would read as an option, as a refusal.
std::optional<ToolOutput> refuse_option_like(std::initializer_list<std::pair<std::string_view, const std::string*>> args) {
  // Absent arguments come in as null and are skipped, so callers can list optional ones without
  // testing them first. The first refusal wins, which makes the order of the list the order of
  // reporting.
  for (const auto& [key, value] : args) {
    if (!value) continue;
    if (auto refusal = git::option_like(key, *value)) return ToolOutput::error(std::move(*refusal));
  }
  return std::nullopt;
}

// T is deduced from both the vector and the formatter, so the two must agree on the item type. The
// formatter is a plain function pointer: a lambda passed here would not convert during deduction.
template <class T>
std::string join_lines(const std::vector<T>& items, std::string_view separator, std::string (*line)(const T&)) {
  std::string out;
  for (const auto& item : items) {
    // The separator goes before every item but the first, so none trails at the end; items "a" and
    // "b" with ", " give "a, b".
    if (!out.empty()) out += separator;
    out += line(item);
  }
  return out;
}

std::string log_entry(const git::CommitInfo& c) {
  // Shortens the hash to seven characters, 1234567890 to 1234567; substr takes a shorter hash
  // whole. The message goes on an indented second line.
  return fmt::format("{} - {} ({})\n  {}", c.hash.substr(0, 7), c.author, c.date, c.message);
}

std::string branch_line(const git::BranchInfo& b) { return (b.is_current ? "* " : "  ") + b.name; }

std::string stash_line(const git::StashInfo& s) { return fmt::format("{}: {}", s.index, s.message); }

std::string worktree_line(const git::WorktreeInfo& w) {
  // Bare is tested before detached, and the branch name is shown only when neither holds, so at
  // most one suffix appears.
  std::string suffix = w.is_bare ? " (bare)" : w.is_detached ? " (detached)" : fmt::format(" [{}]", w.branch);
  return fmt::format("  {}{}", w.path, suffix);
}

platform::Async<ToolOutput> status_command(const fs::path& workspace) {
  // Declared outside the try block because the text and the metadata below both read it after the
  // await has succeeded.
  git::RepoStatus s;
  try {
    s = co_await git::get_status(workspace);
  } catch (const Error& e) {
    co_return ToolOutput::error("Failed to get status: " + e.message());
  }
  // The count appears only for a dirty tree: three changes give "3 uncommitted change(s)", none
  // gives "clean".
  std::string word = s.is_dirty ? fmt::format("{} uncommitted change(s)", s.dirty_count) : "clean";
  co_return ToolOutput::ok(fmt::format("Workspace: {}\nBranch:    {}\nCommit:    {}\nStatus:    {}\nWorktree:  {}",
                                    workspace.string(), s.branch, s.commit, word,
                                    s.is_worktree ? "yes (linked)" : "no (main)"))
      .with_metadata(Value{{"branch", s.branch},
                           {"dirty_count", s.dirty_count},
                           {"is_dirty", s.is_dirty},
                           {"is_worktree", s.is_worktree}});
}

platform::Async<ToolOutput> log_command(const Value& arguments, const fs::path& workspace) {
  std::vector<git::CommitInfo> commits;
  try {
    // A max_count that is absent, negative or not an integer, such as the string "5", falls back
    // to 10. Zero is a valid value and is passed on as 0.
    commits = co_await git::get_log(workspace, unsigned_arg(arguments, "max_count").value_or(10));
  } catch (const Error& e) {
    co_return ToolOutput::error("Failed to get log: " + e.message());
  }
  // An empty log is a success with its own text and carries no "count" metadata, unlike the normal
  // answer.
  if (commits.empty()) co_return ToolOutput::ok("No commits found.");
  co_return ToolOutput::ok(fmt::format("Commit log ({} entries):\n\n{}", commits.size(), join_lines(commits, "\n\n", log_entry)))
      .with_metadata(Value{{"count", commits.size()}});
}

platform::Async<ToolOutput> branch_command(const Value& arguments, const fs::path& workspace) {
  const std::string* name = string_arg(arguments, "name");
  // A name selects creation, its absence listing. Since string_arg treats a wrong type as absent,
  // {"name": 5} lists the branches and creates nothing.
  if (name) {
    const std::string* base_arg = string_arg(arguments, "base");
    // Both texts end up as git arguments, so they are checked before the branch is created. A null
    // base passes, as the default below replaces it.
    if (auto refused = refuse_option_like({{"name", name}, {"base", base_arg}})) co_return std::move(*refused);
    const std::string base = base_arg ? *base_arg : "HEAD";
    try {
      co_await git::create_branch(workspace, *name, base);
    } catch (const Error& e) {
      co_return ToolOutput::error("Failed to create branch: " + e.message());
    }
    co_return ToolOutput::ok(fmt::format("Created branch: {} (based on {})", *name, base))
        .with_metadata(Value{{"branch", *name}, {"base", base}});
  }
  std::vector<git::BranchInfo> branches;
  try {
    branches = co_await git::list_branches(workspace);
  } catch (const Error& e) {
    co_return ToolOutput::error("Failed to list branches: " + e.message());
  }
  std::string text = branches.empty() ? "No branches found." : "Branches:\n" + join_lines(branches, "\n", branch_line);
  co_return ToolOutput::ok(std::move(text)).with_metadata(Value{{"count", branches.size()}});
}

platform::Async<ToolOutput> diff_command(const Value& arguments, const fs::path& workspace) {
  const std::string* target = string_arg(arguments, "target");
  // Checked before the diff runs, so a refused target never reaches git.
  if (auto refused = refuse_option_like({{"target", target}})) co_return std::move(*refused);
  // Named, not a temporary of a conditional inside the co_await, which GCC 12 miscompiles.
  const std::optional<std::string> against = target ? std::optional<std::string>(*target) : std::nullopt;
  std::string text;
  try {
    text = co_await git::get_diff(workspace, against);
  } catch (const Error& e) {
    co_return ToolOutput::error("Failed to get diff: " + e.message());
  }
  // Output made only of whitespace counts as no difference. Otherwise the text is returned
  // untrimmed, because whitespace is significant in a diff.
  if (platform::trim(text).empty()) co_return ToolOutput::ok("No changes.");
  co_return ToolOutput::ok(std::move(text));
}

platform::Async<ToolOutput> stash_command(const Value& arguments, const fs::path& workspace) {
  const std::string* message = string_arg(arguments, "message");
  const bool include_untracked = true_arg(arguments, "include_untracked");
  // Either argument means "create a stash"; with neither, the stashes are listed. An empty message
  // is still a string and creates one, while include_untracked set to false does not.
  if (message || include_untracked) {
    const std::optional<std::string> named = message ? std::optional<std::string>(*message) : std::nullopt;
    bool stashed = false;
    try {
      stashed = co_await git::stash(workspace, named, include_untracked);
    } catch (const Error& e) {
      co_return ToolOutput::error("Failed to stash: " + e.message());
    }
    // Having nothing to stash is not an error: the helper returns false, and the output stays
    // successful but says that no stash was made.
    co_return ToolOutput::ok(stashed ? "Created stash" : "No local changes to save: nothing was stashed");
  }
  std::vector<git::StashInfo> stashes;
  try {
    stashes = co_await git::list_stashes(workspace);
  } catch (const Error& e) {
    co_return ToolOutput::error("Failed to list stashes: " + e.message());
  }
  std::string text = stashes.empty() ? "No stashes found." : "Stashes:\n" + join_lines(stashes, "\n", stash_line);
  co_return ToolOutput::ok(std::move(text)).with_metadata(Value{{"count", stashes.size()}});
}

// <parent of the workspace>/<workspace name>-<branch>
fs::path default_worktree_path(const fs::path& workspace, const std::string& branch) {
  // For workspace /work/app and branch fix this gives /work/app-fix. A slash in the branch adds a
  // directory level: feature/x gives /work/app-feature/x. A workspace without a parent, such as a
  // bare relative name, serves as its own parent.
  fs::path parent = workspace.has_parent_path() ? workspace.parent_path() : workspace;
  std::string name = platform::utf8_lossy(workspace.filename().string());
  // The file name is empty for a root directory or a path ending in a slash, so "repo" keeps the
  // directory name from starting with a dash.
  if (name.empty()) name = "repo";
  return parent / fmt::format("{}-{}", name, branch);
}

// A new worktree goes inside the workspace or to its default place beside
// it, never elsewhere: links and ".." are resolved before the comparison.
std::optional<ToolOutput> refuse_worktree_path(const fs::path& workspace, const fs::path& path,
                                               const fs::path& default_path, const std::string& path_arg) {
  std::error_code ec;
  // The target normally does not exist yet, so weakly_canonical fits: it resolves the part that
  // exists and normalizes the rest. If that fails, the path is refused.
  const fs::path resolved = fs::weakly_canonical(path, ec);
  // With workspace /work/app and branch fix, "../app-fix" resolves to /work/app-fix, equals the
  // default and passes, while "../other" resolves to /work/other and is refused. The default is
  // canonicalized too, so links in its parent directories do not spoil the comparison.
  if (!ec && (zuv_common::tools::is_within(resolved, fs::weakly_canonical(workspace, ec)) ||
              resolved == fs::weakly_canonical(default_path, ec)))
    return std::nullopt;
  return ToolOutput::error(fmt::format(
      "Failed to create worktree: path '{}' is outside the workspace; give a path inside {} or leave path out "
      "for the default {}",
      path_arg, workspace.string(), default_path.string()));
}

platform::Async<ToolOutput> worktree_command(const Value& arguments, const fs::path& workspace) {
  const std::string* sub_arg = string_arg(arguments, "subcommand");
  // A missing or non-string subcommand means "list", the one choice that changes nothing.
  const std::string sub = sub_arg ? *sub_arg : "list";
  const std::string* path_arg = string_arg(arguments, "path");

  if (sub == "list") {
    std::vector<git::WorktreeInfo> worktrees;
    try {
      worktrees = co_await git::list_worktrees(workspace);
    } catch (const Error& e) {
      co_return ToolOutput::error("Failed to list worktrees: " + e.message());
    }
    if (worktrees.empty()) co_return ToolOutput::ok("No worktrees found.");
    co_return ToolOutput::ok(fmt::format("Worktrees ({}):\n{}", worktrees.size(), join_lines(worktrees, "\n", worktree_line)))
        .with_metadata(Value{{"count", worktrees.size()}});
  }

  if (sub == "create") {
    // "branch" stands in only for an absent "name", not for one of another type.
    const bool has_name = arguments.is_object() && arguments.contains("name");
    // The chosen key is also the one named in a refusal. With {"name": 5, "branch": "x"} the key
    // is "name", which is not a string, so the call fails instead of quietly using "x".
    const char* key = has_name ? "name" : "branch";
    const std::string* branch = string_arg(arguments, key);
    if (!branch) co_return ToolOutput::error("branch name is required for worktree create");
    if (auto refused = refuse_option_like({{key, branch}, {"path", path_arg}})) co_return std::move(*refused);
    // Only a real JSON false turns off branch creation; a string "false" keeps the default of
    // true.
    const bool new_branch = bool_arg(arguments, "new_branch", true);
    const fs::path default_path = default_worktree_path(workspace, *branch);
    // Joining takes a relative path from the workspace, while an absolute one replaces the
    // workspace altogether. That is why the joined result, not the raw argument, is tested next.
    const fs::path path = path_arg ? workspace / *path_arg : default_path;
    // The default path needs no test, since refuse_worktree_path accepts exactly that place
    // anyway.
    if (path_arg) {
      if (auto refused = refuse_worktree_path(workspace, path, default_path, *path_arg)) co_return std::move(*refused);
    }
    try {
      co_await git::create_worktree(workspace, *branch, path, new_branch);
    } catch (const Error& e) {
      co_return ToolOutput::error("Failed to create worktree: " + e.message());
    }
    co_return ToolOutput::ok(fmt::format("Created worktree at: {}\nBranch: {}", path.string(), *branch))
        .with_metadata(Value{{"path", path.string()}, {"branch", *branch}});
  }

  if (sub == "remove") {
    if (!path_arg) co_return ToolOutput::error("path parameter is required for worktree remove");
    // The path is handed to git as the caller wrote it, so one that looks like an option is turned
    // away first.
    if (auto refused = refuse_option_like({{"path", path_arg}})) co_return std::move(*refused);
    try {
      // Force applies only for the JSON value true; a missing or wrongly typed value means a
      // removal without force.
      co_await git::remove_worktree(workspace, *path_arg, true_arg(arguments, "force"));
    } catch (const Error& e) {
      co_return ToolOutput::error("Failed to remove worktree: " + e.message());
    }
    co_return ToolOutput::ok("Removed worktree at: " + *path_arg);
  }

  // Reached only when none of the three names matched, because each branch above returns on all
  // its paths.
  co_return ToolOutput::error(fmt::format("Unknown worktree subcommand: {}. Use: list, create, remove", sub));
}

platform::Async<ToolOutput> checkout_command(const Value& arguments, const fs::path& workspace) {
  const std::string* ref = string_arg(arguments, "ref");
  if (!ref) co_return ToolOutput::error("ref parameter is required for checkout");
  // The ref is checked here because it goes directly into the argument list below, where a leading
  // dash would make git read it as an option.
  if (auto refused = refuse_option_like({{"ref", ref}})) co_return std::move(*refused);
  std::vector<std::string> args = {"checkout"};
  if (true_arg(arguments, "force")) args.push_back("--force");
  // The ref comes last, after the optional flag: with force the list is checkout, --force, main.
  args.push_back(*ref);
  git::GitOutput out = co_await git::start_git(workspace, std::move(args));
  // A failed git run is read from the success flag, and its standard error supplies the reason
  // shown to the caller.
  if (!out.success) co_return ToolOutput::error("Failed to checkout: " + out.stderr_text);
  // Git's own output is appended on a new line only when it holds more than whitespace, so a
  // silent checkout answers with a single line.
  std::string extra = platform::trim(out.stdout_text).empty() ? "" : "\n" + out.stdout_text;
  co_return ToolOutput::ok(fmt::format("Checked out: {}{}", *ref, extra));
}

platform::Async<ToolOutput> remote_command(const fs::path& workspace) {
  std::vector<std::string> args{"remote", "-v"};
  git::GitOutput out = co_await git::start_git(workspace, std::move(args));
  // A failing git is reported as such, not mistaken for an empty list.
  if (!out.success) co_return ToolOutput::error("Failed to list remotes: " + out.stderr_text);
  // This test must follow the success test, since a failed run may also leave standard output
  // empty.
  if (platform::trim(out.stdout_text).empty()) co_return ToolOutput::ok("No remotes configured.");
  co_return ToolOutput::ok("Remotes:\n" + out.stdout_text);
}

Value string_property(std::string_view description) { return property("string", description); }

}  // namespace

GitTool::GitTool()
    : BuiltinTool("git",
                  "Execute Git operations using the system git command. Supports: status, log, branch, checkout, diff, "
                  "stash, remote, and worktree management. Auto-installs git if not available.") {}

Value GitTool::parameters() const {
  Value command = string_property("Required. Git command to execute.");
  // These names have to match the comparisons in execute and the list in its closing error
  // message; a new command needs all three changed together.
  command["enum"] = Value::array({"status", "log", "branch", "checkout", "diff", "stash", "remote", "worktree"});
  // Only "command" is required by the schema, because what else is needed depends on its value.
  // Handlers check the rest themselves, as checkout does for "ref".
  return arguments_schema(
      {{"command", std::move(command)},
       {"name", string_property("Branch name for branch/checkout/worktree operations.")},
       {"path", string_property("Path for worktree operations.")},
       {"ref", string_property("Reference (branch, tag, commit) for checkout.")},
       {"force", property("boolean", "Force checkout/create even if it loses changes.")},
       {"target", string_property("Target ref for diff (e.g., HEAD~1, main). If omitted, diffs working tree.")},
       {"max_count", property("integer", "Maximum number of log entries to show (default 10).")},
       {"message", string_property("Message for stash.")},
       {"include_untracked", property("boolean", "Include untracked files in stash (default false).")},
       {"remote_name", string_property("Remote name (default 'origin').")},
       {"new_branch", property("boolean", "Create a new branch for worktree (default true).")},
       {"base", string_property("Base ref for new branch (default HEAD).")}},
      {"command"},
      Value::array({
          Value{{"command", "status"}},
          Value{{"command", "log"}, {"max_count", 5}},
          Value{{"command", "branch"}},
          Value{{"command", "branch"}, {"name", "feature-x"}},
          Value{{"command", "checkout"}, {"ref", "feature-x"}},
          Value{{"command", "diff"}},
          Value{{"command", "diff"}, {"target", "HEAD~1"}},
          Value{{"command", "stash"}},
          Value{{"command", "stash"}, {"message", "WIP: work in progress"}},
          Value{{"command", "remote"}},
          Value{{"command", "worktree"}, {"subcommand", "list"}},
      }));
}

platform::Async<ToolOutput> GitTool::execute(const Value& arguments, const ToolContext& context) const {
  const std::string* command = string_arg(arguments, "command");
  // A missing command is reported before the repository check, so that mistake costs no git call.
  // An unknown command is reported only after it, so outside a repository the caller sees the
  // repository error first.
  if (!command) co_return ToolOutput::error(required_message("command"));
  const fs::path& workspace = context.workspace;
  if (!co_await git::is_git_repo(workspace)) co_return ToolOutput::error("Not a git repository: " + workspace.string());

  // The handlers take arguments and workspace by reference. Awaiting each one at once keeps this
  // frame suspended until it ends; starting one without awaiting it could leave those references
  // dangling.
  if (*command == "status") co_return co_await status_command(workspace);
  if (*command == "log") co_return co_await log_command(arguments, workspace);
  if (*command == "branch") co_return co_await branch_command(arguments, workspace);
  if (*command == "checkout") co_return co_await checkout_command(arguments, workspace);
  if (*command == "diff") co_return co_await diff_command(arguments, workspace);
  if (*command == "stash") co_return co_await stash_command(arguments, workspace);
  if (*command == "remote") co_return co_await remote_command(workspace);
  if (*command == "worktree") co_return co_await worktree_command(arguments, workspace);
  co_return ToolOutput::error(
      fmt::format("Unknown command: {}. Use: status, log, branch, checkout, diff, stash, remote, worktree", *command));
}

}  // namespace zuv::tools::builtin
