#pragma once
// SessionOptions: the per-session overrides handed to the session entry
// points. Every field is optional; an empty record means the agent's
// configuration and the defaults. Builders take the record by value and give
// it back, so calls chain: SessionOptions().with_agent_dir("a").with_plugin(p).
#include <string_view>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "prompts/prompts.hpp"
#include "queue/config.hpp"

namespace zuv_memory {
class MemoryStore;
}
namespace zuv::context {
class ContextProvider;
}
namespace zuv::hitl {
class ConfirmationProvider;
}
namespace zuv::hooks {
class HookExecutor;
}
namespace zuv::mcp {
class McpManager;
}
namespace zuv::permissions {
class PermissionChecker;
}
namespace zuv::plugin {
class Plugin;
}
namespace zuv::security {
class SecurityProvider;
}
namespace zuv::skills {
class SkillRegistry;
}
namespace zuv::store {
class SessionStore;
}
namespace zuv::tools {
class BashSandbox;
}

namespace zuv::agent_api {

// The host's sandbox settings. The session only notes whether they are given
// (bash runs locally, with a warning, unless a sandbox_handle is set too).
struct SandboxConfig {
  Value settings;
};

struct SessionOptions {
  std::optional<std::string> model;  // "provider/model"; checked by the session entry points
  std::vector<std::filesystem::path> agent_dirs;
  std::optional<queue::SessionQueueConfig> queue_config;
  std::shared_ptr<security::SecurityProvider> security_provider;
  std::vector<std::shared_ptr<context::ContextProvider>> context_providers;
  std::shared_ptr<hitl::ConfirmationProvider> confirmation_manager;
  std::shared_ptr<const permissions::PermissionChecker> permission_checker;
  std::vector<std::filesystem::path> skill_dirs;
  std::shared_ptr<skills::SkillRegistry> skill_registry;
  std::shared_ptr<zuv_memory::MemoryStore> memory_store;
  std::optional<std::string> file_memory_dir;  // used only without memory_store
  std::shared_ptr<store::SessionStore> session_store;
  std::optional<std::string> session_id;
  std::optional<SandboxConfig> sandbox_config;
  std::shared_ptr<tools::BashSandbox> sandbox_handle;
  std::shared_ptr<mcp::McpManager> mcp_manager;
  std::optional<prompts::SystemPromptSlots> prompt_slots;
  std::shared_ptr<hooks::HookExecutor> hook_executor;
  std::vector<std::shared_ptr<plugin::Plugin>> plugins;
  std::optional<std::uint64_t> tool_timeout_ms;
  std::optional<std::uint64_t> thinking_budget;
  std::optional<std::uint64_t> max_tool_rounds;
  std::optional<std::uint32_t> max_parse_retries;
  std::optional<std::uint32_t> circuit_breaker_threshold;
  std::optional<float> auto_compact_threshold;  // in [0, 1]; absent: 0.8
  std::optional<std::uint32_t> max_continuation_turns;
  std::optional<float> temperature;
  bool goal_tracking = false;
  bool auto_save = false;
  bool auto_compact = false;
  prompts::PlanningMode planning_mode = prompts::PlanningMode::Auto;
  std::optional<bool> continuation_enabled;  // absent: the agent's value
  // Why with_file_session_store left the session without its store. The
  // session keeps it: its start-up warning tells it (the long form), and
  // save() and resume_session throw it, so persistence is never silently off.
  std::optional<Error> session_store_error;

  SessionOptions with_prompt_slots(prompts::SystemPromptSlots slots) &&;
  SessionOptions with_queue_config(queue::SessionQueueConfig config) &&;
  SessionOptions with_hook_executor(std::shared_ptr<hooks::HookExecutor> executor) &&;
  SessionOptions with_session_store(std::shared_ptr<store::SessionStore> store) &&;
  SessionOptions with_skill_registry(std::shared_ptr<skills::SkillRegistry> registry) &&;
  SessionOptions with_permission_checker(std::shared_ptr<const permissions::PermissionChecker> checker) &&;
  // A new registry of the built-in skills; an earlier registry is dropped, not merged.
  SessionOptions with_builtin_skills() &&;
  // A DefaultSecurityProvider without extra patterns, every switch on.
  SessionOptions with_default_security() &&;
  // A PermissionPolicy with no rules that allows every call.
  SessionOptions with_permissive_policy() &&;
  // Clamped into [0, 1]; a NaN leaves the threshold absent (the default 0.8).
  SessionOptions with_auto_compact_threshold(float value) &&;
  SessionOptions with_plugin(std::shared_ptr<plugin::Plugin> plugin) &&;
  // These three throw CodeError (Session) "{agent_dirs | skill_dirs | session
  // store directory} must not contain NUL characters" for such a path.
  SessionOptions with_agent_dir(std::filesystem::path dir) &&;
  // Loads the directory's skills into skill_registry (made empty first when
  // absent). A failure is a warning; the registry is present afterwards.
  SessionOptions with_skills_from_dir(const std::filesystem::path& dir) &&;
  // A FileSessionStore on the directory (created with its parents). Without a
  // runtime on this thread, or when the store cannot be created, a warning is
  // logged, session_store_error records it and session_store stays as it was.
  SessionOptions with_file_session_store(const std::filesystem::path& dir) &&;
};

// A path a session is set up with: throws CodeError (Session) "{what} must
// not contain NUL characters" when `value` holds a NUL.
void refuse_nul(std::string_view what, std::string_view value);

}  // namespace zuv::agent_api
