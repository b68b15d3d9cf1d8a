#pragma once
// Permission policy: deny, allow and ask rules over tool calls. A rule names a
// tool, optionally followed by an argument pattern in parentheses, such as
// "Bash(git:*)" or "Read(src/**/*.rs)".
//
// Module security: permission policies, human-in-the-loop confirmation and the security provider.
// May use: queue, platform and common.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/fwd.hpp"
#include "platform/json/value.hpp"
#include "security/config.hpp"
#include "security/hitl.hpp"
#include "security/provider.hpp"

namespace zuv::yaml {
struct Node;
}

namespace zuv::permissions {

enum class PermissionDecision { Allow, Deny, Ask };

// "allow", "deny", "ask".
const char* decision_text(PermissionDecision d);
// Exactly one of the three lower-case texts; nullopt for anything else.
std::optional<PermissionDecision> parse_decision(std::string_view text);

struct PermissionRule {
  std::string rule;                             // as written
  std::string tool_pattern;                     // derived from rule
  std::optional<std::string> argument_pattern;  // derived; absent without parentheses

  PermissionRule() = default;
  // Splits the text at its first "(" when it ends with ")". Never fails.
  explicit PermissionRule(std::string rule_text);

  // Whether the rule applies to a call of `tool_name` with `arguments`. Path
  // arguments of the file tools are normalised lexically against `workspace`
  // (when given) before they are matched.
  bool matches(std::string_view tool_name, const Value& arguments,
               const std::filesystem::path& workspace = {}) const;

  // The wildcard test: "prefix:*" is a plain prefix test; otherwise "**" spans
  // anything, "*" and "?" stay within one path component, and "\" in the text
  // counts as "/".
  static bool glob_match(std::string_view pattern, std::string_view text);

  // The text a rule's argument part is matched against, for this tool.
  static std::string match_target(std::string_view tool_name, const Value& arguments,
                                  const std::filesystem::path& workspace = {});
};

// Decides one tool call. Implementations are called from any thread, must not
// block and have no side effects.
class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;
  // `workspace` anchors relative path arguments; empty when unknown.
  virtual PermissionDecision check(std::string_view tool_name, const Value& arguments,
                                   const std::filesystem::path& workspace) const = 0;
  PermissionDecision check(std::string_view tool_name, const Value& arguments) const {
    return check(tool_name, arguments, std::filesystem::path{});
  }
};

class PermissionPolicy : public PermissionChecker {
 public:
  std::vector<PermissionRule> deny;
  std::vector<PermissionRule> allow;
  std::vector<PermissionRule> ask;
  PermissionDecision default_decision = PermissionDecision::Ask;
  bool enabled = true;

  using PermissionChecker::check;
  // Disabled: allow. Else the first matching deny rule, then allow, then ask
  // rules, then the default. An allow rule with an argument pattern does not
  // count for a bash command that holds shell control operators.
  PermissionDecision check(std::string_view tool_name, const Value& arguments,
                           const std::filesystem::path& workspace) const override;

  // Builders: parse rule texts and append them.
  PermissionPolicy with_deny(std::string_view rule) &&;
  PermissionPolicy with_deny_all(const std::vector<std::string>& rules) &&;
  PermissionPolicy with_allow_all(const std::vector<std::string>& rules) &&;
};

// Stored forms. JSON: {"deny", "allow", "ask", "default_decision", "enabled"}
// in that order, each rule as {"rule": text}; read back from an object (every
// key optional, unknown keys skipped, repeated keys refused) or an array of up
// to five elements, a rule from a text or a map holding "rule". Read errors
// are json::JsonError.
const json::Schema<PermissionRule>& json_schema(const PermissionRule*);
const json::Schema<PermissionPolicy>& json_schema(const PermissionPolicy*);

// YAML (agent definitions): the same keys and defaults, "enabled" a plain
// true or false. Throws zuv::Error naming what is wrong; text that is not
// valid YAML, or holds more than one document, is a yaml::ParseError.
PermissionPolicy policy_from_yaml(const yaml::Node& node);
PermissionPolicy policy_from_yaml_text(std::string_view text);

// True when a shell command line holds an operator that chains, substitutes
// or redirects: ";", "&", "|", "`", "$(", "<", ">" or a line feed.
bool has_shell_control_operator(std::string_view command);

}  // namespace zuv::permissions
