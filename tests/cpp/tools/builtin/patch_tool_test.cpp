// The patch tool: diff parsing, loose placement of hunks, line ends kept,
// each failure text, and the file left alone on failure.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "support/log_capture.hpp"
#include "support/search_helpers.hpp"
#include "tools/builtin/internal/patch.hpp"

using namespace zuv::tools;
using zuv::Value;
using zuv::testing::crlf;
using zuv::testing::TempWorkspace;

namespace {

class Patch : public ::testing::Test {
 protected:
  TempWorkspace ws;
  ToolContext ctx{ws.path()};
  builtin::PatchTool patch;

  ToolOutput apply(std::string_view file, std::string_view diff) {
    return zuv::platform::block_on(patch.execute({{"file_path", file}, {"diff", diff}}, ctx));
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
  auto r = zuv::platform::block_on(patch.execute(example, ctx));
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
  // A hunk whose old side stands only above its start line goes there.
  want = text;
  want.replace(want.find("l10\n"), 4, "x\n");
  EXPECT_EQ(patched(text, "@@ -30 +30 @@\n-l10\n+x\n"), want);
  // A removed line that stands nowhere is not found, and the file is left as it was.
  ws.write("f.txt", text);
  auto r = apply("f.txt", "@@ -30 +30 @@\n-l99\n+x\n");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.content, "Failed to apply patch: Could not find line to remove: \"l99\" near line 30");
  EXPECT_EQ(ws.read("f.txt"), text);
}

TEST_F(Patch, LineEndsAndFinalLinesAreKept) {
  EXPECT_EQ(patched("a\r\nb\r\nc\r\n", "@@ -2 +2,2 @@\n-b\n+B\n+B2\n"), "a\r\nB\r\nB2\r\nc\r\n");
  EXPECT_EQ(patched("a\r\n\r\nb\r\n", "@@ -2,2 +2,3 @@\n \n-b\n+X\n+Y\n"), "a\r\n\r\nX\r\nY\r\n");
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

  EXPECT_EQ(zuv::platform::block_on(patch.execute({{"diff", "@@ -1 @@"}}, ctx)).content, "file_path parameter is required");
  EXPECT_EQ(zuv::platform::block_on(patch.execute({{"file_path", "f.txt"}, {"diff", 3}}, ctx)).content, "diff parameter is required");
  auto r = apply("missing.txt", "@@ -1 +1 @@\n-a\n+b\n");
  EXPECT_EQ(r.content, "Failed to resolve path: No such file or directory");
  EXPECT_FALSE(ws.exists("missing.txt"));
  r = apply("../escape.txt", "@@ -1 +1 @@\n-a\n+b\n");
  EXPECT_TRUE(r.content.starts_with("Failed to resolve path: ")) << r.content;

  ws.write("bad.txt", "caf\xe9\n");
  r = apply("bad.txt", "@@ -1 +1 @@\n-a\n+b\n");
  EXPECT_EQ(r.content, "Failed to read file " + ws.str() + "/bad.txt: file is not valid UTF-8");

  ws.write("short.txt", "a\n");
  r = apply("short.txt", "@@ -9 +9 @@\n-z\n+b\n");
  EXPECT_EQ(r.content, "Failed to apply patch: Could not find line to remove: \"z\" near line 9");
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

namespace {

// What `git apply` makes of `diff` (a hunk without file headers) on a file
// holding `before`; nullopt when git refuses it.
std::optional<std::string> git_applied(std::string_view before, std::string_view diff) {
  TempWorkspace dir("zuv-git-apply");
  dir.write("f.txt", before);
  dir.write("p.diff", "--- a/f.txt\n+++ b/f.txt\n" + std::string(diff));
  // Hunks without context lines are as `diff -U0` writes them.
  const bool zero = diff.find("\n ") == std::string_view::npos;
  std::string cmd = "cd '" + dir.str() + "' && git apply --whitespace=nowarn " + (zero ? "--unidiff-zero " : "") +
                    "p.diff >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return dir.read("f.txt");
}

}  // namespace

// A hunk goes where its whole old side stands, as git places it, also when a
// removed line's text stands earlier in the hunk as context; the marker "\ No
// newline at end of file" decides the file's last line end. Each case is also
// applied, with its file and diff in CRLF line ends, and compared with git.
TEST_F(Patch, HunksGoWhereGitPutsThem) {
  struct Case {
    std::string before, diff, want;
  };
  const Case cases[] = {
      // A removed line whose text is also earlier context.
      {"if (a) {\n    x();\n}\nx();\n", "@@ -1,4 +1,3 @@\n if (a) {\n     x();\n }\n-x();\n", "if (a) {\n    x();\n}\n"},
      {"f() {\n  if (x) {\n  }\n}\n", "@@ -2,3 +2,3 @@\n   if (x) {\n   }\n-}\n+} // f\n", "f() {\n  if (x) {\n  }\n} // f\n"},
      {"a\n\nb\n\nc\n", "@@ -1,5 +1,4 @@\n a\n \n b\n-\n c\n", "a\n\nb\nc\n"},
      // The start line is off: the nearest place where the old side stands wins.
      {"x\ny\n}\nz\n}\nw\n", "@@ -2,3 +2,2 @@\n z\n-}\n w\n", "x\ny\n}\nz\nw\n"},
      {"k\nk\nq\nk\nk\n", "@@ -4,3 +4,3 @@\n k\n-q\n+Q\n k\n", "k\nk\nQ\nk\nk\n"},
      // "\ No newline at end of file" after the old side, the new side, and an addition to an empty file.
      {"a\nb", "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n", "a\nb\n"},
      {"a\nb\n", "@@ -1,2 +1,2 @@\n a\n-b\n+b\n\\ No newline at end of file\n", "a\nb"},
      {"", "@@ -0,0 +1,2 @@\n+x\n+y\n", "x\ny\n"},
      {"a\nb", "@@ -1,2 +1,3 @@\n a\n-b\n\\ No newline at end of file\n+b\n+c\n\\ No newline at end of file\n", "a\nb\nc"},
      {"a\nb", "@@ -1,2 +1 @@\n a\n-b\n\\ No newline at end of file\n", "a\n"},
      // A zero old count names the line after which the lines go.
      {"a\nb\nc\n", "@@ -2,0 +3 @@\n+X\n", "a\nb\nX\nc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diff);
    auto git = git_applied(c.before, c.diff);
    ASSERT_TRUE(git) << "git apply refused the case";
    EXPECT_EQ(*git, c.want);
    ws.write("f.txt", c.before);
    auto r = apply("f.txt", c.diff);
    ASSERT_TRUE(r.success) << r.content;
    EXPECT_EQ(r.content, "Applied 1 hunk(s) to " + ws.str() + "/f.txt");
    EXPECT_EQ(ws.read("f.txt"), *git);

    auto git_crlf = git_applied(crlf(c.before), zuv::testing::crlf_diff(c.diff));
    ASSERT_TRUE(git_crlf) << "git apply refused the CRLF case";
    EXPECT_EQ(patched(crlf(c.before), zuv::testing::crlf_diff(c.diff)), *git_crlf);
    // A diff written without the "\r" (as the read tool shows the file) gives the
    // same, where the file has a line end to follow.
    if (c.before.find('\n') != std::string::npos) {
      EXPECT_EQ(patched(crlf(c.before), c.diff), *git_crlf);
    }
  }
}

TEST_F(Patch, OldSideMatchedExactlyFirstThenTrimmed) {
  // The exact old side farther away wins over a nearer one that differs in white space.
  EXPECT_EQ(patched("  x\n  y\n1\n2\nx\ny\n", "@@ -1,2 +1,2 @@\n x\n-y\n+Y\n"), "  x\n  y\n1\n2\nx\nY\n");
  // Trimmed: the file's own context lines stay as they are.
  EXPECT_EQ(patched("\tx\n\ty  \n", "@@ -1,2 +1,2 @@\n x\n-y\n+    Y\n"), "\tx\n    Y\n");
}

TEST_F(Patch, HunkWhoseContextStandsNowhereIsPlacedByItsRemovalsAndSaysSo) {
  ws.write("f.txt", "a\nb\nc\nd\n");
  auto r = apply("f.txt", "@@ -1,2 +1,2 @@\n a\n-b\n+B\n@@ -3,2 +3,2 @@\n zzz\n-d\n+D\n");
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(r.content, "Applied 2 hunk(s) to " + ws.str() +
                           "/f.txt (the context of hunk(s) 2 did not match; placed by the removed lines alone)");
  EXPECT_EQ(ws.read("f.txt"), "a\nB\nc\nD\n");
}

TEST_F(Patch, BlankLinesAfterTheLastHunkAreNotContext) {
  // A diff pasted with blank lines after it: the header's counts end the hunk.
  EXPECT_EQ(patched("a\nb\nc\n", "@@ -2,2 +2,2 @@\n b\n-c\n+C\n\n\n"), "a\nb\nC\n");
  // Within the count an empty diff line is an empty context line.
  EXPECT_EQ(patched("a\n\nc\n", "@@ -1,3 +1,3 @@\n a\n\n-c\n+C\n"), "a\n\nC\n");
}

TEST_F(Patch, FileWithSeveralLinksIsWrittenInPlace) {
  ws.write("f.txt", "a\nb\n");
  ASSERT_EQ(::link((ws / "f.txt").c_str(), (ws / "g.txt").c_str()), 0);
  auto r = apply("f.txt", "@@ -1,2 +1,2 @@\n a\n-b\n+B\n");
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(ws.read("g.txt"), "a\nB\n");
  struct stat f {}, g {};
  ::stat((ws / "f.txt").c_str(), &f);
  ::stat((ws / "g.txt").c_str(), &g);
  EXPECT_EQ(f.st_ino, g.st_ino);
  // A file with one name is replaced as a whole, never half written.
  ws.write("one.txt", "a\nb\n");
  struct stat before {}, after {};
  ::stat((ws / "one.txt").c_str(), &before);
  ASSERT_TRUE(apply("one.txt", "@@ -2 +2 @@\n-b\n+B\n").success);
  ::stat((ws / "one.txt").c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(ws.read("one.txt"), "a\nB\n");
}

// The diff git makes between two texts, applied to the first, gives the
// second to the byte, line ends and all (git marks each CRLF line with "\r").
TEST_F(Patch, GitsOwnDiffOfMixedLineEndsGivesItsBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\nb\nc\r\n", "a\r\nB\nX\r\nc\r\n"},
      {"a\r\nb\nc\r\n", "a\r\nb\nY\nc\r\n"},
      {"x\ny\n", "x\r\ny\n"},
      {"one\r\ntwo", "one\r\ntwo\r\n"},
      {"one\r\ntwo\r\n", "one\r\ntwo"},
      {"", "p\r\nq\n"},
  };
  for (const auto& [before, after] : cases) {
    SCOPED_TRACE(zuv::platform::debug_quoted(before) + " -> " + zuv::platform::debug_quoted(after));
    TempWorkspace dir("zuv-git-diff");
    dir.write("a", before);
    dir.write("b", after);
    const std::string diff = zuv::testing::capture_output("cd '" + dir.str() + "' && git diff --no-index --no-color a b");
    ASSERT_NE(diff.find("\n@@ "), std::string::npos) << diff;
    EXPECT_EQ(patched(before, diff), after) << diff;
  }
}

namespace {

// What `git apply` (with `flags`) makes of `diff`, file headers and all, on a
// file f.txt holding `before`; nullopt when git refuses it.
std::optional<std::string> git_apply_plain(std::string_view before, std::string_view diff, std::string_view flags = "") {
  TempWorkspace dir("zuv-git-apply");
  dir.write("f.txt", before);
  dir.write("p.diff", diff);
  std::string cmd = "cd '" + dir.str() + "' && git apply --whitespace=nowarn " + std::string(flags) +
                    " p.diff >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return dir.read("f.txt");
}

}  // namespace

// Only a "/dev/null" old side marks a new file's diff: an empty file takes
// it, one with content refuses it as git does, and is left as it was. A hunk
// at line 0 of an existing file (`diff -U0` of lines added at the top) goes
// before its first line, as git applies it with --unidiff-zero, and so does
// such a hunk without file headers.
TEST_F(Patch, OnlyDevNullMarksANewFile) {
  const std::string modify = "--- a/f.txt\n+++ b/f.txt\n", create = "--- /dev/null\n+++ b/f.txt\n";
  const std::string hunks[] = {"@@ -0,0 +1 @@\n+aaa\n", "@@ -0,0 +1,2 @@\n+aaa\n+ccc\n",
                               "@@ -0,0 +1 @@\n+x\n@@ -1 +2 @@\n-bbb\n+BBB\n"};
  for (const auto& hunk : hunks) {
    for (const std::string before : {"bbb\n", "bbb", "\n", "bbb\r\n"}) {
      SCOPED_TRACE(zuv::platform::debug_quoted(before) + " " + zuv::platform::debug_quoted(hunk));
      EXPECT_FALSE(git_apply_plain(before, create + hunk, "--unidiff-zero")) << "git apply took it";
      ws.write("f.txt", before);
      auto r = apply("f.txt", create + hunk);
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.content, "Failed to apply patch: The diff creates the file (its old side is /dev/null), but the file is not empty");
      EXPECT_EQ(ws.read("f.txt"), before);

      // git writes a CRLF file's added lines with "\r\n".
      const std::string diff = before.ends_with("\r\n") ? zuv::testing::crlf_diff(hunk) : hunk;
      auto git = git_apply_plain(before, modify + diff, "--unidiff-zero");
      if (!git) continue;  // "-bbb" of the third where the file has no such line
      EXPECT_EQ(patched(before, modify + diff), *git);
      EXPECT_EQ(patched(before, diff), *git);
    }
  }
  EXPECT_EQ(patched("bbb\n", modify + hunks[0]), "aaa\nbbb\n");
  for (const auto& hunk : {hunks[0], hunks[1]}) {
    for (const std::string& header : {modify, create}) {
      auto git = git_apply_plain("", modify + hunk);
      ASSERT_TRUE(git) << "git apply refused " << hunk;
      EXPECT_EQ(patched("", header + hunk), *git);
    }
  }
  // A zero old count at any other line still names the line after which the lines go.
  EXPECT_EQ(patched("bbb\n", "@@ -1,0 +2 @@\n+aaa\n"), "bbb\naaa\n");
}

// A hunk's body ends where its header's counts end: what follows it (a mail's
// signature, stray context) is not part of it, as git reads it. A change that
// follows is refused, where git drops it in silence: the counts are wrong, and
// the change would be lost.
TEST_F(Patch, AHunkEndsAtItsCounts) {
  struct Case {
    std::string before, diff, want;
    bool git_agrees;
    std::string git_flags = "";
  };
  const Case cases[] = {
      {"a\nb\nc\n-\nd\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n-- \n2.39.5\n\n", "a\nB\nc\n-\nd\n", true},
      {"a\nb\n-\n", "@@ -2 +2 @@\n-b\n+B\n-- \n2.39.5\n", "a\nB\n-\n", true, "--unidiff-zero"},
      {"a\nb\nc\nd\ne\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n d\n", "a\nB\nc\nd\ne\n", true},
      {"a\nb\nc\nd\n", "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n\n\n-- \n-x\n", "a\nB\nc\nd\n", true},
      // A body shorter than its counts is taken as it stands (git calls it corrupt).
      {"a\nb\nc\n", "@@ -1,9 +1,9 @@\n a\n-b\n+B\n", "a\nB\nc\n", false},
      // Without a new range, the added lines after the last old line are the hunk's.
      {"a\nb\n", "@@ -1,2 @@\n a\n-b\n+B\n+C\n", "a\nB\nC\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diff);
    EXPECT_EQ(patched(c.before, c.diff), c.want);
    auto git = git_apply_plain(c.before, "--- a/f.txt\n+++ b/f.txt\n" + c.diff, c.git_flags);
    if (c.git_agrees) EXPECT_EQ(git, c.want);
    else EXPECT_FALSE(git);
  }
  const std::string before = "a\nb\nc\nd\ne\n";
  const std::string diff = "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n-d\n+D\n e\n";
  EXPECT_EQ(git_apply_plain(before, "--- a/f.txt\n+++ b/f.txt\n" + diff), "a\nB\nc\nd\ne\n") << "git drops the change";
  ws.write("f.txt", before);
  auto r = apply("f.txt", diff);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.content,
            "Failed to parse diff: Hunk 1 has more lines than its header @@ -1,3 +1,3 @@ counts: \"-d\" follows its last line");
  EXPECT_EQ(ws.read("f.txt"), before);
}

// `git format-patch` output, signature and all, gives what `git apply` gives.
TEST_F(Patch, FormatPatchOutputAppliesAsGitAppliesIt) {
  zuv::testing::ScopedHome home;
  TempWorkspace repo("zuv-format-patch");
  zuv::testing::git_init(repo.path());
  const std::string before = "a\nb\nc\n-\nd\n";
  repo.write("f.txt", before);
  const std::string g = "cd '" + repo.str() + "' && git -c user.name=t -c user.email=t@t ";
  ASSERT_EQ(std::system((g + "add f.txt && " + g + "commit -qm one").c_str()), 0);
  repo.write("f.txt", "a\nB\nc\n-\nd\n");
  ASSERT_EQ(std::system((g + "commit -qam two").c_str()), 0);
  const std::string mail = zuv::testing::capture_output(g + "format-patch -1 --stdout");
  ASSERT_NE(mail.find("\n-- \n"), std::string::npos) << mail;
  auto git = git_apply_plain(before, mail);
  ASSERT_TRUE(git);
  EXPECT_EQ(patched(before, mail), *git);
}

// The tool edits the one file at file_path, in place: a diff of several
// files, or one that renames, copies or deletes its file or changes its mode
// (each as git writes it), is refused with what it does, and nothing changes.
TEST_F(Patch, DiffsThatDoMoreThanEditOneFileAreRefused) {
  zuv::testing::ScopedHome home;
  TempWorkspace repo("zuv-git-headers");
  zuv::testing::git_init(repo.path());
  const std::string g = "cd '" + repo.str() + "' && git -c user.name=t -c user.email=t@t ";
  auto run = [&](const std::string& cmd) {
    ASSERT_EQ(std::system(("cd '" + repo.str() + "' && " + cmd + " >/dev/null").c_str()), 0) << cmd;
  };
  auto diff_of = [&](const std::string& cmd) {
    std::string out = zuv::testing::capture_output(g + cmd);
    run("git reset -q --hard");
    return out;
  };
  const std::string text = "one\ntwo\nthree\nfour\nfive\nsix\n";
  repo.write("f.txt", text);
  repo.write("y", "y\n");
  run("git add . && git -c user.name=t -c user.email=t@t commit -qm one");

  repo.write("f.txt", "one\nTWO\nthree\nfour\nfive\nsix\n");
  repo.write("y", "Y\n");
  const std::string two_files = diff_of("diff");
  run("git mv f.txt g.txt");
  repo.write("g.txt", "one\nTWO\nthree\nfour\nfive\nsix\n");
  const std::string renamed = diff_of("add -A && git diff --cached -M");
  repo.write("h.txt", text);
  const std::string copied = diff_of("add -A && git diff --cached -C --find-copies-harder");
  const std::string deleted = diff_of("rm -q f.txt && git diff --cached");
  run("chmod +x f.txt");
  const std::string mode = diff_of("diff");
  repo.write("d1/f.txt", text);
  repo.write("d2/f.txt", "one\nTWO\nthree\nfour\nfive\nsix\n");
  repo.write("d1/y", "y\n");
  repo.write("d2/y", "Y\n");
  const std::string gnu = zuv::testing::capture_output("cd '" + repo.str() + "' && diff -ru d1 d2");
  std::string twice = two_files.substr(0, two_files.find("diff --git a/y"));
  twice += twice;

  const std::string tail = ", but this tool only changes the lines of the file at file_path, in place";
  const std::pair<std::string, std::string> cases[] = {
      {two_files, "The diff changes 2 files (f.txt, y), but this tool patches the one file at file_path: give it one "
                  "file's diff per call"},
      {gnu, "The diff changes 2 files (d2/f.txt, d2/y), but this tool patches the one file at file_path: give it one "
            "file's diff per call"},
      {"--- a/f.txt\n+++ b/f.txt\n@@ -1 +1 @@\n-one\n+ONE\n--- a/y\n+++ b/y\n@@ -1 +1 @@\n-y\n+Y\n",
       "The diff changes 2 files (b/f.txt, b/y), but this tool patches the one file at file_path: give it one file's "
       "diff per call"},
      {twice, "The diff changes f.txt in 2 sections, but this tool applies one file's diff at a time: give it one "
              "section per call"},
      {renamed, "The diff renames f.txt to g.txt" + tail},
      {copied, "The diff copies f.txt to h.txt" + tail},
      {deleted, "The diff deletes f.txt" + tail},
      {mode, "The diff changes the mode of f.txt from 100644 to 100755" + tail},
  };
  for (const auto& [diff, message] : cases) {
    SCOPED_TRACE(diff);
    ASSERT_FALSE(diff.empty());
    ws.write("f.txt", text);
    ::chmod((ws / "f.txt").c_str(), 0644);
    auto r = apply("f.txt", diff);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.content, "Failed to apply patch: " + message);
    EXPECT_EQ(ws.read("f.txt"), text);
    struct stat st {};
    ::stat((ws / "f.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  // One file's section of them applies, as git applies it.
  const std::string one = two_files.substr(0, two_files.find("diff --git a/y"));
  EXPECT_EQ(patched(text, one), git_apply_plain(text, one));
}

// A hunk that removes nothing is placed by its context alone: where that
// stands nowhere (git's own test of fuzz and offsets has this shape), it is
// refused, as git refuses it without -C; where it stands elsewhere, it goes
// there, as in git.
TEST_F(Patch, PureAdditionWhoseContextStandsNowhereIsRefused) {
  std::string text;
  for (int i = 1; i <= 12; ++i) text += std::to_string(i) + "\n";
  const std::string nowhere = "@@ -2,6 +2,11 @@\n 2\n 3\n+a\n+b\n+c\n+d\n+e\n 4x\n 5\n 6\n 7\n";
  EXPECT_FALSE(git_apply_plain(text, "--- a/f.txt\n+++ b/f.txt\n" + nowhere));
  ws.write("f.txt", text);
  auto r = apply("f.txt", nowhere);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.content, "Failed to apply patch: Could not find context line: \"4x\" near line 4 (hunk 1 removes no line, "
                       "so its context must match)");
  EXPECT_EQ(ws.read("f.txt"), text);
  r = apply("f.txt", "@@ -20,2 +20,3 @@\n 20\n+x\n 21\n");
  EXPECT_EQ(r.content, "Failed to apply patch: Could not find context line: \"20\" near line 20 (hunk 1 removes no line, "
                       "so its context must match)");
  EXPECT_EQ(ws.read("f.txt"), text);

  const std::string offset = "@@ -2,3 +2,4 @@\n 8\n+x\n 9\n 10\n";
  auto git = git_apply_plain(text, "--- a/f.txt\n+++ b/f.txt\n" + offset);
  ASSERT_TRUE(git);
  EXPECT_EQ(patched(text, offset), *git);
}
