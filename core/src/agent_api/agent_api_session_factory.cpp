// The session build sequence and the session entry points of an agent: model
// resolution, new sessions, sessions shaped by an agent definition, resumed
// sessions.
#include <filesystem>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "agent_api/agent_api.hpp"
#include "agent/skill_runner.hpp"
#include "agent_memory/agent_memory.hpp"
#include "base/base.hpp"
#include "hooks/hooks.hpp"
#include "llm/factory.hpp"
#include "mcp/mcp.hpp"
#include "memory/file_store.hpp"
#include "platform/ids.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/thread_exit.hpp"
#include "session/data.hpp"
#include "session/lane_queue.hpp"
#include "session/session.hpp"
#include "session/store.hpp"
#include "skills/plugin.hpp"
#include "skills/skills.hpp"
#include "subagent/subagent.hpp"
#include "tools/builtin/builtin.hpp"
#include "tools/executor.hpp"
#include "tools/mcp_tool.hpp"
#include "tools/skill.hpp"

namespace zuv::agent_api {

namespace fs = std::filesystem;
namespace log = platform::log;

constexpr std::string_view kFactoryLog = "zuv::session";

namespace {

std::shared_ptr<llm::LlmClient> resolve_llm_client(const config::CodeConfig& code_config,
                                                   const SessionOptions& options,
                                                   const std::string& session_id) {
  std::string model_text;
  if (options.model) {
    model_text = *options.model;
  } else {
    if (options.temperature || options.thinking_budget)
      log::warn(kFactoryLog,
                "temperature/thinking_budget set without model override \u2014 these will be ignored. Use "
                "with_model() to apply LLM parameter overrides.");
    if (!code_config.default_model)
      throw CodeError::internal(Error(ErrorKind::Config, "default_model must be set in 'provider/model' format"));
    model_text = *code_config.default_model;
  }
  auto slash = model_text.find('/');
  if (slash == std::string::npos)
    throw CodeError::internal(
        Error(ErrorKind::Config, "model format must be 'provider/model' (e.g., 'openai/gpt-4o')"));
  std::string provider = model_text.substr(0, slash);
  std::string model = model_text.substr(slash + 1);
  auto settings = code_config.llm_config(provider, model);
  if (!settings)
    throw CodeError::internal(
        Error(ErrorKind::Config, fmt::format("provider '{}' or model '{}' not found in config", provider, model)));
  if (options.model) {
    if (options.temperature) settings->temperature = *options.temperature;
    if (options.thinking_budget) settings->thinking_budget = *options.thinking_budget;
  }
  try {
    return llm::create_client_with_config(settings->with_session_id(session_id));
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (...) {
    throw CodeError::from_current();
  }
}

// The fixed settings of every session memory: no prune policy, so no pruning task.
memory::MemoryConfig session_memory_config() {
  memory::MemoryConfig c;
  c.relevance.decay_days = 30.0f;
  c.relevance.importance_weight = 0.7f;
  c.relevance.recency_weight = 0.3f;
  c.max_short_term = 100;
  c.max_working = 10;
  c.prune_policy.reset();
  c.prune_interval_secs = 3600;
  return c;
}

// Session ids reach file names, log fields and HTTP headers, where a NUL, CR
// or LF would cut or split them.
void check_session_id(std::string_view id) {
  if (id.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    throw CodeError::session("session_id must not contain NUL, CR or LF characters");
}

bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The workspace's AGENTS.md joined into `extra`. The file is read only when
// its resolved path lies inside the canonical workspace, so a link cannot
// pull a file from elsewhere into the prompt.
void join_agents_md(const fs::path& workspace, std::optional<std::string>& extra) {
  const fs::path file = workspace / "AGENTS.md";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return;
  const std::string path_text = file.string();
  std::error_code ec2;
  fs::path resolved = fs::canonical(file, ec);
  fs::path root = fs::canonical(workspace, ec2);
  if (ec || ec2 || !inside(resolved, root)) {
    log::warn(kFactoryLog, "AGENTS.md resolves outside the workspace \u2014 skipping", {{"path", path_text}});
    return;
  }
  errno = 0;
  std::ifstream in(resolved, std::ios::binary);
  std::ostringstream content;
  if (in) content << in.rdbuf();
  if (!in || in.bad()) {
    std::string why = errno ? std::error_code(errno, std::generic_category()).message() : "read failed";
    log::warn(kFactoryLog, "Failed to read AGENTS.md \u2014 skipping", {{"path", path_text}, {"error", why}});
    return;
  }
  std::string text = content.str();
  if (platform::trim(text).empty()) {
    log::debug(kFactoryLog, "AGENTS.md exists but is empty \u2014 skipping", {{"path", path_text}});
    return;
  }
  log::info(kFactoryLog, "Auto-loaded AGENTS.md from workspace root", {{"path", path_text}});
  if (!extra) extra = fmt::format("# Project Instructions (AGENTS.md)\n\n{}", text);
  else extra = fmt::format("{}\n\n# Project Instructions (AGENTS.md)\n\n{}", *extra, text);
}

// The bash tool of a session whose options ask for a sandbox that was not
// handed over: it refuses rather than run the command on this host. It shows
// the model what the bash tool it replaces showed.
class SandboxRequiredBash final : public tools::Tool {
 public:
  explicit SandboxRequiredBash(const tools::Tool& bash)
      : name_(bash.name()), description_(bash.description()), parameters_(bash.parameters()) {}
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  Value parameters() const override { return parameters_; }
  platform::Async<tools::ToolOutput> execute(const Value&, const tools::ToolContext&) const override {
    co_return tools::ToolOutput::error(
        "bash is unavailable: the session asks for a sandbox (sandbox_config) but no sandbox handle was provided");
  }

 private:
  std::string name_;
  std::string description_;
  Value parameters_;
};

// Every path the session will open; the system would cut each at a NUL.
void refuse_nul_in_session_paths(const std::string& workspace_text, const SessionOptions& options) {
  refuse_nul("workspace", workspace_text);
  for (const auto& dir : options.agent_dirs) refuse_nul("agent_dirs", dir.native());
  for (const auto& dir : options.skill_dirs) refuse_nul("skill_dirs", dir.native());
  if (options.file_memory_dir) refuse_nul("memory store directory", *options.file_memory_dir);
}

// The workspace as the session sees it: canonical where it resolves. One
// that is no directory still opens (it may be made later), but the program
// hears of it now: otherwise the first tool to run in it fails with no word
// of why ("Failed to spawn shell: No such file or directory").
fs::path session_workspace(const std::string& workspace_text) {
  std::error_code ec;
  fs::path workspace = fs::canonical(fs::path(workspace_text), ec);
  if (ec) {
    workspace = fs::path(workspace_text);
    log::python_warning(fmt::format("workspace {} cannot be used: {}; its tools will fail until it exists",
                                    workspace_text, ec.message()));
  } else if (!fs::is_directory(workspace, ec)) {
    log::python_warning(fmt::format("workspace {} is not a directory; its tools will fail", workspace_text));
  }
  return workspace;
}

// Agent definitions: the built-ins, then the configuration's directories,
// then the options' ones; a later definition replaces an earlier namesake.
std::shared_ptr<subagent::AgentRegistry> session_agent_registry(const config::CodeConfig& code_config,
                                                                const SessionOptions& options) {
  auto registry = std::make_shared<subagent::AgentRegistry>();
  for (const auto* dirs : {&code_config.agent_dirs, &options.agent_dirs})
    for (const auto& dir : *dirs)
      for (auto& definition : subagent::load_agents_from_dir(dir)) registry->register_agent(std::move(definition));
  return registry;
}

// The session's skill registry, forked from the agent's, with the options'
// skills and directories.
std::shared_ptr<skills::SkillRegistry> session_skill_registry(const agent::AgentConfig& config,
                                                              const SessionOptions& options) {
  auto skill_registry = config.skill_registry ? config.skill_registry->fork() : skills::SkillRegistry::with_builtins();
  if (options.skill_registry)
    for (auto& skill : options.skill_registry->all()) skill_registry->register_unchecked(skill);
  for (const auto& dir : options.skill_dirs) {
    try {
      skill_registry->load_from_dir(dir);
    } catch (const std::exception& e) {
      log::warn(kFactoryLog, "Failed to load session skill dir \u2014 skipping",
                {{"dir", dir.string()}, {"error", error_text(e)}});
    }
  }
  return skill_registry;
}

// The configuration's search settings, shared by the registry's tools and the
// tool context; none without them.
std::shared_ptr<const config::SearchConfig> attach_search_config(const config::CodeConfig& code_config,
                                                                 tools::ToolRegistry& registry) {
  if (!code_config.search) return nullptr;
  auto search = std::make_shared<const config::SearchConfig>(*code_config.search);
  registry.set_search_config(search);
  return search;
}

// The skills' prompt after the extra prompt part.
void append_skill_prompt(const skills::SkillRegistry& skill_registry, prompts::SystemPromptSlots& slots) {
  std::string skill_text = skill_registry.to_system_prompt();
  if (!skill_text.empty()) slots.extra = slots.extra ? fmt::format("{}\n\n{}", *slots.extra, skill_text) : skill_text;
}

// The options' memory store, or a file store in the options' directory; a
// file store that cannot open leaves the session without memory and says why
// in `warning`.
std::shared_ptr<memory::AgentMemory> session_memory(const SessionOptions& options,
                                                    std::optional<std::string>& warning) {
  if (options.memory_store) return memory::AgentMemory::with_config(options.memory_store, session_memory_config());
  if (!options.file_memory_dir) return nullptr;
  if (!platform::Runtime::inside()) {
    warning = "No async runtime available for file memory store \u2014 memory disabled";
    log::warn(kFactoryLog, *warning);
    return nullptr;
  }
  try {
    std::shared_ptr<zuv_memory::MemoryStore> store = zuv_memory::FileMemoryStore::open(*options.file_memory_dir);
    return memory::AgentMemory::with_config(std::move(store), session_memory_config());
  } catch (const std::exception& e) {
    warning = fmt::format("Failed to create file memory store: {}", error_text(e));
    log::warn(kFactoryLog, *warning);
    return nullptr;
  }
}

// The agent's loop settings with what the options override.
agent::AgentConfig session_loop_config(const agent::AgentConfig& config, const SessionOptions& options) {
  agent::AgentConfig cfg = config;
  cfg.context_providers = options.context_providers;
  cfg.security_provider = options.security_provider;
  cfg.permission_checker = options.permission_checker;
  cfg.confirmation_manager = options.confirmation_manager;
  if (options.tool_timeout_ms) cfg.tool_timeout_ms = options.tool_timeout_ms;
  if (options.max_tool_rounds) cfg.max_tool_rounds = *options.max_tool_rounds;
  if (options.max_parse_retries) cfg.max_parse_retries = *options.max_parse_retries;
  if (options.circuit_breaker_threshold) cfg.circuit_breaker_threshold = *options.circuit_breaker_threshold;
  if (options.max_continuation_turns) cfg.max_continuation_turns = *options.max_continuation_turns;
  if (options.continuation_enabled) cfg.continuation_enabled = *options.continuation_enabled;
  cfg.auto_compact_threshold = options.auto_compact_threshold ? *options.auto_compact_threshold : 0.8f;
  cfg.goal_tracking = options.goal_tracking;
  cfg.auto_compact = options.auto_compact;
  cfg.planning_mode = options.planning_mode;
  return cfg;
}

// The session store: the options' one, else one in the configuration's
// sessions_dir. A store that could not be created (the options' file store or
// the sessions_dir one) joins `warnings`, and a session left without a store
// keeps the first such error for save() to throw, so that persistence is
// never silently off.
void open_session_store(const config::CodeConfig& code_config, const SessionOptions& options,
                        session::SessionParts& f, std::vector<std::string>& warnings) {
  if (options.session_store) {
    f.session_store = options.session_store;
    return;
  }
  std::vector<Error> store_errors;
  if (options.session_store_error) store_errors.push_back(*options.session_store_error);
  if (code_config.sessions_dir) {
    if (!platform::Runtime::inside()) {
      store_errors.emplace_back("No async runtime for sessions_dir store \u2014 persistence disabled");
      log::warn(kFactoryLog, store_errors.back().message());
    } else {
      try {
        f.session_store = store::FileSessionStore::create(*code_config.sessions_dir);
      } catch (const std::exception& e) {
        store_errors.push_back(Error::wrap("Failed to create session store from sessions_dir", e));
        log::warn(kFactoryLog, store_errors.back().long_form());
      }
    }
  }
  for (const Error& e : store_errors) warnings.push_back(e.long_form());
  if (!f.session_store && !store_errors.empty()) f.session_store_error = store_errors.front();
}

// Bash goes through the handed-over sandbox; a sandbox asked for but not
// handed over refuses bash.
void attach_sandbox(const SessionOptions& options, tools::ToolRegistry& registry, tools::ToolContext& context) {
  if (options.sandbox_handle) {
    registry.set_sandbox(options.sandbox_handle);
    context.sandbox = options.sandbox_handle;
  } else if (options.sandbox_config) {
    log::warn(kFactoryLog,
              "sandbox_config is set but no sandbox_handle was provided \u2014 bash commands are refused");
    if (auto bash = registry.get("bash")) registry.register_builtin(std::make_shared<SandboxRequiredBash>(*bash));
  }
}

// The parts that hold what a session records as it runs: its id, store,
// start-up warning, hooks, model name and its model resolver.
void add_session_records(const config::CodeConfig& code_config, const SessionOptions& options,
                         const std::optional<std::string>& memory_warning, session::SessionParts& f) {
  // 18. Session id.
  f.session_id = options.session_id ? *options.session_id : platform::uuid_v4();

  // 19. Session store; what could not be opened is the start-up warning.
  std::vector<std::string> warnings;
  if (memory_warning) warnings.push_back(*memory_warning);
  open_session_store(code_config, options, f, warnings);
  if (!warnings.empty()) {
    std::string joined = warnings.front();
    for (std::size_t i = 1; i < warnings.size(); ++i) joined += "; " + warnings[i];
    f.init_warning = std::move(joined);
  }

  // 20-21. Hooks: the options' executor, else the session's own engine.
  f.hook_executor = options.hook_executor;

  // 22. Model name.
  f.model_name = options.model ? *options.model : code_config.default_model ? *code_config.default_model : "unknown";

  f.auto_save = options.auto_save;
  f.model_resolver = [config = code_config, session_id = f.session_id](const std::string& model) {
    SessionOptions model_options;
    model_options.model = model;
    return resolve_llm_client(config, model_options, session_id);
  };
}

}  // namespace

void Agent::register_session_mcp_tools(tools::ToolRegistry& registry,
                                      const std::shared_ptr<mcp::McpManager>& manager) const {
  std::map<std::string, std::vector<mcp::McpTool>> by_server;
  if (manager == global_mcp) {
    for (const auto& [server, tool] : mcp_tools()) by_server[server].push_back(*tool);
  } else {
    for (auto& [server, tool] : manager->get_all_tools()) by_server[server].push_back(std::move(tool));
  }
  for (auto& [server, tools] : by_server)
    for (auto& tool : mcp::create_mcp_tools(server, std::move(tools), manager)) registry.register_tool(std::move(tool));
}

platform::Async<void> Agent::merge_session_mcp_servers(const mcp::McpManager& session_manager) const {
  // The merged servers join the agent's manager for the agent's life; their
  // tools reach sessions opened after the next refresh_mcp_tools. One at a
  // time, as the agent's own are connected.
  for (auto& server : session_manager.all_configs()) {
    const std::string name = server.name;
    global_mcp->register_server(std::move(server));
    try {
      co_await global_mcp->connect(name);
    } catch (const std::exception& e) {
      log::warn(kFactoryLog, "Failed to connect session-level MCP server \u2014 skipping",
                {{"server", name}, {"error", error_text(e)}});
    }
  }
}

std::shared_ptr<llm::LlmClient> Agent::resolve_session_llm_client(const SessionOptions& options,
                                                                   const std::string& session_id) const {
  return resolve_llm_client(code_config, options, session_id);
}

std::shared_ptr<session::AgentSession> Agent::build_session(const std::string& workspace_text,
                                                            std::shared_ptr<llm::LlmClient> llm_client,
                                                            const SessionOptions& options) const {
  refuse_nul_in_session_paths(workspace_text, options);
  if (options.queue_config) queue::check_lane_limits(*options.queue_config);

  session::SessionParts f;
  f.llm_client = llm_client;

  // 1. Workspace.
  const fs::path workspace = session_workspace(workspace_text);
  const std::string ws = workspace.string();
  f.workspace = workspace;

  // 2. Tool executor with the built-in tools.
  f.tool_executor = tools::new_with_command_env_opt(ws, nullptr);
  auto registry = f.tool_executor->registry();
  const std::shared_ptr<const config::SearchConfig> search = attach_search_config(code_config, *registry);

  // 3. Agent definitions.
  f.agent_registry = session_agent_registry(code_config, options);

  // 4. The task tools; the session's deny rules hold in every sub-agent.
  subagent::register_task_with_mcp(*registry, llm_client, f.agent_registry, ws, options.mcp_manager,
                                   options.permission_checker);

  // 5. MCP tools of the options' manager: the agent's own list when it is the
  // agent's manager, else what that manager's connected servers offer.
  if (options.mcp_manager) register_session_mcp_tools(*registry, options.mcp_manager);

  // 6. The tool list the loop settings carry (the skill tool comes later).
  const llm::ToolList tool_list(registry->shared_definitions());

  // 7-8. Prompt parts with the workspace's AGENTS.md.
  prompts::SystemPromptSlots slots = options.prompt_slots ? *options.prompt_slots : config.prompt_slots;
  join_agents_md(workspace, slots.extra);

  // 9. The session's skill registry.
  auto skill_registry = session_skill_registry(config, options);

  // 10. Plugins, with the agent's own client.
  if (!options.plugins.empty()) plugin::load_plugins(options.plugins, registry, this->llm_client, skill_registry);

  // 11. Skill prompt.
  append_skill_prompt(*skill_registry, slots);

  // 12-13. Effective loop settings with the memory, then the skill tool.
  agent::AgentConfig cfg = session_loop_config(config, options);
  std::optional<std::string> memory_warning;
  cfg.memory = session_memory(options, memory_warning);
  cfg.prompt_slots = slots;
  cfg.tools = tool_list;
  cfg.skill_registry = skill_registry;
  registry->register_builtin(std::make_shared<tools::SkillTool>(
      skill_registry, cfg.permission_checker, agent::skill_child_runner(llm_client, f.tool_executor, cfg)));
  f.config = std::move(cfg);

  // 14. The agent-event broadcast; the session keeps no receiver of it.
  tools::AgentEventSender events(256);

  // 15. Lane queue, with an id of its own.
  f.session_queue = session_lane_queue::open_for_session(options.queue_config, events);

  // 16. Tool context.
  f.tool_context = tools::ToolContext(workspace).with_agent_event_tx(events);
  f.tool_context.search_config = search;

  // 17. Sandbox.
  attach_sandbox(options, *registry, f.tool_context);

  add_session_records(code_config, options, memory_warning, f);

  // 23. MCP manager.
  f.mcp_manager = options.mcp_manager ? options.mcp_manager
                  : global_mcp        ? global_mcp
                                      : std::make_shared<mcp::McpManager>();

  return session::AgentSession::create(std::move(f));
}

platform::Async<std::shared_ptr<session::AgentSession>> Agent::session(std::string workspace,
                                                                       std::optional<SessionOptions> options) const {
  SessionOptions opts = options ? std::move(*options) : SessionOptions{};
  if (global_mcp) {
    if (opts.mcp_manager && opts.mcp_manager != global_mcp) co_await merge_session_mcp_servers(*opts.mcp_manager);
    opts.mcp_manager = global_mcp;
  }
  std::string id = opts.session_id ? *opts.session_id : platform::uuid_v4();
  check_session_id(id);
  opts.session_id = id;
  // The build is file work (definitions, skills, AGENTS.md, stores): on the
  // work pool when awaited on a worker.
  co_return co_await platform::on_work_pool([&] {
    auto client = resolve_session_llm_client(opts, id);
    return build_session(workspace, std::move(client), opts);
  });
}

platform::Async<std::shared_ptr<session::AgentSession>> Agent::session_for_agent(
    std::string workspace, subagent::AgentDefinition definition, std::optional<SessionOptions> options) const {
  SessionOptions opts = options ? std::move(*options) : SessionOptions{};
  const auto& policy = definition.permissions;
  if (!opts.permission_checker && (!policy.deny.empty() || !policy.allow.empty()))
    opts.permission_checker = std::make_shared<const permissions::PermissionPolicy>(policy);
  if (!opts.max_tool_rounds && definition.max_steps) opts.max_tool_rounds = definition.max_steps;
  if (!opts.model && definition.model)
    opts.model = fmt::format("{}/{}", definition.model->provider.value_or("anthropic"), definition.model->model);
  if (definition.prompt) {
    if (!opts.prompt_slots) opts.prompt_slots = prompts::SystemPromptSlots{};
    if (!opts.prompt_slots->extra) opts.prompt_slots->extra = std::move(definition.prompt);
  }
  co_return co_await session(std::move(workspace), std::move(opts));
}

std::shared_ptr<session::AgentSession> Agent::resume_session(const std::string& session_id,
                                                             SessionOptions options) const {
  // A store that was asked for but could not be made is named by its own error.
  if (!options.session_store && options.session_store_error)
    throw CodeError::session(
        fmt::format("Failed to load session {}: {}", session_id, options.session_store_error->long_form()));
  if (!options.session_store)
    throw CodeError::session("resume_session requires a session_store in SessionOptions");
  if (!platform::Runtime::inside()) throw CodeError::session("No async runtime available for session resume");
  check_session_id(session_id);
  std::optional<store::SessionData> stored;
  try {
    stored = options.session_store->load(session_id);
  } catch (const std::exception& e) {
    throw CodeError::session(
        fmt::format("Failed to load session {}: {}", session_id, error_message(e)));
  }
  if (!stored) throw CodeError::session(fmt::format("Session not found: {}", session_id));
  check_session_id(stored->id);
  options.session_id = stored->id;
  auto client = resolve_session_llm_client(options, stored->id);
  auto s = build_session(stored->config.workspace, std::move(client), options);
  s->replace_history(std::move(stored->messages));
  return s;
}

}  // namespace zuv::agent_api
