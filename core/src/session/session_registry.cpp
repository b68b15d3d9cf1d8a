// The session's registries (hooks, tools, slash commands, agent directories),
// and, of the session, the context a slash command sees and the one-line JSON rendering.
#include <fmt/format.h>

#include "hooks/hooks.hpp"
#include "platform/json/value.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "session/internal/session_internal.hpp"
#include "session/session.hpp"
#include "session/session_services.hpp"
#include "subagent/subagent.hpp"
#include "tools/executor.hpp"

namespace zuv::session {

// Gives access to the hooks, tools, slash commands and agents of one session, and builds the data
// a command runs with. Hook calls go straight to the hook engine, while access to the command
// registry is ordered by command_mu_. The tool executor is held by reference and must outlive this
// object; the other registries are owned or shared. For a slash command, build_command_context()
// fills the context that dispatch_command() passes on. compact_json_value() stands apart and turns
// a JSON value into short text for reports.
SessionRegistries::SessionRegistries(std::shared_ptr<hooks::HookEngine> hook_engine,
                                     std::unique_ptr<commands::CommandRegistry> command_registry,
                                     std::shared_ptr<subagent::AgentRegistry> agent_registry,
                                     tools::ToolExecutor& tool_executor, std::string session_id)
    : hook_engine_(std::move(hook_engine)),
      command_registry_(std::move(command_registry)),
      agent_registry_(std::move(agent_registry)),
      tool_executor_(tool_executor),
      session_id_(std::move(session_id)) {}

std::size_t SessionRegistries::hook_count() const { return hook_engine_->hook_count(); }

void SessionRegistries::register_hook(hooks::Hook hook) { hook_engine_->register_hook(std::move(hook)); }

std::optional<hooks::Hook> SessionRegistries::unregister_hook(const std::string& hook_id) {
  return hook_engine_->unregister(hook_id);
}

void SessionRegistries::register_hook_handler(const std::string& hook_id,
                                              std::shared_ptr<hooks::HookHandler> handler) {
  hook_engine_->register_handler(hook_id, std::move(handler));
}

void SessionRegistries::unregister_hook_handler(const std::string& hook_id) {
  hook_engine_->unregister_handler(hook_id);
}

std::vector<std::string> SessionRegistries::tool_names() const {
  std::vector<std::string> names;
  for (const auto& d : tool_executor_.registry()->definitions()) names.push_back(d.name);
  return names;
}

// The returned guard keeps command_mu_ locked for as long as the caller holds it. Let it go before
// calling register_command() or dispatch_command() on the same thread, since both lock that mutex.
SessionRegistries::CommandRegistryGuard SessionRegistries::command_registry() {
  return CommandRegistryGuard(std::unique_lock(command_mu_), *command_registry_);
}

void SessionRegistries::register_command(std::shared_ptr<commands::SlashCommand> command) {
  std::lock_guard lk(command_mu_);
  command_registry_->register_command(std::move(command));
}

std::optional<commands::CommandOutput> SessionRegistries::dispatch_command(const std::string& prompt,
                                                                           commands::CommandContext& ctx) {
  // A holder of the registry guard is waited for, but the lock is not kept
  // while the command runs: the registry looks the command up under its own
  // lock, and a command may register commands on this session itself.
  { std::lock_guard lk(command_mu_); }
  return command_registry_->dispatch(prompt, ctx);
}

std::size_t SessionRegistries::register_agent_dir(const std::filesystem::path& dir) {
  auto definitions = subagent::load_agents_from_dir(dir);
  for (auto& definition : definitions) {
    // Logged before the move below, which may leave the name empty.
    platform::log::info(detail::kLogTarget, "Dynamically registered agent",
              {{"session_id", session_id_}, {"agent", definition.name}, {"dir", dir.string()}});
    agent_registry_->register_agent(std::move(definition));
  }
  // Moving the elements out does not change the vector's size, so this is still the number of
  // definitions loaded.
  return definitions.size();
}

commands::CommandContext AgentSession::build_command_context() {
  commands::CommandContext ctx;
  ctx.history_len = runs_.history()->size();
  for (const auto& d : config().tools) ctx.tool_names.push_back(d.name);
  // Derived from the tool names, so it must follow the loop that fills them.
  ctx.mcp_servers = commands::CommandContext::mcp_servers_of(ctx.tool_names);
  ctx.session_id = session_id_;
  ctx.workspace = workspace_.string();
  ctx.model = model_name();
  ctx.total_tokens = 0;
  ctx.total_cost = 0.0;
  // A plain pointer to this session, so the context must not be used after the session is gone.
  ctx.host = this;
  return ctx;
}

// Null gives an empty string, a string gives its bare text without quotes, and anything else gives
// its JSON form. White space inside is then collapsed, so "ls \n  -la" becomes "ls -la".
std::string compact_json_value(const Value& value) {
  std::string text;
  if (value.is_null()) {
    text.clear();
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    try {
      text = value.dump();
    } catch (...) {
      // A value that cannot be written out counts as empty, so a report is not lost over one
      // argument.
      text.clear();
    }
  }
  // Collapse every run of Unicode white space into one blank.
  std::string out;
  std::string_view rest = text;
  while (true) {
    rest = platform::trim_start(rest);
    if (rest.empty()) break;
    std::size_t i = 0;
    while (i < rest.size()) {
      std::string_view tail = rest.substr(i);
      // Trimming shortens the tail only if it starts with white space, which also finds blanks of
      // several bytes. The text was trimmed just before, so this cannot stop at index 0 and each
      // pass consumes at least one character.
      if (platform::trim_start(tail).size() != tail.size()) break;
      // Steps over the lead byte, then over the continuation bytes (10xxxxxx), so the tail never
      // starts inside a character.
      ++i;
      while (i < rest.size() && (static_cast<unsigned char>(rest[i]) & 0xC0) == 0x80) ++i;
    }
    // The blank is added only between words, so the result has none at either end.
    if (!out.empty()) out += ' ';
    out.append(rest.substr(0, i));
    rest = rest.substr(i);
  }
  // The limit counts bytes, not characters. Text of exactly 180 bytes is returned whole; longer
  // text is cut without splitting a character and gains three dots.
  if (out.size() <= 180) return out;
  return std::string(platform::cut_at_char_boundary(out, 180)) + "...";
}

}  // namespace zuv::session
