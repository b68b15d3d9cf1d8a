/*
 * Pins how a skill file becomes a Skill. The text is cut at its first two "---", the part between
 * is read as strict YAML, and the trimmed rest becomes the content. Skill::parse answers with an
 * empty optional for anything it refuses, while Skill::from_file throws instead, with the YAML
 * error and its place as the cause, and fills in a missing name from the file's stem. Other tests
 * cover the allowed-tools list, which is parsed into permissions and then asked about single
 * tools, and the text and kind of validation errors. Much is table-driven, so a new rule usually
 * means a new row.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>

#include "platform/error.hpp"
#include "skills/skill.hpp"
#include "skills_test_util.hpp"
#include "support/peers.hpp"
#include "support/yaml_corpus.hpp"

using namespace zuv::skills;
using skilltest::TempDir;
using skilltest::write;

TEST(SkillParse, FrontMatterShapes) {
  EXPECT_FALSE(Skill::parse("no front matter at all"));
  // One "---" alone does not delimit a front matter.
  EXPECT_FALSE(Skill::parse("---\nname: x\n"));

  // The closing "---" may end the text without a newline; the content is then empty.
  auto minimal = Skill::parse("---\nname: x\n---");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->name, "x");
  EXPECT_EQ(minimal->description, "");
  EXPECT_EQ(minimal->content, "");
  EXPECT_EQ(minimal->kind, SkillKind::Instruction);
  EXPECT_TRUE(minimal->tags.empty());
  // Absent version and allowed-tools stay empty optionals rather than turning into empty strings.
  EXPECT_FALSE(minimal->version);
  EXPECT_FALSE(minimal->allowed_tools);
  EXPECT_FALSE(minimal->disable_model_invocation);

  // Text ahead of the first "---" is dropped and does not become part of the content.
  auto intro = Skill::parse("Intro\n---\nname: x\n---\nBody\n");
  ASSERT_TRUE(intro);
  EXPECT_EQ(intro->content, "Body");

  // The split happens at the first two "---" wherever they stand.
  auto inline_dashes = Skill::parse("---\nname: x\ndescription: a --- b\n---\nbody");
  ASSERT_TRUE(inline_dashes);
  // The cut falls inside the description: YAML sees "description: a ", and everything after those
  // dashes, the real closing line included, goes to the content.
  EXPECT_EQ(inline_dashes->description, "a");
  EXPECT_EQ(inline_dashes->content, "b\n---\nbody");

  // Mixes known and unknown keys. The spelling allowed_tools with an underscore is an unknown key,
  // so it neither overrides allowed-tools nor counts as a duplicate of it.
  auto full = Skill::parse(
      "---\nname: full\ndescription: Does things\nallowed-tools: \"read(*), Bash(git:*)\"\n"
      "disable-model-invocation: true\nkind: persona\ntags: [a, b]\nversion: 1.0\n"
      "tools:\n  - anything: [1, 2]\nauthor: me\nallowed_tools: ignored\n---\n\n# Title\n\ntext\n\n");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "full");
  EXPECT_EQ(full->description, "Does things");
  EXPECT_EQ(full->allowed_tools, "read(*), Bash(git:*)");
  EXPECT_TRUE(full->disable_model_invocation);
  EXPECT_EQ(full->kind, SkillKind::Persona);
  EXPECT_EQ(full->tags, (std::vector<std::string>{"a", "b"}));
  // The version is kept as written; read as a number it could lose its ".0".
  EXPECT_EQ(full->version, "1.0");
  EXPECT_EQ(full->content, "# Title\n\ntext");
}

TEST(SkillParse, FieldValuesTable) {
  struct Case {
    const char* front;  // between the two "---" lines
    bool valid;
  };
  // Known keys are strict about type: kind takes exact lower-case words, disable-model-invocation
  // takes only a bare true or false, and allowed-tools must be text and not a list. Plain scalars
  // such as 42 or 2 still pass where text is wanted, and "~" counts as not given. An empty front
  // matter, a list or a bare text is refused because only a mapping can describe a skill.
  const Case cases[] = {
      {"name: x\nkind: instruction", true},
      {"name: x\nkind: tool", true},
      {"name: x\nkind: Persona", false},
      {"name: x\nkind: agent", false},
      {"name: x\nkind: [persona]", false},
      {"name: x\nallowed-tools:\n  - read(*)", false},
      {"name: x\nallowed-tools: ~", true},
      {"name: x\ntags: single", false},
      {"name: x\ntags:\n  - a\n  - 2", true},
      {"name: x\ntags: [[a]]", false},
      {"name: x\nname: y", false},
      {"name: x\ntools: 1\nauthor: 2", true},  // unknown keys are ignored
      {"name: x\ntools: 1\ntools: 2", false},  // but YAML allows no key twice
      {"name: x\ndisable-model-invocation: false", true},
      {"name: x\ndisable-model-invocation: yes", false},
      {"name: x\ndisable-model-invocation: True", false},
      {"name: x\ndisable-model-invocation: \"true\"", false},
      {"name: x\ndisable-model-invocation: 1", false},
      {"name: 42", true},
      {"name: [a]", false},
      {"", false},
      {"# only a comment", false},
      {"- a\n- b", false},
      {"just text", false},
      {"name: x\n...\nname: y", false},  // a second document
      {"name: [unclosed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.front);
    // Checks only whether a skill comes out; the values themselves are covered by the other tests.
    EXPECT_EQ(Skill::parse(std::string("---\n") + c.front + "\n---\nbody").has_value(), c.valid);
  }
}

TEST(SkillParse, VersionsAndTagStyles) {
  // A number-like version keeps its spelling, so 1.10 does not become 1.1, and a null gives no
  // version.
  const std::pair<const char*, std::optional<std::string>> versions[] = {
      {"version: 2", "2"}, {"version: ~", std::nullopt}, {"version: \"1.0.0\"", "1.0.0"},
      {"version: 1.0.0", "1.0.0"}, {"version: 1.10", "1.10"},
  };
  for (const auto& [line, expected] : versions) {
    auto s = Skill::parse(std::string("---\nname: v\n") + line + "\n---\n");
    ASSERT_TRUE(s) << line;
    EXPECT_EQ(s->version, expected) << line;
  }
  auto block = Skill::parse("---\nname: t\ntags:\n  - x\n  - y\n---\n");
  auto flow = Skill::parse("---\nname: t\ntags: [x, y]\n---\n");
  ASSERT_TRUE(block && flow);
  // Block and flow lists are two spellings of the same value and must not differ after parsing.
  EXPECT_EQ(block->tags, flow->tags);
}

TEST(AllowedTools, PermissionEntries) {
  // Name and pattern are each trimmed, so spaces around the parentheses do not matter.
  EXPECT_EQ(ToolPermission::parse("  grep ( * ) "), (ToolPermission{"grep", "*"}));
  // The pattern runs from the first "(" to the last ")", so an inner ")" belongs to it.
  EXPECT_EQ(ToolPermission::parse("x(a)b)"), (ToolPermission{"x", "a)b"}));
  // What follows the last ")" is ignored.
  EXPECT_EQ(ToolPermission::parse("x(a)tail"), (ToolPermission{"x", "a"}));
  EXPECT_EQ(ToolPermission::parse("()"), (ToolPermission{"", ""}));
  EXPECT_FALSE(ToolPermission::parse("Read"));
  EXPECT_FALSE(ToolPermission::parse("Bash(git:*"));
  // Both parentheses are there, but the last ")" comes before the first "(", so there is no
  // pattern between them.
  EXPECT_FALSE(ToolPermission::parse("a)b("));
}

TEST(AllowedTools, GrantsTable) {
  // Sets the list directly, so these rows do not depend on the YAML reader.
  auto skill_with = [](std::optional<std::string> allowed) {
    Skill s;
    s.name = "s";
    s.allowed_tools = std::move(allowed);
    return s;
  };
  // perms is the set of entries that parse, and checks pairs a tool name with the expected answer
  // of is_tool_allowed.
  struct Case {
    std::optional<std::string> allowed;
    std::set<ToolPermission> perms;
    std::vector<std::pair<std::string, bool>> checks;
  };
  // Names match without regard to ASCII case, and only the pattern "*" grants a whole tool:
  // Bash(git:*) is a valid entry, yet a plain question about bash is answered with no. The list is
  // split at commas before the entries are parsed, so "Bash(git:*, npm:*)" falls into two pieces
  // with one parenthesis each, and neither parses. Repeated entries collapse into one, as the
  // result is a set.
  const Case cases[] = {
      {"read(*), grep(*), glob(*)",
       {{"glob", "*"}, {"grep", "*"}, {"read", "*"}},
       {{"read", true}, {"Read", true}, {"GREP", true}, {"bash", false}}},
      {"Bash(git:*)", {{"Bash", "git:*"}}, {{"bash", false}, {"Bash", false}}},
      {"Read, Grep", {}, {{"bash", true}, {"anything", true}}},
      {"Bash(git:*, npm:*)", {}, {{"bash", true}}},
      {std::nullopt, {}, {{"write", true}}},
      {"read(*), read(*), read( * )", {{"read", "*"}}, {{"read", true}, {"readx", false}}},
      {"Ünï(*)", {{"Ünï", "*"}}, {{"Ünï", true}, {"üNï", false}}},  // only A-Z fold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.allowed.value_or("<none>"));
    auto s = skill_with(c.allowed);
    EXPECT_EQ(s.parse_allowed_tools(), c.perms);
    for (const auto& [tool, allowed] : c.checks) EXPECT_EQ(s.is_tool_allowed(tool), allowed) << tool;
  }
}

TEST(SkillFromFile, NamesErrorsAndStem) {
  TempDir dir;
  write(dir.path() / "a" / "SKILL.md", "---\ndescription: no name\n---\nbody");
  auto s = Skill::from_file(dir.path() / "a" / "SKILL.md");
  // Without a name the stem is used, even the generic one of SKILL.md; the directory's name plays
  // no part.
  EXPECT_EQ(s.name, "SKILL");
  EXPECT_EQ(s.content, "body");

  write(dir.path() / "named.v2.md", "---\nname: given\n---\n");
  EXPECT_EQ(Skill::from_file(dir.path() / "named.v2.md").name, "given");
  write(dir.path() / "unnamed.v2.md", "---\nkind: tool\n---\n");
  // Only the last extension is removed, so dots inside the file's name stay.
  EXPECT_EQ(Skill::from_file(dir.path() / "unnamed.v2.md").name, "unnamed.v2");

  write(dir.path() / "bad.md", "no front matter");
  try {
    Skill::from_file(dir.path() / "bad.md");
    ADD_FAILURE();
  } catch (const zuv::Error& e) {
    EXPECT_STREQ(e.what(), "Failed to parse skill file");
  }
  EXPECT_THROW(Skill::from_file(dir.path() / "missing.md"), zuv::Error);
  // The byte e9 followed by a newline is not valid UTF-8, so the file is refused instead of being
  // read with a damaged name.
  write(dir.path() / "latin1.md", "---\nname: caf\xe9\n---\n");
  EXPECT_THROW(Skill::from_file(dir.path() / "latin1.md"), zuv::Error);
}

TEST(SkillValidationError, DisplayText) {
  SkillValidationError e(ValidationErrorKind::ReservedName, "name 'Skill' is reserved");
  // The text is the kind's name, a colon and the detail, joined once and also returned by
  // message() on the base class.
  EXPECT_STREQ(e.what(), "ReservedName: name 'Skill' is reserved");
  EXPECT_EQ(e.reason(), ValidationErrorKind::ReservedName);
  EXPECT_EQ(e.detail(), "name 'Skill' is reserved");
  // As the one root: an input that no second try can fix.
  const zuv::Error& root = e;
  EXPECT_EQ(root.message(), "ReservedName: name 'Skill' is reserved");
  EXPECT_EQ(root.kind(), zuv::ErrorKind::Invalid);
  // Callers that look only at the base class learn from this that trying again is pointless.
  EXPECT_FALSE(root.transient());
  EXPECT_STREQ(validation_error_kind_name(ValidationErrorKind::PromptInjection), "PromptInjection");
}

// A front matter that a conforming YAML reader refuses makes no skill; valid
// YAML is read whole.
TEST(SkillParse, InvalidYamlIsNoSkill) {
  // Each text breaks one rule: a stray line after a nested value, a line without a colon, a quoted
  // text continued by a bare tab, a value at the wrong level, an unclosed list, a byte that is not
  // UTF-8, and a repeated key. The last one shows that duplicates are refused even under keys the
  // skill does not use.
  for (const char* front : {"name: x\ndescription:\n  bar\ninvalid", "name: x\ndescription: value\nthis is #not a: key",
                            "name: x\ndescription: \"bar\n\tbaz\"", "name: x\nallowed-tools: \"read(*)\"\nBash(*)",
                            "name: x\ntags: [a,\nb", "name: x\n\xff: y", "name: x\nname2: y\nother: 1\nother: 2"}) {
    EXPECT_FALSE(Skill::parse(std::string("---\n") + front + "\n---\nBody")) << front;
  }
  // The whole front matter may be one flow mapping, and in it a key's colon may stand on the next
  // line.
  auto flow = Skill::parse("---\n{ name: x, description\n  : bar }\n---\nBody");
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->description, "bar");
  // The line holding only a tab counts as blank, and inside the quotes the line break with its
  // surrounding blanks folds into one space.
  auto tab_line = Skill::parse("---\nname: x\n\t\ndescription: \"bar\n  \tbaz\"\n---\nBody");
  ASSERT_TRUE(tab_line);
  EXPECT_EQ(tab_line->description, "bar baz");
}

// The public YAML test suite's cases as the front matter of skill files:
// every invalid one gives no skill, every valid mapping without a skill key a
// skill with the defaults, every other shape no skill.
TEST(SkillFromFile, YamlTestSuiteSample) {
  ZUV_REQUIRE_PEER(zuv::testing::yaml_corpus_missing());
  TempDir dir;
  // Count the cases that really decided something, for the lower bounds at the end.
  int refused = 0, read = 0;
  for (const auto& c : zuv::testing::yaml_front_matter_sample()) {
    SCOPED_TRACE(c.yaml.id + " " + c.yaml.name + "\n" + c.yaml.yaml);
    const auto file = dir.write("case.md", "---\n" + c.yaml.yaml + "\n---\nThe body");
    std::optional<Skill> skill;
    // Every refusal has to arrive as this one error with this one message; any other exception
    // would fail the test.
    try {
      skill = Skill::from_file(file);
    } catch (const zuv::Error& e) {
      EXPECT_EQ(e.message(), "Failed to parse skill file");
    }
    // Lists the keys a skill reads, so that a case using one of them can be told apart from a
    // mapping of unknown keys only.
    const auto expected = zuv::testing::to_be_read(
        c, {"name", "description", "allowed-tools", "disable-model-invocation", "kind", "tags", "version"});
    // No fixed outcome for this case. The skip comes after the read on purpose, so that such texts
    // still have to be read or refused in the regular way.
    if (!expected) continue;
    ASSERT_EQ(skill.has_value(), *expected);
    if (skill) {
      // These mappings have no name key, so the name is the stem of case.md.
      EXPECT_EQ(skill->name, "case");
      EXPECT_EQ(skill->content, "The body");
      ++read;
    } else if (c.shape == zuv::testing::YamlShape::Invalid) {
      ++refused;
    }
  }
  // Without lower bounds the test would also pass if the sample were empty or nearly all cases
  // were skipped.
  EXPECT_GT(refused, 40);
  EXPECT_GT(read, 60);
  std::cout << "[ corpus   ] skills: " << read << " valid mappings read, " << refused << " invalid texts refused\n";
}

// The front matter is the text between the two "---" as written: its
// indentation, and the blank lines a kept block scalar holds, are YAML's.
TEST(SkillParse, FrontMatterIsReadAsWritten) {
  struct Case {
    const char* text;
    std::optional<std::string> description;  // none: not a skill
  };
  // The "|" and ">" rows differ in how the end of the text is treated. "+" keeps the blank lines,
  // so one text line and two blank ones end in three newlines; no sign leaves a single newline;
  // "-" leaves none. Trimming the front matter before reading it would break the "+" rows, and
  // also the first row, where both keys must keep the same indentation.
  const Case cases[] = {
      {"---\n  name: x\n  description: indented\n---\nBody", "indented"},
      {"---\n\tname: x\n---\n", std::nullopt},  // a tab never indents YAML
      {"---\nname: x\ndescription: |+\n  keep\n\n\n---\nBody", "keep\n\n\n"},
      {"---\nname: x\ndescription: |\n  clip\n\n\n---\nBody", "clip\n"},
      {"---\nname: x\ndescription: |-\n  strip\n\n---\nBody", "strip"},
      {"---\nname: x\ndescription: >+\n  folded\n  kept\n\n---\nBody", "folded kept\n\n"},
      {"---   \n\nname: x\ndescription: d\n\n---\nBody", "d"},
      {"---\r\nname: x\r\ndescription: crlf\r\n---\r\nBody", "crlf"},
      // yaml-test-suite 4MUZ: a flow mapping's ":" on a line of its own, here under a key the reader ignores
      {"---\nname: x\ndescription: d\nextra: {\"a\"\n  : \"b\"}\n---\nBody", "d"},
      {"---\nname: x\ndescription: {\"a\"\n  : \"b\"}\n---\nBody", std::nullopt},  // valid YAML, but no text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto skill = Skill::parse(c.text);
    // Stops the test on a mismatch, so that the optional expected value is only read below when it
    // is there.
    ASSERT_EQ(skill.has_value(), c.description.has_value());
    if (skill) {
      EXPECT_EQ(skill->name, "x");
      EXPECT_EQ(skill->description, *c.description);
    }
  }
}

// A skill file whose YAML is refused says where, as the cause of its error.
TEST(SkillFromFile, RefusedYamlNamesItsPlaceInTheFile) {
  TempDir dir;
  struct Case {
    const char* text;
    const char* place;
  };
  const Case cases[] = {
      {"---\nname: x\ndescription: [unclosed\n---\n", " at line 4, column 1"},
      {"---\nname: x\n  bad: indent\n---\n", " at line 2, column 7"},
      {"Intro\n---\nname: x\nname: y\n---\n", " at line 4, column 1"},
      {"--- |0\nx\n---\n", " at line 1, column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(dir.path() / "s.md", c.text);
    try {
      Skill::from_file(dir.path() / "s.md");
      ADD_FAILURE();
    } catch (const zuv::Error& e) {
      // The outer message stays general and does not carry the place; that is found only in the
      // cause.
      EXPECT_EQ(e.message(), "Failed to parse skill file");
      EXPECT_EQ(e.kind(), zuv::ErrorKind::Invalid);
      // Must hold before the next line follows the pointer.
      ASSERT_TRUE(e.cause());
      // Only the end is compared, which leaves the wording of the YAML error free to change.
      EXPECT_TRUE(e.cause()->message().ends_with(c.place)) << e.cause()->message();
    }
  }
}
