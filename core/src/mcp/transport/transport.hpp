#pragma once
// The interface through which an MCP client exchanges JSON-RPC messages with
// one server, whatever carries them. Implementations are shared and may be
// called from several threads at once; failures are thrown as zuv::Error.
#include "mcp/jsonrpc.hpp"
#include "platform/channel.hpp"

namespace zuv::mcp {

class McpTransport {
 public:
  virtual ~McpTransport() = default;
  // Blocks until the matching response arrives (returned as read, result or
  // error alike) or the transport's time limit passes.
  virtual JsonRpcResponse request(JsonRpcRequest request) = 0;
  virtual void notify(JsonRpcNotification notification) = 0;
  // The first call hands out the server's notifications; later calls get a
  // stream that has already ended.
  virtual platform::Receiver<McpNotification> notifications() = 0;
  virtual void close() = 0;
  virtual bool is_connected() const = 0;
};

}  // namespace zuv::mcp
