#pragma once
// The state of one run of the turn cycle, shared by the loop's source files.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "agent.hpp"
#include "platform/error.hpp"

namespace zuv::agent {

inline constexpr const char* LOG_TARGET = "zuv.agent";

struct AgentLoop::RunState {
  std::vector<llm::Message> conversation;
  llm::TokenUsage totals;  // cache counts stay absent
  std::uint64_t tool_calls_count = 0;
  std::uint64_t turn = 0;
  std::uint32_t continuation_count = 0;
  std::uint32_t parse_error_count = 0;  // malformed calls in a row, across turns
  std::deque<std::string> recent_tools;  // oldest first
  std::string prompt;                    // as passed in
  std::string effective_prompt;          // after the pre-prompt hook
  std::string system_prompt;
  std::optional<std::string> session_id;
  std::string session_text;  // the session id, or the empty text
  OptEventSender event_tx;
  const platform::CancellationToken* cancel = nullptr;
};

}  // namespace zuv::agent
