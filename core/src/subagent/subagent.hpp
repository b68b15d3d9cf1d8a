#pragma once
// Agent definitions: the kinds of agent that a session, a sub-agent or a team
// member can be opened as, read from Markdown (YAML front matter plus a prompt
// body) or YAML files, and the registry that maps names to them. Every
// registry starts with the five built-in definitions.
//
// Module subagent: agent definitions and their registry; the task executor and the "task",
// "parallel_task" and "run_team" tools.
// May use: agent, base, mcp, security, team, tools, tools/builtin, platform and common.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/rwlock.hpp"
#include "security/security.hpp"

namespace zuv::llm {
class LlmClient;
}
namespace zuv::mcp {
class McpManager;
}
namespace zuv::tools {
class ToolRegistry;
}

namespace zuv::subagent {

enum class AgentMode { Primary, Subagent };

// "primary" or "subagent".
const char* mode_text(AgentMode mode);
// Exactly one of the two texts; nullopt for anything else (case matters).
std::optional<AgentMode> parse_mode(std::string_view text);

// The model override of a definition; a session opened for it uses
// "{provider}/{model}", "anthropic" standing in for an absent provider.
struct ModelConfig {
  std::string model;
  std::optional<std::string> provider;
  bool operator==(const ModelConfig&) const = default;
};

struct AgentDefinition {
  std::string name;
  std::string description;
  AgentMode mode = AgentMode::Subagent;
  bool native = false;
  bool hidden = false;
  permissions::PermissionPolicy permissions;
  std::optional<ModelConfig> model;
  std::optional<std::string> prompt;
  std::optional<std::size_t> max_steps;  // tool rounds
  bool can_spawn_subagents = false;

  AgentDefinition() = default;
  // Mode "subagent", flags false, the default permission policy, nothing optional set.
  AgentDefinition(std::string name, std::string description);
};

// Reads one YAML document (a mapping) into a definition; an absent `mode` is
// "primary". Throws zuv::Error with the reader's text ("missing field `name`",
// "duplicate field `mode`", "unknown variant `x`, expected `primary` or
// `subagent`", "invalid type: ..., expected ...", "invalid value: ..."), or
// the YAML reader's for text that is not valid YAML ("... at line L, column C").
AgentDefinition definition_from_yaml(std::string_view text);

// A Markdown definition: the text between the first two "---" is the front
// matter, what follows the second is the body, which becomes the prompt when
// the front matter has none. Throws zuv::Error: "Invalid markdown format:
// missing YAML frontmatter", "Failed to parse agent frontmatter: {}" or
// "Agent name is required".
AgentDefinition parse_agent_md(std::string_view text);
// A YAML definition file. Throws zuv::Error: "Failed to parse agent YAML: {}"
// or "Agent name is required".
AgentDefinition parse_agent_yaml(std::string_view text);

// A definition file that load_agents_from_dir skipped because the reader
// refused its definition (its YAML, a key's value or an empty name), and why.
struct SkippedAgentFile {
  std::filesystem::path path;
  std::string error;  // the parse error's text, naming the line and column of a YAML refusal
};

// The definitions of the files directly inside `dir` ("md", "yaml", "yml"),
// in listing order. Never throws: an unreadable directory (or a path holding
// a NUL) gives an empty list and a warning, an unreadable or invalid file a
// warning and is skipped (and added to `skipped` when given, if it holds a
// definition the reader refused).
std::vector<AgentDefinition> load_agents_from_dir(const std::filesystem::path& dir,
                                                  std::vector<SkippedAgentFile>* skipped = nullptr);

// The definition named `name` among the built-in ones and those of the
// files in `dirs`, a later one replacing an earlier one of the same name.
// Throws zuv::Error (NotFound) "agent '{}' not found"; when definitions were
// refused, it goes on with "; left out: {path}: {error}" for each, since any
// of them may have been meant to be this one.
AgentDefinition find_agent(const std::string& name, const std::vector<std::string>& dirs);

// Names to definitions, safe to share between threads. No listing: lookups
// are by exact name only.
class AgentRegistry {
 public:
  // Holds the built-ins explore, general, plan, title and summary.
  AgentRegistry();
  // Inserts under the definition's name, replacing one of the same name.
  void register_agent(AgentDefinition definition);
  // An independent copy of the definition named exactly `name`.
  std::optional<AgentDefinition> get(std::string_view name) const;

 private:
  platform::RwLock<std::unordered_map<std::string, AgentDefinition>> agents_;
};

// Makes one TaskExecutor from the arguments and registers "task",
// "parallel_task" and "run_team" in `registry`, all sharing it. The children
// get the search settings the registry's context holds now.
void register_task_with_mcp(tools::ToolRegistry& registry, std::shared_ptr<llm::LlmClient> llm_client,
                            std::shared_ptr<AgentRegistry> agents, std::string workspace,
                            std::shared_ptr<mcp::McpManager> mcp_manager,
                            std::shared_ptr<const permissions::PermissionChecker> parent_guard);

}  // namespace zuv::subagent
