#pragma once
// A thin layer over the command-line git: runs git in a repository directory,
// waits for it and parses its text output into small records; and, when no git
// can be started, installs a prebuilt, digest-checked git below the home
// directory. Touches child processes (git, uname, curl or wget, tar), a private
// temporary directory and <home>/.local/git. What runs a child is awaited: the
// child's pipes and exit wait on the awaiting loop, not on a thread.
//
// Module git: the git helpers over the command-line git and the installer of a prebuilt git.
// May use: platform and common only.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async.hpp"

namespace zuv::git {

// What a git process that could be started wrote, whatever its exit status.
struct GitOutput {
  std::string stdout_text;
  bool success = false;  // exit status 0
  std::string stderr_text;
};

struct RepoStatus {
  std::string branch;  // short name of HEAD, or "(detached)" when git cannot give one
  std::string commit;  // "<abbrev> <subject>" of the last commit, empty without commits
  std::uint64_t dirty_count = 0;
  bool is_worktree = false;  // a linked worktree
  bool is_dirty = false;
};

struct CommitInfo {
  std::string hash;
  std::string message;
  std::string author;
  std::string date;  // "%Y-%m-%d %H:%M"
};

struct BranchInfo {
  std::string name;
  bool is_current = false;
};

struct StashInfo {
  std::uint64_t index = 0;  // N of stash@{N}
  std::string message;
};

struct WorktreeInfo {
  std::string path;
  std::string branch{};  // short name; empty when none is reported
  bool is_bare = false;
  bool is_detached = false;
};

inline constexpr std::string_view kGitVersion = "2.39.3";

// Where the prebuilt git comes from and what it must hash to. The defaults
// carry no digest, so nothing is installed until a deployment supplies one.
struct InstallerSettings {
  // Releases lie below it as "v<version>/<archive>".
  std::string release_base_url = "https://github.com/git/git/releases/download/";
  // Takes the query parameter file=git-<archive>.
  std::string download_page_url = "https://git-scm.com/download/linux";
  // Named in failure messages.
  std::string linux_download_page = "https://git-scm.com/download/linux";
  std::string download_site = "https://git-scm.com/downloads";
  // Archive name -> SHA-256 as hexadecimal digits (either case).
  std::map<std::string, std::string> sha256;
};
void set_installer_settings(InstallerSettings settings);
InstallerSettings installer_settings();

// <home>/.local/git; home is $HOME, else the password database's, else /usr/local.
std::filesystem::path install_dir();
// The installed program when it exists, else "git" (looked up on PATH).
std::string git_program();

// The refusal of a value git would read as an option: "{what} must not begin
// with '-': {value}"; nullopt for an acceptable value.
std::optional<std::string> option_like(std::string_view what, std::string_view value);

// Starts git with "-C", dir, args, without the installer, and waits. Throws
// zuv::Error ("Failed to spawn git: ...") when it cannot start.
platform::Async<GitOutput> start_git(const std::filesystem::path& dir, std::vector<std::string> args);
// ensure_git_installed, then start_git. Throws zuv::Error: the installer's
// error unchanged, or "Failed to execute git: {}".
platform::Async<GitOutput> run_git(const std::filesystem::path& dir, std::vector<std::string> args);

// The operations below throw zuv::Error: run_git's errors, a refused
// option-like argument, and for the changing ones git's standard error after
// "Failed to create branch: ", "Failed to stash: ", "Failed to create
// worktree: " or "Failed to remove worktree: ".
platform::Async<RepoStatus> get_status(const std::filesystem::path& dir);
platform::Async<std::vector<BranchInfo>> list_branches(const std::filesystem::path& dir);
platform::Async<void> create_branch(const std::filesystem::path& dir, const std::string& name,
                                    const std::string& base);
platform::Async<std::vector<StashInfo>> list_stashes(const std::filesystem::path& dir);
// False when git found no local change to save, so no stash was made.
platform::Async<bool> stash(const std::filesystem::path& dir, const std::optional<std::string>& message,
                            bool include_untracked);
platform::Async<std::vector<CommitInfo>> get_log(const std::filesystem::path& dir, std::uint64_t max_count);
// The patch against target, or the "--stat" summary of the working tree.
platform::Async<std::string> get_diff(const std::filesystem::path& dir, const std::optional<std::string>& target);
platform::Async<std::vector<WorktreeInfo>> list_worktrees(const std::filesystem::path& dir);
platform::Async<void> create_worktree(const std::filesystem::path& dir, const std::string& branch,
                                      const std::filesystem::path& path, bool new_branch);
platform::Async<void> remove_worktree(const std::filesystem::path& dir, const std::filesystem::path& path, bool force);

// Parsers of git's listings, as the operations above use them.
std::vector<BranchInfo> parse_branches(std::string_view text);
std::vector<StashInfo> parse_stashes(std::string_view text);  // "%H|%gd|%s" lines
std::vector<CommitInfo> parse_log(std::string_view text);     // "%H|%s|%an|%ad" lines
std::vector<WorktreeInfo> parse_worktrees(std::string_view text);  // "worktree list --porcelain"

// Never install anything; false when git cannot be started.
platform::Async<bool> is_git_repo(const std::filesystem::path& dir);
platform::Async<bool> is_git_available();

// Makes sure git can be started: found once, or installed below the home
// directory (downloaded over https into a private directory, checked against
// the configured SHA-256, unpacked). Remembered for the process once it
// succeeds; callers meanwhile wait for the one installation under way.
// Throws zuv::Error with the reason.
platform::Async<void> ensure_git_installed();
// curl, then wget when curl ran but failed; https only. Throws zuv::Error.
platform::Async<void> download_with_curl(const std::string& url, const std::filesystem::path& dest);
// Every non-directory below dir, depth first in directory order; links to
// directories are not followed, unreadable parts are skipped.
std::vector<std::filesystem::path> walkdir(const std::filesystem::path& dir);

}  // namespace zuv::git
