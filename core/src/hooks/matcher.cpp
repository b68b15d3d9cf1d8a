/*
 * Decides whether a hook wants an event. matches() tests the filters that are set and stops at the
 * first that fails, taking the tool call or skill name out of the event through the helpers. Path
 * and skill filters end in glob_match, command filters in an RE2 search. No state is kept between
 * calls, so patterns are compiled anew each time.
 */
#include "hooks/matcher.hpp"

#include <re2/re2.h>

namespace zuv::hooks {

namespace {

// Patterns come from hook registrations; a bad one is an expected input, so
// RE2 must not print its own complaint.
RE2::Options quiet_options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// `from` must not be empty, or the loop would not end. The search resumes behind the inserted
// text, so "." can become "\." without its own output being matched again.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

struct ToolCallView {
  const std::string* tool;
  const Value* args;
};

std::optional<ToolCallView> tool_call(const HookEvent& event) {
  if (const auto* pre = event.get<PreToolUseEvent>()) return ToolCallView{&pre->tool, &pre->args};
  if (const auto* post = event.get<PostToolUseEvent>()) return ToolCallView{&post->tool, &post->args};
  return std::nullopt;
}

const std::string* skill_name(const HookEvent& event) {
  if (const auto* load = event.get<SkillLoadEvent>()) return &load->skill_name;
  if (const auto* unload = event.get<SkillUnloadEvent>()) return &unload->skill_name;
  return nullptr;
}

bool path_matches(const std::string& pattern, const Value& args) {
  if (!args.is_object()) return false;
  auto it = args.find("file_path");
  // "path" is tried only when "file_path" is absent; a "file_path" that is not a string fails the
  // match.
  if (it == args.end()) it = args.find("path");
  if (it == args.end() || !it->is_string()) return false;
  return HookMatcher::glob_match(pattern, it->get_ref<const std::string&>());
}

bool command_matches(const std::string& pattern, const Value& args) {
  if (!args.is_object()) return false;
  auto it = args.find("command");
  if (it == args.end() || !it->is_string()) return false;
  const auto& command = it->get_ref<const std::string&>();
  RE2 re(pattern, quiet_options());
  // The search is unanchored: "git push" also finds "cd x && git push". A pattern RE2 rejects,
  // such as "a(", is looked for as plain text below.
  if (re.ok()) return RE2::PartialMatch(command, re);
  return command.find(pattern) != std::string::npos;
}

}  // namespace

bool HookMatcher::matches(const HookEvent& event) const {
  if (session_id) {
    const std::string* id = event.session_id();
    if ((id ? *id : std::string()) != *session_id) return false;
  }
  if (tool) {
    auto call = tool_call(event);
    if (!call || *call->tool != *tool) return false;
  }
  if (path_pattern) {
    auto call = tool_call(event);
    if (!call || !path_matches(*path_pattern, *call->args)) return false;
  }
  if (command_pattern) {
    auto call = tool_call(event);
    if (!call || (*call->tool != "Bash" && *call->tool != "bash")) return false;
    if (!command_matches(*command_pattern, *call->args)) return false;
  }
  if (skill) {
    const std::string* name = skill_name(event);
    if (!name || !glob_match(*skill, *name)) return false;
  }
  return true;
}

bool HookMatcher::glob_match(std::string_view pattern, std::string_view text) {
  std::string normalized(text);
  for (char& c : normalized)
    if (c == '\\') c = '/';

  if (!pattern.empty() && pattern.front() == '*' && pattern.find('/') == std::string_view::npos)
    return normalized.ends_with(pattern.substr(1));

  std::string expr(pattern);
  replace_all(expr, ".", "\\.");
  replace_all(expr, "**/", "__DOUBLE_STAR_SLASH__");
  replace_all(expr, "**", "__DOUBLE_STAR__");
  replace_all(expr, "*", "[^/]*");
  replace_all(expr, "__DOUBLE_STAR_SLASH__", "(?:.*/)?");
  replace_all(expr, "__DOUBLE_STAR__", ".*");
  RE2 re("^" + expr + "$", quiet_options());
  if (re.ok()) return RE2::PartialMatch(normalized, re);
  return normalized == pattern;
}

}  // namespace zuv::hooks
