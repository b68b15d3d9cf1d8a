#pragma once
// The transport interface of the harness client, the credential of a
// networked harness, and helpers the transports share: waiting requests
// matched by id, and scrubbing credentials out of error texts.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "harness/src/protocol/envelope.hpp"
#include "platform/async.hpp"
#include "platform/channel.hpp"
#include "platform/url.hpp"

namespace zuv_qlx::transport {

using protocol::QlxNotification;
using protocol::QlxRequest;
using protocol::QlxResponse;

// Safe to share between threads. Every operation is awaited under a loop (a
// worker's or a block_on's), holds no thread while it waits, and its await
// throws QlxError on failure. A response carrying an error object is still a
// successful send_request: judging it is the client's work.
class TransportLayer {
 public:
  virtual ~TransportLayer() = default;
  virtual zuv::platform::Async<QlxResponse> send_request(QlxRequest request) = 0;
  virtual zuv::platform::Async<void> send_notification(QlxNotification notification) = 0;
  virtual zuv::platform::Async<void> close() = 0;
};

// How long stdio and WebSocket requests wait for their response.
inline constexpr std::chrono::milliseconds kResponseTimeout{10000};

struct ApiKey {
  std::string key;
};
struct BearerToken {
  std::string token;
};
using AuthMethod = std::variant<ApiKey, BearerToken>;

struct AuthConfig {
  AuthMethod method;
};

// The credential's text.
const std::string& secret_of(const AuthConfig& auth);

// Replaces every occurrence of each secret (as given and percent-encoded)
// with "***". Empty secrets are ignored.
std::string redact(std::string text, const std::vector<std::string>& secrets);

using zuv::platform::percent_encode;

// Requests waiting for their response, keyed by id. An id registered again
// replaces the earlier waiter, which then fails with ConnectionClosed; so does
// every waiter once the peer can answer no more (fail_all), and every request
// registered after that.
class PendingRequests {
 public:
  struct Ticket {
    std::string id;
    std::uint64_t serial = 0;
    zuv::platform::OneshotReceiver<QlxResponse> rx;
  };

  Ticket add(const std::string& id);
  // Hands the response to its waiter; false when none waits for its id.
  bool deliver(QlxResponse response);
  // Removes the ticket's own entry (not a later one under the same id).
  void remove(const Ticket& ticket);
  // Fails every waiter at once with ConnectionClosed, and every later one:
  // nothing can answer them.
  void fail_all();
  // Awaits the response up to `timeout`; a request that times out leaves the
  // table. Throws QlxError::timeout (the limit in ms) or QlxError::connection_closed.
  // The table must outlive the await.
  zuv::platform::Async<QlxResponse> wait(Ticket ticket, std::chrono::milliseconds timeout);

  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t serial;
    zuv::platform::OneshotSender<QlxResponse> tx;
  };
  mutable std::mutex mu_;
  std::uint64_t next_serial_ = 0;
  bool closed_ = false;
  std::map<std::string, Entry> entries_;
};

}  // namespace zuv_qlx::transport
