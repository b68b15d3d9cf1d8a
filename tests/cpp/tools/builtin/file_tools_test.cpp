// The read, write and edit tools on real files, called directly (without the
// executor's boundary check).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "support/proc_status.hpp"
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
  auto r = zuv::platform::block_on(read.execute({{"file_path", "three.txt"}}, ctx));
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(r.content, "     1\ta\n     2\tb\n     3\tc\n");
  EXPECT_FALSE(r.metadata);

  ws.write("big.txt", lines(2500));
  r = zuv::platform::block_on(read.execute({{"file_path", "big.txt"}}, ctx));
  EXPECT_EQ(r.content, numbered(1, 2000) + "\n... (500 more lines not shown, use offset/limit to read more)\n");
  r = zuv::platform::block_on(read.execute({{"file_path", "big.txt"}, {"offset", 2499}}, ctx));
  EXPECT_EQ(r.content, numbered(2500, 2500));
  r = zuv::platform::block_on(read.execute({{"file_path", "big.txt"}, {"offset", 2500}}, ctx));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.content, "Offset 2500 exceeds file length (2500 lines)");
  r = zuv::platform::block_on(read.execute({{"file_path", "big.txt"}, {"offset", 10}, {"limit", 0}}, ctx));
  EXPECT_EQ(r.content, "\n... (2490 more lines not shown, use offset/limit to read more)\n");
  r = zuv::platform::block_on(read.execute({{"file_path", "big.txt"}, {"offset", 2498}, {"limit", UINT64_MAX}}, ctx));
  EXPECT_EQ(r.content, numbered(2499, 2500));
  r = zuv::platform::block_on(read.execute({{"file_path", "big.txt"}, {"offset", 5}, {"limit", 2}}, ctx));
  EXPECT_EQ(r.content, numbered(6, 7) + "\n... (2493 more lines not shown, use offset/limit to read more)\n");

  // Lenient options: negative, text, fraction fall back to the defaults.
  for (Value bad : {Value(-5), Value("3"), Value(1.5), Value(1e1)}) {
    r = zuv::platform::block_on(read.execute({{"file_path", "three.txt"}, {"offset", bad}, {"limit", bad}}, ctx));
    EXPECT_EQ(r.content, "     1\ta\n     2\tb\n     3\tc\n") << bad.dump();
  }
}

TEST_F(FileTools, ReadEdgeCases) {
  ws.write("empty.txt", "");
  auto r = zuv::platform::block_on(read.execute({{"file_path", "empty.txt"}}, ctx));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.content, "");
  r = zuv::platform::block_on(read.execute({{"file_path", "empty.txt"}, {"offset", 1}}, ctx));
  EXPECT_EQ(r.content, "Offset 1 exceeds file length (0 lines)");

  ws.write("crlf.txt", "one\r\ntwo\r\nlast\r");
  r = zuv::platform::block_on(read.execute({{"file_path", "crlf.txt"}}, ctx));
  EXPECT_EQ(r.content, "     1\tone\n     2\ttwo\n     3\tlast\r\n");

  std::string long_ascii(3000, 'x');
  std::string multibyte = std::string(1999, 'y') + "\xC3\xA9" + "tail";  // "é" spans bytes 2000-2001
  ws.write("long.txt", long_ascii + "\n" + multibyte + "\n");
  r = zuv::platform::block_on(read.execute({{"file_path", "long.txt"}}, ctx));
  EXPECT_EQ(r.content, "     1\t" + std::string(2000, 'x') + "\n     2\t" + std::string(1999, 'y') + "\n");

  ws.write("wide.txt", lines(1000000));
  r = zuv::platform::block_on(read.execute({{"file_path", "wide.txt"}, {"offset", 999999}}, ctx));
  EXPECT_EQ(r.content, "1000000\tline1000000\n");
}

namespace {

// The read tool's answer worked out on the whole text at once, as a reader
// that holds the file would: the measure of one that reads it in blocks.
std::string read_whole(std::string_view text, std::uint64_t offset, std::uint64_t limit) {
  std::vector<std::string_view> all;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    all.push_back(line);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  const std::uint64_t n = all.size();
  if (offset >= n && (n > 0 || offset > 0)) return fmt::format("Offset {} exceeds file length ({} lines)", offset, n);
  const std::uint64_t end = limit > n - offset ? n : offset + limit;
  std::string out;
  for (std::uint64_t i = offset; i < end; ++i) {
    out += fmt::format("{:>6}\t{}\n", i + 1, zuv::platform::cut_at_char_boundary(all[i], builtin::ReadTool::kMaxLineBytes));
  }
  if (limit < n - offset) out += fmt::format("\n... ({} more lines not shown, use offset/limit to read more)\n", n - end);
  return out;
}

}  // namespace

// The file is read a block at a time: line ends, characters and long lines
// cut by a block's end read as if the file were held whole.
TEST_F(FileTools, ReadAcrossBlockBoundaries) {
  const std::size_t block = builtin::ReadTool::kBlockBytes;
  auto at_block_end = [&](std::string_view tail_of_block, std::string_view rest) {
    std::string head;
    while (head.size() + 100 < block - tail_of_block.size()) head.append(60, 'h').append("\r\n");
    head.append(block - tail_of_block.size() - head.size(), 'p');
    return head.append(tail_of_block).append(rest);
  };
  const std::string cases[] = {
      at_block_end("x\r", "\ny\r\n"),                       // "\r" and "\n" in two blocks
      at_block_end("\xC3", "\xA9 after\n"),                   // a character cut by the block's end
      at_block_end("\xF0\x9F", "\x98\x80\nlast"),            // a four-byte one
      std::string(1999, 'y') + "\xE2\x82\xAC" + std::string(3 * block, 'z') + "\nshort\n",  // long, cut
      std::string(2000, 'a') + "\r\n" + std::string(2001, 'b') + "\r\n" + std::string(2002, 'c') + "\r\nend\r",
      std::string(2 * block, 'q'),                             // one line, no line end
  };
  int k = 0;
  for (const auto& text : cases) {
    const std::string name = "b" + std::to_string(k++) + ".txt";
    ws.write(name, text);
    for (auto [offset, limit] : {std::pair<std::uint64_t, std::uint64_t>{0, 2000}, {0, 1}, {1, 2}, {2, UINT64_MAX},
                                 {3, 0}, {4000, 3}}) {
      SCOPED_TRACE(name + " offset " + std::to_string(offset) + " limit " + std::to_string(limit));
      auto r = zuv::platform::block_on(read.execute({{"file_path", name}, {"offset", offset}, {"limit", limit}}, ctx));
      const std::string want = read_whole(text, offset, limit);
      EXPECT_EQ(r.success, !want.starts_with("Offset "));
      EXPECT_EQ(r.content, want);
    }
  }
  // Bytes that are not text anywhere in the file, far past the window, or a
  // character the file's end cuts short, fail the whole read.
  for (const std::string& bad : {at_block_end("ok\n", std::string(3 * block, 'w') + "\xFF\n"),
                                 at_block_end("ok\n", "\xE2\x82"), std::string("\xC3")}) {
    ws.write("bad.txt", bad);
    auto r = zuv::platform::block_on(read.execute({{"file_path", "bad.txt"}, {"limit", 1}}, ctx));
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.content, "Failed to read file " + (ws / "bad.txt").string() + ": file is not valid UTF-8");
  }
}

namespace {

using zuv::testing::status_kb;

// How far the resident memory rises above where it stood while `call` runs.
long peak_growth_kb(const std::function<void()>& call) {
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the peak starts again from the present size
  }
  const long before = status_kb("VmRSS");
  call();
  const long peak = status_kb("VmHWM");
  EXPECT_GT(before, 0);
  EXPECT_GE(peak, before) << "the peak could not be reset";
  return peak - before;
}

// A file of `bytes` bytes written a piece at a time (never held whole): lines
// of "line {n}", or one line without a line end.
void write_large(const fs::path& path, std::size_t bytes, bool lines) {
  std::ofstream out(path, std::ios::binary);
  std::string piece;
  std::size_t written = 0, n = 0;
  while (written < bytes) {
    piece.clear();
    while (piece.size() < 1 << 20) piece += lines ? fmt::format("line {}\n", ++n) : std::string(64, 'x');
    const std::size_t take = std::min(piece.size(), bytes - written);
    out.write(piece.data(), static_cast<std::streamsize>(take));
    written += take;
  }
}

}  // namespace

// What read holds follows its answer, not the file: a 64 MB file, of short
// lines or of one line, raises the resident memory by little.
TEST_F(FileTools, ReadOfALargeFileHoldsOnlyWhatItAnswers) {
  constexpr std::size_t kFile = 64u << 20;
  constexpr long kBoundKb = 16 << 10;
  write_large(ws / "lines.txt", kFile, true);
  write_large(ws / "one-line.txt", kFile, false);
  ToolOutput r;
  long grew = peak_growth_kb([&] { r = zuv::platform::block_on(read.execute({{"file_path", "lines.txt"}}, ctx)); });
  ASSERT_TRUE(r.success) << r.content.substr(0, 200);
  EXPECT_TRUE(r.content.starts_with("     1\tline 1\n     2\tline 2\n"));
  EXPECT_NE(r.content.find("  2000\tline 2000\n\n... ("), std::string::npos);
  EXPECT_LT(grew, kBoundKb);
  grew = peak_growth_kb([&] { r = zuv::platform::block_on(read.execute({{"file_path", "lines.txt"}, {"offset", 4000000}, {"limit", 2}}, ctx)); });
  EXPECT_TRUE(r.content.starts_with("4000001\tline 4000001\n4000002\tline 4000002\n\n... (")) << r.content.substr(0, 200);
  EXPECT_LT(grew, kBoundKb);
  grew = peak_growth_kb([&] { r = zuv::platform::block_on(read.execute({{"file_path", "one-line.txt"}}, ctx)); });
  EXPECT_EQ(r.content, "     1\t" + std::string(2000, 'x') + "\n");
  EXPECT_LT(grew, kBoundKb);
}

TEST_F(FileTools, ReadFailures) {
  auto r = zuv::platform::block_on(read.execute(Value::object(), ctx));
  EXPECT_EQ(r.content, "file_path parameter is required");
  r = zuv::platform::block_on(read.execute({{"file_path", 7}}, ctx));
  EXPECT_EQ(r.content, "file_path parameter is required");

  r = zuv::platform::block_on(read.execute({{"file_path", "missing.txt"}}, ctx));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.content, "Failed to resolve path: No such file or directory");

  outside.write("secret", "s");
  r = zuv::platform::block_on(read.execute({{"file_path", up("secret")}}, ctx));
  EXPECT_EQ(r.content, "Failed to resolve path: Path escapes workspace: " + up("secret"));
  r = zuv::platform::block_on(read.execute({{"file_path", (outside / "secret").string()}}, ctx));
  EXPECT_EQ(r.content, "Failed to resolve path: Path escapes workspace: " + (outside / "secret").string());
  ws.symlink("link", outside / "secret");
  r = zuv::platform::block_on(read.execute({{"file_path", "link"}}, ctx));
  EXPECT_EQ(r.content, "Failed to resolve path: Path escapes workspace: link");

  // A PNG header is not UTF-8 text.
  ws.write("img.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  r = zuv::platform::block_on(read.execute({{"file_path", "img.png"}}, ctx));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.content, "Failed to read file " + (ws / "img.png").string() + ": file is not valid UTF-8");
  EXPECT_TRUE(r.images.empty());

  ws.mkdir("dir");
  r = zuv::platform::block_on(read.execute({{"file_path", "dir"}}, ctx));
  EXPECT_EQ(r.content, "Failed to read file " + (ws / "dir").string() + ": Is a directory");
}

TEST_F(FileTools, WriteNewAndExistingFiles) {
  auto r = zuv::platform::block_on(write.execute({{"file_path", "notes.txt"}, {"content", "hello world"}}, ctx));
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(r.content, "Wrote 11 bytes (1 lines) to " + (ws / "notes.txt").string());
  EXPECT_EQ(*r.metadata, (Value{{"file_path", "notes.txt"}, {"after", "hello world"}}));
  EXPECT_EQ(ws.read("notes.txt"), "hello world");

  ::chmod((ws / "notes.txt").c_str(), 0751);
  r = zuv::platform::block_on(write.execute({{"file_path", "notes.txt"}, {"content", "a\nb\n"}}, ctx));
  EXPECT_EQ(r.content, "Wrote 4 bytes (2 lines) to " + (ws / "notes.txt").string());
  EXPECT_EQ((*r.metadata)["before"], "hello world");
  struct stat st {};
  ASSERT_EQ(::stat((ws / "notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);  // the mode survives the replacing rename

  r = zuv::platform::block_on(write.execute({{"file_path", "nl.txt"}, {"content", "\n"}}, ctx));
  EXPECT_EQ(r.content, "Wrote 1 bytes (1 lines) to " + (ws / "nl.txt").string());
  r = zuv::platform::block_on(write.execute({{"file_path", "empty.txt"}, {"content", ""}}, ctx));
  EXPECT_EQ(r.content, "Wrote 0 bytes (0 lines) to " + (ws / "empty.txt").string());
  EXPECT_TRUE(ws.exists("empty.txt"));

  // An old content that is not text gives no "before".
  ws.write("bin", "\xff\xfe");
  r = zuv::platform::block_on(write.execute({{"file_path", "bin"}, {"content", "text"}}, ctx));
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.metadata->contains("before"));

  r = zuv::platform::block_on(write.execute({{"file_path", "a/b/c.txt"}, {"content", "deep"}}, ctx));
  EXPECT_TRUE(r.success) << r.content;
  EXPECT_EQ(ws.read("a/b/c.txt"), "deep");

  // No temporary files are left behind.
  for (const auto& e : fs::directory_iterator(ws.path())) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
  }
}

TEST_F(FileTools, WriteFailuresTouchNothing) {
  auto r = zuv::platform::block_on(write.execute({{"content", "x"}}, ctx));
  EXPECT_EQ(r.content, "file_path parameter is required");
  r = zuv::platform::block_on(write.execute({{"file_path", "x.txt"}}, ctx));
  EXPECT_EQ(r.content, "content parameter is required");
  EXPECT_FALSE(ws.exists("x.txt"));
  EXPECT_FALSE(r.metadata);

  const std::string escape = up("newdir/x.txt");
  r = zuv::platform::block_on(write.execute({{"file_path", escape}, {"content", "x"}}, ctx));
  EXPECT_EQ(r.content, "Failed to resolve path: Path escapes workspace: " + escape);
  EXPECT_FALSE(fs::exists(outside / "newdir"));

  r = zuv::platform::block_on(write.execute({{"file_path", "sub/../../" + outside.path().filename().string() + "/n/x"}, {"content", "x"}}, ctx));
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(fs::exists(outside / "n"));

  r = zuv::platform::block_on(write.execute({{"file_path", (outside / "abs.txt").string()}, {"content", "x"}}, ctx));
  EXPECT_EQ(r.content, "Failed to resolve path: Path escapes workspace: " + (outside / "abs.txt").string());
  EXPECT_FALSE(fs::exists(outside / "abs.txt"));

  // Missing directories below the workspace that climb back above their
  // existing ancestor are refused before anything is created.
  r = zuv::platform::block_on(write.execute({{"file_path", "new/../../" + outside.path().filename().string() + "/y"}, {"content", "x"}}, ctx));
  EXPECT_FALSE(r.success);
  EXPECT_FALSE(ws.exists("new"));

  ws.mkdir("adir");
  r = zuv::platform::block_on(write.execute({{"file_path", "adir"}, {"content", "x"}}, ctx));
  EXPECT_EQ(r.content, "Failed to write file " + (ws / "adir").string() + ": Is a directory");

  ws.write("plain", "p");
  r = zuv::platform::block_on(write.execute({{"file_path", "plain/x.txt"}, {"content", "x"}}, ctx));
  EXPECT_EQ(r.content.rfind("Failed to create parent directories for " + (ws / "plain/x.txt").string() + ": ", 0), 0u)
      << r.content;
}

TEST_F(FileTools, WriteThroughSymbolicLinks) {
  ws.write("real.txt", "old");
  ws.symlink("inside-link", "real.txt");
  auto r = zuv::platform::block_on(write.execute({{"file_path", "inside-link"}, {"content", "new"}}, ctx));
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(ws.read("real.txt"), "new");
  EXPECT_TRUE(fs::is_symlink(ws / "inside-link"));  // the link itself stays
  EXPECT_EQ((*r.metadata)["before"], "old");

  outside.write("target.txt", "keep");
  ws.symlink("out-link", outside / "target.txt");
  r = zuv::platform::block_on(write.execute({{"file_path", "out-link"}, {"content", "pwned"}}, ctx));
  EXPECT_EQ(r.content, "Failed to resolve path: Path escapes workspace: out-link");
  EXPECT_EQ(outside.read("target.txt"), "keep");

  // A dangling link pointing out of the workspace cannot create a file there.
  ws.symlink("dangling", outside / "created.txt");
  r = zuv::platform::block_on(write.execute({{"file_path", "dangling"}, {"content", "x"}}, ctx));
  EXPECT_EQ(r.content, "Failed to resolve path: Path escapes workspace: dangling");
  EXPECT_FALSE(fs::exists(outside / "created.txt"));

  // A chain of links that ends inside is fine.
  ws.symlink("chain", "inside-link");
  r = zuv::platform::block_on(write.execute({{"file_path", "chain"}, {"content", "via chain"}}, ctx));
  EXPECT_TRUE(r.success) << r.content;
  EXPECT_EQ(ws.read("real.txt"), "via chain");
}

TEST_F(FileTools, EditReplacements) {
  auto path = ws.write("f.txt", "alpha beta alpha gamma alpha");
  const std::string canon = path.string();
  auto r = zuv::platform::block_on(edit.execute({{"file_path", "f.txt"}, {"old_string", "beta"}, {"new_string", "BETA"}}, ctx));
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(r.content, "Replaced 1 occurrence(s) in " + canon);
  EXPECT_FALSE(r.metadata);
  EXPECT_EQ(ws.read("f.txt"), "alpha BETA alpha gamma alpha");

  r = zuv::platform::block_on(edit.execute({{"file_path", "f.txt"}, {"old_string", "alpha"}, {"new_string", "x"}}, ctx));
  EXPECT_EQ(r.content, "old_string found 3 times in " + canon +
                           ". Use replace_all=true to replace all occurrences, or provide a more specific string.");
  EXPECT_EQ(ws.read("f.txt"), "alpha BETA alpha gamma alpha");
  r = zuv::platform::block_on(edit.execute(
      {{"file_path", "f.txt"}, {"old_string", "alpha"}, {"new_string", "alpha!"}, {"replace_all", "true"}}, ctx));
  EXPECT_FALSE(r.success);  // the text "true" is not the value true
  r = zuv::platform::block_on(edit.execute({{"file_path", "f.txt"}, {"old_string", "alpha"}, {"new_string", "alpha!"}, {"replace_all", true}},
                   ctx));
  EXPECT_EQ(r.content, "Replaced 3 occurrence(s) in " + canon);
  EXPECT_EQ(ws.read("f.txt"), "alpha! BETA alpha! gamma alpha!");  // replacements are not searched again

  r = zuv::platform::block_on(edit.execute({{"file_path", "f.txt"}, {"old_string", "gamma"}, {"new_string", "G"}, {"replace_all", true}}, ctx));
  EXPECT_EQ(r.content, "Replaced 1 occurrence(s) in " + canon);

  // A text that overlaps itself names each place it stands: not unique. Every
  // occurrence, though, replaces the ones that do not overlap, left to right.
  ws.write("aaa", "aaa");
  r = zuv::platform::block_on(edit.execute({{"file_path", "aaa"}, {"old_string", "aa"}, {"new_string", "b"}}, ctx));
  EXPECT_TRUE(r.content.starts_with("old_string found 2 times in ")) << r.content;
  EXPECT_EQ(ws.read("aaa"), "aaa");
  r = zuv::platform::block_on(edit.execute({{"file_path", "aaa"}, {"old_string", "aa"}, {"new_string", "b"}, {"replace_all", true}}, ctx));
  EXPECT_EQ(r.content, "Replaced 1 occurrence(s) in " + (ws / "aaa").string());
  EXPECT_EQ(ws.read("aaa"), "ba");
  ws.write("ends.h", "a\n#endif\n#endif\n#endif\n");  // lines 2-3 and 3-4
  r = zuv::platform::block_on(edit.execute({{"file_path", "ends.h"}, {"old_string", "#endif\n#endif"}, {"new_string", "#endif"}}, ctx));
  EXPECT_EQ(r.content, "old_string found 2 times in " + (ws / "ends.h").string() +
                           ". Use replace_all=true to replace all occurrences, or provide a more specific string.");
  EXPECT_EQ(ws.read("ends.h"), "a\n#endif\n#endif\n#endif\n");
  r = zuv::platform::block_on(edit.execute({{"file_path", "ends.h"}, {"old_string", "#endif\n#endif\n#endif"}, {"new_string", "#endif"}}, ctx));
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(ws.read("ends.h"), "a\n#endif\n");
  ws.write("ends.h", "#endif\n#endif\n#endif\n");
  r = zuv::platform::block_on(edit.execute({{"file_path", "ends.h"}, {"old_string", "#endif\n#endif"}, {"new_string", "X"}, {"replace_all", true}},
                   ctx));
  EXPECT_EQ(r.content, "Replaced 1 occurrence(s) in " + (ws / "ends.h").string());
  EXPECT_EQ(ws.read("ends.h"), "X\n#endif\n");

  ws.write("same", "same text");
  r = zuv::platform::block_on(edit.execute({{"file_path", "same"}, {"old_string", "text"}, {"new_string", "text"}}, ctx));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(ws.read("same"), "same text");
}

TEST_F(FileTools, EditEmptyOldString) {
  ws.write("empty", "");
  auto r = zuv::platform::block_on(edit.execute({{"file_path", "empty"}, {"old_string", ""}, {"new_string", "fresh"}}, ctx));
  EXPECT_EQ(r.content, "Replaced 1 occurrence(s) in " + (ws / "empty").string());
  EXPECT_EQ(ws.read("empty"), "fresh");

  ws.write("chars", "a\xC3\xA9z");  // three characters, four bytes
  r = zuv::platform::block_on(edit.execute({{"file_path", "chars"}, {"old_string", ""}, {"new_string", "-"}}, ctx));
  EXPECT_EQ(r.content.rfind("old_string found 4 times in ", 0), 0u) << r.content;
  r = zuv::platform::block_on(edit.execute({{"file_path", "chars"}, {"old_string", ""}, {"new_string", "-"}, {"replace_all", true}}, ctx));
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
  for (const auto& [args, msg] : missing) EXPECT_EQ(zuv::platform::block_on(edit.execute(args, ctx)).content, msg);

  auto r = zuv::platform::block_on(edit.execute({{"file_path", "nope.txt"}, {"old_string", "a"}, {"new_string", "b"}}, ctx));
  EXPECT_EQ(r.content, "Failed to resolve path: No such file or directory");
  EXPECT_FALSE(ws.exists("nope.txt"));

  ws.write("bin", "\xff");
  r = zuv::platform::block_on(edit.execute({{"file_path", "bin"}, {"old_string", "a"}, {"new_string", "b"}}, ctx));
  EXPECT_EQ(r.content, "Failed to read file " + (ws / "bin").string() + ": file is not valid UTF-8");

  ws.write("t.txt", "hello");
  r = zuv::platform::block_on(edit.execute({{"file_path", "./sub/../t.txt"}, {"old_string", "zzz"}, {"new_string", "b"}}, ctx));
  EXPECT_EQ(r.content, "Failed to resolve path: No such file or directory");
  r = zuv::platform::block_on(edit.execute({{"file_path", "./t.txt"}, {"old_string", "zzz"}, {"new_string", "b"}}, ctx));
  EXPECT_EQ(r.content, "old_string not found in " + (ws / "t.txt").string());  // the canonical path

  outside.write("o.txt", "hello");
  ws.symlink("olink", outside / "o.txt");
  r = zuv::platform::block_on(edit.execute({{"file_path", "olink"}, {"old_string", "hello"}, {"new_string", "bye"}}, ctx));
  EXPECT_EQ(r.content, "Failed to resolve path: Path escapes workspace: olink");
  EXPECT_EQ(outside.read("o.txt"), "hello");

  // Editing keeps the file's mode and writes the link's target, not the link.
  auto p = ws.write("script.sh", "echo one\n");
  ::chmod(p.c_str(), 0755);
  ws.symlink("script-link", "script.sh");
  r = zuv::platform::block_on(edit.execute({{"file_path", "script-link"}, {"old_string", "one"}, {"new_string", "two"}}, ctx));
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
  auto r = zuv::platform::block_on(write.execute({{"file_path", name}, {"content", "v1"}}, ctx));
  ASSERT_TRUE(r.success) << r.content;
  r = zuv::platform::block_on(edit.execute({{"file_path", name}, {"old_string", "v1"}, {"new_string", "v2"}}, ctx));
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(ws.read(name), "v2");
}

// A text copied from what read shows of a CRLF file names its lines: its
// "\n" reads as "\r\n" and never as the "\n" of a "\r\n" alone, and every
// line the replacement writes takes the file's line end, whether the text
// was found as written or not. Files whose lines end in LF, or that have no
// line end, are edited as written.
TEST_F(FileTools, EditMultiLineTextInCrlfFiles) {
  struct Case {
    std::string before, old_string, new_string, after;
    bool replace_all = false;
  };
  const Case cases[] = {
      {"one\r\ntwo\r\nthree\r\n", "one\ntwo", "one\ntwo\nhalf", "one\r\ntwo\r\nhalf\r\nthree\r\n"},
      {"one\r\ntwo\r\nthree\r\n", "two\nthree\n", "2\n", "one\r\n2\r\n"},
      {"a\r\nb\r\na\r\nb\r\n", "a\nb", "c", "c\r\nc\r\n", true},
      // Found as written: the new lines still end as the file's do.
      {"one\r\ntwo\r\n", "one\r\ntwo", "1\n2", "1\r\n2\r\n"},
      {"one\r\ntwo\r\nthree\r\n", "two", "two\nhalf", "one\r\ntwo\r\nhalf\r\nthree\r\n"},
      // Texts that begin or end at a line end, as copied from a blank line on.
      {"a\r\n\r\nb\r\n", "\nb", "X\nY", "a\r\nX\r\nY\r\n"},
      {"a\r\n\r\nb\r\n", "\n\nb\n", "\nc\n", "a\r\nc\r\n"},
      {"one\r\ntwo\r\nthree\r\n", "one\n", "", "two\r\nthree\r\n"},
      {"one\r\ntwo\r\nthree\r\n", "\nthree", "\n3", "one\r\ntwo\r\n3\r\n"},
      {"a\r\nb\r\n", "\n", "\n\n", "a\r\n\r\nb\r\n\r\n", true},
      // LF files and files without a line end: as written, to the byte.
      {"a\n\nb\n", "\nb", "X\nY", "a\nX\nY\n"},
      {"x\none\r\ntwo\n", "one", "1\n", "x\n1\n\r\ntwo\n"},
      {"abc", "b", "x\ny", "ax\nyc"},
      // Mixed: the "\r\n" written already stays one.
      {"one\r\ntwo\r\nthree\r\n", "one\r\ntwo\nthree", "x\r\ny\nz", "x\r\ny\r\nz\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zuv::platform::debug_quoted(c.before) + " " + zuv::platform::debug_quoted(c.old_string));
    ws.write("crlf.txt", c.before);
    auto r = zuv::platform::block_on(edit.execute({{"file_path", "crlf.txt"},
                           {"old_string", c.old_string},
                           {"new_string", c.new_string},
                           {"replace_all", c.replace_all}},
                          ctx));
    ASSERT_TRUE(r.success) << r.content;
    EXPECT_EQ(ws.read("crlf.txt"), c.after);
  }
  // A file whose lines end mostly in LF still names its CRLF lines as read
  // shows them.
  ws.write("lf.txt", "x\none\r\ntwo\n");
  auto r = zuv::platform::block_on(edit.execute({{"file_path", "lf.txt"}, {"old_string", "one\ntwo"}, {"new_string", "1"}}, ctx));
  EXPECT_TRUE(r.success) << r.content;
  EXPECT_EQ(ws.read("lf.txt"), "x\n1\n");
  // Two matches once read as CRLF: the count names them.
  ws.write("two.txt", "a\r\nb\r\na\r\nb\r\n");
  r = zuv::platform::block_on(edit.execute({{"file_path", "two.txt"}, {"old_string", "a\nb"}, {"new_string", "c"}}, ctx));
  EXPECT_TRUE(r.content.starts_with("old_string found 2 times in ")) << r.content;
  // A leading "\n" that stands only inside "\r\n": as the line end it is.
  ws.write("one.txt", "a\r\n\r\nb\r\n");
  r = zuv::platform::block_on(edit.execute({{"file_path", "one.txt"}, {"old_string", "\n"}, {"new_string", "-"}}, ctx));
  EXPECT_TRUE(r.content.starts_with("old_string found 3 times in ")) << r.content;
}

// Where a file mixes its line ends, read shows "p\r\nq" and "p\nq" alike: a
// text naming one names both, and uniqueness counts both. The lines a
// replacement writes end as most of the file's lines do, a lone "\r" included.
TEST_F(FileTools, EditCountsEveryPlaceReadShowsAlikeAndWritesTheFilesLineEnd) {
  struct Case {
    std::string before, old_string, new_string;
    bool replace_all;
    std::string after;  // empty: refused as found twice
  };
  const Case cases[] = {
      {"p\r\nq\r\np\nq\n", "p\nq", "x", false, ""},
      {"p\r\nq\r\np\nq\n", "p\nq", "x", true, "x\r\nx\n"},
      {"p\nq\np\r\nq\r\n", "p\nq", "x", false, ""},
      {"p\r\nq\np\nq\nz\n", "p\nq", "x", false, ""},
      {"p\r\nq\r\np\nq\n", "p\r\nq", "y", false, "y\r\np\nq\n"},  // the "\r" written names one place
      {"p\r\nq\r\np\nq\n", "\nq", "Q", true, "pQ\r\npQ\n"},
      {"a\r\nb\nc\r\nd\r\n", "b\nc", "B\nC", false, "a\r\nB\r\nC\r\nd\r\n"},
      {"a\nb\r\nc\nd\n", "b\nc", "B\nC", false, "a\nB\nC\nd\n"},
      // Lone "\r" line ends (no "\n" in the file): new lines take them too.
      {"a\rb\rc\r", "b", "x\ny", false, "a\rx\ry\rc\r"},
      {"a\rb\r", "a\rb", "1\n2\n3", false, "1\r2\r3\r"},
      {"a\rb\rc\n", "c", "x\ny", false, "a\rb\rx\ry\n"},
      {"a\rb\nc\n", "c", "x\ny", false, "a\rb\nx\ny\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(zuv::platform::debug_quoted(c.before) + " " + zuv::platform::debug_quoted(c.old_string));
    ws.write("mixed.txt", c.before);
    auto r = zuv::platform::block_on(edit.execute({{"file_path", "mixed.txt"},
                                                   {"old_string", c.old_string},
                                                   {"new_string", c.new_string},
                                                   {"replace_all", c.replace_all}},
                                                  ctx));
    if (c.after.empty()) {
      EXPECT_TRUE(r.content.starts_with("old_string found 2 times in ")) << r.content;
      EXPECT_EQ(ws.read("mixed.txt"), c.before);
    } else {
      ASSERT_TRUE(r.success) << r.content;
      EXPECT_EQ(ws.read("mixed.txt"), c.after);
    }
  }
}

TEST_F(FileTools, EditWritesAFileWithSeveralLinksInPlace) {
  ws.write("f.txt", "old\n");
  ASSERT_EQ(::link((ws / "f.txt").c_str(), (ws / "hard.txt").c_str()), 0);
  auto r = zuv::platform::block_on(edit.execute({{"file_path", "f.txt"}, {"old_string", "old"}, {"new_string", "a longer new text"}}, ctx));
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(ws.read("hard.txt"), "a longer new text\n");
  r = zuv::platform::block_on(edit.execute({{"file_path", "hard.txt"}, {"old_string", "a longer new text"}, {"new_string", "s"}}, ctx));
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ(ws.read("f.txt"), "s\n");  // cut to the new length
  struct stat a {}, b {};
  ::stat((ws / "f.txt").c_str(), &a);
  ::stat((ws / "hard.txt").c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(a.st_nlink, 2u);
}

// Every name of a file with several links sees what write wrote; a file with
// one name is still replaced as a whole, never half written.
TEST_F(FileTools, WriteOverAFileWithSeveralLinksWritesItInPlace) {
  ws.write("h1", "old text, longer than the new\n");
  ASSERT_EQ(::link((ws / "h1").c_str(), (ws / "h2").c_str()), 0);
  struct stat before {}, h1 {}, h2 {};
  ::stat((ws / "h1").c_str(), &before);
  auto r = zuv::platform::block_on(write.execute({{"file_path", "h1"}, {"content", "new\n"}}, ctx));
  ASSERT_TRUE(r.success) << r.content;
  EXPECT_EQ((*r.metadata)["before"], "old text, longer than the new\n");
  EXPECT_EQ(ws.read("h2"), "new\n");
  ::stat((ws / "h1").c_str(), &h1);
  ::stat((ws / "h2").c_str(), &h2);
  EXPECT_EQ(h1.st_ino, before.st_ino);
  EXPECT_EQ(h2.st_ino, before.st_ino);
  EXPECT_EQ(h1.st_nlink, 2u);

  ws.write("one", "a");
  struct stat one_before {}, one_after {};
  ::stat((ws / "one").c_str(), &one_before);
  ASSERT_TRUE(zuv::platform::block_on(write.execute({{"file_path", "one"}, {"content", "b"}}, ctx)).success);
  ::stat((ws / "one").c_str(), &one_after);
  EXPECT_NE(one_before.st_ino, one_after.st_ino);
  EXPECT_EQ(ws.read("one"), "b");
}
