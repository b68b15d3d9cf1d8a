// The grep tool on real trees: output format, context windows, filters,
// ignore files, binary and non-UTF-8 files, line semantics and truncation.
#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/search_helpers.hpp"
#include "platform/runtime.hpp"
#include "platform/subprocess.hpp"
#include "support/peers.hpp"
#include "tools/builtin/glob.hpp"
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
  // A filter that does not compile is refused as the glob tool refuses it,
  // not dropped: searching every file would answer a question not asked.
  for (const std::string bad : {"[oops", "*.{c,{h,cc}}", "*.{rs"}) {
    auto r = run({{"pattern", "needle"}, {"glob", bad}});
    EXPECT_FALSE(r.success) << bad;
    EXPECT_TRUE(r.content.starts_with("Invalid glob pattern '" + bad + "': ")) << r.content;
  }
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

namespace {

// ripgrep's answer to a search of `dir`, run without a shell.
zuv::platform::CompletedProcess ripgrep(const std::string& dir, std::vector<std::string> args) {
  zuv::platform::SubprocessOptions opts;
  opts.program = "rg";
  opts.args = {"--no-config"};
  opts.args.insert(opts.args.end(), args.begin(), args.end());
  opts.cwd = dir;
  return zuv::platform::block_on(zuv::platform::run_to_completion(std::move(opts)));
}

std::optional<std::string> ripgrep_missing() {
  if (have_ripgrep()) return std::nullopt;
  return std::string("ripgrep (rg) is not installed; scripts/install installs it");
}

// Lines of the text files below `root` (to `limit` files), each once.
void add_lines(const std::filesystem::path& root, const std::function<bool(const std::filesystem::path&)>& take,
               const std::function<void(std::string)>& add, int limit) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return;
  int files = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator() && files < limit; it.increment(ec)) {
    if (!it->is_regular_file(ec) || !take(it->path())) continue;
    ++files;
    std::ifstream in(it->path());
    for (std::string line; std::getline(in, line);) add(std::move(line));
  }
}

}  // namespace

// The glob filter is refused exactly where the glob tool refuses the same
// pattern, with its message, and where ripgrep refuses it as a -g filter:
// over a table of shapes and over the globs real projects write (the section
// names of .editorconfig files, ignore-file lines and package "files" lists
// found on this machine). The glob tool reads a "\\" as "/", so patterns
// holding one are compared with ripgrep alone. The shapes ripgrep reads and
// the shared dialect refuses (in the glob tool too) are a "**" inside a name,
// which ripgrep takes as "*", and a "}" that closes no group, which it takes
// as itself.
TEST_F(Grep, GlobFiltersAreRefusedAsTheGlobToolAndRipgrepRefuseThem) {
  ZUV_REQUIRE_PEER(ripgrep_missing());
  ws.write("a.c", "needle\n");
  ws.write("b.h", "needle\n");
  builtin::GlobTool glob;
  std::set<std::string> globs = {"[oops", "*.{c,{h,cc}}", "*.{txt,{x}}", "*.{a,b", "{", "[]", "[!]", "[z-a]", "\\",
                                 "*\\", "*.rs", "**", "*.{txt}", "[a-]", "}", "a}", ",", "{,}", "*.[ch]", "[[]",
                                 "[^a]*", "{a,b}{c,d}", "{}", "x/**/y", "**/a.c", "*.{c,h}", "[!a].c", "\\*.c",
                                 "a**", "**a", "x/a**/y"};
  const auto source = zuv::testing::source_dir();
  auto add = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line.size() > 200) return;
    if (line[0] == '!') line.erase(0, 1);  // an ignore file's negation is no part of the glob
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') line = line.substr(1, line.size() - 2);
    if (!line.empty() && std::find(line.begin(), line.end(), '\0') == line.end()) globs.insert(line);
  };
  auto section_names = [&](std::string line) {
    if (line.size() > 2 && line.front() == '[' && std::find(line.begin(), line.end(), ']') != line.end()) add(line);
  };
  auto named = [](std::initializer_list<const char*> names) {
    return [names](const std::filesystem::path& p) {
      for (const char* n : names) if (p.filename() == n) return true;
      return false;
    };
  };
  for (const auto& root : {source / "tests/node/node_modules", std::filesystem::path("/usr/share"),
                           std::filesystem::path("/usr/lib")}) {
    add_lines(root, named({".editorconfig"}), section_names, 200);
    add_lines(root, named({".gitignore", ".npmignore", ".eslintignore", ".prettierignore"}), add, 200);
  }
  add_lines(source, [](const std::filesystem::path& p) { return p == zuv::testing::source_dir() / ".gitignore"; },
            add, 1);
  int refused = 0, read = 0;
  std::vector<std::string> differ;
  for (const auto& g : globs) {
    SCOPED_TRACE(g);
    const auto r = run({{"pattern", "needle"}, {"glob", g}});
    const auto by_glob = zuv::platform::block_on(glob.execute({{"pattern", g}}, ctx));
    const bool ours = !r.success;
    if (g.find('\\') == std::string::npos) {
      EXPECT_EQ(ours, !by_glob.success) << r.content << "\n" << by_glob.content;
      if (ours) {
        EXPECT_EQ(r.content, by_glob.content);
      }
    }
    const auto rg = ripgrep(ws.str(), {"-l", "-g", g, "needle", "."});
    ASSERT_TRUE(rg.status.code) << rg.stderr_text;
    const bool theirs = *rg.status.code == 2;
    if (ours != theirs) differ.push_back(g);
    (ours ? refused : read) += 1;
  }
  std::cout << "[ corpus   ] " << globs.size() << " globs: " << refused << " refused, " << read << " read; "
            << differ.size() << " verdicts differ from ripgrep\n";
  for (const auto& g : differ) {
    const bool lone_brace = g.find('}') != std::string::npos && g.find('{') == std::string::npos;
    EXPECT_TRUE(g.find("**") != std::string::npos || lone_brace) << "ripgrep disagrees on " << g;
  }
  EXPECT_GT(globs.size(), 60u);
}

// A pattern that can only match across a line break is refused with the
// reason, where ripgrep (which also matches line by line) refuses it: over a
// table of the ways to write a line feed, and over the lines of this
// project's sources that hold an escape, taken as patterns. Patterns either
// dialect cannot compile are left out of the comparison.
TEST_F(Grep, PatternsThatMatchALineBreakAreRefusedAsRipgrepRefusesThem) {
  ZUV_REQUIRE_PEER(ripgrep_missing());
  ws.write("f.txt", "bar\nfoo\n");
  struct Case {
    std::string pattern;
    bool refused;
  };
  const std::vector<Case> table = {
      {"bar\\nfoo", true},  {"bar\nfoo", true},   {"\\n", true},       {"[\\n]", true},   {"[\\x0a]", true},
      {"\\x0A", true},      {"\\x{a}", true},     {"(?i)\\n", true},   {"a|\\n", true},   {"(\\n)?x", true},
      {"a[\\na]", false},   {"[^\\n]", false},    {"[\\n-\\r]", false}, {"\\s", false}, {"[^a]", false},
      {"(?s).", false},     {"bar$", false},      {"\\\\n", false},    {"[\\\\n]", false}, {"[[:space:]]", false},
      {"\\Q\\n\\E", false}, {"\\012", true},     {"\\12", true},      {"\\0", false},    {"\\x{0A}+", true},
  };
  std::vector<Case> cases = table;
  std::set<std::string> seen;
  auto add = [&](std::string line) {
    if (std::find(line.begin(), line.end(), '\\') == line.end() || line.size() > 300 || !seen.insert(line).second)
      return;
    cases.push_back({line, false});
  };
  const auto source = zuv::testing::source_dir();
  auto sources = [](const std::filesystem::path& p) { return p.extension() == ".cpp" || p.extension() == ".hpp"; };
  add_lines(source / "core/src/tools", sources, add, 400);
  add_lines(source / "platform", sources, add, 400);
  int compared = 0, refused = 0;
  std::vector<std::string> differ;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.pattern);
    const auto r = run({{"pattern", c.pattern}});
    const bool line_break = !r.success && r.content.ends_with("it matches a line break, but each line is matched on its own");
    const bool invalid = !r.success && !line_break;
    const auto rg = ripgrep(ws.str(), {"-e", c.pattern, "f.txt"});
    ASSERT_TRUE(rg.status.code) << rg.stderr_text;
    const bool rg_line_break = *rg.status.code == 2 && rg.stderr_text.find("is not allowed in a regex") != std::string::npos;
    const bool rg_invalid = *rg.status.code == 2 && !rg_line_break;
    if (i < table.size()) {
      EXPECT_EQ(line_break, c.refused) << r.content;
      if (c.refused) {
        EXPECT_EQ(r.content,
                  "Invalid regex pattern '" + c.pattern + "': it matches a line break, but each line is matched on its own");
      }
    }
    if (invalid || rg_invalid) continue;  // one dialect lacks the syntax
    ++compared;
    refused += line_break;
    if (line_break != rg_line_break) differ.push_back(c.pattern);
  }
  std::cout << "[ corpus   ] " << cases.size() << " patterns, " << compared << " compiled by both: " << refused
            << " refused for a line break; " << differ.size() << " verdicts differ from ripgrep\n";
  EXPECT_EQ(differ, std::vector<std::string>{});
  EXPECT_GT(compared, 150);
  EXPECT_GT(refused, 20);
}
