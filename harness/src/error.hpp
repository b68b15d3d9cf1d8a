#pragma once
// QlxError: the one failure type of the harness protocol library (records,
// transports, client). Its message() is the display text of its variant; code
// that must tell failures apart looks at variant(), never at the text. Each
// variant is also one of the common error kinds (Timeout is Timeout, a transport
// failure or a closed connection Unavailable, ...), so transient() holds.
#include <cstdint>
#include <string>

#include "platform/error.hpp"

namespace zuv_qlx::error {

enum class QlxErrorKind {
  Transport,
  Protocol,
  AuthenticationFailed,
  Timeout,
  InvalidEventType,
  InvalidDecision,
  Serialization,
  Io,
  ConnectionClosed,
  CapabilityNotSupported,
  Other,
};

class QlxError : public zuv::Error {
 public:
  static QlxError transport(std::string text);
  static QlxError protocol(std::string text);
  static QlxError authentication_failed(std::string text);
  static QlxError timeout(std::uint64_t ms);
  static QlxError invalid_event_type(std::string text);
  static QlxError invalid_decision(std::string text);
  // The JSON reader's or writer's message.
  static QlxError serialization(std::string json_error);
  // The operating system's error text.
  static QlxError io(std::string os_error);
  static QlxError connection_closed();
  static QlxError capability_not_supported(std::string text);
  static QlxError other(std::string text);

  QlxErrorKind variant() const noexcept { return kind_; }
  // What the variant carries: its text (empty for ConnectionClosed and Timeout).
  const std::string& detail() const noexcept { return detail_; }
  // With Timeout: the time limit that ran out.
  std::uint64_t timeout_ms() const noexcept { return timeout_ms_; }

 private:
  QlxError(QlxErrorKind kind, std::string detail, std::uint64_t ms = 0);
  QlxErrorKind kind_;
  std::string detail_;
  std::uint64_t timeout_ms_;
};

}  // namespace zuv_qlx::error

namespace zuv_qlx {
using error::QlxError;
using error::QlxErrorKind;
}  // namespace zuv_qlx
