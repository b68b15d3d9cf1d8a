// The glob tool on real trees, and the executor's refusal of patterns that
// could leave the workspace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/search_helpers.hpp"
#include "support/temp_workspace.hpp"
#include "tools/builtin/builtin.hpp"
#include "tools/builtin/glob.hpp"
#include "tools/builtin/grep.hpp"
#include "tools/executor.hpp"

using namespace zuv::tools;
using zuv::Value;
using zuv::testing::TempWorkspace;

namespace {

class GlobTool : public ::testing::Test {
 protected:
  TempWorkspace ws;
  ToolContext ctx{ws.path()};
  builtin::GlobTool glob;

  std::string run(Value args) {
    auto r = zuv::platform::block_on(glob.execute(args, ctx));
    EXPECT_TRUE(r.success) << r.content;
    EXPECT_FALSE(r.metadata);
    return r.content;
  }
};

}  // namespace

TEST_F(GlobTool, RecursiveHiddenAndRelativeToWorkspace) {
  ws.write("src/main.rs", "");
  ws.write("src/a/b/lib.rs", "");
  ws.write(".hidden/x.rs", "");
  ws.write("top.rs", "");
  ws.write("README.md", "");
  ws.write("docs/README.md", "");
  ws.write("src/main.RS.txt", "");
  EXPECT_EQ(run({{"pattern", "**/*.rs"}}), ".hidden/x.rs\nsrc/a/b/lib.rs\nsrc/main.rs\ntop.rs\n\n4 file(s) found");
  EXPECT_EQ(run({{"pattern", "*.md"}, {"path", "docs"}}), "docs/README.md\n\n1 file(s) found");
  EXPECT_EQ(run({{"pattern", "src/**/*.rs"}}), "src/a/b/lib.rs\nsrc/main.rs\n\n2 file(s) found");
  EXPECT_EQ(run({{"pattern", "src\\*.rs"}}), "src/main.rs\n\n1 file(s) found");  // '\' reads as '/'
  EXPECT_EQ(run({{"pattern", "*.RS"}}), "No files found matching pattern: *.RS");
  // Directories match too, without a trailing '/'.
  EXPECT_EQ(run({{"pattern", "*"}, {"path", "src"}}), "src/a\nsrc/main.RS.txt\nsrc/main.rs\n\n3 file(s) found");
  EXPECT_EQ(run({{"pattern", "src/**"}}), "src\nsrc/a\nsrc/a/b\n\n3 file(s) found");
  EXPECT_EQ(run({{"pattern", "[!a-r]*"}}), ".hidden\nREADME.md\nsrc\ntop.rs\n\n4 file(s) found");
  EXPECT_EQ(run({{"pattern", "**/*.rs"}, {"path", "missing"}}), "No files found matching pattern: **/*.rs");
}

TEST_F(GlobTool, ArgumentsAndInvalidPatterns) {
  auto r = zuv::platform::block_on(glob.execute(Value::object(), ctx));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.content, "pattern parameter is required");
  r = zuv::platform::block_on(glob.execute({{"pattern", 3}}, ctx));
  EXPECT_EQ(r.content, "pattern parameter is required");
  for (const char* bad : {"a**", "src/[abc", "**/*.{c,h", "{a,{b}}"}) {
    r = zuv::platform::block_on(glob.execute({{"pattern", bad}}, ctx));
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.content.starts_with(std::string("Invalid glob pattern '") + bad + "': ")) << r.content;
  }
}

TEST_F(GlobTool, LinksAreListedButNotEntered) {
  TempWorkspace outside("zuv-outside");
  outside.write("secret.rs", "");
  ws.write("in/a.rs", "");
  ws.symlink("out", outside.path());
  ws.symlink("loop", ws.path());
  EXPECT_EQ(run({{"pattern", "**/*.rs"}}), "in/a.rs\n\n1 file(s) found");
  EXPECT_EQ(run({{"pattern", "out/*.rs"}}), "No files found matching pattern: out/*.rs");
  EXPECT_EQ(run({{"pattern", "*"}}), "in\nloop\nout\n\n3 file(s) found");
  // An absolute pattern (direct calls only) follows its literal head and keeps absolute paths.
  EXPECT_EQ(run({{"pattern", outside.str() + "/*.rs"}}), outside.str() + "/secret.rs\n\n1 file(s) found");
}

TEST_F(GlobTool, UnreadableDirectoryIsSkippedWithWarning) {
  // A path longer than the system allows cannot be opened, even by root.
  ws.write("ok/a.txt", "");
  int fd = ::open(ws.path().c_str(), O_RDONLY | O_DIRECTORY);
  const std::string name(200, 'd');
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
  zuv::testing::LogCapture logs;
  EXPECT_EQ(run({{"pattern", "**/*.txt"}}), "ok/a.txt\n\n1 file(s) found");
  auto warns = logs.at(zuv::platform::log::Level::Warn);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].message.starts_with("Glob entry error: " + ws.str() + "/ddd"));
  EXPECT_TRUE(warns[0].message.ends_with(": File name too long")) << warns[0].message;
}

TEST_F(GlobTool, BoundaryRefusalOfEscapingPatterns) {
  for (const char* bad : {"/etc/*", "../*", "src/../../x", "..\\*", "{src,..}/*", "{/etc,src}/*", "x/{a,../..}/y"}) {
    auto msg = builtin::glob_pattern_boundary_violation({{"pattern", bad}}, ctx);
    ASSERT_TRUE(msg) << bad;
    EXPECT_EQ(*msg, fmt::format("Workspace boundary violation: tool 'glob' path '{}' escapes workspace '{}'", bad,
                                ws.str()));
  }
  for (const char* fine : {"**/*.rs", "a..b/*", "..x", "{a,b}/*.{c,h}", "{..x,y}/*"}) {
    EXPECT_FALSE(builtin::glob_pattern_boundary_violation({{"pattern", fine}}, ctx)) << fine;
  }
  EXPECT_FALSE(builtin::glob_pattern_boundary_violation(Value::object(), ctx));

  // The executor checks "path" as for every path tool.
  auto exec = new_with_command_env_opt(ws.str(), nullptr);
  exec->registry()->register_builtin(std::make_shared<builtin::GlobTool>());
  try {
    zuv::platform::block_on(exec->execute_with_context("glob", {{"pattern", "*"}, {"path", "/"}}, ctx));
    FAIL() << "escaping path accepted";
  } catch (const zuv::Error& e) {
    EXPECT_EQ(e.message(), "Workspace boundary violation: tool 'glob' path '/' escapes workspace '" + ws.str() + "'");
  }
}

namespace {

// Python's recursive glob of `pattern` in the workspace, hidden names
// included, its brace groups written out by hand (Python has none) and the
// results merged, a trailing '/' dropped; sorted, in this tool's answer format.
std::string python_glob(const TempWorkspace& ws, const std::string& pattern) {
  std::string cmd = "cd '" + ws.str() +
                    "' && /usr/bin/python3 -c 'import glob, sys\n"
                    "def expand(p):\n"
                    "    i = p.find(\"{\")\n"
                    "    if i < 0: return [p]\n"
                    "    j = p.index(\"}\", i)\n"
                    "    return [q for a in p[i + 1:j].split(\",\") for q in expand(p[:i] + a + p[j + 1:])]\n"
                    "r = sorted({p.rstrip(\"/\") for e in expand(sys.argv[1])\n"
                    "           for p in glob.glob(e, recursive=True, include_hidden=True)} - {\"\"})\n"
                    "print(\"\\n\".join(r) + \"\\n\\n%d file(s) found\" % len(r) if r else \"\", end=\"\")' '" +
                    pattern + "'";
  const std::string out = zuv::testing::capture_output(cmd);
  return out.empty() ? "No files found matching pattern: " + pattern : out;
}

}  // namespace

// Links to directories inside the workspace are followed, as the file system
// (and Python's glob) resolves them; "**" enters each real directory once, so
// a cycle ends. A pattern ending in '/' names directories only.
TEST_F(GlobTool, ThroughLinksToDirectoriesInsideTheWorkspace) {
  TempWorkspace outside("zuv-outside");
  outside.write("secret.txt", "");
  ws.write("real/a.txt", "");
  ws.write("real/sub/b.txt", "");
  ws.write("top.txt", "");
  ws.symlink("link", "real");
  ws.symlink("real/up", "..");  // a cycle
  ws.symlink("file-link", "top.txt");
  // The same as Python's glob where it does not recurse (Python follows links out of the workspace too).
  for (const std::string pattern : {"link/a.txt", "link/*", "*/a.txt", "link/sub/*.txt", "*/", "*/*/", "link/up/top.txt",
                                    "link/", "top.txt/", "real/*/"}) {
    EXPECT_EQ(run({{"pattern", pattern}}), python_glob(ws, pattern)) << pattern;
  }
  ws.symlink("out", outside.path());
  EXPECT_EQ(run({{"pattern", "link/*"}}), "link/a.txt\nlink/sub\nlink/up\n\n3 file(s) found");
  EXPECT_EQ(run({{"pattern", "*/"}}), "link\nreal\n\n2 file(s) found");
  EXPECT_EQ(run({{"pattern", "*.txt"}, {"path", "link"}}), "link/a.txt\n\n1 file(s) found");
  // "**" lists each real directory once, under its real path; the cycle ends.
  EXPECT_EQ(run({{"pattern", "**/*.txt"}}), "real/a.txt\nreal/sub/b.txt\ntop.txt\n\n3 file(s) found");
  EXPECT_EQ(run({{"pattern", "**/"}}), "real\nreal/sub\n\n2 file(s) found");
  EXPECT_EQ(run({{"pattern", "link/**/b.txt"}}), "link/sub/b.txt\n\n1 file(s) found");
  // A link out of the workspace is not followed.
  EXPECT_EQ(run({{"pattern", "out/*"}}), "No files found matching pattern: out/*");
  EXPECT_EQ(run({{"pattern", "out/secret.txt"}}), "No files found matching pattern: out/secret.txt");
}

TEST_F(GlobTool, LinkReachedOnlyThroughALinkIsListedUnderIt) {
  ws.write("store/pkg/index.js", "");
  ws.mkdir("app");
  ws.symlink("app/pkg", "../store/pkg");
  ws.symlink("app/lib", "../hidden-away");
  ws.write("hidden-away/x.js", "");
  // store/pkg is reached without links: the link app/pkg adds nothing to "**".
  EXPECT_EQ(run({{"pattern", "**/*.js"}}), "hidden-away/x.js\nstore/pkg/index.js\n\n2 file(s) found");
  EXPECT_EQ(run({{"pattern", "**/*.js"}, {"path", "app"}}), "app/lib/x.js\napp/pkg/index.js\n\n2 file(s) found");
}


// "**" repeated, and brace groups within a component or across components,
// find what Python's glob finds with the groups written out.
TEST_F(GlobTool, RepeatedRecursionAndBracesAsInPython) {
  for (const char* f : {"src/a.c", "src/a.h", "src/sub/b.h", "src/sub/deep/c.c", "include/x.h", "include/.hid.h",
                        ".hidden/y.c", "top.h", "Makefile", "build/rules.mk", "docs/readme.md", "src/sub/notes.txt"}) {
    ws.write(f, "x\n");
  }
  const std::pair<const char*, const char*> expected[] = {
      {"**/**/*.h", "include/.hid.h\ninclude/x.h\nsrc/a.h\nsrc/sub/b.h\ntop.h\n\n5 file(s) found"},
      {"**/*.{c,h}",
       ".hidden/y.c\ninclude/.hid.h\ninclude/x.h\nsrc/a.c\nsrc/a.h\nsrc/sub/b.h\nsrc/sub/deep/c.c\ntop.h\n\n8 file(s) found"},
  };
  for (const auto& [pattern, want] : expected) EXPECT_EQ(run({{"pattern", pattern}}), want) << pattern;
  for (const char* pattern :
       {"**/**/*.h", "**/*.{c,h}", "src/**/*.{c,h}", "{src,include}/*.h", "{src/sub,include}/*.h", "**/{Makefile,*.mk}",
        "*/**/*.c", "src/**/**/*.c", "[!.]*/*.h", "{src,include}/**/*.h",
        "*.{h,md}", "**/*.[ch]", "{**/deep,include}/*", "src/{sub/deep,sub}/*.{c,h}", "{a,b}*.x", "**/sub/{*.h,deep/*}"}) {
    EXPECT_EQ(run({{"pattern", pattern}}), python_glob(ws, pattern)) << pattern;
  }
  // A final "**" names directories (Python lists files too): repeated, the same ones.
  EXPECT_EQ(run({{"pattern", "**/**"}}), run({{"pattern", "**"}}));
  EXPECT_EQ(run({{"pattern", "**/**/**"}}), run({{"pattern", "**"}}));
  EXPECT_EQ(run({{"pattern", "src/**/**"}}), "src\nsrc/sub\nsrc/sub/deep\n\n3 file(s) found");

  // One dialect: grep's file filter takes the same pattern to the same names.
  builtin::GrepTool grep;
  auto found = zuv::platform::block_on(grep.execute({{"pattern", "x"}, {"glob", "*.{c,h}"}}, ctx));
  std::vector<std::string> paths;
  for (std::size_t at = 0; (at = found.content.find('>', at)) != std::string::npos; ++at) {
    paths.push_back(found.content.substr(at + 1, found.content.find(':', at) - at - 1));
  }
  std::sort(paths.begin(), paths.end());
  std::string listed;
  for (const auto& p : paths) listed += p + "\n";
  EXPECT_EQ(listed + "\n" + std::to_string(paths.size()) + " file(s) found", run({{"pattern", "**/*.{c,h}"}}));
}
