#pragma once
// The conversation with one connected MCP server through its transport: the
// "initialize" handshake, the tool list (every page of it, fetched once and
// cached, without the tools whose schemas cannot be offered as object schemas)
// and tool calls, each awaited. Request ids come from one counter per
// client, starting at 1.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/transport/transport.hpp"
#include "mcp/types.hpp"
#include "platform/async.hpp"
#include "platform/secrets.hpp"

namespace zuv::mcp {

class McpClient {
 public:
  // Errors of the client's requests come without `secrets`: a server's error
  // text may echo its credentials.
  McpClient(std::string name, std::shared_ptr<McpTransport> transport, platform::SecretMask secrets = {});

  const std::string& name() const { return name_; }
  // Each throws zuv::Error: the transport's own, or the operation's text.
  // The client must outlive the await.
  platform::Async<InitializeResult> initialize();
  platform::Async<std::vector<McpTool>> list_tools();
  platform::Async<CallToolResult> call_tool(std::string tool, std::optional<Value> arguments);

  std::vector<McpTool> get_cached_tools() const;
  bool initialized() const;
  bool is_connected() const { return transport_->is_connected(); }
  // The connection was made by the process this one was forked from (McpTransport::inherited).
  bool inherited() const { return transport_->inherited(); }
  platform::Async<void> close() { return transport_->close(); }

 private:
  // Sends one request and returns its result, or throws "{what} error: {message} ({code})"
  // / `no_result` for an answer without one.
  platform::Async<Value> call(const char* method, std::optional<Value> params, const char* what,
                              const char* no_result);

  std::string name_;
  std::shared_ptr<McpTransport> transport_;
  platform::SecretMask secrets_;
  mutable std::mutex mu_;  // guards the three fields below, each for one copy or assignment
  ServerCapabilities capabilities_;
  std::vector<McpTool> tools_;
  bool initialized_ = false;
  std::atomic<std::uint64_t> next_request_id_{1};
};

}  // namespace zuv::mcp
