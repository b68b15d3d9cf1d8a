#pragma once
// The generic error value used inside the library: a message with an optional
// chain of causes. Wrapping an error makes a new message whose cause is the old one.
// Two flags are set where the failure happens and read instead of the text:
// cancelled (a token ended the work) and transient (trying again may help).
// A wrapping error takes both from its cause.
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace zuv {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, const Error& cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(cause)),
        cancelled_(cause.cancelled_), transient_(cause.transient_) {}
  Error(std::string message, std::shared_ptr<const Error> cause)
      : message_(std::move(message)), cause_(std::move(cause)) {
    if (cause_) {
      cancelled_ = cause_->cancelled_;
      transient_ = cause_->transient_;
    }
  }

  // The failure of work that a cancellation token ended.
  static Error cancelled(std::string message = "Operation cancelled by user") {
    Error e(std::move(message));
    e.cancelled_ = true;
    return e;
  }
  // A failure that trying again may get past (time-out, refused or reset
  // connection, EAGAIN).
  static Error transient_failure(std::string message) {
    Error e(std::move(message));
    e.transient_ = true;
    return e;
  }

  // Wraps any exception: a zuv::Error keeps its chain, anything else becomes a
  // cause carrying its what() text.
  static Error wrap(std::string message, const std::exception& cause);
  static Error from_current(std::string message);  // wraps std::current_exception()
  // The same failure told in other words: the flags and the cause stay.
  Error with_message(std::string message) const {
    Error e(*this);
    e.message_ = std::move(message);
    return e;
  }

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }
  std::shared_ptr<const Error> cause_ptr() const noexcept { return cause_; }
  bool is_cancelled() const noexcept { return cancelled_; }
  bool transient() const noexcept { return transient_; }

  // "message: cause: cause-of-cause" (outermost first)
  std::string long_form() const;
  // what() is the message alone, as a plain display shows it
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  bool cancelled_ = false;
  bool transient_ = false;
};

// The OS error codes after which trying again may help: EAGAIN, ETIMEDOUT,
// ECONNREFUSED, ECONNRESET, EPIPE, ENETUNREACH, EHOSTUNREACH.
bool transient_errno(int code) noexcept;

}  // namespace zuv
