// Agent creation: configuration sources ("~/" expansion, file or text),
// the default model check, loop settings and skill directories.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "agent_api/agent_api.hpp"
#include "config/config.hpp"
#include "base/base.hpp"
#include "skills/skills.hpp"
#include "support/log_capture.hpp"
#include "support/temp_workspace.hpp"

namespace zuv::agent_api {
namespace {

using testing::LogCapture;
using testing::TempWorkspace;
using platform::log::Level;

// Shared by most of the tests as a configuration that passes the default model check: the provider
// has a key and lists the very model that default_model names. The 7 differs from the default of
// 50, so reading 7 back proves the text was parsed. The text begins and ends with a newline, so
// tests can put settings before or after it.
constexpr const char* kConfig = R"(
default_model = "openai/gpt-4o"
max_tool_rounds = 7
providers {
  name = "openai"
  api_key = "sk-test"
  models { id = "gpt-4o" }
}
)";

// Sets or unsets an environment variable for one test and restores it after.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before the variable changes, because the pointer from
    // getenv may not survive setenv or unsetenv. An unset variable leaves old_ empty, which
    // differs from one set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Guards in one test are undone in reverse order of declaration, and also when an ASSERT leaves
  // the test early.
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Runs a creation that has to fail and hands back its error for the caller to check. An unexpected
// success records a non-fatal failure and returns a placeholder error, so the caller's checks
// still run. Exceptions other than CodeError pass through to the test framework.
CodeError create_error(const std::string& source) {
  try {
    platform::block_on(Agent::create(source));
  } catch (const CodeError& e) {
    return e;
  }
  ADD_FAILURE() << "creation succeeded for " << source;
  return CodeError::internal(Error("none"));
}

TEST(AgentSource, TildePathResolvesBelowHome) {
  TempWorkspace home("zuv-home");
  home.write("cfg/agent.hcl", kConfig);
  EnvVar h("HOME", home.str().c_str());
  // With this variable unset, only HOME can supply the directory.
  EnvVar u("USERPROFILE", nullptr);
  auto agent = platform::block_on(Agent::create("~/cfg/agent.hcl"));
  EXPECT_EQ(agent->code_config.default_model, "openai/gpt-4o");
  EXPECT_NE(agent->llm_client, nullptr);
  EXPECT_EQ(agent->config.max_tool_rounds, 7u);
  // kConfig names no MCP servers, so no manager is expected.
  EXPECT_EQ(agent->global_mcp, nullptr);
  EXPECT_TRUE(agent->mcp_tools().empty());
  EXPECT_EQ(Agent::expand_home("~/cfg/agent.hcl"), (home.path() / "cfg/agent.hcl").string());
}

TEST(AgentSource, UserProfileServesWhenHomeIsUnset) {
  TempWorkspace profile("zuv-profile");
  profile.write("a.hcl", kConfig);
  EnvVar h("HOME", nullptr);
  EnvVar u("USERPROFILE", profile.str().c_str());
  EXPECT_EQ(platform::block_on(Agent::create("~/a.hcl"))->code_config.default_model, "openai/gpt-4o");
}

TEST(AgentSource, WithoutHomeVariablesThePathStaysUnexpanded) {
  EnvVar h("HOME", nullptr);
  EnvVar u("USERPROFILE", nullptr);
  CodeError e = create_error("~/nope.hcl");
  EXPECT_EQ(e.variant(), CodeError::Variant::Config);
  EXPECT_STREQ(e.what(), "Config error: Config file not found: ~/nope.hcl");
}

TEST(AgentSource, OnlyTildeSlashIsExpanded) {
  EnvVar h("HOME", "/home/someone");
  EXPECT_EQ(Agent::expand_home("~"), "~");
  EXPECT_EQ(Agent::expand_home("~other/x.hcl"), "~other/x.hcl");
  EXPECT_EQ(Agent::expand_home("a/~/x.hcl"), "a/~/x.hcl");
  EXPECT_EQ(Agent::expand_home("~/x.hcl"), "/home/someone/x.hcl");
  // The unexpanded text is still taken as a file path because of its ending: the error is a
  // missing file, not a parse failure.
  EXPECT_STREQ(create_error("~other/x.hcl").what(), "Config error: Config file not found: ~other/x.hcl");
}

TEST(AgentSource, MissingFileNamesTheExpandedPath) {
  TempWorkspace home("zuv-home");
  EnvVar h("HOME", home.str().c_str());
  const std::string expanded = (home.path() / "missing.json").string();
  EXPECT_STREQ(create_error("~/missing.json").what(), ("Config error: Config file not found: " + expanded).c_str());
}

// The file exists, yet its path is itself parsed as configuration text, since the extension match
// is case-sensitive. The detail holds only the outer message, while what() appends the cause after
// it.
TEST(AgentSource, CapitalExtensionIsParsedAsText) {
  TempWorkspace dir;
  auto path = dir.write("agent.HCL", kConfig);
  CodeError e = create_error(path.string());
  EXPECT_EQ(e.variant(), CodeError::Variant::Internal);
  EXPECT_EQ(e.detail(), "Failed to parse config as HCL string");
  EXPECT_TRUE(std::string(e.what()).starts_with("Failed to parse config as HCL string: Config error: Failed to parse HCL: "))
      << e.what();
}

TEST(AgentSource, JsonFileIsReadAsHcl) {
  TempWorkspace dir;
  auto path = dir.write("agent.json", kConfig);
  EXPECT_EQ(platform::block_on(Agent::create(path.string()))->config.max_tool_rounds, 7u);
}

TEST(AgentSource, UnreadableConfigFileIsWrapped) {
  TempWorkspace dir;
  auto bad = dir.write("bad.hcl", "providers {\n");
  CodeError e = create_error(bad.string());
  EXPECT_EQ(e.variant(), CodeError::Variant::Internal);
  // The outer error is Internal, and the Config error that caused it survives only as text behind
  // the path.
  const std::string head = "Failed to load config: " + bad.string() + ": Config error: Failed to parse HCL config ";
  EXPECT_TRUE(std::string(e.what()).starts_with(head)) << e.what();
  // a directory named like a config file exists but cannot be read as one
  auto d = dir.mkdir("dir.hcl");
  // The directory passes the existence check, so the failure comes from reading it and not from
  // "Config file not found".
  EXPECT_TRUE(std::string(create_error(d.string()).what())
                  .starts_with("Failed to load config: " + d.string() + ": Config error: Failed to read config file "));
}

TEST(AgentSource, PathsWithNulAreRefusedBeforeAnythingIsRead) {
  TempWorkspace dir;
  // The system would read "a", the text before the NUL.
  dir.write("a", kConfig);
  // The explicit length 6 counts the NUL and "b.hcl"; without it the string would end at the NUL
  // and the path would be plain "a".
  const std::string path = (dir.path() / "a").string() + std::string("\0b.hcl", 6);
  CodeError e = create_error(path);
  EXPECT_EQ(e.variant(), CodeError::Variant::Config);
  EXPECT_STREQ(e.what(), "Config error: config file path must not contain NUL characters");
  // Loading the file directly must refuse the path too, without relying on the check made during
  // creation.
  try {
    config::CodeConfig::from_file(path);
    ADD_FAILURE() << "read a config file path with a NUL";
  } catch (const CodeError& c) {
    EXPECT_EQ(c.detail(), "config file path must not contain NUL characters");
  }

  // The configuration's own directories.
  const std::pair<std::string, std::string> cases[] = {
      {"sessions_dir = \"" + dir.str() + "/s\\u0000x\"\n", "sessions_dir"},
      {"skill_dirs = [\"" + dir.str() + "/k\\u0000x\"]\n", "skill_dirs"},
      {"agent_dirs = [\"ok\", \"" + dir.str() + "/g\\u0000x\"]\n", "agent_dirs"},
  };
  for (const auto& [line, key] : cases) {
    CodeError c = create_error(line + kConfig);
    EXPECT_EQ(c.variant(), CodeError::Variant::Config) << line;
    EXPECT_EQ(c.detail(), key + " must not contain NUL characters") << line;
  }
}

TEST(AgentSource, HclTextWorksAsSource) {
  auto agent = platform::block_on(Agent::create(kConfig));
  EXPECT_EQ(agent->code_config.providers.size(), 1u);
  EXPECT_EQ(agent->config.max_tool_rounds, 7u);
}

TEST(AgentCreation, NeedsAUsableDefaultModel) {
  const std::string expected = "default_model must be set in 'provider/model' format with a valid API key";
  // In order: no default model, no provider prefix, a model the provider doesn't list, and a
  // provider without a key. All four give the same message.
  const char* sources[] = {
      "max_tool_rounds = 3\n",
      "default_model = \"gpt-4o\"\nproviders {\n name = \"openai\"\n api_key = \"k\"\n models { id = \"gpt-4o\" }\n}\n",
      "default_model = \"openai/other\"\nproviders {\n name = \"openai\"\n api_key = \"k\"\n models { id = \"gpt-4o\" }\n}\n",
      "default_model = \"openai/gpt-4o\"\nproviders {\n name = \"openai\"\n models { id = \"gpt-4o\" }\n}\n",
  };
  for (const char* src : sources) {
    CodeError e = create_error(src);
    EXPECT_EQ(e.variant(), CodeError::Variant::Internal) << src;
    EXPECT_EQ(e.what(), expected) << src;
  }
}

TEST(AgentCreation, MaxToolRoundsDefaultsTo50) {
  auto agent = platform::block_on(Agent::create(
      "default_model = \"anthropic/c\"\nproviders {\n name = \"anthropic\"\n api_key = \"k\"\n"
      " models { id = \"c\" }\n}\n"));
  EXPECT_EQ(agent->config.max_tool_rounds, 50u);
}

TEST(AgentCreation, SkillDirectoriesAddToTheBuiltins) {
  TempWorkspace dir;
  auto file = dir.write("not-a-dir", "x");
  dir.write("skills/greet.md",
            "---\nname: greet\ndescription: Say hello\n---\nSay hello to the user.\n");
  // Counted at run time, so adding a built-in skill doesn't break the test.
  const std::size_t builtins = skills::SkillRegistry::with_builtins()->all().size();

  // The absent directory is skipped silently, the plain file gives the one warning, and the good
  // directory comes last to show that loading goes on after a failure.
  std::string cfg = std::string(kConfig) + "skill_dirs = [\"" + (dir.path() / "absent").string() + "\", \"" +
                    file.string() + "\", \"" + (dir.path() / "skills").string() + "\"]\n";
  // Capture must start before creation, because the warning is logged while the agent is being
  // made.
  LogCapture logs(Level::Warn);
  auto agent = platform::block_on(Agent::create(cfg));
  auto warnings = logs.at(Level::Warn);
  // A fatal check, since the lines below index the first warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "Failed to load skills from directory \u2014 skipping");
  EXPECT_EQ(LogCapture::field_text(warnings[0], "dir"), file.string());
  EXPECT_NE(LogCapture::field_text(warnings[0], "error").find("Path is not a directory"), std::string::npos);

  auto registry = agent->config.skill_registry;
  ASSERT_NE(registry, nullptr);
  EXPECT_EQ(registry->all().size(), builtins + 1);
  EXPECT_NE(registry->get("greet"), nullptr);
}

TEST(AgentCreation, RefreshWithoutMcpChangesNothing) {
  auto agent = platform::block_on(Agent::create(kConfig));
  agent->refresh_mcp_tools();
  EXPECT_EQ(agent->global_mcp, nullptr);
  EXPECT_TRUE(agent->mcp_tools().empty());
}

}  // namespace
}  // namespace zuv::agent_api
