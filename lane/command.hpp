#pragma once
// The unit of work of a lane and the outcome it hands back.
#include <string>
#include <variant>

#include "lane/error.hpp"
#include "platform/cancel.hpp"
#include "platform/json/value.hpp"

namespace zuv_lane {

// A command's final outcome, as its submitter receives it.
using CommandResult = std::variant<zuv::Value, LaneError>;

class Command {
 public:
  virtual ~Command() = default;
  // Runs the work. May run more than once (retries), and a run that outlives
  // the lane's time limit may still be going when the next one starts, so it
  // must be safe to call concurrently. `cancel` fires when the time limit
  // passes; a run should then stop promptly. Failure: throws LaneError; any
  // other exception counts as LaneError::CommandError with its message.
  virtual zuv::Value execute(const zuv::platform::CancellationToken& cancel) = 0;
  virtual std::string command_type() const = 0;
};

}  // namespace zuv_lane
