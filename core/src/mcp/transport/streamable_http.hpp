#pragma once
// MCP over streamable HTTP: every message POSTed to one endpoint, the reply
// read as JSON or as an event stream, the server's "Mcp-Session-Id" kept and
// sent back, notifications from a GET event stream on a listener thread, and
// a DELETE with the session id at close. URLs in errors and logs lose their
// user-info; header values never appear in either.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/transport/transport.hpp"
#include "platform/cancel.hpp"
#include "platform/http.hpp"

namespace zuv::mcp::transport::streamable_http {

class StreamableHttpTransport final : public McpTransport {
 public:
  // Throws zuv::Error "Failed to build HTTP client".
  static std::shared_ptr<StreamableHttpTransport> connect_with_timeout(
      const std::string& url, const std::map<std::string, std::string>& headers, std::uint64_t timeout_secs);
  ~StreamableHttpTransport() override;

  JsonRpcResponse request(JsonRpcRequest request) override;
  void notify(JsonRpcNotification notification) override;
  platform::Receiver<McpNotification> notifications() override;
  void close() override;
  bool is_connected() const override { return connected_->load(); }

  std::optional<std::string> session_id() const;

 private:
  StreamableHttpTransport() = default;
  platform::http::Headers request_headers() const;
  void capture_session_id(const platform::http::Headers& headers);

  std::string endpoint_;
  std::string shown_endpoint_;  // without user-info
  std::shared_ptr<platform::http::Client> client_;
  mutable std::mutex session_mu_;
  std::optional<std::string> session_id_;
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(true);
  NotificationSlot notifications_;
  platform::CancellationToken listener_stop_;
};

}  // namespace zuv::mcp::transport::streamable_http
