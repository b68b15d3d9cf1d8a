/*
 * Runs a skill as a child agent. The arguments are parsed, the skill is looked up by name, and a
 * SkillChildRun is filled with a role text, a prompt, a permission checker and a registry made for
 * this call, then handed to the runner. During the run the checker lays the session's denials over
 * the skill's allow rules. The runner's text becomes the tool's output, with the skill's name, the
 * number of tool calls and the token usage as metadata.
 */
#include "tools/skill.hpp"
#include "platform/await.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime.hpp"

namespace zuv::tools {

using permissions::PermissionDecision;
using permissions::PermissionPolicy;
using permissions::PermissionRule;

namespace {

// The order of `keys` decides, not the order in the object. A key that holds null still counts as
// present and hides the later ones. The result points into `obj` and is valid only as long as that
// is.
const Value* first_present(const Value& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = obj.find(k);
    if (it != obj.end()) return &*it;
  }
  return nullptr;
}

}  // namespace

std::optional<SkillArgs> SkillArgs::from_tool_args(const Value& arguments) {
  // Wrappers may nest; walking them in a loop keeps deep payloads off the stack.
  const Value* v = &arguments;
  // Each turn steps one wrapper deeper, so the loop ends at a string, a name or a value that has
  // neither. {"input":{"arguments":{"name":"x","query":"y"}}} takes three turns and gives
  // skill_name "x" and prompt "y".
  for (;;) {
    // Holds at every depth: {"input":"x"} names the skill "x" with no prompt.
    if (v->is_string()) return SkillArgs{v->get<std::string>(), std::nullopt};
    if (!v->is_object()) return std::nullopt;
    const Value* name = first_present(*v, {"skill_name", "skillName", "name"});
    // A name of another type does not end the parse; the wrapper keys are still tried.
    if (name && name->is_string()) {
      SkillArgs args{name->get<std::string>(), std::nullopt};
      const Value* prompt = first_present(*v, {"prompt", "query"});
      // A prompt that is not a string is ignored, and the call goes on without one.
      if (prompt && prompt->is_string()) args.prompt = prompt->get<std::string>();
      return args;
    }
    const Value* inner = first_present(*v, {"input", "arguments"});
    if (!inner) return std::nullopt;
    v = inner;
  }
}

SkillPermissionChecker::SkillPermissionChecker(std::shared_ptr<const permissions::PermissionChecker> session,
                                               PermissionPolicy skill_policy)
    : session_(std::move(session)), skill_policy_(std::move(skill_policy)) {}

PermissionDecision SkillPermissionChecker::check(std::string_view tool_name, const Value& arguments,
                                                 const std::filesystem::path& workspace) const {
  // Without a session checker nothing is denied up front, and the skill's policy decides alone.
  if (session_) {
    if (auto* policy = dynamic_cast<const PermissionPolicy*>(session_.get())) {
      // Only the session's deny rules count here: its default decision is what
      // the skill's grants stand in for.
      if (policy->enabled) {
        for (const auto& rule : policy->deny) {
          if (rule.matches(tool_name, arguments, workspace)) return PermissionDecision::Deny;
        }
      }
    } else if (session_->check(tool_name, arguments, workspace) == PermissionDecision::Deny) {
      // Another kind of checker shows only its final answer, so just Deny counts; any other answer
      // leaves the decision to the skill's policy.
      return PermissionDecision::Deny;
    }
  }
  return skill_policy_.check(tool_name, arguments, workspace);
}

SkillTool::SkillTool(std::shared_ptr<skills::SkillRegistry> registry,
                     std::shared_ptr<const permissions::PermissionChecker> session_checker, SkillChildRunner runner)
    : registry_(std::move(registry)), session_checker_(std::move(session_checker)), runner_(std::move(runner)) {}

PermissionPolicy SkillTool::skill_policy(const skills::Skill& skill) {
  PermissionPolicy policy;
  for (const auto& entry : skill.parse_allowed_tools()) {
    // An entry for tool "Bash" with pattern "git *" becomes the rule "Bash(git *)"; with pattern
    // "*" it becomes plain "Bash".
    policy.allow.emplace_back(entry.pattern == "*" ? entry.tool : fmt::format("{}({})", entry.tool, entry.pattern));
  }
  // What no allow rule covers is refused, so a skill that lists no tools grants none.
  policy.default_decision = PermissionDecision::Deny;
  policy.enabled = true;
  return policy;
}

std::string SkillTool::name() const { return "Skill"; }

std::string SkillTool::description() const {
  // Asks for one strict shape, while from_tool_args also takes aliases and wrappers; the two
  // differ, so a change to one does not call for the same change in the other.
  return "Invoke a skill with temporary permission grants. Use a JSON object with the canonical shape "
         "{\"skill_name\":\"<skill-name>\",\"prompt\":\"<optional prompt>\"}. Always send the skill name in the "
         "'skill_name' field. Do not use aliases such as 'name' or 'skillName', and do not wrap the payload in "
         "'input' or 'arguments'. The skill's allowed-tools are granted during execution and revoked after "
         "completion.";
}

Value SkillTool::parameters() const {
  return Value{
      {"type", "object"},
      {"additionalProperties", false},
      {"properties",
       {{"skill_name",
         {{"type", "string"},
          {"description",
           "Required. Canonical skill identifier to invoke. Always provide this exact field name: 'skill_name'."}}},
        {"prompt",
         {{"type", "string"}, {"description", "Optional prompt or query to pass to the skill after it is loaded."}}}}},
      {"required", Value::array({"skill_name"})},
      {"examples", Value::array({Value{{"skill_name", "code-review"}},
                                 Value{{"skill_name", "code-review"},
                                       {"prompt", "Review this patch for correctness and regressions."}}})},
  };
}

platform::Async<ToolOutput> SkillTool::execute(const Value& arguments, const ToolContext& context) const {
  auto args = SkillArgs::from_tool_args(arguments);
  // This check and the lookup below throw before the runner is called, so a bad call starts no
  // child.
  if (!args) throw Error("missing field 'skill_name'");
  auto skill = registry_->get(args->skill_name);
  if (!skill) throw Error(fmt::format("Skill '{}' not found", args->skill_name));

  SkillChildRun run;
  run.permission_checker = std::make_shared<SkillPermissionChecker>(session_checker_, skill_policy(*skill));
  // A fresh registry with the one skill, so the child does not find the session's other skills in
  // it.
  run.skill_registry = skills::SkillRegistry::create();
  run.skill_registry->register_skill(skill);
  run.role = fmt::format("You are executing the '{}' skill.\n\n{}\n\n{}", skill->name, skill->description,
                         skill->content);
  // Only a missing prompt gets the default text; an empty string is passed on as it is.
  run.prompt = args->prompt ? *args->prompt : fmt::format("Execute the '{}' skill", skill->name);
  run.tool_context = context;

  // An error from the run leaves through this await, so the metadata below describes finished runs
  // only.
  SkillChildResult result = co_await runner_(std::move(run));
  Value metadata = Value::object();
  metadata["skill_name"] = skill->name;
  metadata["tool_calls"] = result.tool_calls_count;
  metadata["usage"] = json::to_value(result.usage);
  co_return ToolOutput::ok(std::move(result.text)).with_metadata(std::move(metadata));
}

}  // namespace zuv::tools
