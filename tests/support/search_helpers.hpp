#pragma once
// Helpers for the file tool tests: a temporary HOME (so the user's own git
// configuration never leaks in), real `git init`, output lines, the output of
// a peer program, and texts turned to CRLF line ends.
#include <cstdio>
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

// The standard output of a shell command; `status` (when given) gets its wait status.
inline std::string capture_output(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

// Every "\n" as "\r\n".
inline std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The diff git writes for the files of `diff` with CRLF line ends: each line
// of a hunk's body ends in "\r\n", except one that ends its file without a
// line end (a "\\" marker follows it); headers and markers stay as they are.
inline std::string crlf_diff(std::string_view diff) {
  std::string out;
  while (!diff.empty()) {
    auto nl = diff.find('\n');
    std::string_view line = diff.substr(0, nl);
    diff.remove_prefix(nl == std::string_view::npos ? diff.size() : nl + 1);
    out += line;
    if (nl == std::string_view::npos) break;
    const bool body = !line.empty() && (line[0] == ' ' || line[0] == '+' || line[0] == '-') &&
                      !line.starts_with("--- ") && !line.starts_with("+++ ");
    if (body && !diff.starts_with('\\')) out += '\r';
    out += '\n';
  }
  return out;
}

}  // namespace zuv::testing
