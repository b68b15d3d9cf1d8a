/*
 * Turns plugins into skills of a session. A SkillPlugin keeps raw Markdown texts and parses them
 * when skills() is called; load_plugins takes the plugins in order and, for each, calls load first
 * and skills() after it, so a plugin may finish its set-up in load before its skills are asked
 * for. Because registration replaces by name, the later of two plugins that bring a skill of the
 * same name wins.
 */
#include "skills/plugin.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"

namespace zuv::plugin {

namespace {
constexpr std::string_view kLogTarget = "zuv::plugin";
}

SkillPlugin::SkillPlugin(std::string name, std::string version)
    : name_(std::move(name)), version_(std::move(version)) {}

// Callable only on a temporary or a moved plugin, since the whole object, texts included, is moved
// into the result: `SkillPlugin("a", "1").with_skills(...)` chains, while a named plugin needs
// std::move and is left moved-from.
SkillPlugin SkillPlugin::with_skills(std::vector<std::string> texts) && {
  for (auto& t : texts) skills_.push_back(std::move(t));
  return std::move(*this);
}

std::vector<skills::SkillPtr> SkillPlugin::skills() const {
  std::vector<skills::SkillPtr> out;
  for (const auto& text : skills_) {
    // Skills are made const because the same object may then be held by several registries at
    // once.
    if (auto s = skills::Skill::parse(text)) out.push_back(std::make_shared<const skills::Skill>(std::move(*s)));
  }
  return out;
}

void load_plugins(const std::vector<std::shared_ptr<Plugin>>& plugins,
                  tools::ToolRegistry* tool_registry,
                  const std::shared_ptr<llm::LlmClient>& llm_client,
                  const std::shared_ptr<skills::SkillRegistry>& skill_registry) {
  if (plugins.empty()) return;
  // Holds its own shared handles, so a plugin that copies the context keeps the client and the
  // registry alive beyond this call.
  const PluginContext context{llm_client, skill_registry};
  for (const auto& plugin : plugins) {
    const std::string name = plugin->name();
    platform::log::info(kLogTarget, fmt::format("Loading plugin '{}' v{}", name, plugin->version()));
    // The try covers load alone: an exception from skills() or from the registration goes on to
    // the caller and ends the loop.
    try {
      plugin->load(tool_registry, context);
    } catch (const std::exception& e) {
      platform::log::error(kLogTarget, fmt::format("Plugin '{}' failed to load: {}", name, e.what()));
      continue;
    }
    for (auto& skill : plugin->skills()) {
      // Reads the name before the move below leaves `skill` empty.
      platform::log::debug(kLogTarget, fmt::format("Plugin '{}' registered skill '{}'", name, skill->name));
      skill_registry->register_unchecked(std::move(skill));
    }
  }
}

}  // namespace zuv::plugin
