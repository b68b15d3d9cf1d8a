// Workspace path resolution: escapes through "..", absolute paths and links.
#include <gtest/gtest.h>

#include "common/tools.hpp"
#include "support/temp_workspace.hpp"

namespace fs = std::filesystem;
using zuv::testing::TempWorkspace;
using zuv_common::tools::normalize_lexically;
using zuv_common::tools::resolve_path;
using zuv_common::tools::resolve_path_for_write;

TEST(ResolvePath, ExistingFileByAbsoluteRelativeAndDetour) {
  TempWorkspace ws;
  auto file = ws.write("sub/file.txt", "x");
  ws.write("file", "y");
  // Three spellings, absolute, relative and with a detour through "..", must all come back as the
  // plain path under the workspace, so callers can compare results directly.
  auto abs = resolve_path(ws.path(), file.string());
  ASSERT_TRUE(abs) << abs.error();
  EXPECT_EQ(abs.value(), file);
  auto rel = resolve_path(ws.path(), "sub/file.txt");
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel.value(), file);
  auto detour = resolve_path(ws.path(), "sub/../file");
  ASSERT_TRUE(detour);
  EXPECT_EQ(detour.value(), ws / "file");
}

TEST(ResolvePath, EscapesAndMissingFiles) {
  TempWorkspace outside("zuv-outside");
  TempWorkspace ws;
  outside.write("secret", "s");
  // Climbs out by way of the parent directory, which works as a test because both temporary
  // workspaces sit side by side there. The error must repeat the path as the caller wrote it, not
  // the resolved one.
  auto up = "../" + outside.path().filename().string() + "/secret";
  auto r = resolve_path(ws.path(), up);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Path escapes workspace: " + up);

  // Existence is tested before the boundary.
  auto missing = resolve_path(ws.path(), "../nowhere-at-all-123");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");

  auto abs = resolve_path(ws.path(), (outside / "secret").string());
  ASSERT_FALSE(abs);
  EXPECT_EQ(abs.error(), "Path escapes workspace: " + (outside / "secret").string());

  // A link inside the workspace that points outside is refused.
  ws.symlink("link", outside / "secret");
  auto link = resolve_path(ws.path(), "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "Path escapes workspace: link");

  // A sibling whose name extends the workspace's is not inside it.
  auto sibling = ws.path().string() + "2";
  // The sibling has to exist, or the missing-file error would come first and the boundary would go
  // untested. With a workspace /tmp/a the sibling is /tmp/a2, which a bare string prefix check
  // would accept.
  fs::create_directories(sibling);
  auto s = resolve_path(ws.path(), sibling);
  // Removed before the assertion, because a failing ASSERT returns at once and would leave the
  // directory behind.
  fs::remove_all(sibling);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Path escapes workspace: " + sibling);
}

TEST(ResolvePathForWrite, Cases) {
  TempWorkspace outside("zuv-outside");
  TempWorkspace ws;
  ws.mkdir("dir");

  // The target need not exist when writing; its parent directory must.
  auto fresh = resolve_path_for_write(ws.path(), "new.txt");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh.value(), ws / "new.txt");

  auto nested = resolve_path_for_write(ws.path(), "dir/inner.txt");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested.value(), ws / "dir/inner.txt");

  // The trailing slash is dropped and an existing directory is accepted, so success doesn't
  // promise that the result is a regular file.
  auto trailing = resolve_path_for_write(ws.path(), "dir/");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing.value(), ws / "dir");

  struct Bad {
    std::string path;
    std::string message;
  };
  const std::string up = "../" + outside.path().filename().string() + "/x.txt";
  // Paths ending in ".." or made of the root alone name no file to write, and they get the same
  // message as a missing parent. The two outside paths have an existing parent, so it is the
  // boundary check that refuses them.
  const std::vector<Bad> bad = {
      {"nodir/x.txt", "Invalid path or parent directory doesn't exist: nodir/x.txt"},
      {"..", "Invalid path or parent directory doesn't exist: .."},
      {"dir/..", "Invalid path or parent directory doesn't exist: dir/.."},
      {up, "Path escapes workspace: " + up},
      {(outside / "x.txt").string(), "Path escapes workspace: " + (outside / "x.txt").string()},
      {"/", "Invalid path or parent directory doesn't exist: /"},
  };
  for (const auto& b : bad) {
    auto r = resolve_path_for_write(ws.path(), b.path);
    ASSERT_FALSE(r) << b.path;
    EXPECT_EQ(r.error(), b.message) << b.path;
  }

  // A parent reached through a link out of the workspace is refused.
  ws.symlink("out", outside.path());
  auto via = resolve_path_for_write(ws.path(), "out/x.txt");
  ASSERT_FALSE(via);
  EXPECT_EQ(via.error(), "Path escapes workspace: out/x.txt");
}

TEST(NormalizeLexically, Table) {
  const fs::path ws = "/home/u/ws";
  struct Case {
    std::string in;
    fs::path workspace;
    std::string out;
  };
  // Paths inside the workspace come out relative to it and others absolute: "../ws/.env" joins to
  // /home/u/ws/../ws/.env, folds to /home/u/ws/.env and ends as ".env". The workspace itself
  // becomes ".", while empty input stays empty. With no workspace, a relative path keeps the ".."
  // it can't fold, but an absolute one can't climb above the root. A backslash is an ordinary
  // character.
  const std::vector<Case> cases = {
      {"./.env", ws, ".env"},
      {".env", ws, ".env"},
      {"sub/../.env", ws, ".env"},
      {"/home/u/ws/.env", ws, ".env"},
      {"/home/u/ws//src/./a.rs", ws, "src/a.rs"},
      {"../ws/.env", ws, ".env"},
      {"../other/.env", ws, "/home/u/other/.env"},
      {"/etc/passwd", ws, "/etc/passwd"},
      {"/home/u/ws", ws, "."},
      {"/home/u/ws2/x", ws, "/home/u/ws2/x"},
      {"src/", ws, "src"},
      {"", ws, ""},
      {"./.env", fs::path(), ".env"},
      {"a/../../b", fs::path(), "../b"},
      {"/a/../../b", fs::path(), "/b"},
      {"src\\main.rs", ws, "src\\main.rs"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_lexically(c.in, c.workspace), c.out) << c.in;
  }
}
