#pragma once
// Plugins: bundles that a host adds to a session's options. When the session
// is set up each plugin is loaded and its skills join the session's skill
// registry. SkillPlugin carries its skills as Markdown texts.
#include <memory>
#include <string>
#include <vector>

#include "skills/skills.hpp"

namespace zuv::llm {
class LlmClient;
}
namespace zuv::tools {
class ToolRegistry;
}

namespace zuv::plugin {

struct PluginContext {
  std::shared_ptr<llm::LlmClient> llm_client;             // the agent's default client
  std::shared_ptr<skills::SkillRegistry> skill_registry;  // the registry of the session being built
};

// Shared through shared handles.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual std::string version() const = 0;
  virtual std::vector<std::string> tool_names() const = 0;
  // May register tools in the session's registry, lent for the call (null
  // when there is none). Throws to report a failure.
  virtual void load(tools::ToolRegistry* tool_registry, const PluginContext& context) = 0;
  virtual void unload() {}
  virtual std::string description() const { return {}; }
  virtual std::vector<skills::SkillPtr> skills() const = 0;
};

class SkillPlugin : public Plugin {
 public:
  SkillPlugin(std::string name, std::string version);

  // Appends the texts, in order, and gives the plugin back.
  SkillPlugin with_skills(std::vector<std::string> texts) &&;

  std::string name() const override { return name_; }
  std::string version() const override { return version_; }
  std::vector<std::string> tool_names() const override { return {}; }
  void load(tools::ToolRegistry*, const PluginContext&) override {}
  // Parses every text anew; texts that are not valid skills are left out silently.
  std::vector<skills::SkillPtr> skills() const override;

  const std::vector<std::string>& skill_texts() const { return skills_; }

 private:
  std::string name_;
  std::string version_;
  std::vector<std::string> skills_;
};

// Session set-up step: loads each plugin in order and adds its skills to
// `skill_registry` unchecked (a plugin skill replaces any skill of the same
// name). A plugin whose load fails is logged and skipped.
void load_plugins(const std::vector<std::shared_ptr<Plugin>>& plugins,
                  tools::ToolRegistry* tool_registry,
                  const std::shared_ptr<llm::LlmClient>& llm_client,
                  const std::shared_ptr<skills::SkillRegistry>& skill_registry);

}  // namespace zuv::plugin
