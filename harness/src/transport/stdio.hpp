#pragma once
// A harness run as a child process, spoken to with one compact JSON message
// per line on its standard input and output. Nothing holds a thread while it
// waits: a reader coroutine on a worker's loop routes response lines to the
// waiting requests by id (skipping, with a warning in the log, a line that is
// not UTF-8); once the output ends, the requests still waiting and any sent
// later fail at once (ConnectionClosed) and the child is reaped. A line the
// child's input cannot take at once is finished by a coroutine that awaits
// room in the pipe, and its sender awaits that. Dropping the transport closes the
// child's input (its cue to exit) and stops the reader, which holds nothing
// of the transport; the child is neither killed nor left as a zombie.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "harness/src/transport/transport.hpp"

namespace zuv_qlx::transport::stdio {

class StdioTransport final : public TransportLayer {
 public:
  // Starts `program` (looked up on PATH without a "/") with `args`, standard
  // error inherited. Throws QlxError::transport "Failed to spawn process: {}".
  static std::unique_ptr<StdioTransport> spawn(const std::string& program, const std::vector<std::string>& args,
                                               std::chrono::milliseconds response_timeout = kResponseTimeout);

  ~StdioTransport() override;

  // The await throws QlxError: Serialization, Io (write failed), Timeout, ConnectionClosed.
  zuv::platform::Async<QlxResponse> send_request(QlxRequest request) override;
  zuv::platform::Async<void> send_notification(QlxNotification notification) override;
  // Does nothing: the child keeps running and its input stays open.
  zuv::platform::Async<void> close() override;

  int child_pid() const { return pid_; }
  std::size_t pending_count() const;

  struct Output;  // shared with the reader coroutine
  struct Input;   // shared with the coroutine that finishes lines

 private:
  StdioTransport() = default;

  std::shared_ptr<Output> output_;
  std::shared_ptr<Input> input_;
  std::chrono::milliseconds timeout_{kResponseTimeout};
  int pid_ = -1;
};

}  // namespace zuv_qlx::transport::stdio
