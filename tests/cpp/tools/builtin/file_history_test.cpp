// File history: versions per path, the global bound and its eviction rule.
#include <gtest/gtest.h>

#include "tools/builtin/builtin.hpp"
#include "tools/file_history.hpp"
#include "tools/executor.hpp"

using namespace zuv::file_history;
using zuv::Value;

TEST(FileHistory, VersionsPerPathAsGiven) {
  FileHistory h(500);
  EXPECT_EQ(h.save_snapshot("a.txt", "", "write"), 0u);
  EXPECT_EQ(h.save_snapshot("a.txt", "one", "edit"), 1u);
  EXPECT_EQ(h.save_snapshot("a.txt", "three", "patch"), 2u);
  auto v = h.list_versions("a.txt");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].version, 0u);
  EXPECT_EQ(v[0].size, 0u);
  EXPECT_EQ(v[1].size, 3u);
  EXPECT_EQ(v[2].size, 5u);
  EXPECT_EQ(v[2].tool_name, "patch");
  EXPECT_EQ(v[2].file_path, "a.txt");
  EXPECT_LE(v[0].timestamp, v[2].timestamp);
  EXPECT_TRUE(h.list_versions("/abs/a.txt").empty());
  EXPECT_TRUE(h.list_versions("./a.txt").empty());
}

TEST(FileHistory, EvictsOldestAndReusesVersionNumbers) {
  FileHistory h(3);
  h.save_snapshot("a", "a0", "write");
  h.save_snapshot("b", "b0", "write");
  h.save_snapshot("a", "a1", "write");
  // Full: the oldest of all files (a v0) goes.
  h.save_snapshot("a", "a2", "write");
  auto a = h.list_versions("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].version, 1u);
  EXPECT_EQ(a[1].version, 2u);
  // b's only snapshot is now the oldest: the file disappears.
  EXPECT_EQ(h.save_snapshot("c", "c0", "edit"), 0u);
  EXPECT_TRUE(h.list_versions("b").empty());
  // "a" holds versions 1 and 2, so its next save is numbered 2 again (and a1 goes).
  EXPECT_EQ(h.save_snapshot("a", "a3", "edit"), 2u);
  a = h.list_versions("a");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].version, 2u);
  EXPECT_EQ(a[1].version, 2u);
  // The next eviction aimed at version 2 of "a" removes both snapshots numbered 2.
  h.save_snapshot("d", "d0", "edit");
  EXPECT_TRUE(h.list_versions("a").empty());
  EXPECT_EQ(h.list_versions("c").size(), 1u);
  EXPECT_EQ(h.list_versions("d").size(), 1u);
}

TEST(FileHistory, LimitOf500) {
  FileHistory h(500);
  h.save_snapshot("first", "x", "write");
  for (int i = 0; i < 499; ++i) h.save_snapshot("f" + std::to_string(i), "y", "write");
  EXPECT_EQ(h.list_versions("first").size(), 1u);
  h.save_snapshot("one-more", "z", "write");
  EXPECT_TRUE(h.list_versions("first").empty());
  EXPECT_EQ(h.list_versions("f0").size(), 1u);
  EXPECT_EQ(h.list_versions("one-more").size(), 1u);
}

TEST(FileHistory, ExtractFilePath) {
  // By the built-in tools' traits: write, edit and patch write the file
  // named by "file_path"; other tools (and other spellings) write none.
  auto exec = zuv::tools::new_with_command_env_opt("/tmp", nullptr);
  auto path_of = [&](const char* tool, const Value& args) {
    const auto traits = exec->traits_of(tool);
    return traits.writes_files ? extract_file_path(traits.path_argument, args) : std::nullopt;
  };
  EXPECT_EQ(path_of("write", {{"file_path", "a"}}), "a");
  EXPECT_EQ(path_of("edit", {{"file_path", "a"}}), "a");
  EXPECT_EQ(path_of("patch", {{"file_path", "a"}}), "a");
  EXPECT_EQ(path_of("bash", {{"file_path", "a"}}), std::nullopt);
  EXPECT_EQ(path_of("read", {{"file_path", "a"}}), std::nullopt);
  EXPECT_EQ(path_of("write", {{"file_path", 3}}), std::nullopt);
  EXPECT_EQ(path_of("Write", {{"file_path", "a"}}), std::nullopt);
  EXPECT_EQ(extract_file_path("", {{"file_path", "a"}}), std::nullopt);
}
