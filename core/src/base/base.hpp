#pragma once
// CodeError: the public face of the library's one error type, zuv::Error.
// variant() is the public variant that the display text tells; the zuv::Error
// it is carries that display text as its message (so what(), message() and
// long_form() all show it) and the common kind (kind(), the wrapped error's),
// from which is_cancelled() and transient() follow. Callers decide by those,
// never by the text.
//
// Module base: what every module shares: the error of the public operations, the telemetry fields
// and cost records.
// May use: platform and common only.
#include <memory>
#include <string>
#include <system_error>

#include "platform/error.hpp"

namespace zuv {

class CodeError : public Error {
 public:
  enum class Variant {
    Config, Llm, Tool, Session, Security, Context, Mcp, Queue, Io, Serialization, Internal, Cancelled
  };

  static CodeError config(std::string msg) { return CodeError(Variant::Config, std::move(msg)); }
  static CodeError llm(std::string msg) { return CodeError(Variant::Llm, std::move(msg)); }
  static CodeError tool(std::string tool, std::string msg);
  static CodeError session(std::string msg) { return CodeError(Variant::Session, std::move(msg)); }
  static CodeError security(std::string msg) { return CodeError(Variant::Security, std::move(msg)); }
  static CodeError context(std::string msg) { return CodeError(Variant::Context, std::move(msg)); }
  static CodeError mcp(std::string msg) { return CodeError(Variant::Mcp, std::move(msg)); }
  static CodeError queue(std::string msg) { return CodeError(Variant::Queue, std::move(msg)); }
  // An operating-system I/O error; its text is the error's own.
  static CodeError io(const std::system_error& e);
  static CodeError io_text(std::string text);
  // A JSON reader or writer error, by its own text.
  static CodeError serialization(std::string json_error_text);
  // Wraps a generic error unchanged, kind and all; a cancelled one becomes
  // Cancelled.
  static CodeError internal(Error e);
  // Our own failure with no public variant of its own, shown as its text.
  static CodeError internal(std::string msg) { return internal(Error(std::move(msg))); }
  // Work that a cancellation token ended; shown as its text alone.
  static CodeError cancelled(std::string msg = "Operation cancelled by user");
  // Turns whatever is being handled into a CodeError: a CodeError stays itself,
  // a zuv::Error becomes Internal, anything else Internal with its what() text.
  static CodeError from_current();

  // The public variant. kind() is the common one: the wrapped error's, else the one the variant stands for.
  Variant variant() const noexcept { return variant_; }
  // The payload text (for Tool: the message; for Internal: the wrapped message).
  const std::string& detail() const noexcept { return detail_; }
  const std::string& tool_name() const noexcept { return tool_; }
  // The wrapped error of Io, Serialization, Internal and Cancelled; null for the text variants.
  const Error* source() const noexcept { return source_.get(); }

  // "Config error: ...", etc.: the message of the zuv::Error it is.
  const std::string& display() const noexcept { return message(); }
  std::string debug() const;  // Config("..."), Tool { tool: "..", message: ".." }

  static const char* variant_name(Variant v);

 private:
  CodeError(Variant v, std::string detail, std::string tool = {}, std::shared_ptr<const Error> source = nullptr);
  Variant variant_;
  std::string detail_;
  std::string tool_;
  std::shared_ptr<const Error> source_;
};

// The text of an exception for logs and wrapped messages: a zuv::Error's long
// form (a CodeError's display), otherwise what().
std::string error_text(const std::exception& e);
// The outermost message only: a CodeError's payload, a zuv::Error's own
// message, otherwise what().
std::string error_message(const std::exception& e);

}  // namespace zuv
