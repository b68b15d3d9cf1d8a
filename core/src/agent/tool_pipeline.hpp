#pragma once
// The tool pipeline of a run: every tool call of an answer goes through the
// gate (malformed arguments, skill gate, pre-tool-use hook), the decision
// (permission, confirmation), the run (task record, time limit, live output)
// and one commit (telemetry, sanitising, recent tools, post-tool-use hook,
// memory, tool_end, the tool result message). Writes to distinct files, by
// tools whose traits allow it, may run as one parallel batch; they are
// committed the same way. It touches the
// run's state (conversation, counters, recent tools) and reports through the
// run's events; a tool's failure is its outcome, never the run's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/run_state.hpp"

namespace zuv::agent {

// The outcome of one tool run: the tool's result, or an error message with
// whether retrying may help (absent: judged from the message, a text from
// outside whose kind is unknown).
struct ToolError {
  std::string message;
  std::optional<bool> transient;
};
using ToolOutcome = std::variant<tools::ToolResult, ToolError>;

// What the model is told about one call.
struct ToolTuple {
  std::string output;
  std::int32_t exit_code = 0;
  bool is_error = false;
  std::optional<Value> metadata;
  std::vector<llm::Attachment> images;
};

inline constexpr std::size_t RECENT_TOOLS_LIMIT = 8;

// Handles the calls of one answer. Throws zuv::Error when malformed
// arguments came more than max_parse_retries times in a row.
void handle_tool_calls(const LoopParts& parts, RunState& run, const std::vector<llm::ToolCall>& calls);

// ---- the run of one call (tool_run.cpp) ----
// The outcome of a tool that threw: our own error (zuv::Error, CodeError) is
// transient by its kind; an OS error (std::system_error) is transient exactly
// for EAGAIN, ETIMEDOUT, ECONNREFUSED, ECONNRESET, EPIPE, ENETUNREACH and
// EHOSTUNREACH; a Remote error or any other exception is judged later by its text.
ToolError tool_error_of(const std::exception& e);
// Runs one call, on the parts' lanes when they have a command queue, else
// directly; records a task around it when the parts have a task manager.
ToolOutcome run_tool_call(const LoopParts& parts, const std::string& tool_name, const Value& args,
                          tools::ToolContext ctx);
// Direct execution under tool_timeout_ms.
ToolOutcome run_tool_timed(const LoopParts& parts, const std::string& tool_name, const Value& args,
                           tools::ToolContext ctx);
// ---- the queued run of one call (tool_queued.cpp) ----
// Runs the call as a command on the lane of its tool and turns the command's
// result back into a tool result. Falls back to run_tool_timed only when the
// queue never ran the command; a command that ran and failed (its error, a
// lane time-out, an external refusal) is the call's error.
ToolOutcome run_tool_queued(const LoopParts& parts, const std::string& tool_name, const Value& args,
                            const tools::ToolContext& ctx);
// The result as it is, or the error text with a retry hint.
ToolTuple tool_result_to_tuple(ToolOutcome outcome);
// Records the call in the progress tracker when its lock is free.
void track_tool_result(const task::SharedProgressTracker& tracker, const std::string& tool_name, const Value& args,
                       std::int32_t exit_code);
// The compact, white-space-collapsed argument text of a progress record.
std::string summarize_args(const Value& args);

}  // namespace zuv::agent
