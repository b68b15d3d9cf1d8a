#pragma once
// A harness run as a child process, spoken to with one compact JSON message
// per line on its standard input and output. A reader task routes response
// lines to the waiting requests by id (skipping, with a warning in the log,
// a line that is not UTF-8) and reaps the child once its output ends. Dropping the transport closes the child's input (its cue to exit)
// and stops and joins the reader, so no task of the transport outlives it;
// the child is neither killed nor left as a zombie.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "harness/src/transport/transport.hpp"
#include "platform/cancel.hpp"
#include "platform/runtime.hpp"

namespace zuv_qlx::transport::stdio {

class StdioTransport final : public TransportLayer {
 public:
  // Starts `program` (looked up on PATH without a "/") with `args`, standard
  // error inherited. Throws QlxError::transport "Failed to spawn process: {}".
  static std::shared_ptr<StdioTransport> spawn(const std::string& program, const std::vector<std::string>& args,
                                               std::chrono::milliseconds response_timeout = kResponseTimeout);

  ~StdioTransport() override;

  // Throws QlxError: Serialization, Io (write failed), Timeout, ConnectionClosed.
  QlxResponse send_request(QlxRequest request) override;
  void send_notification(QlxNotification notification) override;
  // Does nothing: the child keeps running and its input stays open.
  void close() override;

  int child_pid() const { return pid_; }
  std::size_t pending_count() const { return pending_.size(); }

  struct Child;

 private:
  StdioTransport();
  void start_reader(int stdout_fd);
  void write_line(const std::string& json);

  std::mutex stdin_mu_;
  int stdin_fd_ = -1;
  std::unique_ptr<Child> child_;
  PendingRequests pending_;
  std::chrono::milliseconds timeout_{kResponseTimeout};
  int pid_ = -1;
  // Closing stop_write_ (and cancelling stop_) tells the reader to end.
  int stop_read_ = -1, stop_write_ = -1;
  zuv::platform::CancellationToken stop_;
  zuv::platform::Task<void> reader_;
};

}  // namespace zuv_qlx::transport::stdio
