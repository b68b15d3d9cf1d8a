/*
 * Builds CodeError values and reads text back out of exceptions. The factories meet in one private
 * constructor, which works out the display text and the common kind once and hands both to the
 * Error base, while the bare detail, the tool name and the wrapped error are kept beside them.
 * from_current() sorts the exception being handled and sends what is neither a CodeError nor a
 * ThreadExit through internal(), which tells cancellation from other failures. error_text() gives
 * the full text of an exception, error_message() the bare one.
 */
#include "base/base.hpp"

#include <fmt/format.h>
#include "platform/thread_exit.hpp"

namespace zuv {

namespace {
std::string quoted_debug(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// The text each public variant shows.
std::string display_of(CodeError::Variant v, const std::string& detail, const std::string& tool, const Error* source) {
  using Variant = CodeError::Variant;
  switch (v) {
    case Variant::Config: return "Config error: " + detail;
    case Variant::Llm: return "LLM error: " + detail;
    case Variant::Tool: return fmt::format("Tool error: {}: {}", tool, detail);
    case Variant::Session: return "Session error: " + detail;
    case Variant::Security: return "Security error: " + detail;
    case Variant::Context: return "Context error: " + detail;
    case Variant::Mcp: return "MCP error: " + detail;
    case Variant::Queue: return "Queue error: " + detail;
    case Variant::Io: return "IO error: " + detail;
    case Variant::Serialization: return "Serialization error: " + detail;
    // These two add no prefix: the wrapped error's long form is the whole text, and detail serves
    // only when there is no source.
    case Variant::Internal:
    case Variant::Cancelled: return source ? source->long_form() : detail;
  }
  return detail;
}

// The common kind a public variant stands for when it wraps no error.
ErrorKind common_kind(CodeError::Variant v) {
  switch (v) {
    case CodeError::Variant::Config: return ErrorKind::Config;
    case CodeError::Variant::Security: return ErrorKind::Refused;
    case CodeError::Variant::Io: return ErrorKind::Io;
    case CodeError::Variant::Serialization: return ErrorKind::Serialization;
    case CodeError::Variant::Cancelled: return ErrorKind::Cancelled;
    default: return ErrorKind::Internal;
  }
}
}  // namespace

// The Error base is initialised before the members, so display_of() reads detail, tool and source
// before the moves below empty them. tool("bash", "exit 1") gives the message "Tool error: bash:
// exit 1", the detail "exit 1" and the kind Internal.
CodeError::CodeError(Variant v, std::string detail, std::string tool, std::shared_ptr<const Error> source)
    : Error(source ? source->kind() : common_kind(v), display_of(v, detail, tool, source.get())),
      variant_(v),
      detail_(std::move(detail)),
      tool_(std::move(tool)),
      source_(std::move(source)) {}

CodeError CodeError::tool(std::string tool, std::string msg) {
  return CodeError(Variant::Tool, std::move(msg), std::move(tool));
}

CodeError CodeError::io(const std::system_error& err) {
  return CodeError(Variant::Io, err.code().message(), {}, std::make_shared<Error>(Error::os(err.code())));
}

CodeError CodeError::io_text(std::string text) {
  // The source takes a copy of text, so this must come before the next line moves text away.
  auto source = std::make_shared<Error>(ErrorKind::Io, text);
  return CodeError(Variant::Io, std::move(text), {}, std::move(source));
}

CodeError CodeError::serialization(std::string text) {
  auto source = std::make_shared<Error>(ErrorKind::Serialization, text);
  return CodeError(Variant::Serialization, std::move(text), {}, std::move(source));
}

CodeError CodeError::internal(Error err) {
  // Variant and detail are read before err is moved into the shared source.
  const Variant v = err.is_cancelled() ? Variant::Cancelled : Variant::Internal;
  std::string detail = err.message();
  return CodeError(v, std::move(detail), {}, std::make_shared<Error>(std::move(err)));
}

CodeError CodeError::cancelled(std::string msg) { return internal(Error::cancelled(std::move(msg))); }

CodeError CodeError::from_current() {
  try {
    // Needs an exception that is being handled: a bare throw with none ends the program through
    // std::terminate.
    throw;
  } catch (const CodeError& e) {
    // This clause stands before the one for Error, the base class; the other way round a CodeError
    // would be sliced and wrapped, and lose its variant.
    return e;
  } catch (const Error& e) {
    return internal(e);
  } catch (const std::exception& e) {
    return internal(Error(e.what()));
  } catch (const platform::ThreadExit&) {
    // Goes on unwinding unchanged; the catch-all below would otherwise turn it into an ordinary
    // error.
    throw;
  } catch (...) {
    return internal(Error("unknown error"));
  }
}

const char* CodeError::variant_name(Variant v) {
  switch (v) {
    case Variant::Config: return "Config";
    case Variant::Llm: return "Llm";
    case Variant::Tool: return "Tool";
    case Variant::Session: return "Session";
    case Variant::Security: return "Security";
    case Variant::Context: return "Context";
    case Variant::Mcp: return "Mcp";
    case Variant::Queue: return "Queue";
    case Variant::Io: return "Io";
    case Variant::Serialization: return "Serialization";
    case Variant::Internal: return "Internal";
    case Variant::Cancelled: return "Cancelled";
  }
  return "Internal";
}

std::string CodeError::debug() const {
  if (variant_ == Variant::Tool)
    return fmt::format("Tool {{ tool: {}, message: {} }}", quoted_debug(tool_), quoted_debug(detail_));
  if (variant_ == Variant::Internal) {
    std::string chain = "Error { message: " + quoted_debug(detail_);
    // detail_ already holds the source's own message, so the chain starts one level down: message
    // a with cause b prints Internal(Error { message: "a", cause: "b" }).
    if (source_ && source_->cause()) chain += ", cause: " + quoted_debug(source_->cause()->long_form());
    return "Internal(" + chain + " })";
  }
  return fmt::format("{}({})", variant_name(variant_), quoted_debug(detail_));
}

std::string error_text(const std::exception& e) {
  if (auto* z = dynamic_cast<const Error*>(&e)) return z->long_form();
  return e.what();
}

std::string error_message(const std::exception& e) {
  // A CodeError is an Error too, so it is tested first; the second cast would return the display
  // text, "Config error: x" instead of "x".
  if (auto* c = dynamic_cast<const CodeError*>(&e)) return c->detail();
  if (auto* z = dynamic_cast<const Error*>(&e)) return z->message();
  return e.what();
}

}  // namespace zuv
