// The awaitable forms every client has: the blocking calls on the blocking
// pool, with a pumped stream handed over to a channel a coroutine can await.
#include "llm/llm.hpp"

#include "platform/await.hpp"
#include "platform/runtime.hpp"

namespace zuv::llm {

platform::Async<LlmResponse> LlmClient::complete_async(const History& messages,
                                                       const std::optional<std::string>& system,
                                                       const ToolList& tools,
                                                       const platform::CancellationToken* cancel) {
  co_return co_await platform::on_blocking_pool([&] { return complete(messages, system, tools, cancel); });
}

platform::Async<platform::Receiver<StreamEvent>> LlmClient::complete_streaming_async(
    const History& messages, const std::optional<std::string>& system, const ToolList& tools,
    const platform::CancellationToken* cancel) {
  platform::Receiver<StreamEvent> rx =
      co_await platform::on_blocking_pool([&] { return complete_streaming(messages, system, tools, cancel); });
  if (!rx.driven()) co_return rx;
  // Its values come only in blocking receives: a pooled task receives them
  // and hands them on.
  auto [tx, out] = platform::channel<StreamEvent>(kStreamChannelCapacity);
  platform::spawn_detached([rx = std::move(rx), tx = std::move(tx)]() mutable {
    while (auto ev = rx.recv())
      if (!tx.send(std::move(*ev))) return;
  });
  co_return std::move(out);
}

}  // namespace zuv::llm
