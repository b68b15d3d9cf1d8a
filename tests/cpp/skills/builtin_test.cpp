/*
 * Pins the built-in skills as data: nine front matters are compared field by field, and nine
 * bodies are searched for headings and key lines. Both tests rely on position. Row i of a table
 * belongs to entry i of builtin_skills(), which gives the parsed values, and the first test also
 * matches it to entry i of builtin_skill_texts(), which gives the raw texts. Adding, removing or
 * reordering a skill therefore means changing both tables and the bare indexes 3 and 6 used in the
 * extra checks. The remaining checks cover the tool gate and that parsed values are not shared
 * between calls.
 */
#include <gtest/gtest.h>

#include "skills/builtin.hpp"

using namespace zuv::skills;

TEST(BuiltinSkills, FrontMatterOfTheNine) {
  // Holds what one skill should parse to, except for bytes, which is the size of its raw text with
  // the front matter included.
  struct Expected {
    const char* name;
    std::size_t bytes;
    const char* description;
    // Empty when the front matter has no allowed-tools key, which is not the same as a key with an
    // empty value.
    std::optional<std::string> allowed;
    std::vector<std::string> tags;
  };
  // The rows stand in the order builtin_skills() returns, since the loop below pairs them by index
  // and not by name.
  const Expected expected[] = {
      {"agentic-search", 4270, "Intelligent multi-phase code search with keyword extraction and relevance ranking",
       "agentic_search(*), grep(*), read(*)", {"search", "code", "intelligent"}},
      {"agentic-parse", 1963,
       "Intelligent document parsing with LLM-enhanced extraction for PDFs, Word docs, spreadsheets, code, and more",
       "agentic_parse(*), read(*)", {"parse", "document", "pdf", "extraction", "llm"}},
      {"code-search", 1207, "Search codebase for patterns, functions, or types", "read(*), grep(*), glob(*)",
       {"search", "code"}},
      {"code-review", 1560, "Review code for best practices, bugs, and improvements", "read(*), grep(*), glob(*)",
       {"review", "quality"}},
      {"explain-code", 1703, "Explain how code works in clear, simple terms", "read(*), grep(*), glob(*)",
       {"explain", "documentation"}},
      {"find-bugs", 2052, "Identify potential bugs, vulnerabilities, and code smells", "read(*), grep(*), glob(*)",
       {"bugs", "security", "quality"}},
      {"builtin-tools", 13506, "Built-in file operation and shell tools", std::nullopt, {"tools", "documentation"}},
      {"delegate-task", 3096,
       "Delegate complex or multi-step tasks to specialized sub-agents using the task tool. Use when work can be "
       "parallelized, requires focused exploration, or benefits from isolated execution.",
       "task(*), parallel_task(*), run_team(*)", {"delegation", "subagents"}},
      {"find-skills", 5292,
       "Helps users discover and install agent skills when they ask questions like \"how do I do X\", \"find a "
       "skill for X\", \"is there a skill that can...\", or express interest in extending capabilities. This skill "
       "should be used when the user is looking for functionality that might exist as an installable skill.",
       "search_skills(*), install_skill(*), load_skill(*)", {"skills", "discovery", "installation"}},
  };
  const auto skills = builtin_skills();
  const auto texts = builtin_skill_texts();
  // An ASSERT and not an EXPECT, because the loop and the later checks index up to skills[8] and
  // would read past the end of a shorter list.
  ASSERT_EQ(skills.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) {
    const auto& e = expected[i];
    const auto& s = *skills[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(s.name, e.name);
    // Any edit that changes the length of a skill's text, even by one space, needs the number in
    // its row changed too.
    EXPECT_EQ(texts[i].size(), e.bytes);
    // The name has to be the first key, straight after the opening line.
    EXPECT_TRUE(texts[i].starts_with("---\nname: "));
    EXPECT_EQ(s.description, e.description);
    // Compares optionals, so builtin-tools must have no list at all; an empty string would fail
    // here.
    EXPECT_EQ(s.allowed_tools, e.allowed);
    EXPECT_EQ(s.tags, e.tags);
    EXPECT_EQ(s.version, "1.0.0");
    EXPECT_EQ(s.kind, SkillKind::Instruction);
    EXPECT_FALSE(s.disable_model_invocation);
    EXPECT_FALSE(s.content.empty());
  }
  // Every call gives new values.
  EXPECT_NE(builtin_skills()[0].get(), skills[0].get());
  // No allowed-tools list: every tool passes the gate.
  EXPECT_TRUE(skills[6]->is_tool_allowed("bash"));
  // Index 3 is code-review, whose list grants read, grep and glob but not bash.
  EXPECT_FALSE(skills[3]->is_tool_allowed("bash"));
}

TEST(BuiltinSkills, BodiesCarryTheirHeadingsAndKeyLines) {
  const auto skills = builtin_skills();
  // One row for each skill, in the same order as the table of the test above.
  const std::vector<std::vector<std::string>> needles = {
      {"# Agentic Search Skill", "## When to Use", "## Search Strategy", "## Mode Selection",
       "### FAST Mode (Default)", "### DEEP Mode (Monte Carlo Sampling)", "### FILENAME_ONLY Mode",
       "## Usage Examples", "## Relevance Scoring", "## Best Practices", "## Follow-up Actions",
       "## Comparison to grep", "Code files (1.2x) > Config files (1.0x) > Docs (0.9x)",
       "Use `agentic_search` for initial discovery, then `grep` for precise follow-up searches."},
      {"# Agentic Parse Skill", "## When to Use", "## Parse Strategies", "## Usage Examples", "## Best Practices",
       "`auto`", "`structured`", "`narrative`", "`tabular`", "`code`", "default: 8000 characters"},
      {"# Code Search", "## Capabilities", "## Tools Available", "## Best Practices", "## Example Workflow",
       "Always verify matches by reading the file context"},
      {"# Code Review", "## Review Checklist", "### Code Quality", "### Best Practices", "### Security",
       "### Testing", "### Documentation", "## Review Format", "Critical / High / Medium / Low", "## Tone"},
      {"# Explain Code", "## Explanation Structure", "### 1. High-Level Overview", "### 5. Edge Cases",
       "## Explanation Style", "## Target Audience"},
      {"# Find Bugs", "## Bug Categories", "### 1. Logic Errors", "### 7. Code Smells", "## Detection Process",
       "## Report Format", "**Bug #N: [Brief Description]**", "## Severity Guidelines"},
      {"# Built-in Tools", "ZUV Code", "## Tools", "## When to Use box vs bash", "## Windows Shell Rules",
       "## Usage", "## Examples", "### File operations", "### Search operations", "### Sandbox execution",
       "### Execution", "### Web operations", "### Git operations"},
      {"# Delegate Task", "## When to Delegate", "## Built-in Agents", "`explore`", "`general`", "`plan`",
       "## Custom Agents", "## Tool Usage", "## Best Practices",
       "Sub-agents don't share context with the parent session"},
      {"# Find Skills", "## When to Use This Skill", "## Built-in Tools", "`search_skills`", "`install_skill`",
       "`load_skill`", "## Skill Catalog Mode", "## How to Help Users Find Skills", "## Common Skill Categories",
       "## Tips for Effective Searches", "## When No Skills Are Found"},
  };
  for (std::size_t i = 0; i < 9; ++i) {
    for (const auto& n : needles[i]) {
      // A plain substring search over the parsed body: neither the order of the needles nor their
      // place on a line is checked, so "## Usage" would also be found inside "## Usage Examples".
      // The skill's name and the needle are printed on failure, as the loop sets no trace.
      EXPECT_NE(skills[i]->content.find(n), std::string::npos) << skills[i]->name << ": " << n;
    }
  }
  // The body begins at its heading, so blank lines between the front matter and the text must not
  // survive parsing.
  EXPECT_TRUE(skills[6]->content.starts_with("# Built-in Tools\n\nZUV Code"));
  // The tool list of builtin-tools sits under an unknown front-matter key and is not part of the body.
  EXPECT_NE(builtin_skill_texts()[6].find("\ntools:\n  - name: read\n"), std::string::npos);
  // Together with the check above, this keeps the tool list in the raw text but out of the content
  // a model would be given.
  EXPECT_EQ(skills[6]->content.find("backend:"), std::string::npos);
}
