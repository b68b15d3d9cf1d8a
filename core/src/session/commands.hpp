#pragma once
// Slash commands: prompts that begin with "/" are answered by a command
// instead of the model. A command reads a CommandContext (a snapshot of the
// session's facts) and returns a CommandOutput whose optional action asks the
// session to do something afterwards.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zuv::scheduler {
class CronScheduler;
}

namespace zuv::commands {

// The session operation that commands carry out themselves while they run.
// The session implements it; a context without one only announces the work.
class CommandHost {
 public:
  virtual ~CommandHost() = default;
  // Resolves "provider/model" and makes it the session's model for later
  // prompts. Throws CodeError when the model cannot be resolved.
  virtual void switch_model(const std::string& model) = 0;
};

struct CommandContext {
  std::string session_id;
  std::string workspace;  // display form of the workspace path
  std::string model;
  std::uint64_t history_len = 0;
  std::uint64_t total_tokens = 0;  // the session keeps no running total
  double total_cost = 0.0;         // nor a running cost
  std::vector<std::string> tool_names;
  // (server, tool count) for each MCP server with at least one tool in
  // tool_names, sorted by name.
  std::vector<std::pair<std::string, std::uint64_t>> mcp_servers;
  // The session the command runs on, for the command's run; null for none.
  CommandHost* host = nullptr;

  // The mcp_servers entry of a list of tool names: a tool "mcp__{server}__{tool}"
  // counts for its server; a name without the second "__" counts for none.
  static std::vector<std::pair<std::string, std::uint64_t>> mcp_servers_of(const std::vector<std::string>& tool_names);
};

// A request to the session. SwitchModel has already been carried out through
// the context's host when the output comes back (when there is a host);
// Compact, ClearHistory and BtwQuery are for the caller to carry out.
struct CommandAction {
  enum class Kind { Compact, ClearHistory, SwitchModel, BtwQuery };
  Kind kind = Kind::Compact;
  std::string argument;  // the model of SwitchModel, the question of BtwQuery

  static CommandAction compact() { return {Kind::Compact, {}}; }
  static CommandAction clear_history() { return {Kind::ClearHistory, {}}; }
  static CommandAction switch_model(std::string model) { return {Kind::SwitchModel, std::move(model)}; }
  static CommandAction btw_query(std::string question) { return {Kind::BtwQuery, std::move(question)}; }
  bool operator==(const CommandAction&) const = default;
};

struct CommandOutput {
  std::string text;
  std::optional<CommandAction> action;

  static CommandOutput text_only(std::string t) { return {std::move(t), std::nullopt}; }
  static CommandOutput with(std::string t, CommandAction a) { return {std::move(t), std::move(a)}; }
};

// Shared through shared handles; called from any thread.
class SlashCommand {
 public:
  virtual ~SlashCommand() = default;
  virtual std::string name() const = 0;  // without the slash
  virtual std::string description() const = 0;
  virtual std::optional<std::string> usage() const { return std::nullopt; }
  // Reports every problem in the output's text.
  virtual CommandOutput execute(const std::string& args, const CommandContext& ctx) = 0;
};

struct CommandInfo {
  std::string name;
  std::string description;
  std::optional<std::string> usage;
  bool operator==(const CommandInfo&) const = default;
};

// Commands by name (case-sensitive). Locks inside: the lock is held only to
// register, look up or list, never while a command runs, so a command may
// call back into the registry.
class CommandRegistry {
 public:
  // The nine built-ins: help, btw, compact, cost, model, clear, history, tools, mcp.
  CommandRegistry();
  CommandRegistry(const CommandRegistry&) = delete;
  CommandRegistry& operator=(const CommandRegistry&) = delete;

  // Stores the command under its own name, replacing one of the same name.
  void register_command(std::shared_ptr<SlashCommand> command);
  std::shared_ptr<SlashCommand> find(std::string_view name) const;

  // True when the text, after leading white space, begins with "/".
  static bool is_command(std::string_view text);
  // None when the trimmed text does not begin with "/"; else the command's
  // output, or "Unknown command: /{}\nType /help for available commands.".
  // A command that throws answers "Error: {}" with the exception's text.
  std::optional<CommandOutput> dispatch(std::string_view text, const CommandContext& ctx) const;
  // Sorted by name (byte order).
  std::vector<CommandInfo> list_full() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<SlashCommand>> commands_;
};

// The first 8 bytes of a session id, cut back to a character boundary.
std::string short_id(std::string_view session_id);

// The session's scheduling commands, each borrowing the session's scheduler:
// the session owns it and the registry that holds them, and outlives both.
class LoopCommand final : public SlashCommand {
 public:
  explicit LoopCommand(scheduler::CronScheduler& s) : scheduler_(s) {}
  std::string name() const override { return "loop"; }
  std::string description() const override { return "Schedule a recurring prompt at a given interval"; }
  std::optional<std::string> usage() const override { return "/loop [interval] <prompt> [every <interval>]"; }
  CommandOutput execute(const std::string& args, const CommandContext& ctx) override;

 private:
  scheduler::CronScheduler& scheduler_;
};

class CronListCommand final : public SlashCommand {
 public:
  explicit CronListCommand(scheduler::CronScheduler& s) : scheduler_(s) {}
  std::string name() const override { return "cron-list"; }
  std::string description() const override { return "List all scheduled recurring prompts"; }
  CommandOutput execute(const std::string& args, const CommandContext& ctx) override;

 private:
  scheduler::CronScheduler& scheduler_;
};

class CronCancelCommand final : public SlashCommand {
 public:
  explicit CronCancelCommand(scheduler::CronScheduler& s) : scheduler_(s) {}
  std::string name() const override { return "cron-cancel"; }
  std::string description() const override { return "Cancel a scheduled task by ID"; }
  std::optional<std::string> usage() const override { return "/cron-cancel <task-id>"; }
  CommandOutput execute(const std::string& args, const CommandContext& ctx) override;

 private:
  scheduler::CronScheduler& scheduler_;
};

// Registers LoopCommand, CronListCommand and CronCancelCommand, in that order.
void register_cron_commands(CommandRegistry& registry, const std::shared_ptr<scheduler::CronScheduler>& scheduler);

}  // namespace zuv::commands
