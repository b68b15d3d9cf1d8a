// The grep tool on real trees: output format, context windows, filters,
// ignore files, binary and non-UTF-8 files, line semantics and truncation.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/search_helpers.hpp"
#include "platform/runtime.hpp"
#include "tools/builtin/grep.hpp"

using namespace zuv::tools;
using zuv::Value;
using zuv::testing::ScopedHome;
using zuv::testing::TempWorkspace;

namespace {

class Grep : public ::testing::Test {
 protected:
  ScopedHome home;
  TempWorkspace ws;
  ToolContext ctx{ws.path()};
  builtin::GrepTool grep;

  ToolOutput run(Value args) {
    auto r = zuv::platform::block_on(grep.execute(args, ctx));
    EXPECT_FALSE(r.metadata);
    return r;
  }
  // The match lines of an answer, sorted (the walk order is the file system's).
  std::vector<std::string> hits(Value args) {
    auto r = run(std::move(args));
    EXPECT_TRUE(r.success) << r.content;
    std::vector<std::string> out;
    for (auto& l : zuv::testing::split_lines(r.content)) {
      if (l.starts_with(">")) out.push_back(l);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string numbered_lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += (i == 5 || i == 6 || i == 1 ? "hit " : "line ") + std::to_string(i) + "\n";
  return s;
}

}  // namespace

TEST_F(Grep, SingleMatchFormat) {
  ws.write("src/main.rs", "use x;\n\nfn main() {}\n");
  auto r = run({{"pattern", "fn main"}});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.content, ">src/main.rs:3: fn main() {}\n\n1 match(es) in 1 file(s)");
  r = run({{"pattern", "absent"}});
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.content, "No matches found for pattern: absent");
  r = run({{"pattern", "x"}, {"path", "nope"}});
  EXPECT_EQ(r.content, "No matches found for pattern: x");
}

TEST_F(Grep, ContextWindowsAreNotMerged) {
  ws.write("f.txt", numbered_lines(8));
  auto r = run({{"pattern", "hit"}, {"context", 1}});
  EXPECT_EQ(r.content,
            ">f.txt:1: hit 1\n"
            " f.txt:2: line 2\n"
            "--\n"
            " f.txt:4: line 4\n"
            ">f.txt:5: hit 5\n"
            " f.txt:6: hit 6\n"
            "--\n"
            " f.txt:5: hit 5\n"
            ">f.txt:6: hit 6\n"
            " f.txt:7: line 7\n"
            "--\n"
            "\n3 match(es) in 1 file(s)");
  ws.write("g.txt", "a\nhit\n");  // the last line's window ends at the file's end
  r = run({{"pattern", "hit"}, {"path", "g.txt"}, {"context", 5}});
  EXPECT_EQ(r.content, " g.txt:1: a\n>g.txt:2: hit\n--\n\n1 match(es) in 1 file(s)");
  // A negative or fractional context counts as absent.
  r = run({{"pattern", "hit"}, {"path", "g.txt"}, {"context", -1}});
  EXPECT_EQ(r.content, ">g.txt:2: hit\n\n1 match(es) in 1 file(s)");
  r = run({{"pattern", "hit"}, {"path", "g.txt"}, {"context", 1.5}});
  EXPECT_EQ(r.content, ">g.txt:2: hit\n\n1 match(es) in 1 file(s)");
}

TEST_F(Grep, CaseFlagAndInvalidExpressions) {
  ws.write("t.txt", "// TODO: later\n");
  EXPECT_EQ(hits({{"pattern", "todo"}, {"-i", true}}), std::vector<std::string>{">t.txt:1: // TODO: later"});
  EXPECT_TRUE(hits({{"pattern", "todo"}, {"-i", "true"}}).empty());
  EXPECT_EQ(hits({{"pattern", "(?i)todo"}}).size(), 1u);
  auto r = run({{"pattern", "(unclosed"}});
  EXPECT_FALSE(r.success);
  EXPECT_TRUE(r.content.starts_with("Invalid regex pattern '(unclosed': ")) << r.content;
  r = run({{"pattern", "(unclosed"}, {"-i", true}});
  EXPECT_TRUE(r.content.starts_with("Invalid regex pattern '(unclosed': ")) << r.content;
  r = run(Value::object());
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.content, "pattern parameter is required");
}

TEST_F(Grep, FileNameFilter) {
  ws.write("src/a.rs", "needle\n");
  ws.write("src/b.ts", "needle\n");
  ws.write("src/c.tsx", "needle\n");
  ws.write("top.rs", "needle\n");
  EXPECT_EQ(hits({{"pattern", "needle"}, {"path", "src"}, {"glob", "*.rs"}}),
            std::vector<std::string>{">src/a.rs:1: needle"});
  EXPECT_EQ(hits({{"pattern", "needle"}, {"glob", "*.{ts,tsx}"}}).size(), 2u);
  EXPECT_TRUE(hits({{"pattern", "needle"}, {"glob", "src/*.rs"}}).empty());  // names hold no '/'
  EXPECT_EQ(hits({{"pattern", "needle"}, {"glob", "[oops"}}).size(), 4u);  // no usable filter: everything
  // A file named as the root is searched whatever the filter says.
  EXPECT_EQ(hits({{"pattern", "needle"}, {"path", "top.rs"}, {"glob", "*.ts"}}),
            std::vector<std::string>{">top.rs:1: needle"});
}

TEST_F(Grep, IgnoreFilesHiddenFilesAndLinks) {
  ws.write(".gitignore", "ignored.txt\n");
  ws.write("ignored.txt", "needle\n");
  ws.write(".hidden/h.txt", "needle\n");
  ws.write("real.txt", "needle\n");
  ws.symlink("link.txt", ws / "real.txt");
  EXPECT_EQ(hits({{"pattern", "needle"}}),
            (std::vector<std::string>{">.hidden/h.txt:1: needle", ">ignored.txt:1: needle", ">real.txt:1: needle"}));

  zuv::testing::git_init(ws.path());
  EXPECT_EQ(hits({{"pattern", "needle"}}),
            (std::vector<std::string>{">.hidden/h.txt:1: needle", ">real.txt:1: needle"}));
  EXPECT_EQ(hits({{"pattern", "needle"}, {"path", "ignored.txt"}}),
            std::vector<std::string>{">ignored.txt:1: needle"});  // named directly
  // A file outside the workspace shows with its full path.
  TempWorkspace other("zuv-other");
  other.write("o.txt", "needle\n");
  EXPECT_EQ(hits({{"pattern", "needle"}, {"path", other.str()}}),
            std::vector<std::string>{">" + other.str() + "/o.txt:1: needle"});
}

TEST_F(Grep, BinaryAndNonUtf8FilesAreSkipped) {
  ws.write("bin.dat", std::string("\x7f" "ELF\x02\x01\xff\xfe needle \x00\x80", 16));
  ws.write("latin1.txt", "caf\xe9 needle\n");
  ws.write("ok.txt", "caf\xc3\xa9 needle\n");
  ws.write(std::string("bad\xff") + "name.txt", "needle\n");
  auto got = hits({{"pattern", "needle"}});
  EXPECT_EQ(got, (std::vector<std::string>{">bad\xef\xbf\xbdname.txt:1: needle", ">ok.txt:1: café needle"}));
}

TEST_F(Grep, EachLineIsMatchedOnItsOwn) {
  ws.write("l.txt", "a\nb\nfoo\r\nx foo\nfoo bar\n");
  EXPECT_TRUE(hits({{"pattern", "a\\sb"}}).empty());  // never across a line end
  EXPECT_TRUE(hits({{"pattern", "a[^x]b"}}).empty());
  EXPECT_EQ(hits({{"pattern", "^b$"}}), std::vector<std::string>{">l.txt:2: b"});
  EXPECT_EQ(hits({{"pattern", "^foo$"}}), std::vector<std::string>{">l.txt:3: foo"});  // "\r" removed first
  EXPECT_EQ(hits({{"pattern", "\\Afoo\\z"}}), std::vector<std::string>{">l.txt:3: foo"});
  EXPECT_EQ(hits({{"pattern", "(?-m)^foo"}}), (std::vector<std::string>{">l.txt:3: foo", ">l.txt:5: foo bar"}));
  EXPECT_EQ(hits({{"pattern", "foo\\s"}}), std::vector<std::string>{">l.txt:5: foo bar"});
  EXPECT_EQ(hits({{"pattern", "foo$"}}), (std::vector<std::string>{">l.txt:3: foo", ">l.txt:4: x foo"}));
  EXPECT_EQ(hits({{"pattern", "x*"}}).size(), 5u);  // an empty match counts, once per line
  ws.write("empty.txt", "");
  ws.write("nl.txt", "\n");
  EXPECT_EQ(hits({{"pattern", "^$"}}), std::vector<std::string>{">nl.txt:1: "});
}

TEST_F(Grep, PatternsWithAndWithoutALeadingLiteral) {
  ws.write("w.txt", "color\ncolour\ncolouur\nabd\nhello world\nhelloXworld\nbar only\n");
  EXPECT_EQ(hits({{"pattern", "colou?r"}}), (std::vector<std::string>{">w.txt:1: color", ">w.txt:2: colour"}));
  EXPECT_EQ(hits({{"pattern", "colou{2}r"}}), std::vector<std::string>{">w.txt:3: colouur"});
  EXPECT_EQ(hits({{"pattern", "abc{0}d"}}), std::vector<std::string>{">w.txt:4: abd"});
  EXPECT_EQ(hits({{"pattern", "hello.world"}}).size(), 2u);
  EXPECT_EQ(hits({{"pattern", "foo|bar"}}), std::vector<std::string>{">w.txt:7: bar only"});
  EXPECT_EQ(hits({{"pattern", "world$"}}).size(), 2u);
}

TEST_F(Grep, OutputIsCutAfterTheCap) {
  const std::string line(99, 'x');
  std::string text;
  for (int i = 0; i < 3000; ++i) text += line + "\n";
  ws.write("big.txt", text);
  // The cap is checked before each match, so the output passes it by one line.
  std::string want;
  int shown = 0;
  while (want.size() <= builtin::GrepTool::kMaxOutputBytes) {
    ++shown;
    want += fmt::format(">big.txt:{}: {}\n", shown, line);
  }
  want += "\n... (output truncated)\n" + fmt::format("Found {} matches in 1 files (output truncated)", shown);
  auto r = run({{"pattern", "x"}});
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.content, want);
}

namespace {

// ripgrep's matching lines of the workspace in this tool's format, sorted.
std::vector<std::string> ripgrep_hits(const TempWorkspace& ws, const std::string& pattern) {
  std::string cmd = "cd '" + ws.str() + "' && rg --no-config --hidden -n --no-heading -H -e '" + pattern + "' 2>/dev/null";
  std::vector<std::string> out;
  const std::string text = zuv::testing::capture_output(cmd);
  for (auto& l : zuv::testing::split_lines(text)) {
    auto a = l.find(':'), b = l.find(':', a + 1);
    // ripgrep shows a CRLF line with its "\r"; this tool without, as read does.
    if (l.ends_with('\r')) l.pop_back();
    out.push_back(">" + l.substr(0, b) + ": " + l.substr(b + 1));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool have_ripgrep() { return std::system("rg --version >/dev/null 2>&1") == 0; }

}  // namespace

// A file with a NUL byte is binary, as ripgrep and git decide, though it be
// valid UTF-8 (an archive of text files): it is not reported, and no output
// line carries a NUL.
TEST_F(Grep, FilesWithNulBytesAreBinaryAsRipgrepSees) {
  if (!have_ripgrep()) {
    if (std::getenv("CI")) FAIL() << "ripgrep (rg) is not installed; scripts/install installs it";
    GTEST_SKIP() << "ripgrep (rg) is not installed";
  }
  ws.write("note.txt", "TODO: fix me\n");
  std::string tar = "cd '" + ws.str() + "' && tar cf notes.tar note.txt";
  ASSERT_EQ(std::system(tar.c_str()), 0);
  ws.write("nul_after.txt", std::string("TODO first\n\0after\n", 18));
  ws.write("nul_before.txt", std::string("x\0y\nTODO second\n", 16));
  ws.write("plain.md", "# TODO\nnothing\nlast TODO");
  ws.write("crlf.txt", "TODO one\r\nTODO two\r\n");
  for (const std::string pattern : {"TODO", "fix", "T.DO", "^TODO"}) {
    SCOPED_TRACE(pattern);
    auto r = run({{"pattern", pattern}});
    EXPECT_EQ(r.content.find('\0'), std::string::npos);
    EXPECT_EQ(hits({{"pattern", pattern}}), ripgrep_hits(ws, pattern));
  }
  EXPECT_EQ(hits({{"pattern", "TODO"}}),
            (std::vector<std::string>{">crlf.txt:1: TODO one", ">crlf.txt:2: TODO two", ">note.txt:1: TODO: fix me",
                                      ">plain.md:1: # TODO", ">plain.md:3: last TODO"}));
  // Wherever the NUL stands: the file is read whole.
  std::string late(200000, 'x');
  late += "\nTODO late\n";
  late += '\0';
  ws.write("late.bin", late);
  EXPECT_EQ(run({{"pattern", "late"}}).content, "No matches found for pattern: late");
}
