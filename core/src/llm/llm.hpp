#pragma once
// The provider-neutral LLM client. Implementations are shared between tasks
// (held as std::shared_ptr<LlmClient>) and may be called concurrently.
//
// Module llm: the LLM clients (Anthropic, OpenAI-compatible), their records, request bodies,
// history and the retry loop.
// May use: base, platform and common.
#include <coroutine>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/history.hpp"
#include "llm/request_rules.hpp"
#include "llm/tool_list.hpp"
#include "llm/types.hpp"
#include "platform/async.hpp"
#include "platform/cancel.hpp"

namespace zuv::llm {

// The events of one streamed answer, read by the coroutine that awaits them
// and in its own steps: each await reads what the body brought since the
// last one and appends its events to the caller's vector, which the caller
// empties and reuses:
//
//   std::vector<StreamEvent> batch;
//   while (co_await stream.next(batch)) { ...; batch.clear(); }
//
// The last event is `Done` for a complete answer or `Failed` for a stream
// that broke, carried an error or ended early; a stream that ends before
// either (a cancelled call) gives no answer. Dropping the stream before its
// last event abandons the rest of the answer.
class LlmStream {
 public:
  // What a client's stream reads: the awaiter's steps.
  class Source {
   public:
    virtual ~Source() = default;
    // Appends what is there without waiting: true when it appended events
    // or nothing more comes, false when the caller must wait().
    virtual bool poll(std::vector<StreamEvent>& out) = 0;
    // Arranges for `h` to be resumed on its loop once poll() may append more;
    // gives the coroutine to resume now (std::noop_coroutine() for none).
    virtual std::coroutine_handle<> wait(std::coroutine_handle<> h, std::vector<StreamEvent>& out) = 0;
    // Nothing more comes.
    virtual bool ended() const = 0;
  };

  class Next {
   public:
    bool await_ready() {
      if (!src_ || src_->ended()) return true;
      return src_->poll(*out_);
    }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> h) {
      waited_ = true;
      return src_->wait(h, *out_);
    }
    // False once the stream has ended with nothing more appended; true with
    // the events appended (possibly none: await again).
    bool await_resume() {
      if (!src_) return false;
      if (waited_ && !src_->ended()) src_->poll(*out_);
      return out_->size() > before_ || !src_->ended();
    }

   private:
    friend class LlmStream;
    Next(Source* src, std::vector<StreamEvent>& out) : src_(src), out_(&out), before_(out.size()) {}
    Source* src_;
    std::vector<StreamEvent>* out_;
    std::size_t before_;
    bool waited_ = false;
  };

  LlmStream() = default;  // ends at once
  explicit LlmStream(std::unique_ptr<Source> source) : source_(std::move(source)) {}
  // A stream of these events, all there at once.
  static LlmStream of(std::vector<StreamEvent> events);

  Next next(std::vector<StreamEvent>& out) { return Next(source_.get(), out); }
  bool ended() const { return !source_ || source_->ended(); }

 private:
  std::unique_ptr<Source> source_;
};

class LlmClient {
 public:
  virtual ~LlmClient() = default;

  // One call, with retries and the parsing of the answer, awaited under a
  // loop. Throws zuv::Error on failure (message plus causes). A cancelled
  // token stops a pending request or retry wait. The arguments must outlive
  // the await.
  virtual platform::Async<LlmResponse> complete(const History& messages, const std::optional<std::string>& system,
                                                const ToolList& tools,
                                                const platform::CancellationToken* cancel = nullptr) = 0;

  // Returns once the provider accepted the request (after any retries): the
  // answer's stream, read by the loop that awaited the call (which must read
  // it there). A cancelled token ends the stream without a last event.
  // Throws zuv::Error when the request cannot be sent or fails with a status.
  // The arguments must outlive the await (not the stream).
  virtual platform::Async<LlmStream> complete_streaming(
      const History& messages, const std::optional<std::string>& system, const ToolList& tools,
      const platform::CancellationToken* cancel = nullptr) = 0;

  // The rules the provider holds a conversation to (llm/request_rules.hpp).
  virtual WireRules wire_rules() const { return WireRules::OpenAi; }
};

}  // namespace zuv::llm
