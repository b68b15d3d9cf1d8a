#pragma once
// The provider-neutral LLM client. Implementations are shared between tasks
// (held as std::shared_ptr<LlmClient>) and may be called concurrently.
//
// Module llm: the LLM clients (Anthropic, OpenAI-compatible), their records, request bodies,
// history and the retry loop.
// May use: base, platform and common.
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
#include "platform/channel.hpp"

namespace zuv::llm {

// Room of the channel that a streamed answer is delivered through.
inline constexpr std::size_t kStreamChannelCapacity = 100;

class LlmClient {
 public:
  virtual ~LlmClient() = default;

  // One call, with retries and the parsing of the answer.
  // Throws zuv::Error on failure (message plus causes). A cancelled token
  // stops a pending request or retry wait.
  virtual LlmResponse complete(const History& messages, const std::optional<std::string>& system,
                               const ToolList& tools,
                               const platform::CancellationToken* cancel = nullptr) = 0;

  // Returns once the provider accepted the request (after any retries): the
  // receiving end of a channel of kStreamChannelCapacity events, filled while
  // the receiver waits for them (or by a detached task). The last event is `Done` for a complete answer or
  // `Failed` for a stream that broke, carried an error or ended early; a
  // channel that closes before either (a cancelled call) gives no answer.
  // Throws zuv::Error when the request cannot be sent or fails with a status.
  virtual platform::Receiver<StreamEvent> complete_streaming(
      const History& messages, const std::optional<std::string>& system,
      const ToolList& tools, const platform::CancellationToken* cancel = nullptr) = 0;

  // The awaitable forms, for a coroutine under a loop: the same requests,
  // retries, events and errors, with every wait suspended instead of blocked.
  // The streamed form's receiver is filled without a pump, so that
  // platform::recv_async may wait on it. The arguments must outlive the
  // await. These defaults run the blocking forms on the blocking pool (in
  // place on a thread that may block).
  virtual platform::Async<LlmResponse> complete_async(const History& messages, const std::optional<std::string>& system,
                                                      const ToolList& tools,
                                                      const platform::CancellationToken* cancel = nullptr);
  virtual platform::Async<platform::Receiver<StreamEvent>> complete_streaming_async(
      const History& messages, const std::optional<std::string>& system, const ToolList& tools,
      const platform::CancellationToken* cancel = nullptr);

  // The rules the provider holds a conversation to (llm/request_rules.hpp).
  virtual WireRules wire_rules() const { return WireRules::OpenAi; }
};

}  // namespace zuv::llm
