#pragma once
// The interface every tool implements, the per-call context it receives and
// the records it answers with.
//
// Module tools: the tool interface, the registry and executor, the MCP and skill tools, file
// history and tool search.
// May use: base, llm, mcp, security, skills, platform and common.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/llm.hpp"
#include "platform/async.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/json/value.hpp"

namespace zuv::agent {
struct AgentEvent;  // defined with the agent loop
}
namespace zuv::config {
struct SearchConfig;  // defined with the configuration
}

namespace zuv::tools {

// What a tool returns. `metadata`, when present, is a JSON object.
struct ToolOutput {
  std::string content;
  bool success = false;
  std::optional<Value> metadata;
  std::vector<llm::Attachment> images;
  // A failure that trying again may get past, by the kind of our own error
  // behind it (a time-out, a dropped connection).
  bool transient = false;

  static ToolOutput ok(std::string content);
  static ToolOutput error(std::string message);
  // Replaces any earlier metadata.
  ToolOutput with_metadata(Value metadata) &&;
};

// What the registry and the executor return for one call.
struct ToolResult {
  std::string name;
  std::string output;
  std::int32_t exit_code = 0;  // 0 when the tool succeeded, else 1
  std::optional<Value> metadata;
  std::vector<llm::Attachment> images;
  bool transient = false;  // as ToolOutput::transient

  static ToolResult error(std::string name, std::string message);
};

// One chunk of a running tool's live output.
struct ToolStreamEvent {
  std::string text;
};

struct BashSandboxOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;
};

// Runs shell commands somewhere other than this host; supplied by the
// embedding program (the library holds no implementation).
class BashSandbox {
 public:
  virtual ~BashSandbox() = default;
  // Blocks until the command is done. Throws zuv::Error on failure.
  virtual BashSandboxOutput exec_command(const std::string& command, const std::string& working_directory) = 0;
};

using CommandEnv = std::map<std::string, std::string>;
// Events are shared, not copied, between the broadcast's receivers; holding
// them by pointer also lets this header do without the event's definition.
using AgentEventPtr = std::shared_ptr<const agent::AgentEvent>;
using AgentEventSender = platform::BroadcastSender<AgentEventPtr>;

// Per-call context. Cheap to copy: a copy shares the senders, the sandbox, the
// search settings and the environment map (a copied sender is one more sender
// of the same channel).
struct ToolContext {
  std::filesystem::path workspace;
  std::optional<std::string> session_id;
  std::optional<platform::Sender<ToolStreamEvent>> event_tx;  // live output
  std::optional<AgentEventSender> agent_event_tx;
  std::shared_ptr<const config::SearchConfig> search_config;
  std::shared_ptr<BashSandbox> sandbox;
  std::shared_ptr<const CommandEnv> command_env;  // extra variables for shell commands
  // Cancelled when the caller gives up on the call; tools that start child
  // processes kill them then.
  std::optional<platform::CancellationToken> cancel;
  // The executor's resolution of the call's path argument: the argument's
  // text and its canonical path, found inside `workspace`. resolve_path
  // answers that text from it instead of asking the file system again.
  std::optional<std::pair<std::string, std::filesystem::path>> resolved_path;
  // `workspace` was found canonical when the context was made (once per
  // session): the boundary check then resolves only what lies below it.
  bool workspace_canonical = false;

  ToolContext() = default;
  // Stores the canonical form of `workspace`, or the path unchanged when it
  // cannot be canonicalised (a directory that does not exist, say); marks
  // which of the two it stored.
  explicit ToolContext(const std::filesystem::path& workspace);

  ToolContext with_agent_event_tx(AgentEventSender sender) &&;

  // The common library's resolve_path / resolve_path_for_write against this
  // workspace. Throw zuv::Error whose message is the resolver's text.
  std::filesystem::path resolve_path(std::string_view path) const;
  std::filesystem::path resolve_path_for_write(std::string_view path) const;
};

// What the executor, the file history and the tool pipeline need to know
// about a tool's calls, declared by the tool instead of looked up by name.
struct ToolTraits {
  // The argument naming the file or directory a call works on; empty: none.
  std::string_view path_argument;
  // The executor refuses a call whose path argument leaves the workspace.
  bool workspace_bound = false;
  // A call changes the file at the path argument: its content is saved
  // before the call, and the result's metadata names the file.
  bool writes_files = false;
  // Calls naming distinct files by the path argument may run as one
  // parallel batch.
  bool parallel_writes = false;

  // The traits of a tool that declares none: the names below stand for
  // independent file writes taking a "path" ("write_file", "edit_file",
  // "create_file", "append_to_file", "replace_in_file"); any other name has none.
  static ToolTraits by_default(std::string_view tool_name);
};

class BlockingTool;

// A capability offered to the model. Implementations are stateless or hold
// shared handles, and may run concurrently.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  // The JSON schema of the arguments, built anew on each call.
  virtual Value parameters() const = 0;
  // Runs one call, awaited under a loop; `arguments` and `context` stay alive
  // until the await ends. A tool waits without holding a thread, and hands
  // file-system and CPU work to the work pool. Foreseen failures come back as
  // a ToolOutput with success false; failures outside the tool's own logic
  // are thrown as zuv::Error.
  virtual platform::Async<ToolOutput> execute(const Value& arguments, const ToolContext& context) const = 0;
  virtual ToolTraits traits() const { return ToolTraits::by_default(name()); }
  // The executor's refusal of a call whose arguments reach outside the
  // context's workspace in a way the path argument does not show (a pattern,
  // say): the refusal's text, or nullopt to let the call pass.
  virtual std::optional<std::string> workspace_violation(const Value& arguments, const ToolContext& context) const {
    return std::nullopt;
  }
  // This tool as a BlockingTool, or null.
  virtual const BlockingTool* blocking() const { return nullptr; }
};

// A tool whose whole call is file-system or CPU work: execute hands `run` to
// the work pool. The executor runs the call's boundary check, the snapshot of
// the file it writes and `run` in that one trip to the pool instead of one
// trip each.
class BlockingTool : public Tool {
 public:
  platform::Async<ToolOutput> execute(const Value& arguments, const ToolContext& context) const final;
  // The call on the calling thread, which may block.
  virtual ToolOutput run(const Value& arguments, const ToolContext& context) const = 0;
  const BlockingTool* blocking() const final { return this; }
};

}  // namespace zuv::tools
