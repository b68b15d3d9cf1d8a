#pragma once
// A scripted LlmClient for tests: it records every call and answers from a
// script instead of a provider.
//
// Which answer a call gets, first match wins:
//   1. a rule added with when(predicate, answer) whose predicate accepts the
//      call (rules stay, unless added with once = true), e.g. by system prompt;
//   2. the queue of the call's kind (push_complete / push_streaming);
//   3. the shared queue (push);
//   4. the default answer (set_default);
//   otherwise the call fails with "ScriptedLlmClient: no scripted answer for call #N".
//
// A streamed call sends the answer's fragments (or, when none are given, one
// TextDelta per text block and ToolUseStart + ToolUseInputDelta per tool call)
// and then Done. Answers can fail, wait, stall until cancelled, or end a
// stream without Done.
//
//   auto llm = std::make_shared<zuv::testing::ScriptedLlmClient>();
//   llm->push(ScriptedAnswer::tool_call("t1", "read", {{"path", "a.txt"}}));
//   llm->push(ScriptedAnswer::text("done"));
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "llm/llm.hpp"
#include "platform/json/value.hpp"

namespace zuv::testing {

enum class LlmCallKind { Complete, Streaming };

struct RecordedLlmCall {
  LlmCallKind kind = LlmCallKind::Complete;
  std::vector<llm::Message> messages;
  std::optional<std::string> system;
  std::vector<llm::ToolDefinition> tools;
  std::size_t number = 0;  // 1-based, in arrival order
  std::chrono::steady_clock::time_point at;  // when the call arrived
};

struct ScriptedAnswer {
  llm::LlmResponse response;
  // Sent before Done on a streamed call; empty: derived from the response.
  std::vector<llm::StreamEvent> fragments;
  std::chrono::milliseconds fragment_gap{0};
  // Fail the call with this zuv::Error message.
  std::optional<std::string> error;
  // Wait this long before answering (a cancelled token ends the wait).
  std::chrono::milliseconds delay{0};
  // Never answer: wait until the call's token is cancelled (or release_stalls()).
  bool stall = false;
  // Streamed calls: after the fragments, keep the stream open until cancelled
  // or released, then close it without Done.
  bool stall_stream = false;
  // Streamed calls: close the stream after the fragments, without Done.
  bool omit_done = false;

  // An assistant answer with one text block, stop reason "end_turn".
  static ScriptedAnswer text(std::string text, llm::TokenUsage usage = {10, 5, 15, std::nullopt, std::nullopt});
  // An assistant answer with an optional text block and one tool call, stop reason "tool_use".
  static ScriptedAnswer tool_call(std::string id, std::string name, Value input, std::string text = "");
  static ScriptedAnswer failure(std::string message);
};

class ScriptedLlmClient : public llm::LlmClient {
 public:
  ScriptedLlmClient() = default;
  ~ScriptedLlmClient() override;

  void push(ScriptedAnswer a);
  void push_complete(ScriptedAnswer a);
  void push_streaming(ScriptedAnswer a);
  void when(std::function<bool(const RecordedLlmCall&)> predicate, ScriptedAnswer a, bool once = false);
  void set_default(ScriptedAnswer a);
  // Runs on the calling thread after a call is recorded and before it is
  // answered, outside the client's lock; what it throws fails the call.
  void on_call(std::function<void(const RecordedLlmCall&)> observer);

  std::vector<RecordedLlmCall> calls() const;
  std::size_t call_count() const;
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Ends every stall: stalled calls fail with "ScriptedLlmClient: stall released",
  // stalled streams close without Done.
  void release_stalls();

  platform::Async<llm::LlmResponse> complete(const llm::History& messages,
                                             const std::optional<std::string>& system,
                                             const llm::ToolList& tools,
                                             const platform::CancellationToken* cancel = nullptr) override;
  platform::Async<llm::LlmStream> complete_streaming(const llm::History& messages,
                                                     const std::optional<std::string>& system,
                                                     const llm::ToolList& tools,
                                                     const platform::CancellationToken* cancel = nullptr) override;

 private:
  struct Rule {
    std::function<bool(const RecordedLlmCall&)> predicate;
    ScriptedAnswer answer;
    bool once;
  };

  // Shared with stream tasks, which may outlive the client.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Rule> rules;
    std::vector<ScriptedAnswer> shared, complete, streaming;
    std::optional<ScriptedAnswer> fallback;
    std::function<void(const RecordedLlmCall&)> observer;
    std::vector<RecordedLlmCall> calls;
    std::size_t release_epoch = 0;
    platform::CancellationToken release;  // cancelled (and replaced) by release_stalls()
    std::size_t epoch();
    // Waits until cancelled or released after `since`; true when released.
    platform::Async<bool> wait_stall(const platform::CancellationToken* cancel, std::size_t since);
  };
  class Stream;

  ScriptedAnswer take(RecordedLlmCall call);
  // take() followed by the observer.
  ScriptedAnswer take_observed(RecordedLlmCall call);
  // Waits per the answer; throws zuv::Error when it fails or is cancelled.
  platform::Async<void> before_answer(const ScriptedAnswer& a, const platform::CancellationToken* cancel, std::size_t epoch);

  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace zuv::testing
