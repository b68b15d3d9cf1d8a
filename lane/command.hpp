#pragma once
// The unit of work of a lane and the outcome it hands back.
#include <optional>
#include <string>
#include <variant>

#include "lane/error.hpp"
#include "platform/async.hpp"
#include "platform/cancel.hpp"
#include "platform/json/value.hpp"
#include "platform/unique_function.hpp"

namespace zuv_lane {

// A command's final outcome, as its submitter receives it.
using CommandResult = std::variant<zuv::Value, LaneError>;

// Where a command's final outcome goes: called once, with the outcome, or
// with nothing when the queue drops the command unanswered. It runs on the
// thread that settles the command and must be short.
using ResultHandler = zuv::platform::UniqueFunction<void(std::optional<CommandResult>)>;

// Holds a ResultHandler and calls it exactly once: with the outcome, or empty
// when dropped before one came. Move-only.
class ResultSink {
 public:
  ResultSink() = default;
  explicit ResultSink(ResultHandler h) : h_(std::move(h)) {}
  ResultSink(ResultSink&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  ResultSink& operator=(ResultSink&& o) noexcept {
    if (this != &o) {
      drop();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~ResultSink() { drop(); }

  void send(CommandResult r) {
    if (auto h = std::exchange(h_, nullptr)) h(std::move(r));
  }

 private:
  void drop() {
    if (auto h = std::exchange(h_, nullptr)) h(std::nullopt);
  }
  ResultHandler h_;
};

class Command {
 public:
  virtual ~Command() = default;
  // Runs the work, awaited on the runtime's workers: work that waits awaits,
  // holding no thread meanwhile, and work that blocks by nature (a Python
  // callable) hands itself to the blocking pool (platform::on_blocking_pool).
  // May run more than once (retries), and a run that outlives the lane's
  // time limit may still be going when the next one starts, so it must be
  // safe to run concurrently. `cancel` outlives the await and fires when the
  // time limit passes; a run should then stop promptly. Failure: throws
  // LaneError (a final one, LaneError::command_refused, is not retried); any
  // other exception counts as LaneError::CommandError with its message.
  virtual zuv::platform::Async<zuv::Value> execute(const zuv::platform::CancellationToken& cancel) = 0;
  virtual std::string command_type() const = 0;
};

}  // namespace zuv_lane
