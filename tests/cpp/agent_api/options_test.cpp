// Session options: defaults and the traps of the builders.
#include <gtest/gtest.h>

#include <cmath>

#include "security/security.hpp"
#include "platform/runtime.hpp"
#include "skills/plugin.hpp"
#include "security/provider.hpp"
#include "agent_api/options.hpp"
#include "skills/skills.hpp"
#include "session/store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_workspace.hpp"

namespace zuv::agent_api {
namespace {

using platform::log::Level;
using testing::LogCapture;
using testing::TempWorkspace;

// Builds SessionOptions values and reads their fields directly, without opening a session. Some
// builders replace a single field, others append to a list or load into a registry that is already
// set. An options object that has a name is moved into the next builder and assigned from what it
// returns. Loading skills or creating a file store can fail without throwing: the options stay
// usable, a warning is logged, and the file store also records its error in a field.
TEST(SessionOptions, DefaultsLeaveEverythingToTheAgent) {
  SessionOptions o;
  EXPECT_FALSE(o.model || o.session_id || o.queue_config || o.prompt_slots || o.file_memory_dir);
  EXPECT_FALSE(o.security_provider || o.permission_checker || o.skill_registry || o.session_store || o.mcp_manager);
  // The threshold is an optional, so a stored 0.0 would count as set and fail this check.
  EXPECT_FALSE(o.auto_compact_threshold || o.tool_timeout_ms || o.max_tool_rounds || o.continuation_enabled);
  EXPECT_FALSE(o.goal_tracking || o.auto_save || o.auto_compact);
  EXPECT_EQ(o.planning_mode, prompts::PlanningMode::Auto);
  EXPECT_TRUE(o.agent_dirs.empty() && o.plugins.empty() && o.skill_dirs.empty());
}

// Values outside 0 to 1 move to the nearer bound: 1.5 becomes 1.0 and -0.2 becomes 0.0. NaN
// compares false with both bounds, so it needs its own case and leaves the field unset, which
// differs from a stored 0.0.
TEST(SessionOptions, ThresholdIsClamped) {
  struct Case {
    float in;
    std::optional<float> out;
  } cases[] = {{1.5f, 1.0f}, {-0.2f, 0.0f}, {0.35f, 0.35f}, {0.0f, 0.0f}, {1.0f, 1.0f}, {std::nanf(""), std::nullopt}};
  for (const auto& c : cases) {
    auto o = SessionOptions().with_auto_compact_threshold(c.in);
    EXPECT_EQ(o.auto_compact_threshold, c.out) << c.in;
  }
}

TEST(SessionOptions, RegistryBuildersReplaceNotMerge) {
  auto mine = skills::SkillRegistry::create();
  // The second builder puts its own registry in place of mine and adds nothing to it.
  auto o = SessionOptions().with_skill_registry(mine).with_builtin_skills();
  EXPECT_NE(o.skill_registry, mine);
  EXPECT_EQ(mine.use_count(), 1);  // released
  // Compared with a newly built registry, so the test does not depend on how many skills are built
  // in.
  EXPECT_EQ(o.skill_registry->all().size(), skills::SkillRegistry::with_builtins()->all().size());

  auto checker = std::make_shared<permissions::PermissionPolicy>();
  auto p = SessionOptions().with_permissive_policy();
  ASSERT_NE(p.permission_checker, nullptr);
  // The command is only put to the checker, never run.
  EXPECT_EQ(p.permission_checker->check("bash", Value::object({{"command", "rm -rf /tmp/x"}})),
            permissions::PermissionDecision::Allow);
  p = std::move(p).with_permission_checker(checker);
  EXPECT_EQ(p.permission_checker, checker);
}

TEST(SessionOptions, DefaultSecurityIsTheDefaultProvider) {
  auto o = SessionOptions().with_default_security();
  // The cast gives null for any other provider type. The raw pointer stays valid because o still
  // owns the provider.
  auto* provider = dynamic_cast<security::DefaultSecurityProvider*>(o.security_provider.get());
  ASSERT_NE(provider, nullptr);
  EXPECT_TRUE(provider->config().custom_patterns.empty());
  EXPECT_TRUE(provider->config().enable_taint_tracking && provider->config().enable_output_sanitization);
}

TEST(SessionOptions, ListBuildersAppendInOrder) {
  auto plugin = std::make_shared<plugin::SkillPlugin>("p", "1.0");
  auto o = SessionOptions().with_agent_dir("/a").with_agent_dir("/b").with_plugin(plugin);
  // Order matters here: vector equality would fail if "/b" came before "/a".
  EXPECT_EQ(o.agent_dirs, (std::vector<std::filesystem::path>{"/a", "/b"}));
  ASSERT_EQ(o.plugins.size(), 1u);
  EXPECT_EQ(o.plugins[0], plugin);
  EXPECT_TRUE(o.skill_dirs.empty());
}

TEST(SessionOptions, SkillsFromDirectory) {
  TempWorkspace dir;
  // A regular file passed where a directory is expected makes the load fail. The options still get
  // a registry, but an empty one, and a single warning names the path.
  auto file = dir.write("plain", "x");
  LogCapture logs(Level::Warn);
  auto o = SessionOptions().with_skills_from_dir(file);
  ASSERT_NE(o.skill_registry, nullptr);
  EXPECT_TRUE(o.skill_registry->all().empty());
  auto warnings = logs.at(Level::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "Failed to load skills from directory \u2014 continuing without them");
  EXPECT_EQ(LogCapture::field_text(warnings[0], "dir"), file.string());

  // The skill is found under the name in its front matter, alpha, not under the file name a.
  dir.write("skills/a.md", "---\nname: alpha\ndescription: A\n---\nDo A.\n");
  auto registry = o.skill_registry;
  // Unlike with_builtin_skills, this builder keeps a registry that is already set, so the pointer
  // saved above also sees the new skill.
  o = std::move(o).with_skills_from_dir(dir.path() / "skills");
  EXPECT_EQ(o.skill_registry, registry);  // loaded into the registry already there
  EXPECT_NE(registry->get("alpha"), nullptr);
}

TEST(SessionOptions, FileSessionStoreNeedsARuntime) {
  TempWorkspace dir;
  LogCapture logs(Level::Warn);
  // Called outside block_on, so this thread has no runtime. The builder gives up before touching
  // the disk, which is why the directory must not exist afterwards.
  auto o = SessionOptions().with_file_session_store(dir.path() / "sessions");
  EXPECT_EQ(o.session_store, nullptr);
  EXPECT_TRUE(logs.contains(Level::Warn, "No async runtime available for file session store \u2014 persistence disabled"));
  ASSERT_TRUE(o.session_store_error);
  EXPECT_EQ(o.session_store_error->long_form(),
            "No async runtime available for file session store \u2014 persistence disabled");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sessions"));

  // The same call inside block_on succeeds, creates both missing directory levels and clears the
  // error left by the failed attempt.
  o = platform::block_on([&] { return std::move(o).with_file_session_store(dir.path() / "sessions/nested"); });
  ASSERT_NE(o.session_store, nullptr);
  EXPECT_EQ(o.session_store->backend_name(), "file");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "sessions/nested"));
  EXPECT_FALSE(o.session_store_error);

  // a store that cannot be created leaves the earlier one and says why
  auto earlier = o.session_store;
  // No directory can be created beneath a regular file, which gives the "Not a directory" ending
  // expected below.
  auto blocker = dir.write("blocker", "x");
  // Drops the earlier warnings so that the last check can match only the one from this attempt.
  logs.clear();
  o = platform::block_on([&] { return std::move(o).with_file_session_store(blocker / "sub"); });
  EXPECT_EQ(o.session_store, earlier);
  ASSERT_TRUE(o.session_store_error);
  EXPECT_EQ(o.session_store_error->long_form(), "Failed to create file session store: Failed to create session "
                                                "directory: " + (blocker / "sub").string() + ": Not a directory");
  EXPECT_TRUE(logs.contains(Level::Warn, "Failed to create file session store: "));
}

TEST(SessionOptions, OtherBuildersSetTheirField) {
  auto store = store::MemorySessionStore::create();
  prompts::SystemPromptSlots slots;
  slots.role = "a reviewer";
  queue::SessionQueueConfig q;
  q.enable_dlq = true;
  auto o = SessionOptions().with_session_store(store).with_prompt_slots(slots).with_queue_config(q);
  EXPECT_EQ(o.session_store, store);
  EXPECT_EQ(o.prompt_slots->role, "a reviewer");
  EXPECT_TRUE(o.queue_config->enable_dlq);
  // Setting these three fields must not fill in others as a side effect.
  EXPECT_FALSE(o.skill_registry || o.permission_checker);
}

}  // namespace
}  // namespace zuv::agent_api
