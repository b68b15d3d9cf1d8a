// The glob compiler in its three dialects and gitignore rule parsing.
#include <gtest/gtest.h>

#include "platform/glob.hpp"
#include "platform/ignore.hpp"

using namespace zuv::platform;

namespace {

// The defaults of GlobSyntax, under which the tables below expect braces and backslashes to be
// plain characters and '^' to be an ordinary class member.
GlobSyntax tool_dialect() { return GlobSyntax{}; }

// Braces, backslash escapes and '^' negation are switched on here, so "\*.rs" matches only a name
// that begins with a real star.
GlobSyntax filter_dialect() {
  GlobSyntax s;
  s.literal_separator = false;
  s.braces = true;
  s.backslash_escape = true;
  s.caret_negation = true;
  return s;
}

// Braces keep their default. With strict_recursive off, a "**" that is not a whole component
// compiles as a plain star; the tool dialect throws GlobError for it.
GlobSyntax ignore_dialect() {
  GlobSyntax s;
  s.backslash_escape = true;
  s.caret_negation = true;
  s.strict_recursive = false;
  return s;
}

struct Case {
  const char* pattern;
  const char* text;
  bool match;
};

}  // namespace

TEST(GlobMatcher, ToolDialectTable) {
  const Case cases[] = {
      {"*.rs", "main.rs", true},
      {"*.rs", ".hidden.rs", true},  // '*' matches a leading dot
      {"*.rs", "src/main.rs", false},  // '*' stays within one component
      {"*.RS", "main.rs", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "é.txt", true},  // one character, two bytes
      {"?.txt", "ab.txt", false},
      {"[abc]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[]]", "]", true},
      {"[^a]", "^", true},  // '^' is a member in this dialect
      {"src/**/*.rs", "src/main.rs", true},
      {"src/**/*.rs", "src/a/b/main.rs", true},
      {"**/*.rs", "main.rs", true},
      {"**/*.rs", "a/b.rs", true},
      {"src/**", "src/a/b", true},
      {"a\\b", "a\\b", true},  // no escape character
      {"{a,b}", "a", false},   // braces are literal
      {"{a,b}", "{a,b}", true},
      {"*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    // A pattern that fails to compile throws out of the loop and ends the test, so the rows after
    // it do not run.
    EXPECT_EQ(Glob::compile(c.pattern, tool_dialect()).matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(GlobMatcher, FilterAndIgnoreDialects) {
  const Case filter[] = {
      {"*.{ts,tsx}", "a.ts", true},   {"*.{ts,tsx}", "a.tsx", true}, {"*.{ts,tsx}", "a.js", false},
      {"[^a]b", "cb", true},          {"\\*.rs", "*.rs", true},       {"\\*.rs", "x.rs", false},
      {"src/*.rs", "main.rs", false},
  };
  for (const auto& c : filter) {
    EXPECT_EQ(Glob::compile(c.pattern, filter_dialect()).matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
  const Case ignore[] = {
      {"a**b", "axxb", true},  // not a whole component: a plain star
      {"a**b", "ax/b", false},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
  };
  for (const auto& c : ignore) {
    EXPECT_EQ(Glob::compile(c.pattern, ignore_dialect()).matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

// The tools' one dialect: braces and negated classes, and "**" as a whole
// component however often it repeats.
TEST(GlobMatcher, FilePatternDialect) {
  const Case cases[] = {
      {"**/**/*.h", "a.h", true},        {"**/**/*.h", "x/y/a.h", true},  {"**/**/*.h", "a.c", false},
      {"a/**/**/b", "a/b", true},        {"a/**/**/b", "a/x/y/b", true},  {"a/**/**", "a/x", true},
      {"a/**/**", "b/x", false},         {"**/**", "x/y", true},          {"**/*.{c,h}", "x/y.h", true},
      {"**/*.{c,h}", "y.c", true},       {"**/*.{c,h}", "y.cc", false},   {"*.{c,h}", "x/y.c", false},
      {"[^a]b", "cb", true},             {"[^a]b", "ab", false},          {"[!a]b", "ab", false},
      {"{src,lib}/*.rs", "lib/m.rs", true}, {"\\{a\\}", "{a}", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Glob::compile(c.pattern, kFilePatternSyntax).matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
  // Besides a "**" glued to other characters, an unclosed brace or class and a brace group inside
  // another are refused when the pattern is compiled, before any text is matched.
  for (const char* bad : {"a**", "**a", "x/***", "a/**b", "{a,b", "{a,{b}}", "[abc"}) {
    EXPECT_THROW(Glob::compile(bad, kFilePatternSyntax), GlobError) << bad;
  }
  // Ignore files read "**/**" as git does: each "**/" may stand for no directory.
  EXPECT_TRUE(Glob::compile("a/**/**/b", ignore_dialect()).matches("a/b"));
}

TEST(GlobMatcher, CompileErrors) {
  // "[z-a]" is a range whose end comes before its start.
  for (const char* bad : {"a**", "**a", "x/***", "[abc", "[z-a]"}) {
    EXPECT_THROW(Glob::compile(bad, tool_dialect()), GlobError) << bad;
  }
  // These are errors only where braces and escapes have meaning: a group left open, a '}' with no
  // opener, a nested group, and a backslash with nothing after it to escape.
  for (const char* bad : {"{a,b", "a}", "{a,{b}}", "x\\"}) {
    EXPECT_THROW(Glob::compile(bad, filter_dialect()), GlobError) << bad;
  }
  // Caught by hand because EXPECT_THROW would not give access to the message. FAIL() is reached
  // only if compile returns.
  try {
    Glob::compile("src/a**", tool_dialect());
    FAIL();
  } catch (const GlobError& e) {
    // Positions count from zero: in "src/a**" the 'a' is at 4 and the first star at 5.
    EXPECT_NE(std::string(e.message()).find("position 5"), std::string::npos) << e.message();
  }
  EXPECT_TRUE(Glob::compile("plain.txt").is_literal());
  EXPECT_FALSE(Glob::compile("p*.txt").is_literal());
}

TEST(IgnoreRules, SyntaxAndLastMatchWins) {
  auto rules = IgnoreRules::parse(
      "# comment\n"
      "\n"
      "*.log\n"
      "!keep.log\n"
      "build/\n"
      "/root_only.txt\n"
      "docs/*.md\n"
      "\\#hash\n"
      "\\!bang\n"
      "trail   \n"
      "space\\ \n"
      "bad[\n"
      "crlf.txt\r\n");
  struct Q {
    const char* path;
    bool dir;
    // None means that no rule matched, which is distinct from Whitelist, where a '!' rule matched
    // last.
    IgnoreMatch want;
  };
  const Q qs[] = {
      {"a.log", false, IgnoreMatch::Ignore},
      {"deep/x/a.log", false, IgnoreMatch::Ignore},
      {"keep.log", false, IgnoreMatch::Whitelist},
      {"sub/keep.log", false, IgnoreMatch::Whitelist},
      {"build", true, IgnoreMatch::Ignore},
      {"x/build", true, IgnoreMatch::Ignore},
      {"build", false, IgnoreMatch::None},  // directory-only
      {"root_only.txt", false, IgnoreMatch::Ignore},
      {"sub/root_only.txt", false, IgnoreMatch::None},  // anchored
      {"docs/a.md", false, IgnoreMatch::Ignore},
      {"docs/x/a.md", false, IgnoreMatch::None},
      {"x/docs/a.md", false, IgnoreMatch::None},
      {"#hash", false, IgnoreMatch::Ignore},
      {"!bang", false, IgnoreMatch::Ignore},
      {"trail", false, IgnoreMatch::Ignore},
      {"space ", false, IgnoreMatch::Ignore},
      {"comment", false, IgnoreMatch::None},
      {"crlf.txt", false, IgnoreMatch::Ignore},
  };
  for (const auto& q : qs) EXPECT_EQ(rules.matched(q.path, q.dir), q.want) << q.path;
  EXPECT_EQ(rules.size(), 10u);  // the comment, the blank line and "bad[" are dropped
}
