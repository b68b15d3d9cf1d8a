#pragma once
// Helpers for the search tool tests: a temporary HOME (so the user's own git
// configuration never leaks in), real `git init`, and sorted output lines.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_workspace.hpp"

namespace zuv::testing {

// Points HOME at a fresh directory and clears XDG_CONFIG_HOME for the
// object's lifetime.
class ScopedHome {
 public:
  ScopedHome() : dir_("zuv-home") {
    save("HOME", home_);
    save("XDG_CONFIG_HOME", xdg_);
    ::setenv("HOME", dir_.str().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~ScopedHome() {
    restore("HOME", home_);
    restore("XDG_CONFIG_HOME", xdg_);
  }
  const TempWorkspace& dir() const { return dir_; }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) ::setenv(name, slot->c_str(), 1);
    else ::unsetenv(name);
  }
  TempWorkspace dir_;
  std::optional<std::string> home_, xdg_;
};

inline void git_init(const std::filesystem::path& dir) {
  std::string cmd = "git init -q '" + dir.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

inline std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace zuv::testing
