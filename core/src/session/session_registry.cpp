// The session's registries (hooks, tools, slash commands, agent directories),
// the context a slash command sees, and the one-line JSON rendering.
#include <fmt/format.h>

#include "hooks/engine.hpp"
#include "platform/json/value.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "session/session.hpp"
#include "session/session_internal.hpp"
#include "subagent/definition.hpp"
#include "tools/executor.hpp"

namespace zuv::session {

std::size_t AgentSession::hook_count() const { return f_.hook_engine->hook_count(); }

void AgentSession::register_hook(hooks::Hook hook) { f_.hook_engine->register_hook(std::move(hook)); }

std::optional<hooks::Hook> AgentSession::unregister_hook(const std::string& hook_id) {
  return f_.hook_engine->unregister(hook_id);
}

void AgentSession::register_hook_handler(const std::string& hook_id, std::shared_ptr<hooks::HookHandler> handler) {
  f_.hook_engine->register_handler(hook_id, std::move(handler));
}

void AgentSession::unregister_hook_handler(const std::string& hook_id) { f_.hook_engine->unregister_handler(hook_id); }

std::vector<std::string> AgentSession::tool_names() const {
  std::vector<std::string> names;
  for (const auto& d : f_.tool_executor->registry()->definitions()) names.push_back(d.name);
  return names;
}

AgentSession::CommandRegistryGuard AgentSession::command_registry() {
  return CommandRegistryGuard(std::unique_lock(command_mu_), *f_.command_registry);
}

void AgentSession::register_command(std::shared_ptr<commands::SlashCommand> command) {
  std::lock_guard lk(command_mu_);
  f_.command_registry->register_command(std::move(command));
}

std::size_t AgentSession::register_agent_dir(const std::filesystem::path& dir) {
  auto definitions = subagent::load_agents_from_dir(dir);
  for (auto& definition : definitions) {
    platform::log::info(detail::kLogTarget, "Dynamically registered agent",
              {{"session_id", f_.session_id}, {"agent", definition.name}, {"dir", dir.string()}});
    f_.agent_registry->register_agent(std::move(definition));
  }
  return definitions.size();
}

commands::CommandContext AgentSession::build_command_context() {
  commands::CommandContext ctx;
  {
    auto guard = platform::read_or_recover(history_);
    ctx.history_len = (*guard)->size();
  }
  for (const auto& d : f_.config.tools) ctx.tool_names.push_back(d.name);
  ctx.mcp_servers = commands::CommandContext::mcp_servers_of(ctx.tool_names);
  ctx.session_id = f_.session_id;
  ctx.workspace = f_.workspace.string();
  ctx.model = model_name();
  ctx.total_tokens = 0;
  ctx.total_cost = 0.0;
  ctx.host = shared_from_this();
  return ctx;
}

std::string AgentSession::compact_json_value(const Value& value) {
  std::string text;
  if (value.is_null()) {
    text.clear();
  } else if (value.is_string()) {
    text = value.get<std::string>();
  } else {
    try {
      text = value.dump();
    } catch (...) {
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
      if (platform::trim_start(tail).size() != tail.size()) break;
      ++i;
      while (i < rest.size() && (static_cast<unsigned char>(rest[i]) & 0xC0) == 0x80) ++i;
    }
    if (!out.empty()) out += ' ';
    out.append(rest.substr(0, i));
    rest = rest.substr(i);
  }
  if (out.size() <= 180) return out;
  return std::string(platform::cut_at_char_boundary(out, 180)) + "...";
}

}  // namespace zuv::session
