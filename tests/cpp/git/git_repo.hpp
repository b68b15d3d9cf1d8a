#pragma once
// Real repositories for the git tests: a temporary directory with `git init`,
// an identity in its config, and a shell-free way to run git in it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/runtime.hpp"
#include "platform/subprocess.hpp"
#include "support/temp_workspace.hpp"

namespace zuv::testing {

// Runs real git in dir; fails the test when git exits non-zero. Returns stdout.
inline std::string git_in(const std::filesystem::path& dir, std::vector<std::string> args) {
  platform::SubprocessOptions o;
  o.program = "git";
  o.args = {"-C", dir.string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  auto done = platform::block_on(platform::run_to_completion(o));
  EXPECT_TRUE(done.status.success()) << "git " << args.front() << ": " << done.stderr_text;
  return done.stdout_text;
}

// A repository in a subdirectory "repo" of a temporary root, so that sibling
// worktrees and bare remotes land inside the root too.
class GitRepo {
 public:
  GitRepo() : dir_(root_.path() / "repo") {
    std::filesystem::create_directories(dir_);
    git_in(dir_, {"init", "-q", "-b", "main"});
    git_in(dir_, {"config", "user.name", "Tess Ter"});
    git_in(dir_, {"config", "user.email", "tess@example.invalid"});
  }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& root() const { return root_.path(); }
  std::string git(std::vector<std::string> args) const { return git_in(dir_, std::move(args)); }
  void write(const std::string& rel, const std::string& text) const { root_.write("repo/" + rel, text); }
  void commit(const std::string& rel, const std::string& text, const std::string& subject) const {
    write(rel, text);
    git({"add", rel});
    git({"commit", "-q", "-m", subject});
  }

 private:
  TempWorkspace root_{"zuv-git"};
  std::filesystem::path dir_;
};

}  // namespace zuv::testing
