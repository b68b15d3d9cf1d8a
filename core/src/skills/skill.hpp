#pragma once
// A skill: a named block of instructions for the model, read from a Markdown
// text with a YAML front matter, with an optional allowed-tools list.
#include <compare>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace zuv::skills {

enum class SkillKind { Instruction, Persona, Tool };

// "instruction", "persona", "tool".
const char* skill_kind_text(SkillKind kind);
std::optional<SkillKind> parse_skill_kind(std::string_view text);

// One entry of an allowed-tools list: tool "(" pattern ")"; "*" grants the whole tool.
struct ToolPermission {
  std::string tool;
  std::string pattern;

  // Nothing when the entry is not of the form tool name, "(", pattern, ")".
  static std::optional<ToolPermission> parse(std::string_view entry);
  auto operator<=>(const ToolPermission&) const = default;
};

struct Skill {
  std::string name;
  std::string description;
  std::optional<std::string> allowed_tools;  // the YAML text, parsed only when asked
  bool disable_model_invocation = false;
  SkillKind kind = SkillKind::Instruction;
  std::string content;
  std::vector<std::string> tags;
  std::optional<std::string> version;

  // Nothing when the text is not a valid skill; no reason is given.
  static std::optional<Skill> parse(std::string_view text);
  // Throws zuv::Error: the read error, or "Failed to parse skill file", which
  // is of kind Invalid, with the YAML reader's refusal (naming its line and
  // column in the file) as its cause, when the front matter is not YAML the
  // reader takes. A skill without a name takes the file's stem.
  static Skill from_file(const std::filesystem::path& path);

  // The permission entries of allowed_tools, malformed entries dropped. Never fails.
  std::set<ToolPermission> parse_allowed_tools() const;
  // True when the list is empty or holds `tool_name` (ASCII case-insensitive) with pattern "*".
  bool is_tool_allowed(std::string_view tool_name) const;
};

enum class ValidationErrorKind { InvalidName, ContentTooLarge, DangerousTools, ReservedName, PromptInjection };

// The value's name, e.g. "InvalidName".
const char* validation_error_kind_name(ValidationErrorKind kind);

// Why a host-supplied validator refused a skill: an Invalid zuv::Error whose
// message (and what()) is "{reason}: {detail}".
class SkillValidationError : public Error {
 public:
  SkillValidationError(ValidationErrorKind kind, std::string detail);
  ValidationErrorKind reason() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  ValidationErrorKind kind_;
  std::string detail_;
};

}  // namespace zuv::skills
