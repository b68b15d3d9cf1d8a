// The turn cycle: events, limits, the circuit breaker, continuation,
// streaming fall-back and cancellation.
#include <algorithm>
#include "agent/run_state.hpp"
#include "agent_fixture.hpp"
#include "hooks/hooks.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "support/log_capture.hpp"
#include "task/progress.hpp"

namespace zuv::agent::test {
namespace {

using Clock = std::chrono::steady_clock;
using hooks::HookEventType;
using testing::LlmCallKind;

// When each call of the client arrived.
std::vector<Clock::time_point> call_times(const testing::ScriptedLlmClient& llm) {
  // The times are in the order the calls were recorded, which gaps_ms relies on when it subtracts
  // neighbours.
  std::vector<Clock::time_point> out;
  for (const auto& c : llm.calls()) out.push_back(c.at);
  return out;
}

// A stream that closes before any delta or final answer.
ScriptedAnswer stream_without_done() {
  // Without fragments and without the closing event the listener receives nothing at all, which is
  // what makes the loop free to try again.
  ScriptedAnswer a;
  a.omit_done = true;
  return a;
}

// A stream that hands over text, then fails with this error.
ScriptedAnswer stream_failing_after_text(std::string error) {
  // The two deltas reach the listener before the failure does. omit_done keeps the scripted client
  // from adding a final answer behind the error.
  ScriptedAnswer a;
  a.fragments = {llm::StreamEvent::text_delta("Hel"), llm::StreamEvent::text_delta("lo"),
                 llm::StreamEvent::failed(llm::StreamFailure::Transport, Error(std::move(error)))};
  a.omit_done = true;
  return a;
}

// Gives one gap fewer than there are times; zero or one time gives an empty list. Fractions are
// cut off, so a wait of 100.9 ms counts as 100 and still meets a lower bound of 100.
std::vector<std::uint64_t> gaps_ms(const std::vector<Clock::time_point>& t) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 1; i < t.size(); ++i)
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t[i] - t[i - 1]).count());
  return out;
}

TEST_F(LoopTest, TextRunEventsResultAndUntouchedHistory) {
  config.tools = {llm::ToolDefinition{"read", "Read a file", Value::object()}};
  // The numbers are input, output and total tokens, then cache reads; cache writes are left unset.
  // The 7 must show up in turn_end but not in the totals.
  ScriptedAnswer a = ScriptedAnswer::text("All done.", {100, 20, 120, 7, std::nullopt});
  a.fragments = {llm::StreamEvent::text_delta("All "), llm::StreamEvent::text_delta("done.")};
  a.response.meta = llm::LlmResponseMeta{};
  a.response.meta->provider = "scripted";
  llm->push(a);
  const std::vector<llm::Message> history = {llm::Message::user("earlier"), llm::Message::user("again")};
  // A copy made before the run, to compare with afterwards: the loop has to extend a conversation
  // of its own and leave the caller's alone.
  const auto before = history;

  auto out = run("hello", true, history);
  ASSERT_TRUE(out.result) << *out.error;
  EXPECT_EQ(out.types(), (std::vector<std::string>{"agent_start", "turn_start", "text_delta", "text_delta",
                                                   "turn_end", "agent_end"}));
  EXPECT_EQ(out.events[0].get<events::AgentStart>()->prompt, "hello");
  EXPECT_EQ(out.events[2].get<events::TextDelta>()->text, "All ");
  // turn_end carries the call's usage; agent_end and the result the totals, without cache counts.
  EXPECT_EQ(out.events[4].get<events::TurnEnd>()->usage.cache_read_tokens, 7u);
  const auto* end = out.events[5].get<events::AgentEnd>();
  EXPECT_EQ(end->text, "All done.");
  // The input, output and total counts equal those of the single call. Both cache fields are
  // empty, not zero, even though the call reported 7 cache reads.
  EXPECT_EQ(end->usage, (llm::TokenUsage{100, 20, 120, std::nullopt, std::nullopt}));
  ASSERT_TRUE(end->meta.has_value());
  EXPECT_EQ(end->meta->provider, "scripted");

  EXPECT_EQ(history, before);
  const auto& r = *out.result;
  EXPECT_EQ(r.text, "All done.");
  // Two messages of history, the new prompt at index 2 and the model's answer at index 3.
  ASSERT_EQ(r.messages.size(), 4u);
  EXPECT_EQ(r.messages[2], llm::Message::user("hello"));
  EXPECT_EQ(r.messages[3].role, "assistant");
  EXPECT_EQ(r.tool_calls_count, 0u);

  auto calls = llm->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, LlmCallKind::Streaming);
  // With nothing configured, the system prompt is exactly what default slots build.
  EXPECT_EQ(calls[0].system, prompts::SystemPromptSlots().build());
  EXPECT_EQ(calls[0].tools, config.tools);
}

TEST_F(LoopTest, WithoutListenerTheModelIsCalledWithoutStreaming) {
  llm->push(ScriptedAnswer::text("ok"));
  auto out = run("hi", false);
  ASSERT_TRUE(out.result);
  // The same scripted answer serves either kind of call, so the recorded kind is the only sign of
  // which way the loop took.
  EXPECT_EQ(llm->calls().at(0).kind, LlmCallKind::Complete);
}

// A limit of 0 ends the run before any turn starts or the model is called. With a limit of 1 the
// model gets one turn, and needing a second one is the error.
TEST_F(LoopTest, TurnLimit) {
  config.max_tool_rounds = 0;
  auto out = run("hi");
  EXPECT_EQ(out.error, "Max tool rounds (0) exceeded");
  EXPECT_EQ(llm->call_count(), 0u);
  EXPECT_EQ(out.types(), (std::vector<std::string>{"agent_start", "error"}));

  config.max_tool_rounds = 1;
  // The file need not exist: a failing tool does not end the run. What ends it is that the tool's
  // result would have to go back to the model in a second turn.
  llm->push(ScriptedAnswer::tool_call("t1", "read", {{"file_path", "missing.txt"}}));
  out = run("hi");
  EXPECT_EQ(out.error, "Max tool rounds (1) exceeded");
  EXPECT_EQ(llm->call_count(), 1u);
  // The call of the last permitted turn is still carried out and reported before the limit stops
  // the run.
  EXPECT_EQ(all_of<events::ToolEnd>(out.events).size(), 1u);
  EXPECT_EQ(all_of<events::Error>(out.events).back().message, "Max tool rounds (1) exceeded");
}

// With a listener the breaker gives up after two attempts, where the same run without one makes
// three. The third answer is queued to show that it is not fetched.
TEST_F(LoopTest, BreakerWithListenerTriesTwiceAndFiresOnError) {
  auto hooks = std::make_shared<testing::RecordingHooks>();
  config.hook_executor = hooks;
  llm->push(stream_without_done());
  llm->push(stream_without_done());
  llm->push(ScriptedAnswer::text("never reached"));
  AgentLoop loop(llm, exec, tools::ToolContext(ws.path()), config);
  auto out = run_on(loop, "hi");
  const std::string expected =
      "LLM circuit breaker triggered: failed after 2 attempt(s): Stream ended without final response";
  EXPECT_EQ(out.error, expected);
  EXPECT_EQ(llm->call_count(), 2u);
  auto gaps = gaps_ms(call_times(*llm));
  ASSERT_EQ(gaps.size(), 1u);
  // Only a lower bound is checked, since a busy machine can make the pause longer but never
  // shorter.
  EXPECT_GE(gaps[0], 100u);
  EXPECT_EQ(all_of<events::Error>(out.events).at(0).message, expected);
  // The model's failure, and the run's own end by it: each hook is fired in a
  // task of its own, so they may come in either order.
  ASSERT_TRUE(hooks->wait_for(HookEventType::OnError, 2, std::chrono::seconds(10)));
  // Two OnError events are expected and their order is open, so the one for the model's failure is
  // picked by its type and not by its position.
  const auto fired = hooks->payloads<hooks::OnErrorEvent>();
  const auto it = std::find_if(fired.begin(), fired.end(),
                               [](const auto& e) { return e.error_type == hooks::ErrorType::LlmFailure; });
  ASSERT_NE(it, fired.end());
  const auto& on_error = *it;
  EXPECT_EQ(on_error.error_message, expected);
  // The attempt number is that of the last try, the one that opened the breaker, so the event is
  // fired for the final failure and not for each.
  EXPECT_EQ(on_error.context, (Value{{"turn", 1}, {"attempt", 2}}));
}

// Without a listener no partial text can be shown twice, and all three attempts are used. The two
// pauses between them are at least 100 and 200 ms.
TEST_F(LoopTest, BreakerWithoutListenerUsesEveryAttemptWithGrowingWaits) {
  for (int i = 0; i < 3; ++i) llm->push(ScriptedAnswer::failure("upstream 503"));
  AgentLoop loop(llm, exec, tools::ToolContext(ws.path()), config);
  auto out = run_on(loop, "hi", false);
  EXPECT_EQ(out.error, "LLM circuit breaker triggered: failed after 3 attempt(s): upstream 503");
  auto gaps = gaps_ms(call_times(*llm));
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_GE(gaps[0], 100u);
  EXPECT_GE(gaps[1], 200u);
}

// A threshold of 0 behaves like 1: the model is still called once. The error then speaks of a
// failed call and not of the breaker, since nothing was retried.
TEST_F(LoopTest, BreakerThresholdZeroOrOneFailsOnTheFirstError) {
  for (std::uint32_t threshold : {0u, 1u}) {
    config.circuit_breaker_threshold = threshold;
    llm->push(ScriptedAnswer::failure("boom"));
    auto out = run("hi", false);
    EXPECT_EQ(out.error, "LLM call failed: boom") << threshold;
  }
  // One call for each threshold; a retry in either round would have raised this number.
  EXPECT_EQ(llm->call_count(), 2u);
}

// Once a delta has reached the listener, a second attempt would send the text again, so the
// failure is final. Only a stream that fails before its first delta may be tried again.
TEST_F(LoopTest, AStreamThatFailedAfterDeltasIsNotRetried) {
  auto hooks = std::make_shared<testing::RecordingHooks>();
  config.hook_executor = hooks;
  llm->push(stream_failing_after_text("Stream error: connection reset"));
  auto out = run("hi");
  const std::string expected = "LLM call failed: Stream error: connection reset";
  EXPECT_EQ(out.error, expected);
  EXPECT_EQ(llm->call_count(), 1u);
  // The listener saw the partial text once, then the error, and no answer.
  EXPECT_EQ(out.types(), (std::vector<std::string>{"agent_start", "turn_start", "text_delta", "text_delta", "error"}));
  EXPECT_EQ(all_of<events::Error>(out.events).at(0).message, expected);
  // The run's own failure fires OnError too; background hooks arrive in any order.
  ASSERT_TRUE(hooks->wait_for(HookEventType::OnError, 2, std::chrono::seconds(10)));
  {
    // The context shows attempt 1, so the run stopped at the first failure although the breaker
    // had attempts left. Any position will do, as the two hooks race.
    auto errors = hooks->payloads<hooks::OnErrorEvent>();
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [](const auto& e) { return e.context == Value{{"turn", 1}, {"attempt", 1}}; }));
  }

  // A tool-call start is a delta too.
  ScriptedAnswer tool;
  tool.fragments = {llm::StreamEvent::tool_use_start("t1", "read"),
                    llm::StreamEvent::failed(llm::StreamFailure::Provider, Error("overloaded_error: Overloaded"))};
  tool.omit_done = true;
  llm->push(tool);
  out = run("hi");
  EXPECT_EQ(out.error, "LLM call failed: overloaded_error: Overloaded");
  // One call in each of the two runs so far, so the started tool call prevented a retry just as
  // text did.
  EXPECT_EQ(llm->call_count(), 2u);

  // A failure before any delta is retried, and its own text reaches the breaker.
  ScriptedAnswer early;
  early.fragments = {llm::StreamEvent::failed(llm::StreamFailure::Provider, Error("overloaded_error: Overloaded"))};
  early.omit_done = true;
  llm->push(early);
  llm->push(ScriptedAnswer::text("second"));
  out = run("hi");
  ASSERT_TRUE(out.result) << *out.error;
  EXPECT_EQ(out.result->text, "second");
  // The third run added two calls, the early failure and the retry that succeeded: 1 + 1 + 2 = 4.
  EXPECT_EQ(llm->call_count(), 4u);
  // Two failures are just enough to use up both attempts of a run with a listener, so the breaker
  // now reports the provider's own message.
  llm->push(early);
  llm->push(early);
  out = run("hi");
  EXPECT_EQ(out.error, "LLM circuit breaker triggered: failed after 2 attempt(s): overloaded_error: Overloaded");
}

// Three cases: a stream that ends without an answer is tried again, a stream that cannot be opened
// is replaced by a plain call, and if that fails too both errors are reported.
TEST_F(LoopTest, StreamEndingEarlyIsRetriedAndFailedSetupFallsBack) {
  llm->push(stream_without_done());
  llm->push(ScriptedAnswer::text("second"));
  auto out = run("hi");
  ASSERT_TRUE(out.result) << *out.error;
  EXPECT_EQ(out.result->text, "second");

  testing::LogCapture logs;
  // The two queues are filled separately by kind of call, so the failure can only meet the
  // streaming request and the answer only the plain one.
  llm->push_streaming(ScriptedAnswer::failure("no stream"));
  llm->push_complete(ScriptedAnswer::text("via complete"));
  out = run("hi");
  ASSERT_TRUE(out.result) << *out.error;
  EXPECT_EQ(out.result->text, "via complete");
  EXPECT_TRUE(logs.contains(platform::log::Level::Warn,
                            "LLM streaming setup failed; falling back to non-streaming completion"));

  // With a threshold of 1 the double failure is not retried, which leaves the message without the
  // breaker's wording around it.
  config.circuit_breaker_threshold = 1;
  llm->push_streaming(ScriptedAnswer::failure("no stream"));
  llm->push_complete(ScriptedAnswer::failure("no answer"));
  out = run("hi");
  EXPECT_EQ(out.error,
            "LLM call failed: LLM streaming call failed (no stream); non-streaming fallback also failed: no answer");
}

TEST_F(LoopTest, CancellingWhileStreamingEndsTheRunAtOnce) {
  ScriptedAnswer a = ScriptedAnswer::text("never");
  // The stream stays open after its first fragment until the token ends the
  // (cancellable) pause before the second.
  a.fragments = {llm::StreamEvent::text_delta("thinking"), llm::StreamEvent::text_delta("never")};
  // Far longer than the 10 seconds allowed below. The run can meet that bound only if the cancel
  // breaks into the pause instead of waiting for it to pass.
  a.fragment_gap = std::chrono::seconds(30);
  llm->push(a);
  platform::CancellationToken token;
  // Cancels only after the model has been called, and then leaves 50 ms for the first fragment, so
  // the cancel lands in the open stream and not before it.
  std::thread canceller([&] {
    llm->wait_for_calls(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.cancel();
  });
  const auto start = Clock::now();
  auto out = run("hi", true, {}, token);
  // The thread uses llm and token by reference, so it must end before they go out of scope.
  canceller.join();
  EXPECT_EQ(out.error, "Operation cancelled by user");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(llm->call_count(), 1u);
  // A cancel by the user is returned as the run's error but is not announced to listeners as an
  // Error event.
  EXPECT_TRUE(all_of<events::Error>(out.events).empty());
}

TEST_F(LoopTest, LooksIncomplete) {
  // Each text is paired with whether the loop should ask the model to go on. A closing colon,
  // comma or ellipsis counts only in a short text on one line, while the phrases count at any
  // length.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"   \n ", true},
      {"Here is the plan:", true},
      {"Wait,", true},
      {"Working...", true},
      {"Working\xE2\x80\xA6", true},
      {"Done.", false},
      {"All tests pass", false},
      {"Let me know if you need anything else.", true},
      {std::string(79, 'a') + ":", false},  // 80 bytes: judged by the phrases alone
      {"line one\nends with:", false},
      {"Finished. Now I am done", true},
      {"..", false},
      // The phrases in any case, anywhere in a long answer, also beside other scripts.
      {std::string(100000, 'x') + " I'LL start over. " + std::string(100000, 'y'), true},
      {"\xC3\x89t\xC3\xA9 fini. I Will finish later", true},
      {"\xC3\x89t\xC3\xA9 fini. I Wil finish later", false},
      {"Nothing left; first, i", true},
      {"Nothing left; ended with \"i'll\"", false},  // the phrase needs its space; the text is trimmed
      // U+0130 lower-cases to an 'i' and a combining dot: it ends a phrase but continues none.
      {"The last step was NEXT, \xC4\xB0 think", true},
      {"\xC4\xB0'LL GO ON LATER TODAY, PERHAPS, OR MAYBE TOMORROW WHEN THE NEXT BATCH OF WORK IS DONE", false},
      {"\xE2\x84\xAA is the kelvin sign and nothing here is unfinished at all in any way.", false},
      // Thinking in the content: only what follows the last closed think part is the answer.
      {"<think>I should greet.</think>Hello, all done.", false},
      {"<think>\nI need to check.\n</think>\n\nAll tests pass.", false},
      {"<think>a</think><think>let me </think>Done.", false},
      {"I should greet.</think>Hello, all done.", false},  // the template opened the think part
      {"<think>ok</think>Let me check the file.", true},
      {"<think>Let me see whether it is done. It is done.", true},  // never closed: no answer yet
      {"<think>\n</think>\n\n", true},
      {"All done. <think>I should stop", false},
  };
  // The text is printed on failure, since the loop gives no other hint as to which row was wrong.
  for (const auto& [text, expected] : cases) EXPECT_EQ(looks_incomplete(text), expected) << text;
  // The same judgement as the whole answer lower-cased would give.
  for (const auto& [text, expected] : cases) {
    // Trimming and lower-casing first must not change any verdict. This guards the search that
    // ignores case, above all in rows where a letter changes its byte length when lowered.
    const std::string lower = platform::to_lower(platform::trim(text));
    EXPECT_EQ(looks_incomplete(lower), expected) << text;
  }
}

TEST_F(LoopTest, ContinuationIsInjectedAtMostMaxTimes) {
  llm->set_default(ScriptedAnswer::text("I'll keep going"));
  auto out = run("hi", false);
  ASSERT_TRUE(out.result);
  // The first answer plus one for each of three continuations. The fourth answer looks unfinished
  // as well but is accepted as the result.
  EXPECT_EQ(llm->call_count(), 4u);
  const std::string continuation =
      "The task is not yet complete. Continue working.\n\nReview what has been done so far and identify what still "
      "needs to be finished.\nUse tools to make progress \xE2\x80\x94 do not summarise or explain, just act.\n";
  // Counted in bytes, where the dash takes three. The check catches a stray change in the expected
  // text itself.
  EXPECT_EQ(continuation.size(), 198u);
  std::size_t injected = 0;
  for (const auto& m : out.result->messages)
    if (m == llm::Message::user(continuation)) ++injected;
  EXPECT_EQ(injected, 3u);

  // None once the turn number has reached the limit.
  config.max_tool_rounds = 2;
  auto calls_before = llm->call_count();
  out = run("hi", false);
  ASSERT_TRUE(out.result);
  // The first turn is continued. The second reaches the limit, so its text is accepted and the run
  // succeeds, where another injection would have run into the "Max tool rounds" error.
  EXPECT_EQ(llm->call_count() - calls_before, 2u);

  // Raised again so that the limit cannot be what stops the continuation; only the switch on the
  // next line can.
  config.max_tool_rounds = 50;
  config.continuation_enabled = false;
  calls_before = llm->call_count();
  out = run("hi", false);
  EXPECT_EQ(llm->call_count() - calls_before, 1u);
}

// The replacement is seen where the answer is generated, in both turns. The start event and the
// stored conversation keep what the user typed.
TEST_F(LoopTest, PrePromptHookReplacesTheEffectivePromptOnly) {
  auto hooks = std::make_shared<testing::RecordingHooks>();
  hooks->answer(HookEventType::PrePrompt, hooks::HookResult::Continue{Value{{"prompt", "X"}}});
  config.hook_executor = hooks;
  llm->push(ScriptedAnswer::tool_call("t1", "read", {{"file_path", "nope.txt"}}));
  llm->push(ScriptedAnswer::text("done"));
  auto out = run("original", true, {llm::Message::user("h1")}, std::nullopt, "sess-1");
  ASSERT_TRUE(out.result) << *out.error;
  EXPECT_EQ(out.events[0].get<events::AgentStart>()->prompt, "original");
  EXPECT_EQ(out.result->messages[1], llm::Message::user("original"));

  const auto pre = hooks->payloads<hooks::PrePromptEvent>().at(0);
  EXPECT_EQ(pre.prompt, "original");
  // Counts the earlier messages only; the new prompt is handed over separately and is not yet part
  // of the conversation.
  EXPECT_EQ(pre.message_count, 1u);
  EXPECT_EQ(pre.session_id, "sess-1");
  EXPECT_EQ(pre.system_prompt, prompts::SystemPromptSlots().build());
  auto starts = hooks->events_of(HookEventType::GenerateStart);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].get<hooks::GenerateStartEvent>()->prompt, "X");
  auto ends = hooks->events_of(HookEventType::GenerateEnd);
  // One pair of generate events per model call: the first asks for the tool, the second closes the
  // run.
  ASSERT_EQ(ends.size(), 2u);
  const auto* first_end = ends[0].get<hooks::GenerateEndEvent>();
  EXPECT_EQ(first_end->prompt, "X");
  ASSERT_EQ(first_end->tool_calls.size(), 1u);
  EXPECT_EQ(first_end->tool_calls[0].name, "read");
  EXPECT_EQ(first_end->usage.total_tokens, 15);

  // Anything but Continue with a string "prompt" keeps the prompt.
  hooks->answer(HookEventType::PrePrompt, hooks::HookResult::Block{"no"});
  llm->push(ScriptedAnswer::text("done"));
  out = run("kept");
  ASSERT_TRUE(out.result);
  // The recorder still holds the events of the first run, so the last one is taken. A Block here
  // does not stop the run; it merely leaves the prompt alone.
  EXPECT_EQ(hooks->events_of(HookEventType::GenerateStart).back().get<hooks::GenerateStartEvent>()->prompt, "kept");
}

// The tracker is shared with readers elsewhere, so the loop only tries its lock. If it is taken,
// that call's tokens go uncounted and the run is not held up.
TEST_F(LoopTest, ProgressTrackerCountsTokensUnlessItsLockIsBusy) {
  auto tracker = std::make_shared<platform::RwLock<task::ProgressTracker>>(task::ProgressTracker(30));
  llm->push(ScriptedAnswer::text("a", {10, 5, 15, 3, 4}));
  AgentLoop loop = make_loop();
  loop.with_progress_tracker(tracker);
  ASSERT_TRUE(run_on(loop, "hi", false).result);
  {
    // The guard lives only in this block. Were it still held during a later run, the tokens of
    // that run would be skipped.
    auto g = platform::read_or_recover(*tracker);
    EXPECT_EQ(g->token_usage().input_tokens, 10u);
    EXPECT_EQ(g->token_usage().output_tokens, 5u);
    EXPECT_EQ(g->token_usage().cache_read_tokens, 3u);
    EXPECT_EQ(g->token_usage().cache_write_tokens, 4u);
  }
  llm->push(ScriptedAnswer::text("b", {10, 5, 15, 3, 4}));
  {
    // A held read lock keeps a writer out, which stands in for a reader that is busy with the
    // tracker.
    auto held = platform::read_or_recover(*tracker);
    std::optional<RunOutcome> second;
    // The run gets a thread of its own so that it meets a lock held by another thread, not one its
    // own thread already has.
    std::thread t([&] { second = run_on(loop, "hi", false); });
    // Joined while the lock is still held. A run that waited for the lock would hang here instead
    // of passing.
    t.join();
    ASSERT_TRUE(second->result);
    // Still 10 and not 20: the second call used tokens too, but they were left out of the count.
    EXPECT_EQ(held->token_usage().input_tokens, 10u);
  }
}

}  // namespace
}  // namespace zuv::agent::test
