#pragma once
// MCP over streamable HTTP: every message POSTed to one endpoint, the reply
// read as JSON or as an event stream, the server's "Mcp-Session-Id" kept and
// sent back, notifications from a GET event stream read by a listener
// coroutine,
// the server's own requests answered on either stream, and
// a DELETE with the session id at close. When the server no longer knows the
// session a request carried, the transport repeats the client's "initialize"
// once for a new session and retries; if that fails the transport counts as
// disconnected. URLs in errors and logs lose their secrets; header values
// never appear in either.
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

namespace zuv::mcp::transport::streamable_http {

class StreamableHttpTransport final : public McpTransport {
 public:
  // Throws zuv::Error "Failed to build HTTP client".
  static std::shared_ptr<StreamableHttpTransport> connect_with_timeout(
      const std::string& url, const std::map<std::string, std::string>& headers, std::uint64_t timeout_secs);
  ~StreamableHttpTransport() override;

  platform::Async<JsonRpcResponse> request(JsonRpcRequest request) override;
  platform::Async<void> notify(JsonRpcNotification notification) override;
  platform::Receiver<McpNotification> notifications() override;
  platform::Async<void> close() override;
  bool is_connected() const override { return connected_->load(); }

  std::optional<std::string> session_id() const;

 private:
  enum class Lost { Renew, Fail };
  StreamableHttpTransport() = default;
  platform::http::Headers request_headers() const;
  // A POST of `body` with the session's headers.
  platform::http::Request post(std::string body) const;
  // A POST whose reply is not read (a notification, an answer to the
  // server); a non-success status is logged.
  platform::Async<void> send_one_way(std::string body);
  // Sends the answer to a request of the server's (from a streamed reply or
  // the notification stream); a failure is only logged.
  platform::Async<void> send_answer(std::string body);
  void capture_session_id(const platform::http::Headers& headers);
  // One POST of a request. nullopt when the server no longer knows the
  // session it carried and `lost` is Renew; with Fail that is an error, and
  // the transport is disconnected.
  platform::Async<std::optional<JsonRpcResponse>> exchange(std::string body, Lost lost);
  // A new session from the remembered "initialize", unless a concurrent
  // request has replaced the `lost` one already. Throws, disconnected, when it fails.
  platform::Async<void> renew_session(std::optional<std::string> lost);

  std::string endpoint_;
  std::string shown_endpoint_;  // without user-info
  std::shared_ptr<platform::http::Client> client_;
  mutable std::mutex session_mu_;  // the two below
  std::optional<std::string> session_id_;
  std::optional<std::string> initialize_body_;  // the client's "initialize", repeated for a new session
  // Under session_mu_, while a renewal runs (one at a time): cancelled as it ends.
  std::optional<platform::CancellationToken> renewal_;
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(true);
  NotificationSlot notifications_;
  platform::CancellationToken listener_stop_;
};

}  // namespace zuv::mcp::transport::streamable_http
