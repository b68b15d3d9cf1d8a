// The read, write and edit tools on real files, called directly (without the
// executor's boundary check).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/text.hpp"
#include "support/temp_workspace.hpp"
#include "tools/builtin/internal/edit.hpp"
#include "tools/builtin/internal/read.hpp"
#include "tools/builtin/internal/write.hpp"

using namespace zuv::tools;
using zuv::Value;
using zuv::testing::TempWorkspace;
namespace fs = std::filesystem;

namespace {

std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += fmt::format("{:>6}\tline{}\n", i, i);
  return out;
}

std::string lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line" + std::to_string(i) + "\n";
  return out;
}

class FileTools : public ::testing::Test {
 protected:
  TempWorkspace ws;
  TempWorkspace outside{"zuv-outside"};
  ToolContext ctx{ws.path()};
  builtin::ReadTool read;
  builtin::WriteTool write;
  builtin::EditTool edit;

  std::string up(std::string_view name) const { return "../" + outside.path().filename().string() + "/" + std::string(name); }
};

}  // namespace

TEST_F(FileTools, ReadWindowsAndNotes) {
  ws.write("three.txt", "a\nb\nc\n");
  auto r = read.execute({{"file_path", "three.txt"}}, ctx);
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(r.content, "     1\ta\n     2\tb\n     3\tc\n");
  EXPECT_FALSE(r.metadata);

  ws.write("big.txt", lines(2500));
  r = read.execute({{"file_path", "big.txt"}}, ctx);
  EXPECT_EQ(r.content, numbered(1, 2000) + "\n... (500 more lines not shown, use offset/limit to read more)\n");
  r = read.execute({{"file_path", "big.txt"}, {"offset", 2499}}, ctx);
  EXPECT_EQ(r.content, numbered(2500, 2500));
  r = read.execute({{"file_path", "big.txt"}, {"offset", 2500}}, ctx);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.content, "Offset 2500 exceeds file length (2500 lines)");
  r = read.execute({{"file_path", "big.txt"}, {"offset", 10}, {"limit", 0}}, ctx);
  EXPECT_EQ(r.content, "\n... (2490 more lines not shown, use offset/limit to read more)\n");
  r = read.execute({{"file_path", "big.txt"}, {"offset", 2498}, {"limit", UINT64_MAX}}, ctx);
  EXPECT_EQ(r.content, numbered(2499, 2500));
  r = read.execute({{"file_path", "big.txt"}, {"offset", 5}, {"limit", 2}}, ctx);
  EXPECT_EQ(r.content, numbered(6, 7) + "\n... (2493 more lines not shown, use offset/limit to read more)\n");

  // Lenient options: negative, text, fraction fall back to the defaults.
  for (Value bad : {Value(-5), Value("3"), Value(1.5), Value(1e1)}) {
    r = read.execute({{"file_path", "three.txt"}, {"offset", bad}, {"limit", bad}}, ctx);
    EXPECT_EQ(r.content, "     1\ta\n     2\tb\n     3\tc\n") << bad.dump();
  }
}

TEST_F(FileTools, ReadEdgeCases) {
  ws.write("empty.txt", "");
  auto r = read.execute({{"file_path", "empty.txt"}}, ctx);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.content, "");
  r = read.execute({{"file_path", "empty.txt"}, {"offset", 1}}, ctx);
  EXPECT_EQ(r.content, "Offset 1 exceeds file length (0 lines)");

  ws.write("crlf.txt", "one\r\ntwo\r\nlast\r");
  r = read.execute({{"file_path", "crlf.txt"}}, ctx);
  EXPECT_EQ(r.content, "     1\tone\n     2\ttwo\n     3\tlast\r\n");

  std::string long_ascii(3000, 'x');
  std::string multibyte = std::string(1999, 'y') + "\xC3\xA9" + "tail";  // "é" spans bytes 2000-2001
  ws.write("long.txt", long_ascii + "\n" + multibyte + "\n");
  r = read.execute({{"file_path", "long.txt"}}, ctx);
  EXPECT_EQ(r.content, "     1\t" + std::string(2000, 'x') + "\n     2\t" + std::string(1999, 'y') + "\n");

  ws.write("wide.txt", lines(1000000));
  r = read.execute({{"file_path", "wide.txt"}, {"offset", 999999}}, ctx);
  EXPECT_EQ(r.content, "1000000\tline1000000\n");
}

TEST_F(FileTools, ReadFailures) {
  auto r = read.execute(Value::object(), ctx);
  EXPECT_EQ(r.content, "file_path parameter is required");
  r = read.execute({{"file_path", 7}}, ctx);
  EXPECT_EQ(r.content, "file_path parameter is required");

  r = read.execute({{"file_path", "missing.txt"}}, ctx);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.content, "Failed to resolve path: No such file or directory");

  outside.write("secret", "s");
  r = read.execute({{"file_path", up("secret")}}, ctx);
  EXPECT_EQ(r.content, "Failed to resolve path: Path escapes workspace: " + up("secret"));
  r = read.execute({{"file_path", (outside / "secret").string()}}, ctx);
  EXPECT_EQ(r.content, "Failed to resolve path: Path escapes workspace: " + (outside / "secret").string());
  ws.symlink("link", outside / "secret");
  r = read.execute({{"file_path", "link"}}, ctx);
  EXPECT_EQ(r.content, "Failed to resolve path: Path escapes workspace: link");

  // A PNG header is not UTF-8 text.
  ws.write("img.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  r = read.execute({{"file_path", "img.png"}}, ctx);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.content, "Failed to read file " + (ws / "img.png").string() + ": file is not valid UTF-8");
  EXPECT_TRUE(r.images.empty());

  ws.mkdir("dir");
  r = read.execute({{"file_path", "dir"}}, ctx);
  EXPECT_EQ(r.content, "Failed to read file " + (ws / "dir").string() + ": Is a directory");
}

TEST_F(FileTools, WriteNewAndExistingFiles) {
  auto r = write.execute({{"file_path", "notes.txt"}, {"content", "hello world"}}, ctx);
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(r.content, "Wrote 11 bytes (1 lines) to " + (ws / "notes.txt").string());
  EXPECT_EQ(*r.metadata, (Value{{"file_path", "notes.txt"}, {"after", "hello world"}}));
  EXPECT_EQ(ws.read("notes.txt"), "hello world");

  ::chmod((ws / "notes.txt").c_str(), 0751);
  r = write.execute({{"file_path", "notes.txt"}, {"content", "a\nb\n"}}, ctx);
  EXPECT_EQ(r.content, "Wrote 4 bytes (2 lines) to " + (ws / "notes.txt").string());
  EXPECT_EQ((*r.metadata)["before"], "hello world");
  struct stat st {};
  ASSERT_EQ(::stat((ws / "notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);  // the mode survives the replacing rename

  r = write.execute({{"file_path", "nl.txt"}, {"content", "\n"}}, ctx);
  EXPECT_EQ(r.content, "Wrote 1 bytes (1 lines) to " + (ws / "nl.txt").string());
  r = write.execute({{"file_path", "empty.txt"}, {"content", ""}}, ctx);
  EXPECT_EQ(r.content, "Wrote 0 bytes (0 lines) to " + (ws / "empty.txt").string());
  EXPECT_TRUE(ws.exists("empty.txt"));

  // An old content that is not text gives no "before".
  ws.write("bin", "\xff\xfe");
  r = write.execute({{"file_path", "bin"}, {"content", "text"}}, ctx);
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.metadata->contains("before"));

  r = write.execute({{"file_path", "a/b/c.txt"}, {"content", "deep"}}, ctx);
  EXPECT_TRUE(r.success) << r.content;
  EXPECT_EQ(ws.read("a/b/c.txt"), "deep");

  // No temporary files are left behind.
  for (const auto& e : fs::directory_iterator(ws.path())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

TEST_F(FileTools, WriteFailuresTouchNothing) {
  auto r = write.execute({{"content", "x"}}, ctx);
  EXPECT_EQ(r.content, "file_path parameter is required");
  r = write.execute({{"file_path", "x.txt"}}, ctx);
  EXPECT_EQ(r.content, "content parameter is required");
  EXPECT_FALSE(ws.exists("x.txt"));
  EXPECT_FALSE(r.metadata);

  const std::string escape = up("newdir/x.txt");
  r = write.execute({{"file_path", escape}, {"content", "x"}}, ctx);
  EXPECT_EQ(r.content, "Failed to resolve path: Path escapes workspace: " + escape);
  EXPECT_FALSE(fs::exists(outside / "newdir"));

  r = write.execute({{"file_path", "sub/../../" + outside.path().filename().string() + "/n/x"}, {"content", "x"}}, ctx);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(fs::exists(outside / "n"));

  r = write.execute({{"file_path", (outside / "abs.txt").string()}, {"content", "x"}}, ctx);
  EXPECT_EQ(r.content, "Failed to resolve path: Path escapes workspace: " + (outside / "abs.txt").string());
  EXPECT_FALSE(fs::exists(outside / "abs.txt"));

  // Missing directories below the workspace that climb back above their
  // existing ancestor are refused before anything is created.
  r = write.execute({{"file_path", "new/../../" + outside.path().filename().string() + "/y"}, {"content", "x"}}, ctx);
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(ws.exists("new"));

  ws.mkdir("adir");
  r = write.execute({{"file_path", "adir"}, {"content", "x"}}, ctx);
  EXPECT_EQ(r.content, "Failed to write file " + (ws / "adir").string() + ": Is a directory");

  ws.write("plain", "p");
  r = write.execute({{"file_path", "plain/x.txt"}, {"content", "x"}}, ctx);
  EXPECT_EQ(r.content.rfind("Failed to create parent directories for " + (ws / "plain/x.txt").string() + ": ", 0), 0u)
      << r.content;
}

TEST_F(FileTools, WriteThroughSymbolicLinks) {
  ws.write("real.txt", "old");
  ws.symlink("inside-link", "real.txt");
  auto r = write.execute({{"file_path", "inside-link"}, {"content", "new"}}, ctx);
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(ws.read("real.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(ws / "inside-link"));  // the link itself stays
  EXPECT_EQ((*r.metadata)["before"], "old");

  outside.write("target.txt", "keep");
  ws.symlink("out-link", outside / "target.txt");
  r = write.execute({{"file_path", "out-link"}, {"content", "pwned"}}, ctx);
  EXPECT_EQ(r.content, "Failed to resolve path: Path escapes workspace: out-link");
  EXPECT_EQ(outside.read("target.txt"), "keep");

  // A dangling link pointing out of the workspace cannot create a file there.
  ws.symlink("dangling", outside / "created.txt");
  r = write.execute({{"file_path", "dangling"}, {"content", "x"}}, ctx);
  EXPECT_EQ(r.content, "Failed to resolve path: Path escapes workspace: dangling");
  EXPECT_FALSE(fs::exists(outside / "created.txt"));

  // A chain of links that ends inside is fine.
  ws.symlink("chain", "inside-link");
  r = write.execute({{"file_path", "chain"}, {"content", "via chain"}}, ctx);
  EXPECT_TRUE(r.success) << r.content;
  EXPECT_EQ(ws.read("real.txt"), "via chain");
}

TEST_F(FileTools, EditReplacements) {
  auto path = ws.write("f.txt", "alpha beta alpha gamma alpha");
  const std::string canon = path.string();
  auto r = edit.execute({{"file_path", "f.txt"}, {"old_string", "beta"}, {"new_string", "BETA"}}, ctx);
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(r.content, "Replaced 1 occurrence(s) in " + canon);
  EXPECT_FALSE(r.metadata);
  EXPECT_EQ(ws.read("f.txt"), "alpha BETA alpha gamma alpha");

  r = edit.execute({{"file_path", "f.txt"}, {"old_string", "alpha"}, {"new_string", "x"}}, ctx);
  EXPECT_EQ(r.content, "old_string found 3 times in " + canon +
                           ". Use replace_all=true to replace all occurrences, or provide a more specific string.");
  EXPECT_EQ(ws.read("f.txt"), "alpha BETA alpha gamma alpha");
  r = edit.execute(
      {{"file_path", "f.txt"}, {"old_string", "alpha"}, {"new_string", "alpha!"}, {"replace_all", "true"}}, ctx);
  EXPECT_FALSE(r.success);  // the text "true" is not the value true
  r = edit.execute({{"file_path", "f.txt"}, {"old_string", "alpha"}, {"new_string", "alpha!"}, {"replace_all", true}},
                   ctx);
  EXPECT_EQ(r.content, "Replaced 3 occurrence(s) in " + canon);
  EXPECT_EQ(ws.read("f.txt"), "alpha! BETA alpha! gamma alpha!");  // replacements are not searched again

  r = edit.execute({{"file_path", "f.txt"}, {"old_string", "gamma"}, {"new_string", "G"}, {"replace_all", true}}, ctx);
  EXPECT_EQ(r.content, "Replaced 1 occurrence(s) in " + canon);

  ws.write("aaa", "aaa");
  r = edit.execute({{"file_path", "aaa"}, {"old_string", "aa"}, {"new_string", "b"}}, ctx);
  EXPECT_EQ(r.content, "Replaced 1 occurrence(s) in " + (ws / "aaa").string());
  EXPECT_EQ(ws.read("aaa"), "ba");

  ws.write("same", "same text");
  r = edit.execute({{"file_path", "same"}, {"old_string", "text"}, {"new_string", "text"}}, ctx);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(ws.read("same"), "same text");
}

TEST_F(FileTools, EditEmptyOldString) {
  ws.write("empty", "");
  auto r = edit.execute({{"file_path", "empty"}, {"old_string", ""}, {"new_string", "fresh"}}, ctx);
  EXPECT_EQ(r.content, "Replaced 1 occurrence(s) in " + (ws / "empty").string());
  EXPECT_EQ(ws.read("empty"), "fresh");

  ws.write("chars", "a\xC3\xA9z");  // three characters, four bytes
  r = edit.execute({{"file_path", "chars"}, {"old_string", ""}, {"new_string", "-"}}, ctx);
  EXPECT_EQ(r.content.rfind("old_string found 4 times in ", 0), 0u) << r.content;
  r = edit.execute({{"file_path", "chars"}, {"old_string", ""}, {"new_string", "-"}, {"replace_all", true}}, ctx);
  EXPECT_EQ(r.content, "Replaced 4 occurrence(s) in " + (ws / "chars").string());
  EXPECT_EQ(ws.read("chars"), "-a-\xC3\xA9-z-");
}

TEST_F(FileTools, EditFailuresAndModes) {
  const std::vector<std::pair<Value, std::string>> missing = {
      {{{"old_string", "a"}, {"new_string", "b"}}, "file_path parameter is required"},
      {{{"file_path", "f"}, {"new_string", "b"}}, "old_string parameter is required"},
      {{{"file_path", "f"}, {"old_string", 1}, {"new_string", "b"}}, "old_string parameter is required"},
      {{{"file_path", "f"}, {"old_string", "a"}}, "new_string parameter is required"},
  };
  for (const auto& [args, msg] : missing) EXPECT_EQ(edit.execute(args, ctx).content, msg);

  auto r = edit.execute({{"file_path", "nope.txt"}, {"old_string", "a"}, {"new_string", "b"}}, ctx);
  EXPECT_EQ(r.content, "Failed to resolve path: No such file or directory");
  EXPECT_FALSE(ws.exists("nope.txt"));

  ws.write("bin", "\xff");
  r = edit.execute({{"file_path", "bin"}, {"old_string", "a"}, {"new_string", "b"}}, ctx);
  EXPECT_EQ(r.content, "Failed to read file " + (ws / "bin").string() + ": file is not valid UTF-8");

  ws.write("t.txt", "hello");
  r = edit.execute({{"file_path", "./sub/../t.txt"}, {"old_string", "zzz"}, {"new_string", "b"}}, ctx);
  EXPECT_EQ(r.content, "Failed to resolve path: No such file or directory");
  r = edit.execute({{"file_path", "./t.txt"}, {"old_string", "zzz"}, {"new_string", "b"}}, ctx);
  EXPECT_EQ(r.content, "old_string not found in " + (ws / "t.txt").string());  // the canonical path

  outside.write("o.txt", "hello");
  ws.symlink("olink", outside / "o.txt");
  r = edit.execute({{"file_path", "olink"}, {"old_string", "hello"}, {"new_string", "bye"}}, ctx);
  EXPECT_EQ(r.content, "Failed to resolve path: Path escapes workspace: olink");
  EXPECT_EQ(outside.read("o.txt"), "hello");

  // Editing keeps the file's mode and writes the link's target, not the link.
  auto p = ws.write("script.sh", "echo one\n");
  ::chmod(p.c_str(), 0755);
  ws.symlink("script-link", "script.sh");
  r = edit.execute({{"file_path", "script-link"}, {"old_string", "one"}, {"new_string", "two"}}, ctx);
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(r.content, "Replaced 1 occurrence(s) in " + p.string());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::is_symlink(ws / "script-link"));
  EXPECT_EQ(ws.read("script.sh"), "echo two\n");
}

TEST_F(FileTools, WriteAndEditFilesWithLongNames) {
  const std::string name(250, 'n');
  auto r = write.execute({{"file_path", name}, {"content", "v1"}}, ctx);
  ASSERT_TRUE(r.success) << r.content;
  r = edit.execute({{"file_path", name}, {"old_string", "v1"}, {"new_string", "v2"}}, ctx);
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(ws.read(name), "v2");
}

// A text copied from what read shows of a CRLF file names its lines: its
// "\n" reads as "\r\n", and the replacement's lines take the file's line ends.
// An exact match, and a file whose lines end in LF, behave as ever.
TEST_F(FileTools, EditMultiLineTextInCrlfFiles) {
  struct Case {
    std::string before, old_string, new_string, after;
    bool replace_all = false;
  };
  const Case cases[] = {
      {"one\r\ntwo\r\nthree\r\n", "one\ntwo", "one\ntwo\nhalf", "one\r\ntwo\r\nhalf\r\nthree\r\n"},
      {"one\r\ntwo\r\nthree\r\n", "two\nthree\n", "2\n", "one\r\n2\r\n"},
      {"a\r\nb\r\na\r\nb\r\n", "a\nb", "c", "c\r\nc\r\n", true},
      // Found exactly: replaced as written.
      {"one\r\ntwo\r\n", "one\r\ntwo", "1\n2", "1\n2\r\n"},
      {"one\r\ntwo\r\n", "two", "two\nhalf", "one\r\ntwo\nhalf\r\n"},
      // Mixed: the "\r\n" written already stays one.
      {"one\r\ntwo\r\nthree\r\n", "one\r\ntwo\nthree", "x\r\ny\nz", "x\r\ny\r\nz\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zuv::platform::debug_quoted(c.before) + " " + zuv::platform::debug_quoted(c.old_string));
    ws.write("crlf.txt", c.before);
    auto r = edit.execute({{"file_path", "crlf.txt"},
                           {"old_string", c.old_string},
                           {"new_string", c.new_string},
                           {"replace_all", c.replace_all}},
                          ctx);
    ASSERT_TRUE(r.success) << r.content;
    EXPECT_EQ(ws.read("crlf.txt"), c.after);
  }
  // A file whose lines end mostly in LF is not read as CRLF.
  ws.write("lf.txt", "x\none\r\ntwo\n");
  auto r = edit.execute({{"file_path", "lf.txt"}, {"old_string", "one\ntwo"}, {"new_string", "1"}}, ctx);
  EXPECT_EQ(r.content, "old_string not found in " + (ws / "lf.txt").string());
  // Two matches once read as CRLF: the count names them.
  ws.write("two.txt", "a\r\nb\r\na\r\nb\r\n");
  r = edit.execute({{"file_path", "two.txt"}, {"old_string", "a\nb"}, {"new_string", "c"}}, ctx);
  EXPECT_TRUE(r.content.starts_with("old_string found 2 times in ")) << r.content;
}

TEST_F(FileTools, EditWritesAFileWithSeveralLinksInPlace) {
  ws.write("f.txt", "old\n");
  ASSERT_EQ(::link((ws / "f.txt").c_str(), (ws / "hard.txt").c_str()), 0);
  auto r = edit.execute({{"file_path", "f.txt"}, {"old_string", "old"}, {"new_string", "a longer new text"}}, ctx);
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(ws.read("hard.txt"), "a longer new text\n");
  r = edit.execute({{"file_path", "hard.txt"}, {"old_string", "a longer new text"}, {"new_string", "s"}}, ctx);
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(ws.read("f.txt"), "s\n");  // cut to the new length
  struct stat a {}, b {};
  ::stat((ws / "f.txt").c_str(), &a);
  ::stat((ws / "hard.txt").c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
}
