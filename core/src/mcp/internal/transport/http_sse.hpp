#pragma once
// MCP over HTTP with server-sent events: every message POSTed to
// "{url}/message" with the reply in the POST's body, notifications from a GET
// event stream on "{url}/sse" read by a listener coroutine (the server's own
// requests there answered to "{url}/message"), one "{url}/health"
// probe at construction; the three paths go ahead of the base URL's query.
// URLs in errors and logs lose their secrets.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mcp/transport/transport.hpp"
#include "platform/async.hpp"
#include "platform/cancel.hpp"
#include "platform/http.hpp"

namespace zuv::mcp::transport::http_sse {

class HttpSseTransport final : public McpTransport {
 public:
  // Throws zuv::Error "Failed to build HTTP client".
  static platform::Async<std::shared_ptr<HttpSseTransport>> connect_with_timeout(
      std::string url, std::map<std::string, std::string> headers, std::uint64_t timeout_secs);
  ~HttpSseTransport() override;

  platform::Async<JsonRpcResponse> request(JsonRpcRequest request) override;
  platform::Async<void> notify(JsonRpcNotification notification) override;
  platform::Receiver<McpNotification> notifications() override;
  platform::Async<void> close() override;
  bool is_connected() const override { return connected_->load(); }

 private:
  HttpSseTransport() = default;
  platform::Async<platform::http::Response> post(std::string body, const char* failure) const;
  // Sends the answer to a request of the server's on the event stream; a
  // failure is only logged.
  platform::Async<void> send_answer(std::string body);

  std::string message_url_;
  std::string shown_message_url_;  // without its secrets
  std::shared_ptr<platform::http::Client> client_;
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(true);
  NotificationSlot notifications_;
  platform::CancellationToken listener_stop_;
};

}  // namespace zuv::mcp::transport::http_sse
