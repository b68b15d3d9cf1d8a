// System prompt augmentation: MCP tools, project markers and context results.
#include "agent/system_prompt.hpp"
#include "agent_fixture.hpp"
#include "test_tools.hpp"

namespace zuv::agent::test {
namespace {

// The tests put every expected prompt together from `base()` and the added sections and mostly
// compare whole texts, so a change in the order of sections or in the blank lines between them
// fails too.
class SystemPromptTest : public LoopTest {
 protected:
  // Built afresh from `config` at each call, so a test that changes `config.prompt_slots` changes
  // the expected text along with it.
  std::string base() { return config.prompt_slots.build(); }
  // Each call makes a new loop, so files, registered tools and slots count as they stand at that
  // moment. A test can therefore alter one of them and simply ask again.
  std::string augmented(const std::vector<context::ContextResult>& results = {}) {
    return build_augmented_system_prompt(make_loop().parts(), results);
  }
};

// Each pair is a source and a content. A `nullopt` source leaves the item without one, and its
// context tag then has no `source` attribute.
context::ContextResult result_with(std::vector<std::pair<std::optional<std::string>, std::string>> items) {
  context::ContextResult r;
  for (auto& [source, content] : items) {
    context::ContextItem i;
    i.source = source;
    i.content = content;
    r.items.push_back(i);
  }
  return r;
}

TEST_F(SystemPromptTest, NothingToAddGivesTheBasePrompt) {
  EXPECT_EQ(augmented(), base());
  EXPECT_EQ(*system_prompt(make_loop().parts()), base());
}

TEST_F(SystemPromptTest, RunsOfOneConfigurationShareOneBaseText) {
  const auto first = system_prompt(make_loop().parts());
  // The results are compared without a dereference: it must be the same text object, and an equal
  // copy would not do.
  EXPECT_EQ(system_prompt(make_loop().parts()), first) << "a loop of the same slots built a text of its own";
}

TEST_F(SystemPromptTest, EachConfigurationGetsItsOwnBasePrompt) {
  // More configurations than the built prompts kept, visited back and forth,
  // so that kept, replaced and rebuilt texts are all read.
  std::vector<prompts::SystemPromptSlots> variants(6);
  variants[1].role = "You review code";
  variants[2].extra = "Extra one.";
  variants[3].extra = "Extra two.";
  variants[4].style = prompts::AgentStyle::Plan;
  variants[5].response_style = "";
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t k = 0; k < variants.size(); ++k) {
      // The first pass visits 0 to 5 and the second 5 to 0. Variant 5 is thus asked for twice in a
      // row, while variant 0 returns only after all the others have been built.
      const auto& slots = variants[pass ? variants.size() - 1 - k : k];
      config.prompt_slots = slots;
      EXPECT_EQ(*system_prompt(make_loop().parts()), slots.build()) << "pass " << pass << ", variant " << k;
    }
}

TEST_F(SystemPromptTest, ProjectMarkers) {
  // Two markers are present and only the Rust text appears, so one project is named at most. The
  // empty Cargo.toml shows that the file's presence counts, not its content.
  ws.write("package.json", "{}");
  ws.write("Cargo.toml", "");
  EXPECT_EQ(augmented(), base() +
                             "\n\n## Project Context\n\nThis is a **Rust** project. Use `cargo build`, `cargo test`, "
                             "`cargo clippy`, and `cargo fmt`. Prefer `anyhow` / `thiserror` for error handling. "
                             "Follow the Microsoft Rust Guidelines (no panics in library code, async-first with "
                             "Tokio).");
  // The C# test comes first; its match is case-sensitive.
  ws.write("APP.CSPROJ", "");
  EXPECT_NE(augmented().find("**Rust**"), std::string::npos);
  // Cargo.toml is still there; the solution file alone turns the answer to C#.
  ws.write("App.sln", "");
  EXPECT_EQ(augmented(), base() +
                             "\n\n## Project Context\n\nThis is a **C# / .NET** project. Use `dotnet build`, "
                             "`dotnet test`, and `dotnet run`. Follow C# coding conventions and async/await patterns.");
  // Guidelines switch the project context off.
  config.prompt_slots.guidelines = "Keep it small.";
  EXPECT_EQ(augmented(), base());
}

TEST_F(SystemPromptTest, DirectoryMarkerCounts) {
  // The marker is looked for by name only, so a directory called Makefile counts like a file.
  ws.mkdir("Makefile");
  EXPECT_TRUE(augmented().ends_with("This is a **C / C++ (or generic)** project. Use `make` or `make <target>`. Check "
                                    "available targets with `make help` or by reading the Makefile."));
}

TEST_F(SystemPromptTest, McpToolsAndContextResults) {
  exec->register_dynamic_tool(std::make_shared<EchoTool>("mcp__"));
  // With a single underscore this name lacks the `mcp__` prefix and must stay out of the list,
  // while the bare prefix above is enough to get in.
  exec->register_dynamic_tool(std::make_shared<EchoTool>("mcp_x"));
  ws.write("go.mod", "module x");
  const std::string expected_mcp =
      "## MCP Tools\n\nThe following MCP (Model Context Protocol) tools are available. Use them when the task "
      "requires external capabilities beyond the built-in tools:\n\n- `mcp__` \xE2\x80\x94 test tool mcp__";
  const std::string project =
      "## Project Context\n\nThis is a **Go** project. Use `go build ./...` and `go test ./...`. Follow standard Go "
      "project layout. Use `gofmt` for formatting.";
  EXPECT_EQ(augmented(), base() + "\n\n" + expected_mcp + "\n\n" + project);

  auto r1 = result_with({{"docs/a.md", "Alpha"}, {std::nullopt, "Beta"}});
  auto r2 = result_with({{"x", "Gamma"}});
  const std::string context_text =
      "<context source=\"docs/a.md\" type=\"Resource\">\nAlpha\n</context>\n\n<context type=\"Resource\">\nBeta\n"
      "</context>\n\n<context source=\"x\" type=\"Resource\">\nGamma\n</context>";
  // The order is base, MCP tools, project, context. Items of one result and items of different
  // results are set apart by the same blank line.
  EXPECT_EQ(augmented({r1, r2}), base() + "\n\n" + expected_mcp + "\n\n" + project + "\n\n" + context_text);

  // Without the marker the project section goes together with its separator, so the MCP list and
  // the context stand one blank line apart.
  std::filesystem::remove(ws / "go.mod");
  EXPECT_EQ(augmented({r2}),
            base() + "\n\n" + expected_mcp + "\n\n<context source=\"x\" type=\"Resource\">\nGamma\n</context>");
}

TEST_F(SystemPromptTest, RunsUseTheBasePromptWithoutContextProviders) {
  exec->register_dynamic_tool(std::make_shared<EchoTool>("mcp__srv__tool"));
  ws.write("Cargo.toml", "");
  config.prompt_slots.role = "You are a tester.";
  llm->push(ScriptedAnswer::text("ok"));
  auto out = run("hi", false);
  ASSERT_TRUE(out.result);
  // An MCP tool and a Cargo.toml are both present, yet the model receives the base prompt with
  // neither section added.
  EXPECT_EQ(llm->calls().at(0).system, base());
  EXPECT_TRUE(base().starts_with("You are a tester. You operate in an agentic loop"));
}

TEST_F(SystemPromptTest, ToolIndexPicksTheOfferedTools) {
  config.tools = {{"read", "Read a file", Value::object()},
                  {"bash", "Run a command", Value::object()},
                  {"grep", "Search", Value::object()}};
  tool_search::ToolIndex index;
  index.add({"bash", "", {"shell", "command"}, false});
  index.add({"grep", "", {"search"}, false});
  // `read` is the one entry whose last field is true, and it is offered on both turns, whatever
  // the query.
  index.add({"read", "", {"file"}, true});
  config.tool_index = index;
  exec->register_dynamic_tool(std::make_shared<EchoTool>());
  // A tool call as the first answer forces a second turn, which the test needs to see the tools
  // offered after a tool result.
  llm->push(tool_calls({{"t1", "echo", Value::object()}}));
  llm->push(ScriptedAnswer::text("ok"));
  auto out = run("run a shell command", false);
  ASSERT_TRUE(out.result);
  auto calls = llm->calls();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> first;
  for (const auto& t : calls[0].tools) first.push_back(t.name);
  // "run a shell command" meets the keywords `shell` and `command` of `bash`; `grep` has only
  // `search` and is left out.
  EXPECT_EQ(first, (std::vector<std::string>{"read", "bash"}));  // in the order of `tools`
  // From the second turn on the last user message is a tool result: an empty query.
  std::vector<std::string> second;
  for (const auto& t : calls[1].tools) second.push_back(t.name);
  EXPECT_EQ(second, (std::vector<std::string>{"read"}));
}

}  // namespace
}  // namespace zuv::agent::test
