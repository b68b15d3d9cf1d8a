/*
 * Builds the harness library's failure type. Each named factory hands its variant and text to the
 * private constructor, which derives the display text and the common error kind from the variant
 * for the base class, and keeps the raw detail and time limit beside them. Both derivations are
 * switches over the variant, so a new variant needs a case in each as well as a factory.
 */
#include "harness/src/error.hpp"

namespace zuv_qlx::error {

namespace {

// The number matters only to Timeout, where 1500 gives "Timeout after 1500ms"; ConnectionClosed
// uses neither the number nor the detail.
std::string display(QlxErrorKind kind, const std::string& detail, std::uint64_t ms) {
  switch (kind) {
    case QlxErrorKind::Transport: return "Transport error: " + detail;
    case QlxErrorKind::Protocol: return "Protocol error: " + detail;
    case QlxErrorKind::AuthenticationFailed: return "Authentication failed: " + detail;
    case QlxErrorKind::Timeout: return "Timeout after " + std::to_string(ms) + "ms";
    case QlxErrorKind::InvalidEventType: return "Invalid event type: " + detail;
    case QlxErrorKind::InvalidDecision: return "Invalid decision: " + detail;
    case QlxErrorKind::Serialization: return "Serialization error: " + detail;
    case QlxErrorKind::Io: return "IO error: " + detail;
    case QlxErrorKind::ConnectionClosed: return "Connection closed";
    case QlxErrorKind::CapabilityNotSupported: return "Capability not supported: " + detail;
    case QlxErrorKind::Other: return detail;
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new variant lacks its case.
  return detail;
}

// Where a harness failure crosses into the library it is one of the common kinds.
zuv::ErrorKind common_kind(QlxErrorKind kind) {
  // Several variants share one common kind, so the mapping cannot be reversed; code that needs the
  // exact variant reads kind_.
  switch (kind) {
    case QlxErrorKind::Transport:
    case QlxErrorKind::ConnectionClosed: return zuv::ErrorKind::Unavailable;
    case QlxErrorKind::Protocol:
    case QlxErrorKind::InvalidEventType:
    case QlxErrorKind::InvalidDecision:
    case QlxErrorKind::CapabilityNotSupported: return zuv::ErrorKind::Protocol;
    case QlxErrorKind::AuthenticationFailed: return zuv::ErrorKind::Refused;
    case QlxErrorKind::Timeout: return zuv::ErrorKind::Timeout;
    case QlxErrorKind::Serialization: return zuv::ErrorKind::Serialization;
    case QlxErrorKind::Io: return zuv::ErrorKind::Io;
    case QlxErrorKind::Other: return zuv::ErrorKind::Internal;
  }
  return zuv::ErrorKind::Internal;
}

}  // namespace

// The base class is initialised before the members, so display reads the detail before it is moved
// into detail_. A move any earlier could leave the message without its text.
QlxError::QlxError(QlxErrorKind kind, std::string detail, std::uint64_t ms)
    : zuv::Error(common_kind(kind), display(kind, detail, ms)),
      kind_(kind),
      detail_(std::move(detail)),
      timeout_ms_(ms) {}

QlxError QlxError::transport(std::string t) { return {QlxErrorKind::Transport, std::move(t)}; }
QlxError QlxError::protocol(std::string t) { return {QlxErrorKind::Protocol, std::move(t)}; }
QlxError QlxError::authentication_failed(std::string t) { return {QlxErrorKind::AuthenticationFailed, std::move(t)}; }
// The detail stays empty; the limit is kept as a number and also appears in the message.
QlxError QlxError::timeout(std::uint64_t ms) { return {QlxErrorKind::Timeout, {}, ms}; }
QlxError QlxError::invalid_event_type(std::string t) { return {QlxErrorKind::InvalidEventType, std::move(t)}; }
QlxError QlxError::invalid_decision(std::string t) { return {QlxErrorKind::InvalidDecision, std::move(t)}; }
QlxError QlxError::serialization(std::string t) { return {QlxErrorKind::Serialization, std::move(t)}; }
QlxError QlxError::io(std::string t) { return {QlxErrorKind::Io, std::move(t)}; }
QlxError QlxError::connection_closed() { return {QlxErrorKind::ConnectionClosed, {}}; }
QlxError QlxError::capability_not_supported(std::string t) {
  return {QlxErrorKind::CapabilityNotSupported, std::move(t)};
}
QlxError QlxError::other(std::string t) { return {QlxErrorKind::Other, std::move(t)}; }

}  // namespace zuv_qlx::error
