/*
 * Builds errors from other exceptions and from system error codes, and renders a chain of causes
 * as text. A code gets its kind from system_error_kind, which passes generic and system values on
 * to errno_kind; where it gives nothing, wrap falls back to Internal and os to Io.
 */
#include "platform/error.hpp"

#include <cerrno>

namespace zuv {

Error Error::wrap(std::string message, const std::exception& cause) {
  // Tested first, since the path below keeps only the what() text of the cause.
  if (auto* e = dynamic_cast<const Error*>(&cause)) return Error(std::move(message), *e);
  ErrorKind kind = ErrorKind::Internal;
  if (auto* s = dynamic_cast<const std::system_error*>(&cause)) kind = system_error_kind(s->code()).value_or(kind);
  return Error(std::move(message), Error(kind, cause.what()));
}

std::string Error::long_form() const {
  std::string out = message_;
  for (const Error* c = cause(); c; c = c->cause()) {
    out += ": ";
    out += c->message();
  }
  return out;
}

Error Error::os(int errno_code) { return os(std::error_code(errno_code, std::generic_category())); }

Error Error::os(const std::error_code& code) {
  return Error(system_error_kind(code).value_or(ErrorKind::Io), code.message());
}

const char* error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Internal: return "Internal";
    case ErrorKind::Cancelled: return "Cancelled";
    case ErrorKind::Timeout: return "Timeout";
    case ErrorKind::Unavailable: return "Unavailable";
    case ErrorKind::Io: return "Io";
    case ErrorKind::Protocol: return "Protocol";
    case ErrorKind::Serialization: return "Serialization";
    case ErrorKind::Config: return "Config";
    case ErrorKind::Invalid: return "Invalid";
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::Refused: return "Refused";
    case ErrorKind::Remote: return "Remote";
  }
  // Reached only by a value that is no enumerator.
  return "Internal";
}

ErrorKind errno_kind(int code) noexcept {
  switch (code) {
    case ETIMEDOUT:
      return ErrorKind::Timeout;
    // Where the two macros are equal, a second label would be a duplicate case and not compile.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNREFUSED:
    case ECONNRESET:
    case EPIPE:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return ErrorKind::Unavailable;
    default:
      return ErrorKind::Io;
  }
}

std::optional<ErrorKind> system_error_kind(const std::error_code& code) noexcept {
  // Other categories number their failures in their own way, so their values must not be read as
  // errno.
  if (code.category() != std::generic_category() && code.category() != std::system_category()) return std::nullopt;
  return errno_kind(code.value());
}

}  // namespace zuv
