/*
 * Checks which events a HookMatcher accepts, mostly through tables of events with the expected
 * answer. The helpers build events with only the fields that matter to a matcher left open. The
 * glob rules are tested first on their own, then each matcher field in isolation, and finally
 * several fields together, where all of them must hold. Designated initialisers leave the other
 * fields unset, and an unset field places no limit on the event.
 */
#include "hooks/matcher.hpp"

#include <gtest/gtest.h>

namespace zuv::hooks {
namespace {

// The session comes last with a default, because few tests vary it.
HookEvent pre_tool(std::string tool, Value args, std::string session = "s1") {
  return PreToolUseEvent{std::move(session), std::move(tool), std::move(args), "/w", {}};
}

HookEvent post_tool(std::string tool, Value args) {
  return PostToolUseEvent{"s1", std::move(tool), std::move(args), {true, "", 0, 0}};
}

// Skill events have no session field, which the session tests below make use of.
HookEvent skill_load(std::string name) { return SkillLoadEvent{std::move(name), {}, std::nullopt, std::nullopt, 0}; }
HookEvent skill_unload(std::string name) { return SkillUnloadEvent{std::move(name), {}, 0}; }
HookEvent prompt(std::string session = "s1") { return PrePromptEvent{std::move(session), "p", std::nullopt, 0}; }

// Patterns mix glob and regex rules. In "src/ma?in.rs" the question mark makes the a optional, so
// "src/min.rs" fits, while a dot matches only a dot. A pattern that does not compile is compared
// as plain text.
TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool expected;
  };
  const Case cases[] = {
      {"*.rs", "src\\main.rs", true},     // backslashes normalised, suffix rule
      {"*.rs", "a/b.rs", true},           // suffix rule ignores segments
      {"*.rs", "main.rsx", false},
      {"src/*.rs", "src/a/b.rs", false},  // a single star stays in one segment
      {"src/*.rs", "src/main.rs", true},
      {"src/**/*.rs", "src/main.rs", true},  // "**/" may be empty
      {"src/**/*.rs", "src/a/b/c.rs", true},
      {"**/*.rs", "x.rs", true},
      {"**/*.rs", "deep/er/x.rs", true},
      {"src/**", "src/a/b", true},
      {"*test*", "my_test", false},       // suffix rule: the trailing star is literal
      {"*test*", "my_test*", true},
      {"src/main.rs", "src/mainXrs", false},  // "." is escaped
      {"src/ma?in.rs", "src/min.rs", true},   // other regex syntax keeps its meaning
      {"src/[ab].rs", "src/b.rs", true},
      {"src/[ab].rs", "src/c.rs", false},
      {"src/(x.rs", "src/(x.rs", true},   // does not compile: literal comparison
      {"src/(x.rs", "src/x.rs", false},
      {"docs/readme.md", "docs\\readme.md", true},
      {"src/*.rs", "src/main.rs.bak", false},  // anchored
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HookMatcher::glob_match(c.pattern, c.text), c.expected) << c.pattern << " vs " << c.text;
  }
}

// With no field set even events without a tool or session are accepted.
TEST(HookMatcher, EmptyMatcherMatchesEverything) {
  HookMatcher m;
  EXPECT_TRUE(m.matches(pre_tool("read", Value::object())));
  EXPECT_TRUE(m.matches(skill_load("x")));
  EXPECT_TRUE(m.matches(prompt()));
}

// The name is compared whole and with case, so neither "Read" nor "reader" fits "read". An event
// that has no tool fails.
TEST(HookMatcher, ToolIsExactAndOnlyForToolEvents) {
  HookMatcher m{.tool = "read"};
  EXPECT_TRUE(m.matches(pre_tool("read", Value::object())));
  EXPECT_TRUE(m.matches(post_tool("read", Value::object())));
  EXPECT_FALSE(m.matches(pre_tool("Read", Value::object())));
  EXPECT_FALSE(m.matches(pre_tool("reader", Value::object())));
  EXPECT_FALSE(m.matches(prompt()));
}

TEST(HookMatcher, PathPatternTable) {
  struct Case {
    const char* label;
    HookEvent event;
    bool expected;
  };
  // One pattern serves all cases, so the answer depends only on where the path is found. The key
  // file_path decides whenever it is present, even if its value is not a string; path is read only
  // when file_path is missing.
  HookMatcher m{.path_pattern = "src/**/*.rs"};
  const Case cases[] = {
      {"file_path", pre_tool("write", Value{{"file_path", "src/a.rs"}}), true},
      {"path when file_path missing", pre_tool("ls", Value{{"path", "src/x/a.rs"}}), true},
      {"file_path wins over path", pre_tool("edit", Value{{"file_path", "docs/a.md"}, {"path", "src/a.rs"}}), false},
      {"file_path not a string does not fall back",
       pre_tool("edit", Value{{"file_path", 3}, {"path", "src/a.rs"}}), false},
      {"path is a number", pre_tool("ls", Value{{"path", 7}}), false},
      {"neither key", pre_tool("bash", Value{{"command", "ls"}}), false},
      {"args not an object", pre_tool("bash", Value::array({"src/a.rs"})), false},
      {"post_tool_use", post_tool("read", Value{{"file_path", "src\\lib\\m.rs"}}), true},
      {"not a tool event", prompt(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(m.matches(c.event), c.expected) << c.label;
}

// The pattern is searched for anywhere in the command unless it is anchored: "^git" misses "echo
// git push". Only the tool names "bash" and "Bash" count, and an invalid regex such as "(" is
// looked up as a substring.
TEST(HookMatcher, CommandPatternTable) {
  struct Case {
    const char* label;
    const char* pattern;
    HookEvent event;
    bool expected;
  };
  const Case cases[] = {
      {"bash found anywhere", "rm -rf", pre_tool("bash", Value{{"command", "cd x && rm -rf /tmp/y"}}), true},
      {"Bash too", "^git (push|reset)", pre_tool("Bash", Value{{"command", "git push origin"}}), true},
      {"regex miss", "^git (push|reset)", pre_tool("bash", Value{{"command", "echo git push"}}), false},
      {"shell tool never matches", "rm", pre_tool("shell", Value{{"command", "rm x"}}), false},
      {"BASH is another tool", "rm", pre_tool("BASH", Value{{"command", "rm x"}}), false},
      {"invalid regex falls back to substring", "(", pre_tool("bash", Value{{"command", "echo (hi"}}), true},
      {"invalid regex substring miss", "(", pre_tool("bash", Value{{"command", "echo hi"}}), false},
      {"command not a string", "rm", pre_tool("bash", Value{{"command", Value::array({"rm"})}}), false},
      {"command missing", "rm", pre_tool("bash", Value::object()), false},
      {"case-insensitive flag", "(?i)DROP table", post_tool("bash", Value{{"command", "psql -c 'drop TABLE t'"}}),
       true},
  };
  for (const auto& c : cases) {
    // A fresh matcher for each case, with only the command pattern set, so the tool names are
    // judged by the command rule alone.
    HookMatcher m{.command_pattern = c.pattern};
    EXPECT_EQ(m.matches(c.event), c.expected) << c.label;
  }
}

TEST(HookMatcher, SessionIdAndSkill) {
  HookMatcher by_session{.session_id = "s1"};
  EXPECT_TRUE(by_session.matches(prompt("s1")));
  // "s10" starts with "s1" but must fail, so ids are compared whole and not by prefix.
  EXPECT_FALSE(by_session.matches(prompt("s10")));
  EXPECT_FALSE(by_session.matches(skill_load("review")));
  EXPECT_FALSE(by_session.matches(skill_unload("review")));

  HookMatcher empty_session{.session_id = ""};
  EXPECT_TRUE(empty_session.matches(skill_load("review")));
  EXPECT_TRUE(empty_session.matches(skill_unload("review")));

  // The skill field takes a glob, unlike the tool and session fields, which need an exact match.
  HookMatcher by_skill{.skill = "code-*"};
  EXPECT_TRUE(by_skill.matches(skill_load("code-review")));
  EXPECT_TRUE(by_skill.matches(skill_unload("code-gen")));
  EXPECT_FALSE(by_skill.matches(skill_load("review")));
  // A tool whose name fits the glob is still no skill event, so it is refused.
  EXPECT_FALSE(by_skill.matches(pre_tool("code-x", Value::object())));
}

TEST(HookMatcher, EveryPresentFieldMustHold) {
  HookMatcher m{.tool = "bash", .command_pattern = "make", .session_id = "s1"};
  EXPECT_TRUE(m.matches(pre_tool("bash", Value{{"command", "make all"}}, "s1")));
  // Each refused event breaks one field only: here the session, then the command, then the tool.
  // In the last case "Bash" would satisfy the command rule, but the exact tool field refuses it.
  EXPECT_FALSE(m.matches(pre_tool("bash", Value{{"command", "make all"}}, "s2")));
  EXPECT_FALSE(m.matches(pre_tool("bash", Value{{"command", "ls"}}, "s1")));
  EXPECT_FALSE(m.matches(pre_tool("Bash", Value{{"command", "make"}}, "s1")));
}

}  // namespace
}  // namespace zuv::hooks
