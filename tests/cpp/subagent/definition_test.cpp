// Reading agent definitions from YAML and Markdown: every key, the defaults,
// the accepted spellings and each error text.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/error.hpp"
#include "rule_texts.hpp"
#include "subagent/subagent.hpp"

namespace zuv::subagent {
namespace {

using permissions::PermissionDecision;

using test::rule_texts;

// Turns the outcome of a parse into a string that a table can compare. Text that parses gives "(no
// error)", so a case that should have failed shows up as a plain mismatch. Only Error is caught;
// another exception type leaves the helper and fails the test.
std::string error_of(std::string_view yaml) {
  try {
    definition_from_yaml(yaml);
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

// Each key that has a default is given another value here, for instance `enabled: false` and
// `mode: subagent`, so a key that the reader skipped could not pass by luck. The booleans also mix
// the spellings true, True and TRUE.
TEST(DefinitionYaml, EveryKeyIsRead) {
  auto d = definition_from_yaml(R"Y(
name: reviewer
description: Reviews changes
mode: subagent
native: true
hidden: True
permissions:
  deny: ["write", {rule: "Bash(rm:*)"}]
  allow: [read]
  ask: [bash]
  default_decision: deny
  enabled: false
model:
  model: gpt-4o
  provider: openai
  extra: ignored
prompt: "Review carefully."
max_steps: 12
can_spawn_subagents: TRUE
)Y");
  EXPECT_EQ(d.name, "reviewer");
  EXPECT_EQ(d.description, "Reviews changes");
  EXPECT_EQ(d.mode, AgentMode::Subagent);
  EXPECT_TRUE(d.native);
  EXPECT_TRUE(d.hidden);
  // The two entries use the two forms of a rule, a bare string and a map with a `rule` key. Both
  // must land in one list, in the order of the text.
  EXPECT_EQ(rule_texts(d.permissions.deny), (std::vector<std::string>{"write", "Bash(rm:*)"}));
  EXPECT_EQ(rule_texts(d.permissions.allow), std::vector<std::string>{"read"});
  EXPECT_EQ(rule_texts(d.permissions.ask), std::vector<std::string>{"bash"});
  EXPECT_EQ(d.permissions.default_decision, PermissionDecision::Deny);
  EXPECT_FALSE(d.permissions.enabled);
  // The map also held `extra: ignored`; an unknown key inside `model` is dropped without an error.
  EXPECT_EQ(d.model, (ModelConfig{"gpt-4o", "openai"}));
  EXPECT_EQ(d.prompt, "Review carefully.");
  EXPECT_EQ(d.max_steps, 12u);
  EXPECT_TRUE(d.can_spawn_subagents);
}

// The default mode depends on where a definition comes from: one read from text without a `mode`
// key is Primary, one built by the constructor is Subagent. A change to one default must not move
// the other.
TEST(DefinitionYaml, AbsentKeysTakeDefaultsButCodeMadeDefinitionsAreSubagents) {
  auto d = definition_from_yaml("name: a\ndescription: b\n");
  EXPECT_EQ(d.mode, AgentMode::Primary);
  EXPECT_FALSE(d.native || d.hidden || d.can_spawn_subagents);
  EXPECT_TRUE(d.permissions.deny.empty() && d.permissions.allow.empty() && d.permissions.ask.empty());
  EXPECT_EQ(d.permissions.default_decision, PermissionDecision::Ask);
  EXPECT_TRUE(d.permissions.enabled);
  // These are optionals, so absent stays distinct from a value such as 0 or an empty string.
  EXPECT_FALSE(d.model || d.prompt || d.max_steps);

  AgentDefinition made("a", "b");
  EXPECT_EQ(made.mode, AgentMode::Subagent);
  EXPECT_FALSE(made.native || made.hidden || made.can_spawn_subagents || made.model || made.prompt || made.max_steps);
  EXPECT_TRUE(made.permissions.enabled);
  // Joining the two texts checks both with one comparison: "primary" + "subagent".
  EXPECT_EQ(std::string(mode_text(AgentMode::Primary)) + mode_text(AgentMode::Subagent), "primarysubagent");
}

// Every case adds its lines to the same two required keys, so a failure can only come from the
// added part. The check gets the whole definition and looks at the fields that the addition
// should, or should not, have touched.
TEST(DefinitionYaml, AcceptedSpellingsAndNulls) {
  const std::string head = "name: a\ndescription: b\n";
  struct Case {
    std::string extra;
    std::function<void(const AgentDefinition&)> check;
  };
  // An empty value, ~, null, Null and NULL leave an optional field unset, while `max_steps: 0`
  // sets it to zero. 18446744073709551615 is 2^64 - 1, the largest value that 64 unsigned bits
  // hold; the error table below takes the next number up.
  const std::vector<Case> cases = {
      {"mode: primary", [](const auto& d) { EXPECT_EQ(d.mode, AgentMode::Primary); }},
      {"mode: \"subagent\"", [](const auto& d) { EXPECT_EQ(d.mode, AgentMode::Subagent); }},
      {"model:", [](const auto& d) { EXPECT_FALSE(d.model); }},
      {"model: ~", [](const auto& d) { EXPECT_FALSE(d.model); }},
      {"model: {model: m}", [](const auto& d) { EXPECT_EQ(d.model, (ModelConfig{"m", std::nullopt})); }},
      {"model: {model: m, provider: Null}", [](const auto& d) { EXPECT_EQ(d.model, (ModelConfig{"m", std::nullopt})); }},
      {"prompt: NULL", [](const auto& d) { EXPECT_FALSE(d.prompt); }},
      {"max_steps: null", [](const auto& d) { EXPECT_FALSE(d.max_steps); }},
      {"max_steps: 0", [](const auto& d) { EXPECT_EQ(d.max_steps, 0u); }},
      {"max_steps: 18446744073709551615", [](const auto& d) { EXPECT_EQ(d.max_steps, 18446744073709551615u); }},
      {"native: False\nhidden: FALSE", [](const auto& d) { EXPECT_FALSE(d.native || d.hidden); }},
      {"permissions:", [](const auto& d) { EXPECT_TRUE(d.permissions.enabled && d.permissions.allow.empty()); }},
      {"permissions: {}", [](const auto& d) { EXPECT_TRUE(d.permissions.enabled && d.permissions.deny.empty()); }},
      {"permissions: {allow: [{rule: \"Bash(ls:*)\"}, \"Bash(ls:*)\"]}",
       [](const auto& d) {
         // The size is asserted first because the lines below index both entries.
         ASSERT_EQ(d.permissions.allow.size(), 2u);
         EXPECT_EQ(d.permissions.allow[0].rule, d.permissions.allow[1].rule);
         // The rule text is split at the parenthesis: "Bash" is the tool pattern and the rest
         // becomes the argument pattern, whichever of the two forms the rule was written in.
         EXPECT_EQ(d.permissions.allow[0].tool_pattern, "Bash");
         EXPECT_EQ(d.permissions.allow[0].argument_pattern, d.permissions.allow[1].argument_pattern);
       }},
      // Keys in another case or style are unknown.
      {"maxSteps: 3\nMode: bogus\nx: {deep: [1, {y: 2}]}\ny: again", [](const auto& d) {
         // `maxSteps` does not stand in for `max_steps`, and `Mode: bogus` raises no unknown
         // variant error, since its value is never read as a mode.
         EXPECT_FALSE(d.max_steps);
         EXPECT_EQ(d.mode, AgentMode::Primary);
       }},
      {"name2: z", [](const auto& d) { EXPECT_EQ(d.name, "a"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    c.check(definition_from_yaml(head + c.extra + "\n"));
  }
  EXPECT_EQ(definition_from_yaml("name: \"\"\ndescription: d").name, "");  // the loader refuses it later
}

TEST(DefinitionYaml, ErrorTexts) {
  const std::string head = "name: a\ndescription: b\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "missing field `name`"},
      {"description: b", "missing field `name`"},
      {"name: a", "missing field `description`"},
      {"other: 1", "missing field `name`"},
      {head + "name: a", "duplicate field `name` at line 3, column 1"},
      {head + "mode: primary\nmode: primary", "duplicate field `mode` at line 4, column 1"},
      // An unknown key may not repeat either: YAML itself forbids it.
      {head + "x: 1\nx: 2", "duplicate field `x` at line 4, column 1"},
      {head + "mode: Primary", "unknown variant `Primary`, expected `primary` or `subagent`"},
      {head + "mode: sub-agent", "unknown variant `sub-agent`, expected `primary` or `subagent`"},
      {head + "mode:", "unknown variant ``, expected `primary` or `subagent`"},
      {head + "mode: ~", "unknown variant `~`, expected `primary` or `subagent`"},
      {head + "mode: null", "unknown variant `null`, expected `primary` or `subagent`"},
      {head + "model: claude-3", "invalid type: string \"claude-3\", expected struct ModelConfig"},
      {head + "model: [a]", "invalid type: sequence, expected struct ModelConfig"},
      {head + "model: {}", "missing field `model`"},
      {head + "model: {provider: p}", "missing field `model`"},
      {head + "model: {model: a, model: a}", "duplicate field `model` at line 3, column 19"},
      {head + "model: {model: a, provider: p, provider: q}", "duplicate field `provider` at line 3, column 32"},
      {head + "max_steps: -3", "invalid value: integer `-3`, expected an unsigned integer"},
      {head + "max_steps: 1.5", "invalid type: floating point `1.5`, expected an unsigned integer"},
      {head + "max_steps: ten", "invalid type: string \"ten\", expected an unsigned integer"},
      {head + "max_steps: \"5\"", "invalid type: string \"5\", expected an unsigned integer"},
      {head + "max_steps: 18446744073709551616",
       "invalid value: integer `18446744073709551616`, expected an unsigned integer"},
      {head + "native: yes", "invalid type: string \"yes\", expected a boolean"},
      {head + "hidden: [true]", "invalid type: sequence, expected a boolean"},
      {head + "can_spawn_subagents: 1", "invalid type: integer `1`, expected a boolean"},
      {head + "prompt: {a: b}", "invalid type: map, expected a string"},
      {"name: [a]\ndescription: b", "invalid type: sequence, expected a string"},
      {"name: a\ndescription:", "invalid type: unit value, expected a string"},
      {"- a\n- b", "invalid type: sequence, expected struct AgentDefinition"},
      {"just text", "invalid type: string \"just text\", expected struct AgentDefinition"},
      {"~", "invalid type: unit value, expected struct AgentDefinition"},
      {head + "permissions: [deny]", "invalid type: sequence, expected struct PermissionPolicy"},
      {head + "permissions: {default_decision: never}",
       "unknown variant `never`, expected one of `allow`, `deny`, `ask`"},
      // A rule that YAML reads as a number or a boolean would match nothing.
      {head + "permissions:\n  deny:\n    - 5", "data did not match any variant of untagged enum RuleRepr"},
      {head + "permissions:\n  deny:\n    - true", "data did not match any variant of untagged enum RuleRepr"},
      {head + "permissions:\n  ask:\n    - rule: 2.5", "data did not match any variant of untagged enum RuleRepr"},
  };
  for (const auto& [yaml, message] : cases) {
    // The YAML text names the failing row, since all rows share one assertion.
    SCOPED_TRACE(yaml);
    EXPECT_EQ(error_of(yaml), message);
  }
  // Malformed YAML carries the parser's own words and the place.
  EXPECT_EQ(error_of("name: [unclosed\ndescription: b"), "flow sequence without a closing bracket at line 3, column 1");
  EXPECT_EQ(error_of("name: a\ndescription: b\n---\nname: c\n"), "expected a single YAML document at line 4, column 1");
}

// Text that a conforming reader refuses is refused whole, never read in part:
// a dropped line of a definition could be a dropped permission rule.
TEST(DefinitionYaml, InvalidYamlIsRefusedNotReadInPart) {
  const std::string head = "name: a\ndescription: b\n";
  struct Case {
    std::string yaml, message, in_markdown;  // in a Markdown file the front matter starts on line 2
  };
  // In "this is #not a: key" the # follows a space and so starts a comment; the colon is part of
  // that comment, which leaves a bare scalar where a key is needed. The stray `bash` sits at the
  // column of the list's dashes without a dash of its own. The byte 0xFF never occurs in UTF-8,
  // and after "name: " it is at column 7.
  const std::vector<Case> cases = {
      {"name: a\ndescription:\n  bar\ninvalid\n", "invalid value after mapping at line 4, column 1",
       "invalid value after mapping at line 5, column 1"},
      {"name: a\ndescription: value\nthis is #not a: key\n", "invalid value after mapping at line 3, column 1",
       "invalid value after mapping at line 4, column 1"},
      {"name: a\ndescription: \"bar\n\tbaz\"\n", "invalid tab used as indentation at line 3, column 1",
       "invalid tab used as indentation at line 4, column 1"},
      {head + "permissions:\n  deny:\n    - write\n    bash\n",
       "invalid scalar at the end of block sequence at line 6, column 5",
       "invalid scalar at the end of block sequence at line 7, column 5"},
      {"name: \xff\ndescription: b\n", "invalid UTF-8 at line 1, column 7", "invalid UTF-8 at line 2, column 7"},
  };
  // Each text goes through all three ways in: the bare reader, the YAML loader and the Markdown
  // loader. The loaders put their own prefix before the reader's message and keep the rest,
  // position included.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(error_of(c.yaml), c.message);
    try {
      parse_agent_yaml(c.yaml);
      // Reached only if the parse returned; without it a text that was wrongly accepted would pass
      // in silence, as the assertion sits in the catch block.
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Failed to parse agent YAML: " + c.message);
    }
    try {
      // Every case ends in a newline, so the closing "---" gets a line of its own.
      parse_agent_md("---\n" + c.yaml + "---\nBody\n");
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Failed to parse agent frontmatter: " + c.in_markdown);
    }
  }
  // The front matter's first line may share the line of the "---".
  try {
    parse_agent_md("Intro\n--- name: a\ndescription: b\nx\n---\n");
    ADD_FAILURE() << "parsed";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to parse agent frontmatter: invalid value after mapping at line 4, column 1");
  }
  // Valid YAML that the former reader refused is read whole.
  auto flow = definition_from_yaml("{ name: a, description\n  : b,\n  permissions: {deny\n  : [bash]} }\n");
  // Both `description` and `deny` have their colon on the line after the key, which flow style
  // allows.
  EXPECT_EQ(flow.description, "b");
  EXPECT_EQ(rule_texts(flow.permissions.deny), std::vector<std::string>{"bash"});
  // A line with only a tab counts as blank. Inside the quoted text the line break and the leading
  // spaces and tab fold into one space. The refused case above differs in that its tab comes first
  // on the line, with no spaces before it.
  auto tab_line = definition_from_yaml("name: a\n\t\ndescription: \"one\n  \ttwo\"\nmax_steps: 3\n");
  EXPECT_EQ(tab_line.description, "one two");
  // The key after the folded text must still be read, which shows that nothing was cut off at the
  // tabs.
  EXPECT_EQ(tab_line.max_steps, 3u);
}

// A prompt has two possible sources in Markdown: the `prompt` key wins, and the body is used only
// when the key is absent.
TEST(DefinitionMarkdown, BodyBecomesPromptUnlessFrontMatterHasOne) {
  auto d = parse_agent_md("---\nname: helper\ndescription: Helps\n---\n\n  Be helpful.\nAlways.  \n\n");
  EXPECT_EQ(d.name, "helper");
  // Blank space is trimmed from both ends of the body, while the line break inside it stays.
  EXPECT_EQ(d.prompt, "Be helpful.\nAlways.");
  EXPECT_EQ(d.mode, AgentMode::Primary);
  EXPECT_FALSE(d.native || d.hidden || d.can_spawn_subagents);
  EXPECT_TRUE(d.permissions.enabled && d.permissions.allow.empty());

  EXPECT_EQ(parse_agent_md("---\nname: h\ndescription: d\nprompt: From front matter\n---\nBody text\n").prompt,
            "From front matter");
  // A body of nothing but blank space leaves the prompt unset instead of setting it to an empty
  // string.
  EXPECT_FALSE(parse_agent_md("---\nname: h\ndescription: d\n---\n \n\t\n").prompt);
  // Text before the first separator is ignored; a later "---" belongs to the body.
  EXPECT_EQ(parse_agent_md("preamble ignored\n---\nname: h\ndescription: d\n---\nPart one\n---\nPart two\n").prompt,
            "Part one\n---\nPart two");
}

TEST(DefinitionMarkdown, ErrorTexts) {
  // An opening separator without a closing one counts as no front matter at all. Two separators
  // with nothing between them do count as front matter, so that text gets as far as the YAML
  // reader and fails on the first required field. The empty name has no "Failed to parse" prefix
  // because the YAML itself was read without error; the name is refused in a later step.
  const std::vector<std::pair<std::string, std::string>> md = {
      {"no front matter at all", "Invalid markdown format: missing YAML frontmatter"},
      {"---\nname: a\ndescription: b\n", "Invalid markdown format: missing YAML frontmatter"},
      {"---\n---\nbody", "Failed to parse agent frontmatter: missing field `name`"},
      {"---\nname: a\n---\nbody", "Failed to parse agent frontmatter: missing field `description`"},
      {"---\nname: \"\"\ndescription: b\n---\nbody", "Agent name is required"},
  };
  for (const auto& [text, message] : md) {
    SCOPED_TRACE(text);
    try {
      parse_agent_md(text);
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
  // The YAML loader has the same two stages: a reader error gets its prefix, and the empty name,
  // which definition_from_yaml accepts, is refused with the bare text.
  const std::vector<std::pair<std::string, std::string>> yaml = {
      {"name: a", "Failed to parse agent YAML: missing field `description`"},
      {"name: ''\ndescription: b", "Agent name is required"},
  };
  for (const auto& [text, message] : yaml) {
    SCOPED_TRACE(text);
    try {
      parse_agent_yaml(text);
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
  // A YAML file has no body: a "prompt" only comes from its key.
  EXPECT_EQ(parse_agent_yaml("name: y\ndescription: d\nprompt: |\n  Line one\n  Line two\n").prompt,
            "Line one\nLine two\n");
}

}  // namespace
}  // namespace zuv::subagent
