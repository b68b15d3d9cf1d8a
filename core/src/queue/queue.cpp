/*
 * Holds the spelling of each lane and sorts tool calls into lanes. The error for an unknown lane
 * name lists its choices from the same table that defines the spellings.
 */
#include "queue/queue.hpp"

#include <array>
#include <string>

#include "platform/json/json.hpp"

namespace zuv::queue {

const json::EnumNames<SessionLane>& json_enum_names(const SessionLane*) {
  static const json::EnumNames<SessionLane> names{{{SessionLane::Control, "Control"},
                                                   {SessionLane::Query, "Query"},
                                                   {SessionLane::Execute, "Execute"},
                                                   {SessionLane::Generate, "Generate"}}};
  return names;
}

const char* session_lane_name(SessionLane lane) { return json::enum_name(lane).data(); }

SessionLane parse_session_lane(std::string_view name) {
  if (auto lane = json::enum_from_name<SessionLane>(name)) return *lane;
  // The null pointer only selects the SessionLane overload, which ignores its argument.
  throw Error(json::unknown_variant(name, json_enum_names(static_cast<const SessionLane*>(nullptr)).names()));
}

SessionLane from_tool_name(std::string_view tool_name) {
  static constexpr std::array<std::string_view, 8> query_tools = {
      "read", "glob", "ls", "grep", "search", "list_files", "web_fetch", "web_search"};
  // The comparison is exact, so "read" gives Query while "Read" or an unlisted tool falls through
  // to Execute.
  for (auto t : query_tools)
    if (t == tool_name) return SessionLane::Query;
  return SessionLane::Execute;
}

}  // namespace zuv::queue
