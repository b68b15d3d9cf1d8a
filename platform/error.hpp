#pragma once
// The generic error value used inside the library: a kind, a message and an
// optional chain of causes. Wrapping an error makes a new message whose cause
// is the old one, and the wrapper takes the cause's kind. Code decides by the
// kind (is it cancelled? may a second try help?), never by the text. It is
// the one root of the project's errors: the others (CodeError, JsonError,
// hcl::ParseError, ...) derive from it and keep its kind(); a variant of
// their own goes by another name (CodeError::variant(), ...).
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace zuv {

// What went wrong, as far as the code that failed can tell.
enum class ErrorKind {
  Internal,       // our own failure of no other kind (an unexpected state, a broken rule)
  Cancelled,      // a cancellation token ended the work
  Timeout,        // a time limit ran out
  Unavailable,    // a peer or resource that may come back: a refused, reset or dropped connection, EAGAIN, busy
  Io,             // the operating system refused a file, pipe or process operation
  Protocol,       // a peer broke its wire format or protocol
  Serialization,  // JSON could not be read or written
  Config,         // a setting or definition is wrong
  Invalid,        // an argument or input that no second try can fix
  NotFound,       // a named thing does not exist
  Refused,        // a rule, a permission or a peer's authentication refused the work
  Remote,         // a peer's or a tool's failure in its own words: only its text tells more
};

// Trying again may get past a failure of this kind.
constexpr bool is_transient(ErrorKind kind) noexcept {
  return kind == ErrorKind::Timeout || kind == ErrorKind::Unavailable;
}
// As is_transient, but nothing for a Remote failure, whose text is all there
// is to judge it by.
constexpr std::optional<bool> transient_by_kind(ErrorKind kind) noexcept {
  if (kind == ErrorKind::Remote) return std::nullopt;
  return is_transient(kind);
}
// "Timeout", "NotFound", ...
const char* error_kind_name(ErrorKind kind) noexcept;

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind) {}
  Error(std::string message, const Error& cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(cause)), kind_(cause.kind_) {}
  Error(std::string message, std::shared_ptr<const Error> cause)
      : message_(std::move(message)), cause_(std::move(cause)) {
    if (cause_) kind_ = cause_->kind_;
  }

  // The failure of work that a cancellation token ended.
  static Error cancelled(std::string message = "Operation cancelled by user") {
    return Error(ErrorKind::Cancelled, std::move(message));
  }
  // A time limit that ran out.
  static Error timeout(std::string message) { return Error(ErrorKind::Timeout, std::move(message)); }
  // A connection or resource that may come back (refused, reset, EAGAIN).
  static Error unavailable(std::string message) { return Error(ErrorKind::Unavailable, std::move(message)); }
  // A failed system call in the system's words; Timeout, Unavailable or Io
  // by its code (see errno_kind).
  static Error os(int errno_code);
  static Error os(const std::error_code& code);

  // Wraps any exception: a zuv::Error keeps its chain, anything else becomes a
  // cause carrying its what() text (of the system's kind for a std::system_error).
  static Error wrap(std::string message, const std::exception& cause);
  // The same failure told in other words: the kind and the cause stay.
  Error with_message(std::string message) const {
    Error e(*this);
    e.message_ = std::move(message);
    return e;
  }
  // The same failure with another cause: the message and the kind stay.
  Error with_cause(std::shared_ptr<const Error> cause) const {
    Error e(*this);
    e.cause_ = std::move(cause);
    return e;
  }

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }
  std::shared_ptr<const Error> cause_ptr() const noexcept { return cause_; }
  ErrorKind kind() const noexcept { return kind_; }
  bool is_cancelled() const noexcept { return kind_ == ErrorKind::Cancelled; }
  bool transient() const noexcept { return is_transient(kind_); }

  // "message: cause: cause-of-cause" (outermost first)
  std::string long_form() const;
  // what() is the message alone, as a plain display shows it
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  ErrorKind kind_ = ErrorKind::Internal;
};

// The kind of a failed system call by its errno: ETIMEDOUT is Timeout;
// EAGAIN, ECONNREFUSED, ECONNRESET, EPIPE, ENETUNREACH and EHOSTUNREACH are
// Unavailable; the rest Io.
ErrorKind errno_kind(int code) noexcept;
// errno_kind of a code of the generic or system category; nothing for a code
// of another category.
std::optional<ErrorKind> system_error_kind(const std::error_code& code) noexcept;

}  // namespace zuv
