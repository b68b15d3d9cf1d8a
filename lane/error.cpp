/*
 * Builds the lane errors through named factories, each fixing the variant, the display text and
 * the detail. The private constructor also gives every error a common kind, taken from the variant
 * unless the factory passes one. That kind decides whether a failed command may be retried. Time
 * limits are printed by short_duration.
 */
#include "lane/error.hpp"

#include <cstdint>

namespace zuv_lane {

namespace {
// Where a lane failure crosses into the library it is one of the common kinds.
zuv::ErrorKind common_kind(LaneError::Kind kind) {
  // There is no default label, so a compiler that checks enum switches can point out a new variant
  // missing here.
  switch (kind) {
    case LaneError::Kind::LaneNotFound: return zuv::ErrorKind::NotFound;
    case LaneError::Kind::ConfigError: return zuv::ErrorKind::Config;
    case LaneError::Kind::CommandError: return zuv::ErrorKind::Remote;
    case LaneError::Kind::Timeout: return zuv::ErrorKind::Timeout;
    case LaneError::Kind::QueueError:
    case LaneError::Kind::ShutdownInProgress:
    case LaneError::Kind::Other: return zuv::ErrorKind::Internal;
  }
  return zuv::ErrorKind::Internal;
}
}  // namespace

// A given `common` wins over the variant's usual kind; it changes how the error is classed, not
// variant().
LaneError::LaneError(Kind kind, std::string display, std::string detail, std::chrono::nanoseconds limit,
                     std::optional<zuv::ErrorKind> common)
    : zuv::Error(common.value_or(common_kind(kind)), std::move(display)),
      kind_(kind),
      detail_(std::move(detail)),
      limit_(limit) {}

LaneError LaneError::command_failed(const std::exception& e) {
  // Null when the exception is not a zuv::Error; the kind is then Remote. A zuv::Error of kind
  // Refused stays Refused, so is_final() holds and the command is not retried.
  const auto* z = dynamic_cast<const zuv::Error*>(&e);
  return LaneError(Kind::CommandError, std::string("Command execution error: ") + e.what(), e.what(), {},
                   z ? std::optional(z->kind()) : std::nullopt);
}

LaneError LaneError::lane_not_found(const std::string& lane_id) {
  return LaneError(Kind::LaneNotFound, "Lane not found: " + lane_id, lane_id, {});
}
LaneError LaneError::queue_error(const std::string& text) {
  return LaneError(Kind::QueueError, "Queue error: " + text, text, {});
}
LaneError LaneError::config_error(const std::string& text) {
  return LaneError(Kind::ConfigError, "Configuration error: " + text, text, {});
}
LaneError LaneError::command_error(const std::string& text) {
  return LaneError(Kind::CommandError, "Command execution error: " + text, text, {});
}
LaneError LaneError::command_refused(const std::string& text) {
  // Refused replaces the usual Remote; is_final() looks at this kind, not at the text.
  return LaneError(Kind::CommandError, "Command execution error: " + text, text, {}, zuv::ErrorKind::Refused);
}
LaneError LaneError::timeout(std::chrono::nanoseconds limit) {
  return LaneError(Kind::Timeout, "Command timed out after " + short_duration(limit), "", limit);
}
LaneError LaneError::shutdown_in_progress() {
  return LaneError(Kind::ShutdownInProgress, "Queue is shutting down, not accepting new commands", "", {});
}
LaneError LaneError::other(const std::string& text) { return LaneError(Kind::Other, text, text, {}); }

const char* kind_name(LaneError::Kind kind) {
  switch (kind) {
    case LaneError::Kind::LaneNotFound: return "LaneNotFound";
    case LaneError::Kind::QueueError: return "QueueError";
    case LaneError::Kind::ConfigError: return "ConfigError";
    case LaneError::Kind::CommandError: return "CommandError";
    case LaneError::Kind::Timeout: return "Timeout";
    case LaneError::Kind::ShutdownInProgress: return "ShutdownInProgress";
    case LaneError::Kind::Other: return "Other";
  }
  return "Other";
}

std::string short_duration(std::chrono::nanoseconds d) {
  // A negative duration counts as zero and prints as "0ns".
  std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  struct Unit {
    std::uint64_t size;
    int digits;
    const char* name;
  };
  // Largest unit first, since the first match wins. `digits` is the number of zeros in `size`, the
  // full width of a remainder.
  static constexpr Unit units[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "\xC2\xB5s"}, {1, 0, "ns"}};
  for (const Unit& u : units) {
    // The ns row is never skipped, so zero ends there too.
    if (ns < u.size && u.size != 1) continue;
    std::string out = std::to_string(ns / u.size);
    std::uint64_t frac = ns % u.size;
    if (frac != 0) {
      // Leading zeros of the remainder matter: 1,050,000,000 ns gives 1 and 50,000,000, padded to
      // "050000000", trimmed to "05", so "1.05s". A non-zero remainder has a digit that stops the
      // trimming.
      std::string digits = std::to_string(frac);
      digits.insert(0, static_cast<std::size_t>(u.digits) - digits.size(), '0');
      while (digits.back() == '0') digits.pop_back();
      out += "." + digits;
    }
    return out + u.name;
  }
  return "0ns";
}

}  // namespace zuv_lane
