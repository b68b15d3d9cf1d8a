#pragma once
// CodeError: the public view of an error of the agent and session
// operations. kind() is the public kind that the display text tells;
// error_kind() is the common kind of the same failure (the wrapped error's),
// from which is_cancelled() and transient() follow. Callers decide by those,
// never by the text.
//
// Module base: what every module shares: the error of the public operations, the telemetry fields
// and cost records, and the meaning of a plain YAML scalar.
// May use: platform and common only.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/error.hpp"

namespace zuv {

class CodeError : public std::exception {
 public:
  enum class Kind { Config, Llm, Tool, Session, Security, Context, Mcp, Queue, Io, Serialization, Internal, Cancelled };

  static CodeError config(std::string msg) { return CodeError(Kind::Config, std::move(msg)); }
  static CodeError llm(std::string msg) { return CodeError(Kind::Llm, std::move(msg)); }
  static CodeError tool(std::string tool, std::string msg);
  static CodeError session(std::string msg) { return CodeError(Kind::Session, std::move(msg)); }
  static CodeError security(std::string msg) { return CodeError(Kind::Security, std::move(msg)); }
  static CodeError context(std::string msg) { return CodeError(Kind::Context, std::move(msg)); }
  static CodeError mcp(std::string msg) { return CodeError(Kind::Mcp, std::move(msg)); }
  static CodeError queue(std::string msg) { return CodeError(Kind::Queue, std::move(msg)); }
  // An operating-system I/O error; its text is the error's own.
  static CodeError io(const std::system_error& e);
  static CodeError io_text(std::string text);
  // A JSON reader or writer error, by its own text.
  static CodeError serialization(std::string json_error_text);
  // Wraps a generic error unchanged, kind and all; a cancelled one becomes
  // Cancelled.
  static CodeError internal(Error e);
  // Our own failure with no public kind of its own, shown as its text.
  static CodeError internal(std::string msg) { return internal(Error(std::move(msg))); }
  // Work that a cancellation token ended; shown as its text alone.
  static CodeError cancelled(std::string msg = "Operation cancelled by user");
  // Turns whatever is being handled into a CodeError: a CodeError stays itself,
  // a zuv::Error becomes Internal, anything else Internal with its what() text.
  static CodeError from_current();

  Kind kind() const noexcept { return kind_; }
  bool is_cancelled() const noexcept { return kind_ == Kind::Cancelled; }
  // The common kind: the wrapped error's, else the one the public kind stands for.
  ErrorKind error_kind() const noexcept;
  // Trying again may get past it, by error_kind().
  bool transient() const noexcept { return is_transient(error_kind()); }
  // The payload text (for Tool: the message; for Internal: the wrapped message).
  const std::string& message() const noexcept { return message_; }
  const std::string& tool_name() const noexcept { return tool_; }
  // The wrapped error of Io, Serialization, Internal and Cancelled; null for the text variants.
  const Error* source() const noexcept { return source_.get(); }

  std::string display() const;  // "Config error: ...", etc.
  std::string debug() const;    // Config("..."), Tool { tool: "..", message: ".." }
  const char* what() const noexcept override { return display_.c_str(); }

  static const char* kind_name(Kind k);

 private:
  CodeError(Kind k, std::string msg);
  Kind kind_;
  std::string message_;
  std::string tool_;
  std::shared_ptr<const Error> source_;
  std::string display_;
};

// The text of an exception for logs and wrapped messages: a zuv::Error with
// its causes, a CodeError's display, otherwise what().
std::string error_text(const std::exception& e);
// The outermost message only: a zuv::Error's or CodeError's own message.
std::string error_message(const std::exception& e);
// The exception being handled as a zuv::Error: a zuv::Error as it is, a
// CodeError's source or display, anything else by its what() text.
Error current_as_error();

}  // namespace zuv
