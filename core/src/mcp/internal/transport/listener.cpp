/*
 * Keeps a GET event stream open for an HTTP transport and routes what arrives on it.
 * start_notification_listener makes the channel, leaves its receiver in the slot and spawns a
 * detached coroutine that owns the sender. That coroutine feeds chunks to an SSE framer and passes
 * complete events to take_event, which answers requests, queues notifications and reports when the
 * receiver is gone. Its ties to the transport are the connected flag, the cancellation token, the
 * client and the answer callback. The other helpers build that client and word failures for the
 * transports.
 */
#include "mcp/internal/transport/listener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "llm/http_client.hpp"
#include "platform/await.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/sse.hpp"
#include "platform/text.hpp"

namespace zuv::mcp::transport {

namespace http = platform::http;
namespace log = platform::log;

namespace {
constexpr const char* kListenerLog = "zuv::mcp::transport";
constexpr std::size_t kNotificationCapacity = 256;
}

bool ok_status(int s) { return s >= 200 && s <= 299; }

Error failed_because(const std::string& what, const std::exception& cause) {
  if (const auto* e = dynamic_cast<const Error*>(&cause)) return e->with_message(fmt::format("{}: {}", what, e->message()));
  // For an exception that is no Error, wrap serves only to find the kind; the text is put together
  // here so that the cause's words stand in the message itself.
  return Error(Error::wrap(what, cause).kind(), fmt::format("{}: {}", what, cause.what()));
}

platform::Async<bool> take_event(const std::string& data, const AnswerSender& answer,
                                 platform::Sender<McpNotification>* tx) {
  // An event without data holds no message, so it is skipped before the parser could report it as
  // malformed.
  if (data.empty()) co_return true;
  JsonRpcIncoming message;
  try {
    message = read_incoming(data);
  } catch (const std::exception& e) {
    log::debug(kListenerLog, "Failed to parse SSE data as JSON-RPC message", {{"error", std::string(e.what())}});
    // Still true after a malformed event: false would make the listener end for good.
    co_return true;
  }
  if (const auto* request = std::get_if<JsonRpcServerRequest>(&message)) {
    co_await answer(write_answer(*request));
  } else if (const auto* n = std::get_if<JsonRpcNotification>(&message); n && tx) {
    // Any result but Closed counts as success, a full channel included, so a slow reader loses
    // notifications but does not hold up the stream.
    if (tx->try_send(McpNotification::from_json_rpc(*n)) == platform::Sender<McpNotification>::TrySend::Closed)
      co_return false;
  }
  co_return true;
}

http::Client build_client(const std::map<std::string, std::string>& headers, std::uint64_t timeout_secs,
                          http::Headers first) {
  for (const auto& [name, value] : headers) {
    if (!http::valid_header_name(name) || !http::valid_header_value(value)) continue;  // left out silently
    const std::string lower = platform::ascii_lower(name);
    // Names are compared without case, so a configured "accept" replaces a given "Accept" instead
    // of being sent beside it.
    std::erase_if(first, [&lower](const auto& h) { return platform::ascii_lower(h.first) == lower; });
    first.emplace_back(name, value);
  }
  try {
    // Capped at one year, 31,536,000 seconds, so that a huge unsigned setting cannot overflow the
    // signed count of std::chrono::seconds.
    const auto secs = std::min<std::uint64_t>(timeout_secs, 365ULL * 24 * 3600);
    return llm::build_http_client(std::chrono::seconds(secs), first);
  } catch (const std::exception& e) {
    throw failed_because("Failed to build HTTP client", e);
  }
}

namespace {

platform::Async<void> run_notification_listener(ListenerKind kind, std::string stream_url,
                                                std::shared_ptr<http::Client> client,
                                                platform::Sender<McpNotification> tx,
                                                std::shared_ptr<std::atomic<bool>> connected,
                                                platform::CancellationToken stop, AnswerSender answer) {
  const bool sse = kind == ListenerKind::Sse;
  std::uint64_t delay_ms = 500;
  while (connected->load() && !stop.is_cancelled()) {
    http::Request req;
    req.url = stream_url;
    req.headers = {{"Accept", "text/event-stream"}};
    req.cancel = stop;
    try {
      auto resp = co_await client->send_streaming(req);
      if (!ok_status(resp.status())) {
        const std::string status = http::status_display(resp.status());
        // Only a refusing status ends a Streamable listener. A connection that fails outright
        // lands in the catch below and is tried again for either kind.
        if (!sse) {
          log::debug(kListenerLog,
                     fmt::format("Streamable HTTP GET SSE not supported by server (status {}), skipping", status),
                     {{"status", status}});
          co_return;
        }
        log::warn(kListenerLog, "SSE connection failed with status", {{"status", status}});
      } else {
        delay_ms = 500;
        platform::SseFramer framer;
        try {
          while (auto chunk = co_await resp.next_chunk()) {
            // The transport may have been disconnected while this coroutine waited for the chunk;
            // its events are then not delivered.
            if (!connected->load()) co_return;
            framer.append(*chunk);
            while (auto ev = framer.next_event())
              if (!co_await take_event(ev->data, answer, &tx)) co_return;
          }
        } catch (const std::exception& e) {
          // Cancelling `stop` can surface here as an exception from the transfer; that is an
          // ordinary end and is not logged.
          if (stop.is_cancelled()) co_return;
          log::warn(kListenerLog, sse ? "SSE stream error" : "Streamable HTTP SSE stream error",
                    {{"error", std::string(e.what())}});
        }
      }
    } catch (const std::exception& e) {
      if (stop.is_cancelled()) co_return;
      if (sse) log::warn(kListenerLog, "SSE connection failed", {{"error", std::string(e.what())}});
      else log::debug(kListenerLog, "Streamable HTTP SSE GET failed", {{"error", std::string(e.what())}});
    }
    if (!connected->load()) co_return;
    // The sleep watches `stop` too, so that cancelling need not wait out a delay of up to 30
    // seconds.
    if (!co_await platform::sleep_async(std::chrono::milliseconds(delay_ms), &stop)) co_return;
    // Waits run 500, 1000, 2000 and so on to 16000, then 30000 in place of 32000. An accepted
    // stream sets the delay back, so one that later breaks off is reopened after 500 ms.
    delay_ms = std::min<std::uint64_t>(delay_ms * 2, 30000);
  }
}

}  // namespace

void start_notification_listener(ListenerKind kind, std::string stream_url, std::shared_ptr<http::Client> client,
                                 NotificationSlot& slot, std::shared_ptr<std::atomic<bool>> connected,
                                 platform::CancellationToken stop, AnswerSender answer) {
  auto [tx, rx] = platform::channel<McpNotification>(kNotificationCapacity);
  // `slot` is used only here, before the spawn. The detached coroutine can outlive the transport,
  // so it gets its arguments by value or shared pointer and never a reference to the slot.
  slot.fill(std::move(rx));
  platform::spawn(run_notification_listener(kind, std::move(stream_url), std::move(client), std::move(tx),
                                            std::move(connected), std::move(stop), std::move(answer)))
      .detach();
}

}  // namespace zuv::mcp::transport
