/*
 * Converts session lanes to and from their names and JSON form, and picks the lane for a tool
 * call. Both JSON directions go through the two name functions, so the spellings there must agree.
 */
#include "queue.hpp"

#include <array>
#include <string>

#include "platform/error.hpp"

namespace zuv::queue {

const char* session_lane_name(SessionLane lane) {
  switch (lane) {
    case SessionLane::Control: return "Control";
    case SessionLane::Query: return "Query";
    case SessionLane::Execute: return "Execute";
    case SessionLane::Generate: return "Generate";
  }
  // Reached only by a value outside the four enumerators, such as one made by a cast.
  return "Execute";
}

SessionLane parse_session_lane(std::string_view name) {
  if (name == "Control") return SessionLane::Control;
  if (name == "Query") return SessionLane::Query;
  if (name == "Execute") return SessionLane::Execute;
  if (name == "Generate") return SessionLane::Generate;
  throw Error("unknown variant `" + std::string(name) +
              "`, expected one of `Control`, `Query`, `Execute`, `Generate`");
}

SessionLane from_tool_name(std::string_view tool_name) {
  static constexpr std::array<std::string_view, 8> query_tools = {
      "read", "glob", "ls", "grep", "search", "list_files", "web_fetch", "web_search"};
  // Matches the whole name with case: "grep" gives Query, "Grep" gives Execute.
  for (auto t : query_tools)
    if (t == tool_name) return SessionLane::Query;
  return SessionLane::Execute;
}

Value session_lane_to_json(SessionLane lane) { return session_lane_name(lane); }

SessionLane session_lane_from_json(const Value& value) {
  if (value.is_string()) return parse_session_lane(value.get_ref<const std::string&>());
  // {"Query": null} reads as Query, while {"Query": 1} falls through to the type error.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return parse_session_lane(value.begin().key());
  throw Error(std::string("invalid type: ") + value.type_name() + ", expected enum SessionLane");
}

}  // namespace zuv::queue
