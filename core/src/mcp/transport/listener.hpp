#pragma once
// The notification listener of the two HTTP transports: keeps a GET event
// stream open, turns its events into notifications on a channel (dropped when
// the channel is full, so replies are never held up) and reopens the stream
// after 500 ms, doubling up to 30 s while attempts fail. Also the small
// helpers both transports use for replies.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "mcp/jsonrpc.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/http.hpp"

namespace zuv::mcp::transport {

enum class ListenerKind {
  Sse,         // a refused stream is asked for again
  Streamable,  // a refused stream is never asked for again
};

void run_notification_listener(ListenerKind kind, std::string stream_url, std::shared_ptr<platform::http::Client> client,
                               platform::Sender<McpNotification> tx, std::shared_ptr<std::atomic<bool>> connected,
                               platform::CancellationToken stop);

std::optional<McpNotification> notification_in(const std::string& event_data);
bool ok_status(int status);
// The configured headers as the client's defaults, with the given ones first.
platform::http::Client build_client(const std::map<std::string, std::string>& headers, std::uint64_t timeout_secs,
                                    platform::http::Headers first = {});

}  // namespace zuv::mcp::transport
