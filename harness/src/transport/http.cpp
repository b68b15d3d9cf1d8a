/*
 * Sends each protocol message as a POST through one client, whose default headers carry the
 * content type and any credential. Both send methods serialise the message, wrap it with
 * make_request and await the client; a request then has its status checked and its body parsed,
 * while a notification is done once delivered. Failures in sending or parsing are rethrown as
 * QlxError, their text passed through scrub to mask credentials.
 */
#include "harness/src/transport/http.hpp"

#include "harness/src/error.hpp"

namespace zuv_qlx::transport::http {

namespace phttp = zuv::platform::http;

HttpTransport::HttpTransport(std::string url, std::optional<AuthConfig> auth,
                             std::chrono::milliseconds exchange_timeout)
    : url_(std::move(url)), auth_(std::move(auth)) {
  phttp::ClientOptions opts;
  opts.timeout = exchange_timeout;
  opts.default_headers.emplace_back("Content-Type", "application/json");
  // The auth parameter has been moved from by now, so only auth_ may be read.
  if (auth_) {
    if (const auto* k = std::get_if<ApiKey>(&auth_->method)) {
      if (!phttp::valid_header_value(k->key)) throw QlxError::authentication_failed("Invalid API key");
      opts.default_headers.emplace_back("X-API-Key", k->key);
    } else {
      // std::get throws for any other alternative, so a third kind of credential would need its
      // own branch.
      std::string value = "Bearer " + std::get<BearerToken>(auth_->method).token;
      if (!phttp::valid_header_value(value)) throw QlxError::authentication_failed("Invalid bearer token");
      opts.default_headers.emplace_back("Authorization", std::move(value));
    }
  }
  try {
    client_.emplace(std::move(opts));
  } catch (const std::exception& e) {
    throw QlxError::transport("Failed to create HTTP client: " + std::string(e.what()));
  }
}

std::string HttpTransport::scrub(std::string text) const {
  std::vector<std::string> secrets;
  if (auth_) secrets.push_back(secret_of(*auth_));
  text = redact(std::move(text), secrets);
  // A password in the URL's user part is a credential as well.
  std::string url = phttp::redact_url(url_);
  if (url != url_) {
    // The search resumes after the inserted text, so a replacement is not scanned again.
    for (std::size_t pos = text.find(url_); pos != std::string::npos; pos = text.find(url_, pos + url.size()))
      text.replace(pos, url_.size(), url);
  }
  return text;
}

phttp::Request HttpTransport::make_request(std::string body) const {
  phttp::Request req;
  req.method = "POST";
  req.url = url_;
  req.body = std::move(body);
  // One POST per message: the harness may have taken a message whose
  // connection then died, and must not get it twice.
  req.send_once = true;
  return req;
}

zuv::platform::Async<QlxResponse> HttpTransport::send_request(QlxRequest request) {
  phttp::Request req = make_request(protocol::to_json_text(request));
  // An optional, so that the response outlives the try block that fills it.
  std::optional<phttp::AsyncStreamingResponse> resp;
  try {
    resp.emplace(co_await client_->send_streaming(req));
  } catch (const std::exception& e) {
    throw QlxError::transport(scrub("HTTP request failed: " + std::string(e.what())));
  }
  const int status = resp->status();
  // Every 2xx goes on to the parser, so a 204 with an empty body ends as a protocol error, not a
  // transport one.
  if (status < 200 || status > 299) {
    std::string body;
    try {
      const std::string bytes = co_await resp->read_all();
      body = phttp::decode_text(bytes, resp->header("content-type").value_or(""));
    } catch (const std::exception&) {
      // An unreadable body leaves the status alone to report.
    }
    throw QlxError::transport(scrub("HTTP error: " + phttp::status_display(status) + " - " + body));
  }
  // A body that breaks off while being read is also reported as a parse failure, since both steps
  // share this handler.
  try {
    std::string body = co_await resp->read_all();
    co_return protocol::parse_response(body);
  } catch (const std::exception& e) {
    throw QlxError::protocol(scrub("Failed to parse response: " + std::string(e.what())));
  }
}

zuv::platform::Async<void> HttpTransport::send_notification(QlxNotification notification) {
  phttp::Request req = make_request(protocol::to_json_text(notification));
  // The status is not looked at, so even a 500 counts as delivered. The BodyError handler must
  // stay ahead of the general one, which would report a failure.
  try {
    (void)co_await client_->send(req);
  } catch (const phttp::BodyError&) {
    // The answer's head arrived: delivered, whatever became of its body.
  } catch (const std::exception& e) {
    throw QlxError::transport(scrub("HTTP notification failed: " + std::string(e.what())));
  }
}

}  // namespace zuv_qlx::transport::http
