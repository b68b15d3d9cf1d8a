/*
 * Answers model calls from a script kept in one mutex-guarded State, which the client shares with
 * its streams. Both call forms take the same path: read the release epoch, record the call and
 * pick its answer, run the observer, then delay, stall or fail in before_answer(). A plain call
 * then returns the response, while a streamed one hands the answer to a Stream, whose poll() gives
 * out events and whose wait() suspends until a fragment is due or a stall ends. An answer is
 * picked when its call arrives, so it must be scripted before that.
 */
#include "support/llm/scripted_llm.hpp"

#include <fmt/format.h>

#include <memory>

#include "platform/error.hpp"
#include "platform/await.hpp"
#include "platform/runtime.hpp"

namespace zuv::testing {

namespace {

ScriptedAnswer assistant(std::vector<llm::ContentBlock> blocks, std::string stop, llm::TokenUsage usage) {
  ScriptedAnswer a;
  a.response.message.role = "assistant";
  a.response.message.content = std::move(blocks);
  a.response.usage = usage;
  a.response.stop_reason = std::move(stop);
  llm::LlmResponseMeta meta;
  meta.provider = "scripted";
  meta.request_model = "scripted-model";
  a.response.meta = meta;
  return a;
}

// Keeps block order; a block that is neither text nor a tool use adds nothing. A text block
// followed by one tool call gives three events: the text, the tool start, and the whole input as a
// single JSON delta.
std::vector<llm::StreamEvent> derived_fragments(const llm::LlmResponse& r) {
  std::vector<llm::StreamEvent> out;
  for (const auto& b : r.message.content) {
    if (const auto* t = b.as_text()) {
      out.push_back(llm::StreamEvent::text_delta(t->text));
    } else if (const auto* u = b.as_tool_use()) {
      out.push_back(llm::StreamEvent::tool_use_start(u->id, u->name));
      out.push_back(llm::StreamEvent::tool_use_input_delta(u->input.dump()));
    }
  }
  return out;
}

}  // namespace

ScriptedAnswer ScriptedAnswer::text(std::string text, llm::TokenUsage usage) {
  return assistant({llm::ContentBlock::text(std::move(text))}, "end_turn", usage);
}

ScriptedAnswer ScriptedAnswer::tool_call(std::string id, std::string name, Value input, std::string text) {
  std::vector<llm::ContentBlock> blocks;
  // An empty text adds no block, so the tool call is then the only content.
  if (!text.empty()) blocks.push_back(llm::ContentBlock::text(std::move(text)));
  blocks.push_back(llm::ContentBlock::tool_use(std::move(id), std::move(name), std::move(input)));
  return assistant(std::move(blocks), "tool_use", {10, 5, 15, std::nullopt, std::nullopt});
}

ScriptedAnswer ScriptedAnswer::failure(std::string message) {
  ScriptedAnswer a;
  a.error = std::move(message);
  return a;
}

ScriptedLlmClient::~ScriptedLlmClient() { release_stalls(); }

void ScriptedLlmClient::push(ScriptedAnswer a) {
  std::lock_guard lk(st_->mu);
  st_->shared.push_back(std::move(a));
}
void ScriptedLlmClient::push_complete(ScriptedAnswer a) {
  std::lock_guard lk(st_->mu);
  st_->complete.push_back(std::move(a));
}
void ScriptedLlmClient::push_streaming(ScriptedAnswer a) {
  std::lock_guard lk(st_->mu);
  st_->streaming.push_back(std::move(a));
}
void ScriptedLlmClient::when(std::function<bool(const RecordedLlmCall&)> predicate, ScriptedAnswer a, bool once) {
  std::lock_guard lk(st_->mu);
  st_->rules.push_back({std::move(predicate), std::move(a), once});
}
void ScriptedLlmClient::set_default(ScriptedAnswer a) {
  std::lock_guard lk(st_->mu);
  st_->fallback = std::move(a);
}

std::vector<RecordedLlmCall> ScriptedLlmClient::calls() const {
  std::lock_guard lk(st_->mu);
  return st_->calls;
}

std::size_t ScriptedLlmClient::call_count() const {
  std::lock_guard lk(st_->mu);
  return st_->calls.size();
}

bool ScriptedLlmClient::wait_for_calls(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->calls.size() >= n; });
}

void ScriptedLlmClient::release_stalls() {
  {
    std::lock_guard lk(st_->mu);
    // The epoch goes up in the same locked section as the cancel, so a woken waiter that takes the
    // lock sees the change and reports a release, not a cancellation. The fresh token lets later
    // stalls wait again instead of ending at once.
    ++st_->release_epoch;
    st_->release.cancel();
    st_->release = platform::CancellationToken();
  }
  st_->cv.notify_all();
}

void ScriptedLlmClient::on_call(std::function<void(const RecordedLlmCall&)> observer) {
  std::lock_guard lk(st_->mu);
  st_->observer = std::move(observer);
}

ScriptedAnswer ScriptedLlmClient::take_observed(RecordedLlmCall call) {
  call.at = std::chrono::steady_clock::now();
  std::function<void(const RecordedLlmCall&)> observer;
  {
    std::lock_guard lk(st_->mu);
    // Copied under the lock and run after it is dropped, so an observer may call back into the
    // client. By then take() has recorded the call and chosen its answer.
    observer = st_->observer;
  }
  ScriptedAnswer a = take(call);
  if (observer) observer(call);
  return a;
}

// Recording and choosing happen under one lock, so concurrent calls get numbers and queued answers
// in the same order. Rules are tried in the order they were added.
ScriptedAnswer ScriptedLlmClient::take(RecordedLlmCall call) {
  std::unique_lock lk(st_->mu);
  call.number = st_->calls.size() + 1;
  st_->calls.push_back(call);
  st_->cv.notify_all();
  // The predicate sees the recorded call; a predicate must not call back into the client.
  for (auto it = st_->rules.begin(); it != st_->rules.end(); ++it) {
    if (!it->predicate(call)) continue;
    // Copied because a lasting rule must answer again. Erasing invalidates the iterator, hence the
    // return straight after.
    ScriptedAnswer a = it->answer;
    if (it->once) st_->rules.erase(it);
    return a;
  }
  auto pop = [](std::vector<ScriptedAnswer>& q) {
    ScriptedAnswer a = std::move(q.front());
    q.erase(q.begin());
    return a;
  };
  auto& own = call.kind == LlmCallKind::Complete ? st_->complete : st_->streaming;
  if (!own.empty()) return pop(own);
  if (!st_->shared.empty()) return pop(st_->shared);
  // Copied, not consumed, so the default can serve any number of calls.
  if (st_->fallback) return *st_->fallback;
  return ScriptedAnswer::failure(fmt::format("ScriptedLlmClient: no scripted answer for call #{}", call.number));
}

std::size_t ScriptedLlmClient::State::epoch() {
  std::lock_guard lk(mu);
  return release_epoch;
}

platform::Async<bool> ScriptedLlmClient::State::wait_stall(const platform::CancellationToken* cancel,
                                                          std::size_t since) {
  platform::CancellationToken waiter;
  {
    std::lock_guard lk(mu);
    // Catches a release that came between the caller's epoch read and this wait. With since 0 and
    // the epoch already 1, it returns true without suspending.
    if (release_epoch != since) co_return true;
    waiter = release.child_token();
  }
  platform::CancelRegistration reg;
  // Joins two ways of waking in one token: the child follows the release token, and this callback
  // cancels it when the call's own token is cancelled. The epoch check after the wait tells them
  // apart; if both happened, release wins.
  if (cancel) reg = cancel->on_cancel([waiter] { waiter.cancel(); });
  co_await platform::cancelled_async(waiter);
  std::lock_guard lk(mu);
  co_return release_epoch != since;
}

// The order matters: the delay runs first, a stall always ends in a throw, and a cancelled token
// takes precedence over the scripted error.
platform::Async<void> ScriptedLlmClient::before_answer(const ScriptedAnswer& a, const platform::CancellationToken* cancel,
                                                       std::size_t epoch) {
  if (a.delay.count() > 0) {
    const bool waited = co_await platform::sleep_async(a.delay, cancel);
    if (!waited) throw Error("request cancelled");
  }
  if (a.stall) {
    const bool released = co_await st_->wait_stall(cancel, epoch);
    if (released) throw Error("ScriptedLlmClient: stall released");
    throw Error("request cancelled");
  }
  if (cancel && cancel->is_cancelled()) throw Error("request cancelled");
  if (a.error) throw Error(*a.error);
}

platform::Async<llm::LlmResponse> ScriptedLlmClient::complete(const llm::History& messages,
                                                              const std::optional<std::string>& system,
                                                              const llm::ToolList& tools,
                                                              const platform::CancellationToken* cancel) {
  // Read before the call is recorded. A test may see the call through wait_for_calls() and release
  // at once, before the stall begins; the older epoch makes that release count.
  std::size_t epoch = st_->epoch();
  ScriptedAnswer a = take_observed({LlmCallKind::Complete, messages.to_vector(), system, tools.items(), 0, {}});
  co_await before_answer(a, cancel, epoch);
  co_return a.response;
}

// The answer's fragments, one per fragment_gap after the first, then Done
// (unless omitted or stalled); a cancelled token ends it without Done.
class ScriptedLlmClient::Stream final : public llm::LlmStream::Source {
 public:
  Stream(std::shared_ptr<State> st, ScriptedAnswer a, const platform::CancellationToken* cancel, std::size_t epoch)
      : st_(std::move(st)), a_(std::move(a)), epoch_(epoch) {
    // Keeps its own copy of the token, so the stream does not depend on the caller's pointer after
    // the call returns.
    if (cancel) token_ = *cancel;
    if (a_.fragments.empty()) a_.fragments = derived_fragments(a_.response);
  }

  bool poll(std::vector<llm::StreamEvent>& out) override {
    const std::size_t before = out.size();
    if (token_ && token_->is_cancelled()) ended_ = true;
    while (!ended_ && next_ < a_.fragments.size()) {
      // The first fragment goes out at once. With a 20 ms gap the second is held until 20 ms after
      // the first was handed out, and so on; with no gap, one poll delivers them all.
      if (next_ > 0 && a_.fragment_gap.count() > 0) {
        if (std::chrono::steady_clock::now() < due_) return out.size() > before;
      }
      out.push_back(std::move(a_.fragments[next_++]));
      due_ = std::chrono::steady_clock::now() + a_.fragment_gap;
    }
    // A stalling stream stays open here until step() sets released_, and then closes without Done
    // even when omit_done is false.
    if (!ended_ && (!a_.stall_stream || released_)) {
      if (!a_.omit_done && !a_.stall_stream) out.push_back(llm::StreamEvent::done(a_.response));
      ended_ = true;
    }
    return ended_ || out.size() > before;
  }
  std::coroutine_handle<> wait(std::coroutine_handle<> h, std::vector<llm::StreamEvent>&) override {
    // Held in a member because step() may still be suspended when wait() returns.
    pending_ = step();
    return std::move(pending_).operator co_await().await_suspend(h);
  }
  bool ended() const override { return ended_; }

 private:
  // Relies on a poll() that had nothing to give: either a fragment is not yet due, or all are sent
  // and the stream is stalling. Cancellation ends both waits, and the next poll() checks the token
  // before anything else.
  platform::Async<void> step() {
    const platform::CancellationToken* c = token_ ? &*token_ : nullptr;
    if (next_ < a_.fragments.size()) {
      co_await platform::sleep_until(due_, c);
    } else {
      co_await st_->wait_stall(c, epoch_);
      released_ = true;
    }
  }

  std::shared_ptr<State> st_;
  ScriptedAnswer a_;
  std::size_t epoch_;
  std::optional<platform::CancellationToken> token_;
  std::size_t next_ = 0;
  std::chrono::steady_clock::time_point due_{};
  bool released_ = false;
  bool ended_ = false;
  platform::Async<void> pending_;
};

platform::Async<llm::LlmStream> ScriptedLlmClient::complete_streaming(const llm::History& messages,
                                                                      const std::optional<std::string>& system,
                                                                      const llm::ToolList& tools,
                                                                      const platform::CancellationToken* cancel) {
  // The epoch also goes to the Stream, so a release made while fragments are still going out ends
  // the later stall without a wait.
  std::size_t epoch = st_->epoch();
  ScriptedAnswer a = take_observed({LlmCallKind::Streaming, messages.to_vector(), system, tools.items(), 0, {}});
  co_await before_answer(a, cancel, epoch);
  co_return llm::LlmStream(std::make_unique<Stream>(st_, std::move(a), cancel, epoch));
}

}  // namespace zuv::testing
