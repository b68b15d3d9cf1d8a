#pragma once
// The tool pipeline of a run: every tool call of an answer goes through the
// gate (malformed arguments, skill gate, pre-tool-use hook), the decision
// (permission, confirmation), the run (task record, time limit, live output)
// and one commit (telemetry, sanitising, recent tools, post-tool-use hook,
// memory, tool_end, the tool result message). Writes to distinct files, by
// tools whose traits allow it, may run as one parallel batch; they are
// committed the same way. It touches the run's state (conversation, counters,
// recent tools) and reports through the run's events. A tool's failure is its
// result, never the run's: failures and refusals take the form of the
// executor's tools::ToolResult, which goes straight into the result message.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/run_state.hpp"

namespace zuv::agent {

// A call that failed outside the tool's own answer: the error's message and
// whether retrying may help (absent: judged from the message, a text from
// outside whose kind is unknown).
struct ToolError {
  std::string message;
  std::optional<bool> transient;
};

inline constexpr std::size_t RECENT_TOOLS_LIMIT = 8;

// Handles the calls of one answer, awaited. Throws zuv::Error when malformed
// arguments came more than max_parse_retries times in a row.
platform::Async<void> handle_tool_calls(RunState& run, const std::vector<llm::ToolCall>& calls);

// ---- the run of one call (tool_pipeline_run.cpp) ----
// The error of a tool that threw: our own error (zuv::Error, CodeError) is
// transient by its kind; an OS error (std::system_error) is transient exactly
// for EAGAIN, ETIMEDOUT, ECONNREFUSED, ECONNRESET, EPIPE, ENETUNREACH and
// EHOSTUNREACH; a Remote error or any other exception is judged later by its text.
ToolError tool_error_of(const std::exception& e);
// What the model is told of a failed call: the error text with a retry hint,
// exit code 1.
tools::ToolResult tool_error_result(std::string tool_name, const ToolError& error);
// Runs one call, on the parts' lanes when they have a command queue, else
// directly; records a task around it when the parts have a task manager. A
// failed call gives its tool_error_result.
platform::Async<tools::ToolResult> run_tool_call(const LoopParts& parts, const std::string& tool_name,
                                                 const Value& args, tools::ToolContext ctx);
// Direct execution under tool_timeout_ms. Throws the call's error, and
// zuv::Error (Timeout) "Tool '{}' timed out after {}ms" past the deadline,
// when the call is cancelled and left to end by itself.
platform::Async<tools::ToolResult> run_tool_timed(const LoopParts& parts, const std::string& tool_name,
                                                  const Value& args, tools::ToolContext ctx);
// ---- the queued run of one call (tool_pipeline_queued.cpp) ----
// Runs the call as a command on the lane of its tool and turns the command's
// result back into a tool result. Falls back to run_tool_timed only when the
// queue never ran the command; a command that ran and failed (its error, a
// lane time-out, an external refusal) is thrown as the call's error, of the
// command's kind.
platform::Async<tools::ToolResult> run_tool_queued(const LoopParts& parts, const std::string& tool_name,
                                                   const Value& args, const tools::ToolContext& ctx);
// Records the call in the progress tracker when its lock is free.
void track_tool_result(const task::SharedProgressTracker& tracker, const std::string& tool_name, const Value& args,
                       std::int32_t exit_code);
// The compact, white-space-collapsed argument text of a progress record.
std::string summarize_args(const Value& args);

}  // namespace zuv::agent
