#pragma once
// The generic error value used inside the library: a message with an optional
// chain of causes. Wrapping an error makes a new message whose cause is the old one.
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace zuv {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, const Error& cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(cause)) {}
  Error(std::string message, std::shared_ptr<const Error> cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}

  // Wraps any exception: a zuv::Error keeps its chain, anything else becomes a
  // cause carrying its what() text.
  static Error wrap(std::string message, const std::exception& cause);
  static Error from_current(std::string message);  // wraps std::current_exception()

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }
  std::shared_ptr<const Error> cause_ptr() const noexcept { return cause_; }

  // "message: cause: cause-of-cause" (outermost first)
  std::string long_form() const;
  // what() is the message alone, as a plain display shows it
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace zuv
