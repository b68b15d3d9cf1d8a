#include "support/llm/scripted_llm.hpp"

#include <fmt/format.h>

#include <memory>

#include "platform/error.hpp"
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
    ++st_->release_epoch;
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
    observer = st_->observer;
  }
  ScriptedAnswer a = take(call);
  if (observer) observer(call);
  return a;
}

ScriptedAnswer ScriptedLlmClient::take(RecordedLlmCall call) {
  std::unique_lock lk(st_->mu);
  call.number = st_->calls.size() + 1;
  st_->calls.push_back(call);
  st_->cv.notify_all();
  // The predicate sees the recorded call; a predicate must not call back into the client.
  for (auto it = st_->rules.begin(); it != st_->rules.end(); ++it) {
    if (!it->predicate(call)) continue;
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
  if (st_->fallback) return *st_->fallback;
  return ScriptedAnswer::failure(fmt::format("ScriptedLlmClient: no scripted answer for call #{}", call.number));
}

std::size_t ScriptedLlmClient::State::epoch() {
  std::lock_guard lk(mu);
  return release_epoch;
}

bool ScriptedLlmClient::State::wait_stall(const platform::CancellationToken* cancel, std::size_t since) {
  // The registration outlives the lock: dropping it waits for a running
  // callback, which itself takes the lock.
  platform::CancelRegistration reg;
  if (cancel) {
    reg = cancel->on_cancel([this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
  }
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return release_epoch != since || (cancel && cancel->is_cancelled()); });
  return release_epoch != since;
}

void ScriptedLlmClient::before_answer(const ScriptedAnswer& a, const platform::CancellationToken* cancel,
                                      std::size_t epoch) {
  if (a.delay.count() > 0 && !platform::sleep_for(a.delay, cancel)) throw Error("request cancelled");
  if (a.stall) {
    if (st_->wait_stall(cancel, epoch)) throw Error("ScriptedLlmClient: stall released");
    throw Error("request cancelled");
  }
  if (cancel && cancel->is_cancelled()) throw Error("request cancelled");
  if (a.error) throw Error(*a.error);
}

llm::LlmResponse ScriptedLlmClient::complete(const llm::History& messages,
                                             const std::optional<std::string>& system,
                                             const llm::ToolList& tools,
                                             const platform::CancellationToken* cancel) {
  std::size_t epoch = st_->epoch();
  ScriptedAnswer a = take_observed({LlmCallKind::Complete, messages.to_vector(), system, tools.items(), 0, {}});
  before_answer(a, cancel, epoch);
  return a.response;
}

platform::Receiver<llm::StreamEvent> ScriptedLlmClient::complete_streaming(
    const llm::History& messages, const std::optional<std::string>& system,
    const llm::ToolList& tools, const platform::CancellationToken* cancel) {
  std::size_t epoch = st_->epoch();
  auto a = std::make_shared<ScriptedAnswer>(take_observed({LlmCallKind::Streaming, messages.to_vector(), system, tools.items(), 0, {}}));
  before_answer(*a, cancel, epoch);
  if (a->fragments.empty()) a->fragments = derived_fragments(a->response);
  auto [tx, rx] = platform::channel<llm::StreamEvent>(llm::kStreamChannelCapacity);
  std::optional<platform::CancellationToken> token;
  if (cancel) token = *cancel;
  platform::spawn_detached([st = st_, a, tx = std::move(tx), token, epoch]() mutable {
    platform::Sender<llm::StreamEvent> out = std::move(tx);
    const platform::CancellationToken* c = token ? &*token : nullptr;
    bool first = true;
    for (auto& ev : a->fragments) {
      if (!first && a->fragment_gap.count() > 0 && !platform::sleep_for(a->fragment_gap, c)) return;
      first = false;
      if (!out.send(std::move(ev), c)) return;
    }
    if (a->stall_stream) {
      st->wait_stall(c, epoch);
      return;
    }
    if (!a->omit_done) out.send(llm::StreamEvent::done(a->response), c);
  });
  return std::move(rx);
}

}  // namespace zuv::testing
