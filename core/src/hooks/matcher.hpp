#pragma once
// Narrows the events a hook sees: by tool, file path, shell command, session or skill.
#include <optional>
#include <string>
#include <string_view>

#include "hooks/events.hpp"

namespace zuv::hooks {

// Every present field must hold; an empty matcher matches every event.
struct HookMatcher {
  std::optional<std::string> tool{};             // exact tool name of a tool event
  std::optional<std::string> path_pattern{};     // glob over args "file_path" (else "path")
  std::optional<std::string> command_pattern{};  // regular expression over a bash call's "command"
  std::optional<std::string> session_id{};       // exact session id ("" for skill events)
  std::optional<std::string> skill{};            // glob over a skill event's skill name

  bool matches(const HookEvent& event) const;

  // Glob over a path: "*" stays within one segment, "**/" spans any number of
  // segments (none included), "**" anything; "\" in the text counts as "/".
  // A leading "*" in a pattern without "/" is a literal suffix test.
  static bool glob_match(std::string_view pattern, std::string_view text);

  bool operator==(const HookMatcher&) const = default;
};

}  // namespace zuv::hooks
