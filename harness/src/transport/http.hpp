#pragma once
// A harness reached over HTTP(S): one POST of the compact JSON text per
// message to one URL; a request's answer is the response body. Redirects
// are not followed (a 3xx is an HTTP error), so the credential in the
// headers never reaches another host; TLS peers are always verified.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "harness/src/transport/transport.hpp"
#include "platform/http.hpp"

namespace zuv_qlx::transport::http {

inline constexpr std::chrono::milliseconds kExchangeTimeout{30000};

class HttpTransport final : public TransportLayer {
 public:
  // No I/O. Throws QlxError::authentication_failed ("Invalid API key",
  // "Invalid bearer token") for a credential with a control character, or
  // QlxError::transport "Failed to create HTTP client: {}".
  HttpTransport(std::string url, std::optional<AuthConfig> auth,
                std::chrono::milliseconds exchange_timeout = kExchangeTimeout);

  // The exchange runs on the awaiting loop. The await throws
  // QlxError::transport ("HTTP request failed: {}", "HTTP error: {} - {}")
  // or QlxError::protocol ("Failed to parse response: {}").
  zuv::platform::Async<QlxResponse> send_request(QlxRequest request) override;
  // Any answer counts as delivered. The await throws QlxError::transport
  // "HTTP notification failed: {}".
  zuv::platform::Async<void> send_notification(QlxNotification notification) override;
  zuv::platform::Async<void> close() override { co_return; }

 private:
  zuv::platform::http::Request make_request(std::string body) const;
  std::string scrub(std::string text) const;

  std::string url_;
  std::optional<AuthConfig> auth_;
  std::optional<zuv::platform::http::Client> client_;
};

}  // namespace zuv_qlx::transport::http
