#pragma once
// The session's lane vocabulary: the four lanes of a session's command queue
// and the lane a tool call belongs on.
//
// Module queue: the lanes of a session's command queue, the lane-queue settings and the records
// queued on it.
// May use: base, platform and common.
#include <string_view>

#include "platform/json/fwd.hpp"

namespace zuv::queue {

enum class SessionLane { Control, Query, Execute, Generate };

// "Control", "Query", "Execute" or "Generate": the text form, the JSON form and
// the key form in JSON objects. Reading also takes {"Query": null}.
const json::EnumNames<SessionLane>& json_enum_names(const SessionLane*);

const char* session_lane_name(SessionLane lane);

// Reads a lane name byte for byte; any other text throws zuv::Error
// "unknown variant `{}`, expected one of `Control`, `Query`, `Execute`, `Generate`".
SessionLane parse_session_lane(std::string_view name);

// Query for the read-only lookup tools, Execute for every other name.
SessionLane from_tool_name(std::string_view tool_name);

}  // namespace zuv::queue
