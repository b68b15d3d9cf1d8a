#pragma once
// The run context: what a run draws from the agent's knowledge around its
// turns. Recalled memories and context-provider results go into the run's
// system prompt; a conversation that nears the context window is pruned and
// compacted after a model answer; the providers hear of a finished turn. It
// touches the run's system prompt and conversation and reports through the
// run's events; failing providers and memories are logged, never fatal.
#include <string>

#include "agent/run_state.hpp"
#include "platform/async.hpp"

namespace zuv::agent {

// Memories and context results into run.system_prompt; the memory store and
// the providers are asked on the blocking pool.
platform::Async<void> prepare_system_prompt(RunState& run);
// Compacts the conversation once the answer's prompt tokens reach the
// threshold. Only the summary call waits, and it is awaited; the rest works
// in memory.
platform::Async<void> auto_compact(RunState& run, llm::TokenUsage usage);
// Whether the answer's prompt tokens reached the compaction threshold.
bool auto_compact_due(const RunState& run, const llm::TokenUsage& usage);
// The providers' end-of-turn notification (runs with a session id only).
void notify_turn_complete(const RunState& run, const platform::SharedText& answer);
// Whether notify_turn_complete has providers to wait for.
bool turn_notice_waits(const RunState& run);

}  // namespace zuv::agent
