#pragma once
// MCP over a child process's standard input and output: one compact JSON
// message per line, replies matched to requests by id, every request bounded
// by the server's time limit. The server's own requests are answered (a ping
// with an empty result, anything else with "Method not found") and never
// taken for replies. Nothing holds a thread while it waits: one reader
// coroutine per connection, on a worker's event loop, reads the server's
// output and hands each reply to the request awaiting it; a line the pipe
// cannot take at once is finished by a coroutine that awaits room in it.
// When the server's output ends or the child exits, every waiting request
// fails at once and the transport counts as disconnected, as does one message
// past its size limit. The child is killed and reaped at close or when the
// transport goes. In a forked child of the process that started the server
// the transport is inherited: it sends nothing and leaves the server alone.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/types.h>
#include <string>
#include <vector>

#include "mcp/transport/transport.hpp"
#include "platform/subprocess.hpp"

namespace zuv::mcp::transport::stdio {

class StdioTransport final : public McpTransport {
 public:
  // Starts the server (host environment plus `env`, host working directory,
  // standard error inherited). Throws zuv::Error "Failed to spawn MCP server: {command} {args}".
  static std::shared_ptr<StdioTransport> spawn_with_timeout(const std::string& command,
                                                            const std::vector<std::string>& args,
                                                            const std::map<std::string, std::string>& env,
                                                            std::uint64_t timeout_secs);
  ~StdioTransport() override;

  platform::Async<JsonRpcResponse> request(JsonRpcRequest request) override;
  platform::Async<void> notify(JsonRpcNotification notification) override;
  platform::Receiver<McpNotification> notifications() override;
  platform::Async<void> close() override;
  // False after close, once the server's output has ended or the child has
  // exited, and in a forked child.
  bool is_connected() const override;
  bool inherited() const override;

  // Requests waiting for their reply (for tests: no entry outlives its request).
  std::size_t pending_count() const;

  struct Pending;  // shared with the reader coroutine
  struct Child;    // shared with the reader coroutine
  struct Writer;   // shared with the coroutine that finishes lines

 private:
  StdioTransport() = default;
  // Kills and reaps the child; its end ends the reader.
  void shut();
  // "MCP server exited: ..." once the server is gone, else `otherwise`.
  [[noreturn]] void fail(const char* otherwise) const;

  std::shared_ptr<Child> child_;
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<Pending> pending_;
  NotificationSlot notifications_;
  std::atomic<bool> connected_{true};
  std::uint64_t timeout_secs_ = 60;
  pid_t owner_ = -1;  // the process that started the server
};

}  // namespace zuv::mcp::transport::stdio
