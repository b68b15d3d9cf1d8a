#pragma once
// The lane library's one error type. Every variant has a fixed display text,
// which is also what() and the zuv::Error message; code tells variants apart
// by variant(), never by the text. Each variant is also one of the common error
// kinds (Timeout is Timeout, LaneNotFound NotFound, a command's failure keeps
// the kind of what the command threw), so transient() holds.
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "platform/error.hpp"

namespace zuv_lane {

class LaneError : public zuv::Error {
 public:
  enum class Kind { LaneNotFound, QueueError, ConfigError, CommandError, Timeout, ShutdownInProgress, Other };

  static LaneError lane_not_found(const std::string& lane_id);
  static LaneError queue_error(const std::string& text);
  static LaneError config_error(const std::string& text);
  // A command's own failure text: it came from outside, so its common kind is Remote.
  static LaneError command_error(const std::string& text);
  // What a command threw: its text, and the kind of a zuv::Error.
  static LaneError command_failed(const std::exception& e);
  // A command error that no second run can change (a refusal): the lane
  // settles it at once, without retries.
  static LaneError command_refused(const std::string& text);
  static LaneError timeout(std::chrono::nanoseconds limit);
  static LaneError shutdown_in_progress();
  static LaneError other(const std::string& text);

  Kind variant() const { return kind_; }
  // The text the variant carries (the lane id, the message); empty for
  // Timeout and ShutdownInProgress.
  const std::string& detail() const { return detail_; }
  // The time limit of a Timeout; zero for the other kinds.
  std::chrono::nanoseconds limit() const { return limit_; }
  // Retrying cannot help: the command was refused (its common kind is Refused).
  bool is_final() const { return kind() == zuv::ErrorKind::Refused; }

 private:
  LaneError(Kind kind, std::string display, std::string detail, std::chrono::nanoseconds limit,
            std::optional<zuv::ErrorKind> common = std::nullopt);
  Kind kind_;
  std::string detail_;
  std::chrono::nanoseconds limit_{0};
};

// The variant's name, as the error's debug form shows it ("LaneNotFound").
const char* kind_name(LaneError::Kind kind);

// A duration in the largest of the units s, ms, µs, ns in which it is at
// least 1, without trailing zeros: "30s", "1.5s", "100ms", "0ns".
std::string short_duration(std::chrono::nanoseconds d);

}  // namespace zuv_lane
