#pragma once
// The "Skill" tool: runs one registered skill in a child agent loop whose
// system prompt carries the skill's instructions and whose tool calls are
// limited to the skill's allowed-tools list. The grants live only in that one
// child run.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "llm/llm.hpp"
#include "platform/async.hpp"
#include "security/security.hpp"
#include "skills/skills.hpp"
#include "tools/tools.hpp"

namespace zuv::tools {

// The parsed arguments.
struct SkillArgs {
  std::string skill_name;
  std::optional<std::string> prompt;

  // Lenient: a bare string, the keys "skill_name" / "skillName" / "name" and
  // "prompt" / "query", and payloads wrapped in "input" or "arguments".
  static std::optional<SkillArgs> from_tool_args(const Value& arguments);
};

// One child run as the skill tool asks for it. The runner builds the child
// from the session's client, executor and configuration, replacing three things
// of the configuration: the system prompt's role slot, the permission checker
// and the skill registry.
struct SkillChildRun {
  std::string role;
  std::shared_ptr<const permissions::PermissionChecker> permission_checker;
  std::shared_ptr<skills::SkillRegistry> skill_registry;  // holds only the skill
  std::string prompt;                                     // run against an empty history
  ToolContext tool_context;                               // a copy of the calling context
};

struct SkillChildResult {
  std::string text;
  llm::TokenUsage usage;
  std::uint64_t tool_calls_count = 0;
};

// Runs the child loop to its final answer, awaited; throws the run's error
// when it fails.
using SkillChildRunner = std::function<platform::Async<SkillChildResult>(SkillChildRun)>;

// The child's checker: the session's deny decisions first, so a skill never
// grants what the session denies, then the skill's allow rules, else deny.
class SkillPermissionChecker : public permissions::PermissionChecker {
 public:
  SkillPermissionChecker(std::shared_ptr<const permissions::PermissionChecker> session,
                         permissions::PermissionPolicy skill_policy);

  using PermissionChecker::check;
  permissions::PermissionDecision check(std::string_view tool_name, const Value& arguments,
                                        const std::filesystem::path& workspace) const override;

  const permissions::PermissionPolicy& skill_policy() const { return skill_policy_; }

 private:
  std::shared_ptr<const permissions::PermissionChecker> session_;
  permissions::PermissionPolicy skill_policy_;
};

class SkillTool : public Tool {
 public:
  // `session_checker` is the session's own permission checker (may be null).
  SkillTool(std::shared_ptr<skills::SkillRegistry> registry,
            std::shared_ptr<const permissions::PermissionChecker> session_checker, SkillChildRunner runner);

  // The skill's grants as a policy: allow rules from its allowed-tools entries
  // (the bare tool name for "*", else "tool(pattern)"), default deny.
  static permissions::PermissionPolicy skill_policy(const skills::Skill& skill);

  std::string name() const override;
  std::string description() const override;
  Value parameters() const override;
  // Throws zuv::Error "missing field 'skill_name'", "Skill '{}' not found", or
  // the child run's error unchanged.
  platform::Async<ToolOutput> execute(const Value& arguments, const ToolContext& context) const override;

 private:
  std::shared_ptr<skills::SkillRegistry> registry_;
  std::shared_ptr<const permissions::PermissionChecker> session_checker_;
  SkillChildRunner runner_;
};

}  // namespace zuv::tools
