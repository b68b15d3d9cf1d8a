/*
 * Builds up a SessionOptions by chaining: the setters run on an rvalue, change one part and return
 * the object by move, so a named object needs std::move and must take the result back.
 * Single-valued settings are overwritten by a later call, while plugins and agent directories
 * accumulate. A path holding a NUL throws at once, but a skill directory or session store that
 * fails to load is logged and the chain goes on. The agent's session methods read the finished
 * options later.
 */
#include "agent_api/options.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/base.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "security/security.hpp"
#include "session/store.hpp"
#include "skills/skills.hpp"

namespace zuv::agent_api {

namespace log = platform::log;

namespace {

constexpr std::string_view kOptionsLog = "zuv::session";

}  // namespace

// Throws a session CodeError when nul_refusal returns a message; `what` names the setting in it.
// The session build calls this again, since the option fields can also be filled without these
// setters.
void refuse_nul(std::string_view what, std::string_view value) {
  if (auto refusal = platform::nul_refusal(what, value)) throw CodeError::session(std::move(*refusal));
}

SessionOptions SessionOptions::with_prompt_slots(prompts::SystemPromptSlots slots) && {
  prompt_slots = std::move(slots);
  return std::move(*this);
}

SessionOptions SessionOptions::with_queue_config(queue::SessionQueueConfig config) && {
  queue_config = std::move(config);
  return std::move(*this);
}

SessionOptions SessionOptions::with_hook_executor(std::shared_ptr<hooks::HookExecutor> executor) && {
  hook_executor = std::move(executor);
  return std::move(*this);
}

SessionOptions SessionOptions::with_session_store(std::shared_ptr<store::SessionStore> store) && {
  session_store = std::move(store);
  return std::move(*this);
}

SessionOptions SessionOptions::with_skill_registry(std::shared_ptr<skills::SkillRegistry> registry) && {
  skill_registry = std::move(registry);
  return std::move(*this);
}

SessionOptions SessionOptions::with_permission_checker(
    std::shared_ptr<const permissions::PermissionChecker> checker) && {
  permission_checker = std::move(checker);
  return std::move(*this);
}

// Replaces the registry, so skills loaded by an earlier with_skills_from_dir are dropped; call
// this one first to keep both.
SessionOptions SessionOptions::with_builtin_skills() && {
  skill_registry = skills::SkillRegistry::with_builtins();
  return std::move(*this);
}

SessionOptions SessionOptions::with_default_security() && {
  security::DefaultSecurityConfig config;
  config.enable_taint_tracking = true;
  config.enable_output_sanitization = true;
  security_provider = std::make_shared<security::DefaultSecurityProvider>(std::move(config));
  return std::move(*this);
}

// Takes the place of an earlier checker. Because a checker is then set, session_for_agent leaves
// the definition's own allow and deny rules out.
SessionOptions SessionOptions::with_permissive_policy() && {
  auto policy = std::make_shared<permissions::PermissionPolicy>();
  policy->default_decision = permissions::PermissionDecision::Allow;
  policy->enabled = true;
  permission_checker = std::move(policy);
  return std::move(*this);
}

SessionOptions SessionOptions::with_auto_compact_threshold(float value) && {
  // NaN passes through std::clamp unchanged, so it clears the setting instead and the session
  // falls back to 0.8. Other values are pinned: 1.7 becomes 1.0 and -0.2 becomes 0.0.
  if (std::isnan(value)) auto_compact_threshold.reset();
  else auto_compact_threshold = std::clamp(value, 0.0f, 1.0f);
  return std::move(*this);
}

SessionOptions SessionOptions::with_plugin(std::shared_ptr<plugin::Plugin> p) && {
  plugins.push_back(std::move(p));
  return std::move(*this);
}

SessionOptions SessionOptions::with_agent_dir(std::filesystem::path dir) && {
  refuse_nul("agent_dirs", dir.native());
  agent_dirs.push_back(std::move(dir));
  return std::move(*this);
}

SessionOptions SessionOptions::with_skills_from_dir(const std::filesystem::path& dir) && {
  refuse_nul("skill_dirs", dir.native());
  // An existing registry is extended in place, so other holders of the same pointer see the added
  // skills too.
  auto registry = skill_registry ? skill_registry : skills::SkillRegistry::create();
  try {
    registry->load_from_dir(dir);
  } catch (const std::exception& e) {
    log::warn(kOptionsLog, "Failed to load skills from directory \u2014 continuing without them",
              {{"dir", dir.string()}, {"error", error_text(e)}});
  }
  skill_registry = std::move(registry);
  return std::move(*this);
}

SessionOptions SessionOptions::with_file_session_store(const std::filesystem::path& dir) && {
  refuse_nul("session store directory", dir.native());
  if (!platform::Runtime::inside()) {
    session_store_error = Error("No async runtime available for file session store \u2014 persistence disabled");
  } else {
    try {
      session_store = store::FileSessionStore::create(dir);
      // Clears the error of an earlier failed call. A failure, in turn, leaves a store set before
      // in place, and the session build then uses that store without looking at the error.
      session_store_error.reset();
      return std::move(*this);
    } catch (const std::exception& e) {
      session_store_error = Error::wrap("Failed to create file session store", e);
    }
  }
  log::warn(kOptionsLog, session_store_error->long_form());
  return std::move(*this);
}

}  // namespace zuv::agent_api
