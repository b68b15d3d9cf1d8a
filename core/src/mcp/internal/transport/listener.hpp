#pragma once
// The notification listener of the two HTTP transports: a coroutine that
// keeps a GET event stream open, turns its events into notifications on a channel (dropped when
// the channel is full, so replies are never held up) and reopens the stream
// after 500 ms, doubling up to 30 s while attempts fail; the server's own
// requests on it are answered. Also the small helpers both transports use
// for replies.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mcp/jsonrpc.hpp"
#include "mcp/transport/transport.hpp"
#include "platform/async.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"

namespace zuv::mcp::transport {

enum class ListenerKind {
  Sse,         // a refused stream is asked for again
  Streamable,  // a refused stream is never asked for again
};

// Sends the client's answer to a request of the server's back to the server;
// reports its own failures (a server that is gone cannot be told anything).
using AnswerSender = std::function<platform::Async<void>(std::string answer)>;

// Starts the listener of a transport on `stream_url`, spawned on the
// workers, whose loop runs the stream's transfer: its notifications are read
// from the receiver put in `slot`. It runs until `stop` is cancelled, the
// transport is disconnected or the notifications' receiver is gone.
void start_notification_listener(ListenerKind kind, std::string stream_url,
                                 std::shared_ptr<platform::http::Client> client, NotificationSlot& slot,
                                 std::shared_ptr<std::atomic<bool>> connected, platform::CancellationToken stop,
                                 AnswerSender answer);

// The answers sent by `send` of `transport` while it lives: the listener
// holds the transport only while it answers, so the transport's release
// still stops it.
template <class Transport>
AnswerSender answer_while_alive(const std::shared_ptr<Transport>& transport,
                                platform::Async<void> (Transport::*send)(std::string)) {
  return [weak = std::weak_ptr<Transport>(transport), send](std::string body) -> platform::Async<void> {
    if (auto self = weak.lock()) co_await ((*self).*send)(std::move(body));
  };
}

// One event of a server's stream other than the reply being waited for: a
// request of the server's is answered (write_answer, as on every transport),
// a notification goes to `tx` when one is given (dropped when it is full);
// anything else is passed over. False once the channel's receiver is gone.
platform::Async<bool> take_event(const std::string& event_data, const AnswerSender& answer,
                                 platform::Sender<McpNotification>* tx);

bool ok_status(int status);
// "{what}: {the cause's message}", of the cause's kind and with the cause's
// own causes: the message alone, which the manager records and a session
// shows, then names why a request failed (curl's reason, an untrusted
// certificate, a refused connection, the idle time-out).
Error failed_because(const std::string& what, const std::exception& cause);
// The configured headers as the client's defaults, with the given ones first.
platform::http::Client build_client(const std::map<std::string, std::string>& headers, std::uint64_t timeout_secs,
                                    platform::http::Headers first = {});

}  // namespace zuv::mcp::transport
