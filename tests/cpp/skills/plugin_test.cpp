/*
 * Covers the way skills reach a registry through plugins. SkillPlugin collects raw texts and
 * parses them when its skills are asked for; load_plugins takes the plugins in order, calls load
 * on each with a context that carries the skill registry, then registers the skills of those that
 * loaded. A plugin that throws is logged and passed over without stopping the ones after it.
 * Because order decides which of two skills with one name stays, the tests check the final
 * registry as well as the log lines.
 */
#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "skills/plugin.hpp"
#include "skills_test_util.hpp"

using namespace zuv;
using namespace zuv::plugin;
using skilltest::LogCapture;
using skilltest::skill_text;
using Level = platform::log::Level;

namespace {

// A plugin whose load always throws, placed between two good ones to show that loading goes on
// after it.
class FailingPlugin : public Plugin {
 public:
  std::string name() const override { return "broken"; }
  std::string version() const override { return "0.1"; }
  std::vector<std::string> tool_names() const override { return {}; }
  void load(tools::ToolRegistry*, const PluginContext& ctx) override {
    // Stored before the throw, so that the test can still see which registry the context carried.
    seen_registry = ctx.skill_registry;
    throw Error("boom");
  }
  std::vector<skills::SkillPtr> skills() const override {
    // Fails the test from inside the call: after a failed load the plugin's skills must not be
    // requested.
    ADD_FAILURE() << "skills of a plugin that failed to load were asked for";
    return {};
  }
  std::shared_ptr<skills::SkillRegistry> seen_registry;
};

}  // namespace

TEST(SkillPlugin, TextsInOrderAndBadOnesDropped) {
  // The second with_skills call adds to the first one's texts: 2 + 1 = 3 raw texts, of which the
  // one without front matter yields no skill, leaving 2.
  auto plugin = SkillPlugin("bundle", "1.0.0")
                    .with_skills({skill_text("one"), "no front matter here"})
                    .with_skills({skill_text("two", "kind: tool\n")});
  EXPECT_EQ(plugin.name(), "bundle");
  EXPECT_EQ(plugin.version(), "1.0.0");
  EXPECT_TRUE(plugin.tool_names().empty());
  EXPECT_EQ(plugin.description(), "");
  plugin.unload();
  // The raw list keeps the bad text; it is dropped only when skills() parses.
  ASSERT_EQ(plugin.skill_texts().size(), 3u);
  auto skills = plugin.skills();
  ASSERT_EQ(skills.size(), 2u);
  EXPECT_EQ(skills[0]->name, "one");
  EXPECT_EQ(skills[1]->name, "two");
  EXPECT_NE(plugin.skills()[0].get(), skills[0].get());  // parsed anew at every call
}

TEST(LoadPlugins, AddsSkillsReplacingEarlierOnesAndSkipsFailures) {
  auto registry = skills::SkillRegistry::with_builtins();
  auto failing = std::make_shared<FailingPlugin>();
  std::vector<std::shared_ptr<Plugin>> plugins = {
      std::make_shared<SkillPlugin>(SkillPlugin("first", "1.0.0")
                                        .with_skills({skill_text("code-review", "description: mine\n"),
                                                      "not a skill", skill_text("shared", "description: early\n")})),
      failing,
      std::make_shared<SkillPlugin>(
          SkillPlugin("second", "2.0").with_skills({skill_text("shared", "description: late\n")})),
  };
  // Captures from here on, so the exact counts below cover load_plugins and not the filling of the
  // registry.
  LogCapture logs;
  load_plugins(plugins, nullptr, nullptr, registry);

  EXPECT_EQ(registry->get("code-review")->description, "mine");
  EXPECT_EQ(registry->get("shared")->description, "late");
  // Nine built-ins plus "shared" make 10: "code-review" replaced a built-in, and the second
  // "shared" replaced the first.
  EXPECT_EQ(registry->all().size(), 10u);
  EXPECT_EQ(failing->seen_registry, registry);

  EXPECT_EQ(logs.count(Level::Info, "Loading plugin 'first' v1.0.0"), 1u);
  EXPECT_EQ(logs.count(Level::Info, "Loading plugin 'broken' v0.1"), 1u);
  EXPECT_EQ(logs.count(Level::Info, "Loading plugin 'second' v2.0"), 1u);
  EXPECT_EQ(logs.count(Level::Error, "Plugin 'broken' failed to load: boom"), 1u);
  EXPECT_EQ(logs.count(Level::Debug, "Plugin 'first' registered skill 'code-review'"), 1u);
  EXPECT_EQ(logs.count(Level::Debug, "Plugin 'first' registered skill 'shared'"), 1u);
  EXPECT_EQ(logs.count(Level::Debug, "Plugin 'second' registered skill 'shared'"), 1u);
  // Counts by the common part of the message: two skills from 'first' and one from 'second'. The
  // text that is no skill gets no such line.
  EXPECT_EQ(logs.count(Level::Debug, "registered skill"), 3u);
  EXPECT_EQ(logs.count(Level::Warn, "Duplicate"), 0u);  // unlike directory loading

  // Added before the listing is written, so plugin skills appear in it.
  EXPECT_NE(registry->to_system_prompt().find("- **shared**: late\n"), std::string::npos);
}

// With an empty plugin list, not even a summary line is logged and the registry stays as it was.
TEST(LoadPlugins, NoPluginsNoLogs) {
  auto registry = skills::SkillRegistry::create();
  LogCapture logs;
  load_plugins({}, nullptr, nullptr, registry);
  EXPECT_TRUE(logs.records().empty());
  EXPECT_TRUE(registry->all().empty());
}
