// Permission rules: parsing, wildcard tests, tool-name rules, argument targets
// per tool, the decision order, chained shell commands and path normalisation.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>

#include "security/security.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "support/peers.hpp"
#include "support/yaml_corpus.hpp"

using zuv::Value;
using namespace zuv::permissions;

TEST(PermissionRule, Parsing) {
  struct Case {
    std::string text, tool;
    std::optional<std::string> arg;
  };
  const std::vector<Case> cases = {
      {"Bash(ls:*)", "Bash", "ls:*"},
      {"read", "read", std::nullopt},
      {"Bash(echo (a))", "Bash", "echo (a)"},
      {"Bash()", "Bash", ""},
      {"Bash(rm", "Bash(rm", std::nullopt},
      {" Bash ", " Bash ", std::nullopt},
  };
  for (const auto& c : cases) {
    PermissionRule r(c.text);
    EXPECT_EQ(r.rule, c.text);
    EXPECT_EQ(r.tool_pattern, c.tool) << c.text;
    EXPECT_EQ(r.argument_pattern, c.arg) << c.text;
  }
}

TEST(PermissionRule, GlobMatch) {
  struct Case {
    std::string pattern, text;
    bool match;
  };
  const std::vector<Case> cases = {
      {"ls:*", "ls -la", true},
      {"ls:*", "lsof", true},
      {"ls:*", "ls", true},
      {"ls:*", "LS", false},
      {"a*:*", "a*b", true},  // prefix test: no wildcard in it
      {"a*:*", "ab", false},
      {"git *", "git status", true},
      {"git *", "git", false},
      {"git *", "git add src/lib.rs", false},
      {"git **", "git add src/lib.rs", true},
      {"src/**/*.rs", "src/main.rs", true},
      {"src/**/*.rs", "src/a/b.rs", true},
      {"src/**/*.rs", "/abs/src/main.rs", false},
      {"src/*.rs", "src\\main.rs", true},
      {"src/**/x.rs", "src/x.rs", true},
      {"src/**/x.rs", "src/a/b/x.rs", true},
      {"src/**/x.rs", "src/ax.rs", true},
      {"?.txt", "a.txt", true},
      {"?.txt", "/.txt", false},
      {"a.b", "axb", false},  // "." stands for itself
      {"(x)+[y]{1}|^$", "(x)+[y]{1}|^$", true},
      {"**", "line1\nline2", false},  // ".*" stops at a line feed
      {"", "", true},
      {"", "x", false},
      {"é*", "éa", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PermissionRule::glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
}

TEST(PermissionRule, OversizedPatternFallsBackToLiteralPrefix) {
  std::string huge;
  for (int i = 0; i < 200000; ++i) huge += "a?";
  // The anchored expression could not match the extra tail; the prefix test does.
  EXPECT_TRUE(PermissionRule::glob_match(huge, huge + "tail"));
  EXPECT_FALSE(PermissionRule::glob_match(huge, "ab" + huge));
}

TEST(PermissionRule, ToolNameTests) {
  struct Case {
    std::string rule, tool;
    bool match;
  };
  const std::vector<Case> cases = {
      {"bash", "BASH", true},
      {"Bash", "bash", true},
      {"Ba*", "bash", false},  // wildcard tool part is case-sensitive
      {"Ba*", "Bash", true},
      {"b?sh", "bash", true},
      {"mcp__srv", "mcp__srv__tool", true},
      {"mcp__srv", "mcp__srv2__tool", true},
      {"mcp__srv__tool", "mcp__srv__to", false},
      {"mcp__srv__tool", "mcp__srv__tool", true},
      {"mcp__srv", "xmcp__srv", false},
      {"read", "reader", false},
      {"\xC3\x89" "dit", "\xC3\xA9" "dit", false},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PermissionRule(c.rule).matches(c.tool, Value::object()), c.match) << c.rule << " / " << c.tool;
  }
}

TEST(PermissionRule, ArgumentTargetsPerTool) {
  struct Case {
    std::string rule, tool;
    Value args;
    bool match;
  };
  const std::vector<Case> cases = {
      {"Bash(git status)", "bash", {{"command", "git status"}}, true},
      {"Bash()", "bash", {{"command", ""}}, true},
      {"Bash()", "bash", Value::object(), true},
      {"Bash()", "bash", {{"command", 5}}, true},
      {"Bash()", "bash", {{"command", "ls"}}, false},
      {"Bash", "bash", {{"command", "anything"}}, true},
      {"Bash(*)", "bash", {{"command", "a/b c"}}, true},
      {"Read(src/*.rs)", "read", {{"file_path", "src/a.rs"}}, true},
      {"Edit(src/*.rs)", "EDIT", {{"file_path", "src/a.rs"}}, true},
      {"Write(*.md)", "write", {{"file_path", "README.md"}}, true},
      {"Read(src/*.rs)", "read", {{"path", "src/a.rs"}}, false},
      {"Glob(**/*.rs)", "glob", {{"pattern", "**/*.rs"}}, true},
      {"Grep(error src)", "grep", {{"pattern", "error"}, {"path", "src"}}, true},
      {"Grep(error *)", "grep", {{"pattern", "error"}, {"path", "src"}}, true},
      {"Grep(error *)", "grep", {{"pattern", "error"}}, true},
      {"Grep( )", "grep", Value::object(), true},
      {"Ls(src)", "ls", {{"path", "src"}}, true},
      // Any other tool: compact JSON of all arguments, keys in byte order.
      {R"(mcp__srv({"a":1,"b":"x"}))", "mcp__srv__t", {{"b", "x"}, {"a", 1}}, true},
      {R"(mcp__srv({"p":"*"}))", "mcp__srv__t", {{"p", "a/b"}}, false},
      {R"(mcp__srv({"p":"**"}))", "mcp__srv__t", {{"p", "a/b"}}, true},
      {R"(patch({"file_path":"a.rs"}))", "patch", {{"file_path", "a.rs"}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PermissionRule(c.rule).matches(c.tool, c.args), c.match) << c.rule << " / " << c.args.dump();
  }
}

TEST(PermissionRule, PathArgumentsAreNormalisedAgainstTheWorkspace) {
  const std::filesystem::path ws = "/home/u/ws";
  struct Case {
    std::string rule, tool;
    Value args;
    bool match;
  };
  const std::vector<Case> cases = {
      {"Read(.env)", "read", {{"file_path", "./.env"}}, true},
      {"Read(.env)", "read", {{"file_path", "sub/../.env"}}, true},
      {"Read(.env)", "read", {{"file_path", "/home/u/ws/.env"}}, true},
      {"Write(src/**)", "write", {{"file_path", "src/../../x"}}, false},
      {"Ls(src)", "ls", {{"path", "./src/"}}, true},
      {"Grep(key .env)", "grep", {{"pattern", "key"}, {"path", "./.env"}}, true},
      {"Read(/etc/*)", "read", {{"file_path", "/etc/../etc/shadow"}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PermissionRule(c.rule).matches(c.tool, c.args, ws), c.match) << c.rule << " / " << c.args.dump();
  }
  // Without a workspace only the relative forms are normalised.
  EXPECT_TRUE(PermissionRule("Read(.env)").matches("read", {{"file_path", "./.env"}}));
  EXPECT_FALSE(PermissionRule("Read(.env)").matches("read", {{"file_path", "/home/u/ws/.env"}}));
}

TEST(PermissionPolicy, DecisionOrder) {
  PermissionPolicy empty;
  EXPECT_EQ(empty.check("bash", {{"command", "ls"}}), PermissionDecision::Ask);

  PermissionPolicy permissive;
  permissive.default_decision = PermissionDecision::Allow;
  EXPECT_EQ(permissive.check("bash", {{"command", "ls; rm -rf x"}}), PermissionDecision::Allow);

  auto p = PermissionPolicy{}.with_allow_all({"Bash(git:*)", "read"}).with_deny("Bash(git push:*)");
  p.ask.emplace_back("write");
  EXPECT_EQ(p.check("bash", {{"command", "git status"}}), PermissionDecision::Allow);
  EXPECT_EQ(p.check("bash", {{"command", "git push origin"}}), PermissionDecision::Deny);
  EXPECT_EQ(p.check("read", {{"file_path", "x"}}), PermissionDecision::Allow);
  EXPECT_EQ(p.check("write", {{"file_path", "x"}}), PermissionDecision::Ask);
  EXPECT_EQ(p.check("grep", Value::object()), PermissionDecision::Ask);

  p.enabled = false;
  EXPECT_EQ(p.check("bash", {{"command", "git push origin"}}), PermissionDecision::Allow);

  auto d = PermissionPolicy{}.with_deny_all({"bash"});
  d.default_decision = PermissionDecision::Allow;
  EXPECT_EQ(d.check("Bash", {{"command", "ls"}}), PermissionDecision::Deny);
  EXPECT_EQ(d.check("read", Value::object()), PermissionDecision::Allow);
}

TEST(PermissionPolicy, ChainedCommandsAreNotAllowedByPatterns) {
  auto p = PermissionPolicy{}.with_allow_all({"Bash(git:*)", "Bash(ls **)"});
  const std::vector<std::string> chained = {
      "git status; rm -rf ~", "git log && curl x", "git log & sleep 1", "git log | sh",
      "git `id`",             "git $(id)",         "git log > out",     "git apply < p",
      "git log\nrm -rf ~",    "ls a; b",
  };
  for (const auto& c : chained) {
    EXPECT_EQ(p.check("bash", {{"command", c}}), PermissionDecision::Ask) << c;
  }
  EXPECT_EQ(p.check("bash", {{"command", "git log --oneline"}}), PermissionDecision::Allow);
  EXPECT_EQ(p.check("bash", {{"command", "echo $HOME"}}), PermissionDecision::Ask);
  auto withdef = PermissionPolicy{}.with_allow_all({"Bash(git:*)"});
  withdef.default_decision = PermissionDecision::Deny;
  EXPECT_EQ(withdef.check("bash", {{"command", "git log; id"}}), PermissionDecision::Deny);

  // Deny rules still apply to chained commands; rules without an argument
  // pattern allow every command, chained or not.
  auto q = PermissionPolicy{}.with_allow_all({"Bash"}).with_deny("Bash(**rm **)");
  EXPECT_EQ(q.check("bash", {{"command", "ls; rm -rf x"}}), PermissionDecision::Deny);
  EXPECT_EQ(q.check("bash", {{"command", "ls | wc -l"}}), PermissionDecision::Allow);
  auto star = PermissionPolicy{}.with_allow_all({"Bash(*)"});
  EXPECT_EQ(star.check("bash", {{"command", "ls | wc -l"}}), PermissionDecision::Allow);
}

TEST(PermissionPolicy, WorkspaceNormalisationAppliesToDenyRules) {
  auto p = PermissionPolicy{}.with_deny("Read(.env)");
  p.default_decision = PermissionDecision::Allow;
  const std::filesystem::path ws = "/srv/ws";
  EXPECT_EQ(p.check("read", {{"file_path", "./.env"}}, ws), PermissionDecision::Deny);
  EXPECT_EQ(p.check("read", {{"file_path", "/srv/ws/.env"}}, ws), PermissionDecision::Deny);
  EXPECT_EQ(p.check("read", {{"file_path", "src/../.env"}}, ws), PermissionDecision::Deny);
  EXPECT_EQ(p.check("read", {{"file_path", "src/.env"}}, ws), PermissionDecision::Allow);
}

// ---- stored forms ----------------------------------------------------------------

TEST(PermissionPolicyJson, ReadsDefaultsAndWritesInFieldOrder) {
  auto p = zuv::json::from_str<PermissionPolicy>(R"j({"allow": ["read", {"rule": "Bash(git *)", "note": 1}]})j");
  EXPECT_TRUE(p.deny.empty());
  EXPECT_TRUE(p.ask.empty());
  ASSERT_EQ(p.allow.size(), 2u);
  EXPECT_EQ(p.allow[1].tool_pattern, "Bash");
  EXPECT_EQ(p.allow[1].argument_pattern, "git *");
  EXPECT_EQ(p.default_decision, PermissionDecision::Ask);
  EXPECT_TRUE(p.enabled);
  EXPECT_EQ(zuv::json::to_string(p),
            R"j({"deny":[],"allow":[{"rule":"read"},{"rule":"Bash(git *)"}],"ask":[],"default_decision":"ask","enabled":true})j");

  auto arr = zuv::json::from_str<PermissionPolicy>(R"j([["x"], [], ["y"], "deny"])j");
  EXPECT_EQ(arr.deny[0].rule, "x");
  EXPECT_EQ(arr.ask[0].rule, "y");
  EXPECT_EQ(arr.default_decision, PermissionDecision::Deny);
  EXPECT_TRUE(arr.enabled);

  auto round = zuv::json::from_str<PermissionPolicy>(zuv::json::to_string(p));
  EXPECT_EQ(round.allow[1].rule, "Bash(git *)");
  auto unknown = zuv::json::from_str<PermissionPolicy>(R"j({"Deny": 5, "enabled": false})j");
  EXPECT_FALSE(unknown.enabled);
}

TEST(PermissionPolicyJson, Errors) {
  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      {R"j({"default_decision": "Allow"})j",
       "unknown variant `Allow`, expected one of `allow`, `deny`, `ask` at line 1 column 28"},
      {R"j({"deny": [], "deny": []})j", "duplicate field `deny` at line 1 column 20"},
      {R"j({"allow": [{"note": "x"}]})j", "missing field `rule` at line 1 column 24"},
      {R"j({"allow": [{"rule": "a", "rule": "b"}]})j", "duplicate field `rule` at line 1 column 32"},
      {R"j({"allow": [5]})j", "invalid type: integer `5`, expected a string or a map with a `rule` key at line 1 column 12"},
      {R"j({"default_decision": {"allow": null}})j",
       "invalid type: map, expected one of `allow`, `deny`, `ask` at line 1 column 21"},
  };
  for (const auto& c : cases) {
    try {
      zuv::json::from_str<PermissionPolicy>(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const zuv::json::JsonError& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
}

TEST(PermissionPolicyYaml, ReadsAndRefuses) {
  auto p = policy_from_yaml_text(
      "deny:\n  - Bash(rm:*)\nallow:\n  - read\n  - rule: Bash(git *)\n    why: safe\ndefault_decision: deny\n"
      "enabled: false\nother: 1\n");
  ASSERT_EQ(p.deny.size(), 1u);
  EXPECT_EQ(p.deny[0].argument_pattern, "rm:*");
  ASSERT_EQ(p.allow.size(), 2u);
  EXPECT_EQ(p.allow[1].rule, "Bash(git *)");
  EXPECT_EQ(p.default_decision, PermissionDecision::Deny);
  EXPECT_FALSE(p.enabled);
  for (const char* word : {"True", "TRUE"}) EXPECT_TRUE(policy_from_yaml_text(std::string("enabled: ") + word).enabled);
  EXPECT_FALSE(policy_from_yaml_text("enabled: FALSE").enabled);

  // Quoted, numbers and words are rule texts like any other.
  auto quoted = policy_from_yaml_text("deny:\n  - '5'\n  - \"true\"\n  - rule: '7'\n  - yes\n  - 5a\n");
  std::vector<std::string> texts;
  for (const auto& r : quoted.deny) texts.push_back(r.rule);
  EXPECT_EQ(texts, (std::vector<std::string>{"5", "true", "7", "yes", "5a"}));

  auto empty = policy_from_yaml_text("{}");
  EXPECT_EQ(empty.default_decision, PermissionDecision::Ask);
  EXPECT_TRUE(empty.enabled);

  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases = {
      {"deny: []\ndeny: []\n", "duplicate field `deny` at line 2, column 1"},
      {"default_decision: Allow\n", "unknown variant `Allow`, expected one of `allow`, `deny`, `ask`"},
      {"enabled: yes\n", "invalid type: string \"yes\", expected a boolean"},
      {"enabled: 'true'\n", "invalid type: string \"true\", expected a boolean"},
      {"allow:\n  - note: x\n", "data did not match any variant of untagged enum RuleRepr"},
      {"allow:\n  - rule: a\n    rule: b\n", "duplicate field `rule` at line 3, column 5"},
      {"allow:\n  - [a]\n", "data did not match any variant of untagged enum RuleRepr"},
      {"allow:\n  - rule: [a]\n", "data did not match any variant of untagged enum RuleRepr"},
      // Scalars that YAML reads as null, booleans or numbers are not rule texts.
      {"deny:\n  - 5\n", "data did not match any variant of untagged enum RuleRepr"},
      {"deny:\n  - -1\n", "data did not match any variant of untagged enum RuleRepr"},
      {"deny:\n  - 0x1F\n", "data did not match any variant of untagged enum RuleRepr"},
      {"deny:\n  - 1.5e3\n", "data did not match any variant of untagged enum RuleRepr"},
      {"deny:\n  - .inf\n", "data did not match any variant of untagged enum RuleRepr"},
      {"deny:\n  - false\n", "data did not match any variant of untagged enum RuleRepr"},
      {"deny:\n  - TRUE\n", "data did not match any variant of untagged enum RuleRepr"},
      {"deny:\n  - ~\n", "data did not match any variant of untagged enum RuleRepr"},
      {"deny:\n  -\n", "data did not match any variant of untagged enum RuleRepr"},
      {"deny:\n  - rule: 7\n", "data did not match any variant of untagged enum RuleRepr"},
      {"deny:\n  - rule: null\n", "data did not match any variant of untagged enum RuleRepr"},
      {"allow: read\n", "invalid type: string \"read\", expected a sequence"},
      {"- a\n", "invalid type: sequence, expected struct PermissionPolicy"},
  };
  for (const auto& c : cases) {
    try {
      policy_from_yaml_text(c.text);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const zuv::Error& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
}

// A line the reader cannot place is an error, never a dropped rule.
TEST(PermissionPolicyYaml, InvalidYamlIsRefusedWithItsPlace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"deny:\n  - write\nBash(rm:*)\n", "invalid value after mapping at line 3, column 1"},
      {"deny: [write]\nBash(rm:*) #dropped: x\n", "invalid value after mapping at line 2, column 1"},
      {"deny:\n  - write\n  -Bash(curl:*)\n", "invalid scalar at the end of block sequence at line 3, column 3"},
      {"deny: [write]\n---\nallow: [bash]\n", "expected a single YAML document at line 3, column 1"},
      {"", "expected a single YAML document"},
  };
  for (const auto& [text, message] : cases) {
    try {
      policy_from_yaml_text(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const zuv::Error& e) {
      EXPECT_EQ(e.message(), message) << text;
    }
  }
  // Valid YAML is read whole: a flow mapping whose ":" is on the next line,
  // a line holding only a tab.
  auto p = policy_from_yaml_text("{deny\n  : [write, \"Bash(rm:*)\"]}\n");
  EXPECT_EQ(p.deny.size(), 2u);
  auto q = policy_from_yaml_text("deny: [write, bash]\n\t\nenabled: false\n");
  EXPECT_EQ(q.deny.size(), 2u);
  EXPECT_FALSE(q.enabled);
}

// The public YAML test suite's cases as permission policies: every invalid
// one refused with its place, every valid mapping without a policy key read
// as the default policy, everything else refused for its shape.
TEST(PermissionPolicyYaml, YamlTestSuiteSample) {
  ZUV_REQUIRE_PEER(zuv::testing::yaml_corpus_missing());
  int refused = 0, read = 0;
  for (const auto& c : zuv::testing::yaml_front_matter_sample()) {
    SCOPED_TRACE(c.yaml.id + " " + c.yaml.name + "\n" + c.yaml.yaml);
    std::optional<PermissionPolicy> policy;
    std::string error;
    try {
      policy = policy_from_yaml_text(c.yaml.yaml);
    } catch (const zuv::Error& e) {
      error = e.message();
    }
    const auto expected = zuv::testing::to_be_read(c, {"deny", "allow", "ask", "default_decision", "enabled"});
    if (!expected) continue;
    ASSERT_EQ(policy.has_value(), *expected) << error;
    if (policy) {
      EXPECT_TRUE(policy->deny.empty() && policy->allow.empty() && policy->ask.empty() && policy->enabled);
      ++read;
    } else if (c.shape == zuv::testing::YamlShape::Invalid) {
      EXPECT_NE(error.find(" at line "), std::string::npos) << error;
      ++refused;
    }
  }
  EXPECT_GT(refused, 40);
  EXPECT_GT(read, 60);
  std::cout << "[ corpus   ] permission policies: " << read << " valid mappings read, " << refused
            << " invalid texts refused\n";
}
