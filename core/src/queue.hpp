#pragma once
// The session's lane vocabulary: the four lanes of a session's command queue
// and the lane a tool call belongs on.
#include <string_view>

#include "platform/json/value.hpp"

namespace zuv::queue {

enum class SessionLane { Control, Query, Execute, Generate };

// "Control", "Query", "Execute" or "Generate": the text form and the JSON form.
const char* session_lane_name(SessionLane lane);

// Reads a lane name byte for byte; any other text throws zuv::Error
// "unknown variant `{}`, expected one of `Control`, `Query`, `Execute`, `Generate`".
SessionLane parse_session_lane(std::string_view name);

// Query for the read-only lookup tools, Execute for every other name.
SessionLane from_tool_name(std::string_view tool_name);

Value session_lane_to_json(SessionLane lane);
// A name string, or an object whose only member is a name with a null value.
// Throws zuv::Error for anything else.
SessionLane session_lane_from_json(const Value& value);

}  // namespace zuv::queue
