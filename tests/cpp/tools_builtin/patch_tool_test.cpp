// The patch tool: diff parsing, loose placement of hunks, line ends kept,
// each failure text, and the file left alone on failure.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_workspace.hpp"
#include "tools/builtin/patch.hpp"

using namespace zuv::tools;
using zuv::Value;
using zuv::testing::TempWorkspace;

namespace {

class Patch : public ::testing::Test {
 protected:
  TempWorkspace ws;
  ToolContext ctx{ws.path()};
  builtin::PatchTool patch;

  ToolOutput apply(std::string_view file, std::string_view diff) {
    return patch.execute({{"file_path", file}, {"diff", diff}}, ctx);
  }
  // Applies `diff` to a fresh file with `before` and gives the new content.
  std::string patched(std::string_view before, std::string_view diff) {
    ws.write("f.txt", before);
    auto r = apply("f.txt", diff);
    EXPECT_TRUE(r.success) << r.content;
    return ws.read("f.txt");
  }
};

}  // namespace

TEST_F(Patch, SchemaExampleAndAnswer) {
  ws.write("src/lib.rs", "line1\nold_line\nline3\n");
  auto example = patch.parameters()["examples"][0];
  auto r = patch.execute(example, ctx);
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(r.content, "Applied 1 hunk(s) to " + ws.str() + "/src/lib.rs");
  EXPECT_FALSE(r.metadata);
  EXPECT_EQ(ws.read("src/lib.rs"), "line1\nnew_line\nline3\n");
}

TEST_F(Patch, EachRunOfAddedLinesGoesWhereItStands) {
  EXPECT_EQ(patched("a\nb\nc\nd\n", "@@ -1,4 +1,4 @@\n a\n-b\n+B\n c\n-d\n+D\n"), "a\nB\nc\nD\n");
  EXPECT_EQ(patched("a\nb\nc\nd\n", "@@ -2,3 +2,3 @@\n-b\n+B\n c\n-d\n+D\n"), "a\nB\nc\nD\n");
  // Pure additions after a context line, and before the first removal.
  EXPECT_EQ(patched("a\nb\n", "@@ -1,2 +1,3 @@\n a\n+X\n b\n"), "a\nX\nb\n");
  EXPECT_EQ(patched("x\na\nb\n", "@@ -1,2 +1,2 @@\n+A\n-a\n b\n"), "x\nA\nb\n");
  // Removals are found by trimmed text; added lines keep their own indentation.
  EXPECT_EQ(patched("fn f() {\n    old();  \n}\n", "@@ -2 +2 @@\n-old();\n+\tnew();\n"), "fn f() {\n\tnew();\n}\n");
}

TEST_F(Patch, HunksApplyBottomUpWithOriginalLineNumbers) {
  std::string text;
  for (int i = 1; i <= 50; ++i) text += "l" + std::to_string(i) + "\n";
  std::string want = text;
  want.replace(want.find("l10\n"), 4, "ten\n");
  want.replace(want.find("l40\n"), 4, "forty\nextra\n");
  // The diff lists the earlier hunk first; file headers before it are ignored.
  EXPECT_EQ(patched(text, "--- a/f.txt\n+++ b/f.txt\n@@ -10 +10 @@\n-l10\n+ten\n@@ -40,1 +40,2 @@\n-l40\n+forty\n+extra\n"),
            want);
  // A removal found only above the hunk's start is not found.
  ws.write("f.txt", text);
  auto r = apply("f.txt", "@@ -30 +30 @@\n-l10\n+x\n");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.content, "Failed to apply patch: Could not find line to remove: \"l10\" near line 30");
  EXPECT_EQ(ws.read("f.txt"), text);
}

TEST_F(Patch, LineEndsAndFinalLinesAreKept) {
  EXPECT_EQ(patched("a\r\nb\r\nc\r\n", "@@ -2 +2,2 @@\n-b\n+B\n+B2\n"), "a\r\nB\r\nB2\r\nc\r\n");
  EXPECT_EQ(patched("a\nb", "@@ -2 +2 @@\n-b\n+B\n"), "a\nB");
  EXPECT_EQ(patched("a\nb\n", "@@ -1 +1 @@\n-a\n+A\n"), "A\nb\n");
  EXPECT_EQ(patched("a\nb\n\n\n", "@@ -1 +1 @@\n-a\n+A\n"), "A\nb\n\n\n");
  EXPECT_EQ(patched("a\nb", "@@ -2 +2,2 @@\n b\n+c\n\\ No newline at end of file\n"), "a\nb\nc");
  EXPECT_EQ(patched("only\n", "@@ -1 +0,0 @@\n-only\n"), "");
  // A diff written with CRLF line ends reads the same.
  EXPECT_EQ(patched("a\nb\n", "@@ -1 +1 @@\r\n-a\r\n+A\r\n"), "A\nb\n");
}

TEST_F(Patch, ContextMismatchOnlyWarns) {
  zuv::testing::LogCapture logs;
  EXPECT_EQ(patched("a\nb\nc\n", "@@ -1,3 +1,3 @@\n zzz\n-b\n+B\n c\n"), "a\nB\nc\n");
  auto warns = logs.at(zuv::platform::log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "Context mismatch at line 1: expected \"zzz\", found \"a\"");
}

TEST_F(Patch, Failures) {
  ws.write("f.txt", "a\nb\n");
  struct Case {
    Value args;
    std::string want;
  };
  const std::string header_errors[][2] = {
      {"@@ -1 +1\n-a\n", "Invalid hunk header: @@ -1 +1"},
      {"@@  @@\n-a\n", "Invalid hunk header: @@  @@"},
      {"@@ +1 -1 @@\n-a\n", "Invalid old range in hunk header: @@ +1 -1 @@"},
      {"@@ -x,2 +1 @@\n-a\n", "Invalid old start line in hunk header: @@ -x,2 +1 @@"},
      {"@@ - +1 @@\n-a\n", "Invalid old start line in hunk header: @@ - +1 @@"},
      {"just text\n-a\n", "No @@ hunk headers found in diff"},
  };
  for (const auto& [diff, msg] : header_errors) {
    auto r = apply("f.txt", diff);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.content, "Failed to parse diff: " + msg) << diff;
  }
  EXPECT_EQ(apply("f.txt", "@@ -+1 +1 @@\n-a\n+A\n").content, "Applied 1 hunk(s) to " + ws.str() + "/f.txt");

  EXPECT_EQ(patch.execute({{"diff", "@@ -1 @@"}}, ctx).content, "file_path parameter is required");
  EXPECT_EQ(patch.execute({{"file_path", "f.txt"}, {"diff", 3}}, ctx).content, "diff parameter is required");
  auto r = apply("missing.txt", "@@ -1 +1 @@\n-a\n+b\n");
  EXPECT_EQ(r.content, "Failed to resolve path: No such file or directory");
  EXPECT_FALSE(ws.exists("missing.txt"));
  r = apply("../escape.txt", "@@ -1 +1 @@\n-a\n+b\n");
  EXPECT_TRUE(r.content.starts_with("Failed to resolve path: ")) << r.content;

  ws.write("bad.txt", "caf\xe9\n");
  r = apply("bad.txt", "@@ -1 +1 @@\n-a\n+b\n");
  EXPECT_EQ(r.content, "Failed to read file " + ws.str() + "/bad.txt: file is not valid UTF-8");

  ws.write("short.txt", "a\n");
  r = apply("short.txt", "@@ -9 +9 @@\n-a\n+b\n");
  EXPECT_EQ(r.content, "Failed to apply patch: Could not find line to remove: \"a\" near line 9");
  r = apply("short.txt", "@@ -1 +1 @@\n-q\"\\\t\n");
  EXPECT_EQ(r.content, "Failed to apply patch: Could not find line to remove: \"q\\\"\\\\\\t\" near line 1");
  EXPECT_EQ(ws.read("short.txt"), "a\n");
}

TEST_F(Patch, WriteReplacesTheFileAndKeepsItsMode) {
  ws.write("m.sh", "echo a\n");
  ::chmod((ws / "m.sh").c_str(), 0750);
  auto r = apply("m.sh", "@@ -1 +1 @@\n-echo a\n+echo b\n");
  ASSERT_TRUE(r.success) << r.content;
  struct stat st {};
  ::stat((ws / "m.sh").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  EXPECT_EQ(ws.read("m.sh"), "echo b\n");
}
