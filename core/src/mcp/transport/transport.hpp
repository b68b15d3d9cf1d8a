#pragma once
// The interface through which an MCP client exchanges JSON-RPC messages with
// one server, whatever carries them. Implementations are shared and may be
// called from several threads at once; failures are thrown as zuv::Error.
// Every wait is awaited: a call waiting on its server holds no thread.
#include <mutex>
#include <optional>

#include "mcp/jsonrpc.hpp"
#include "platform/async.hpp"
#include "platform/channel.hpp"

namespace zuv::mcp {

class McpTransport {
 public:
  virtual ~McpTransport() = default;
  // Until the matching response arrives (returned as read, result or error
  // alike) or the transport's time limit passes.
  virtual platform::Async<JsonRpcResponse> request(JsonRpcRequest request) = 0;
  virtual platform::Async<void> notify(JsonRpcNotification notification) = 0;
  // The first call hands out the server's notifications; later calls get a
  // stream that has already ended.
  virtual platform::Receiver<McpNotification> notifications() = 0;
  virtual platform::Async<void> close() = 0;
  virtual bool is_connected() const = 0;
  // True in a process forked from the one that made the transport when what
  // it talks to belongs to that process (its child): it is never used here,
  // since its answers would go to the other process.
  virtual bool inherited() const { return false; }
};

// Where a transport keeps the receiving end of its notification channel
// until it is handed out, once.
class NotificationSlot {
 public:
  void fill(platform::Receiver<McpNotification> rx) {
    std::lock_guard lock(mu_);
    rx_ = std::move(rx);
  }
  // The receiver the first time; afterwards a stream that has already ended.
  platform::Receiver<McpNotification> take() {
    {
      std::lock_guard lock(mu_);
      if (rx_) {
        auto rx = std::move(*rx_);
        rx_.reset();
        return rx;
      }
    }
    auto [tx, rx] = platform::channel<McpNotification>(1);
    return std::move(rx);
  }

 private:
  std::mutex mu_;
  std::optional<platform::Receiver<McpNotification>> rx_;
};

}  // namespace zuv::mcp
