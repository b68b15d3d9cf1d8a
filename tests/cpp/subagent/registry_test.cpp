// The registry with its built-ins, replacing definitions, and loading agent
// directories from real files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "rule_texts.hpp"
#include "subagent/subagent.hpp"
#include "support/log_capture.hpp"
#include "support/temp_workspace.hpp"

namespace zuv::subagent {
namespace {

using permissions::PermissionDecision;
using platform::log::Level;
using testing::LogCapture;
using testing::TempWorkspace;

using test::rule_texts;

TEST(AgentRegistry, HoldsExactlyTheFiveBuiltIns) {
  // Capture has to start before the registry exists, because the constructor itself logs the
  // registrations checked further down.
  LogCapture logs(Level::Debug);
  AgentRegistry registry;
  struct Row {
    const char* name;
    AgentMode mode;
    bool hidden;
    std::size_t max_steps;
    bool has_prompt;
  };
  for (const Row& row : {Row{"explore", AgentMode::Subagent, false, 20, true},
                         Row{"general", AgentMode::Subagent, false, 50, false},
                         Row{"plan", AgentMode::Primary, false, 30, true},
                         Row{"title", AgentMode::Primary, true, 1, true},
                         Row{"summary", AgentMode::Primary, true, 5, true}}) {
    SCOPED_TRACE(row.name);
    auto d = registry.get(row.name);
    // Stops the test here when a name is missing, since the lines below dereference the result.
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, row.name);
    EXPECT_EQ(d->mode, row.mode);
    EXPECT_EQ(d->hidden, row.hidden);
    EXPECT_EQ(d->max_steps, row.max_steps);
    EXPECT_TRUE(d->native);
    // One check for two facts: a built-in may not spawn subagents, and it names no model of its
    // own.
    EXPECT_FALSE(d->can_spawn_subagents || d->model);
    EXPECT_EQ(d->prompt.has_value(), row.has_prompt);
    // A prompt that is present must also be non-empty, as back() needs a last character; the text
    // keeps its final newline.
    if (d->prompt) {
      EXPECT_EQ(d->prompt->back(), '\n');
    }
    EXPECT_FALSE(d->description.empty());
    EXPECT_TRUE(d->permissions.enabled && d->permissions.ask.empty());
    // Ask is what a tool call gets when no rule matches it, so the rule lists below only have to
    // name the exceptions.
    EXPECT_EQ(d->permissions.default_decision, PermissionDecision::Ask);
    // Subtracting 32 turns an ASCII lower-case letter into its capital: 'e' is 101 and 'E' is 69,
    // so "explore" becomes "Explore". Finding nothing shows that the lookup is case-sensitive.
    EXPECT_FALSE(registry.get(std::string(1, static_cast<char>(row.name[0] - 32)) + (row.name + 1)));
  }
  // Names are not trimmed either: a trailing space makes a different name, and the empty name
  // finds nothing.
  EXPECT_FALSE(registry.get("EXPLORE") || registry.get("") || registry.get("explore "));

  // Keeps only the registration lines, so other debug output does not matter. Comparing the whole
  // list then fixes the order and rules out a built-in registered twice.
  std::vector<std::string> registered;
  for (const auto& r : logs.at(Level::Debug))
    if (r.message.rfind("Registering agent: ", 0) == 0) registered.push_back(r.message);
  EXPECT_EQ(registered, (std::vector<std::string>{"Registering agent: explore", "Registering agent: general",
                                                  "Registering agent: plan", "Registering agent: title",
                                                  "Registering agent: summary"}));

  auto general = *registry.get("general");
  // Rule lists are compared as ordered texts, so moving a rule in a definition fails the test just
  // as dropping one does.
  EXPECT_EQ(rule_texts(general.permissions.allow),
            (std::vector<std::string>{"read", "write", "edit", "grep", "glob", "ls", "bash"}));
  EXPECT_EQ(rule_texts(general.permissions.deny), std::vector<std::string>{"task"});
  EXPECT_TRUE(registry.get("title")->permissions.allow.empty() && registry.get("title")->permissions.deny.empty());
  EXPECT_EQ(rule_texts(registry.get("summary")->permissions.deny),
            (std::vector<std::string>{"write", "edit", "bash", "grep", "glob", "ls", "task"}));
}

TEST(AgentRegistry, ExploreIsReadOnlyWithListedShellCommands) {
  // The registry is a temporary that is gone after this statement; the definition is copied out of
  // it and stays valid.
  auto explore = *AgentRegistry().get("explore");
  EXPECT_EQ(rule_texts(explore.permissions.allow),
            (std::vector<std::string>{"read", "grep", "glob", "ls", "Bash(ls:*)", "Bash(cat:*)", "Bash(head:*)",
                                      "Bash(tail:*)", "Bash(find:*)", "Bash(wc:*)"}));
  EXPECT_EQ(rule_texts(explore.permissions.deny),
            (std::vector<std::string>{"write", "edit", "task", "Bash(rm:*)", "Bash(mv:*)", "Bash(cp:*)"}));
  EXPECT_EQ(explore.prompt->rfind("You are an exploration agent focused on understanding codebases.\n\n", 0), 0u);
  const auto& p = explore.permissions;
  // Three outcomes for one tool: "ls -la" falls under Bash(ls:*) and is allowed, "rm -rf build"
  // falls under Bash(rm:*) and is denied, and "python3 run.py" matches neither list, so the
  // default Ask applies.
  auto bash = [](const char* command) { return Value{{"command", command}}; };
  EXPECT_EQ(p.check("bash", bash("ls -la")), PermissionDecision::Allow);
  EXPECT_EQ(p.check("bash", bash("rm -rf build")), PermissionDecision::Deny);
  EXPECT_EQ(p.check("bash", bash("python3 run.py")), PermissionDecision::Ask);
  EXPECT_EQ(p.check("write", Value{{"file_path", "a.txt"}, {"content", "x"}}), PermissionDecision::Deny);
  EXPECT_EQ(p.check("read", Value{{"file_path", "a.txt"}}), PermissionDecision::Allow);
}

TEST(AgentRegistry, RegisterReplacesAndCopiesStayIndependent) {
  AgentRegistry registry;
  // Taken before the replacement, to show later that replacing an entry does not reach into copies
  // already handed out.
  auto before = *registry.get("explore");
  AgentDefinition mine("explore", "My explorer");
  mine.prompt = "Look around.";
  // Started only after the registry was built. Its constructor logs the same line for the built-in
  // explore, which would satisfy the check below without any replacement.
  LogCapture logs(Level::Debug);
  registry.register_agent(mine);
  EXPECT_TRUE(logs.contains(Level::Debug, "Registering agent: explore"));
  auto after = *registry.get("explore");
  EXPECT_EQ(after.description, "My explorer");
  EXPECT_EQ(after.prompt, "Look around.");
  // Replacement is by whole definition: nothing of the built-in is merged in, so the native mark
  // is lost along with the old description and prompt.
  EXPECT_FALSE(after.native);
  EXPECT_EQ(before.max_steps, 20u);  // the earlier copy is untouched
  EXPECT_TRUE(before.native);

  // A copy handed out is the caller's own.
  after.description = "changed";
  EXPECT_EQ(registry.get("explore")->description, "My explorer");
}

TEST(AgentRegistry, SharedBetweenThreads) {
  AgentRegistry registry;
  std::vector<std::thread> threads;
  // Each thread cycles through ten names of its own, so 200 rounds register every name 20 times,
  // mixing first insertions with replacements while the other threads read and write.
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the registry is
    // captured by reference and outlives the threads thanks to the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        registry.register_agent(AgentDefinition("agent-" + std::to_string(t) + "-" + std::to_string(i % 10), "d"));
        EXPECT_TRUE(registry.get("general"));
      }
    });
  }
  // All writers must be finished before the final lookups, and destroying a thread that was not
  // joined would end the process.
  for (auto& th : threads) th.join();
  // The last round has i = 199, and 199 % 10 is 9, so this name is the last one each thread wrote.
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(registry.get("agent-" + std::to_string(t) + "-9"));
}

// Sorted, because the order in which a directory lists its entries is not fixed.
std::vector<std::string> names(const std::vector<AgentDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LoadAgentsFromDir, LoadsDefinitionFilesAndSkipsTheRest) {
  TempWorkspace dir("zuv-agents");
  TempWorkspace elsewhere("zuv-agents-target");
  dir.write("md-agent.md", "---\nname: md-agent\ndescription: From Markdown\n---\nMarkdown prompt\n");
  dir.write("yaml-agent.yaml", "name: yaml-agent\ndescription: From YAML\nmode: subagent\nmax_steps: 7\n");
  dir.write("yml-agent.yml", "name: yml-agent\ndescription: From YML\n");
  // Extensions are matched by exact case. Both upper-case files hold valid definitions, so only
  // their extension can keep them out of the result.
  dir.write("upper.MD", "---\nname: upper\ndescription: d\n---\n");
  dir.write("upper.YAML", "name: upper-yaml\ndescription: d\n");
  dir.write("notes.txt", "name: txt\ndescription: d\n");
  dir.write("no-extension", "name: none\ndescription: d\n");
  dir.write(".md", "---\nname: dotfile\ndescription: d\n---\n");  // a name, not an extension
  // A directory whose name ends in .md is not taken for a file, and subdirectories are not
  // searched.
  dir.write("nested.md/inner.md", "---\nname: nested\ndescription: d\n---\n");
  dir.write("sub/deeper.md", "---\nname: deeper\ndescription: d\n---\n");
  // The target ends in .txt and lies outside the directory: the link's own name decides whether it
  // is loaded, while the content comes from the target.
  auto target = elsewhere.write("linked-target.txt", "---\nname: linked\ndescription: Through a link\n---\n");
  dir.symlink("linked.md", target);
  // A link to nothing is passed over without a warning, as the check for an empty warning list
  // requires.
  dir.symlink("dangling.md", elsewhere / "missing.md");

  LogCapture logs;
  auto defs = load_agents_from_dir(dir.path());
  EXPECT_EQ(names(defs), (std::vector<std::string>{"linked", "md-agent", "yaml-agent", "yml-agent"}));
  for (const auto& d : defs) {
    if (d.name == "md-agent") {
      EXPECT_EQ(d.prompt, "Markdown prompt");
    }
    if (d.name == "yaml-agent") {
      EXPECT_EQ(d.mode, AgentMode::Subagent);
      EXPECT_EQ(d.max_steps, 7u);
      // Without a prompt in the file the field stays absent, which differs from an empty prompt.
      EXPECT_FALSE(d.prompt);
    }
  }
  // The streamed message is evaluated only on failure, when at least one message is there for
  // front().
  EXPECT_TRUE(logs.at(Level::Warn).empty()) << logs.messages().front();
  EXPECT_TRUE(logs.contains(Level::Debug, "Loaded agent 'md-agent' from " + (dir / "md-agent.md").string()));
}

TEST(LoadAgentsFromDir, BadFilesAreSkippedWithWarningsAmongGoodOnes) {
  TempWorkspace dir("zuv-agents");
  dir.write("good.md", "---\nname: good\ndescription: Fine\n---\nWork.\n");
  dir.write("no-front.md", "Just a prompt, no front matter.\n");
  // Mode values are case-sensitive too: "Primary" is rejected although "primary" exists.
  dir.write("bad-mode.yaml", "name: bad\ndescription: d\nmode: Primary\n");
  // This one parses; it is the check of the finished definition that turns the empty name down.
  dir.write("empty-name.md", "---\nname: \"\"\ndescription: d\n---\nbody\n");
  dir.write("broken.yml", "name: [unclosed\n");
  // The bytes 0xFF and 0xFE never occur in UTF-8, so the file already fails at reading, before its
  // front matter is looked at.
  dir.write("binary.md", std::string("---\nname: bin\ndescription: \xff\xfe\n---\n"));  // not UTF-8
  dir.write("binary.dat", std::string("\xff\xfe\xfd"));  // read too, though never parsed

  LogCapture logs;
  auto defs = load_agents_from_dir(dir.path());
  EXPECT_EQ(names(defs), std::vector<std::string>{"good"});
  auto warn = [&](const std::string& text) { return logs.contains(Level::Warn, text); };
  const std::string d = dir.str();
  EXPECT_TRUE(warn("Failed to parse agent file " + d + "/no-front.md: Invalid markdown format: missing YAML frontmatter"));
  EXPECT_TRUE(warn("Failed to parse agent file " + d +
                   "/bad-mode.yaml: Failed to parse agent YAML: unknown variant `Primary`, expected `primary` or "
                   "`subagent`"));
  EXPECT_TRUE(warn("Failed to parse agent file " + d + "/empty-name.md: Agent name is required"));
  // Only the fixed beginning is compared; the YAML parser's own words follow it.
  EXPECT_TRUE(warn("Failed to parse agent file " + d + "/broken.yml: Failed to parse agent YAML: "));
  EXPECT_TRUE(warn("Failed to read agent file: " + d + "/binary.md"));
  EXPECT_TRUE(warn("Failed to read agent file: " + d + "/binary.dat"));
  // Six bad files give one warning each, and the good one gives none.
  EXPECT_EQ(logs.at(Level::Warn).size(), 6u);
}

TEST(LoadAgentsFromDir, UnreadableDirectoryGivesEmptyListAndOneWarning) {
  TempWorkspace parent("zuv-agents");
  LogCapture logs;
  EXPECT_TRUE(load_agents_from_dir(parent / "missing").empty());
  // Guards the index on the next line.
  ASSERT_EQ(logs.at(Level::Warn).size(), 1u);
  EXPECT_EQ(logs.at(Level::Warn)[0].message, "Failed to read agent directory: " + (parent / "missing").string());

  auto file = parent.write("plain-file", "x");
  // Drops the first warning, so the count below belongs to the second call alone.
  logs.clear();
  EXPECT_TRUE(load_agents_from_dir(file).empty());
  EXPECT_EQ(logs.at(Level::Warn).size(), 1u);
}

TEST(LoadAgentsFromDir, LaterFileOfTheSameNameWinsWhenRegisteredInOrder) {
  TempWorkspace dir("zuv-agents");
  dir.write("a.md", "---\nname: twin\ndescription: first\n---\n");
  dir.write("b.yaml", "name: twin\ndescription: second\n");
  dir.write("explore.yaml", "name: explore\ndescription: Replaces the built-in\n");
  auto defs = load_agents_from_dir(dir.path());
  // The loader does not merge equal names: both twins are returned, and the registry settles which
  // one stays.
  ASSERT_EQ(defs.size(), 3u);
  AgentRegistry registry;
  // Which twin comes last depends on the directory listing, so the loop records it instead of
  // assuming that b.yaml follows a.md.
  std::string last_twin;
  for (const auto& d : defs) {
    registry.register_agent(d);
    if (d.name == "twin") last_twin = d.description;
  }
  EXPECT_EQ(registry.get("twin")->description, last_twin);
  EXPECT_EQ(registry.get("explore")->description, "Replaces the built-in");
  EXPECT_FALSE(registry.get("explore")->native);
}

}  // namespace
}  // namespace zuv::subagent
