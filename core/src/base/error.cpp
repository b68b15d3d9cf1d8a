/*
 * Sorts failures by a public Kind and renders them for users, logs and debugging. Each factory
 * picks the Kind and, for I/O, serialization and internal failures, also builds an Error that is
 * shared as the source; the constructor then prefers the source's common kind over the one that
 * the Kind stands for. The display text is composed at construction, whereas debug() is composed
 * on each call from the stored parts. Exceptions of foreign types enter through from_current() and
 * come out as Internal with their text.
 */
#include "base/base.hpp"

#include <fmt/format.h>
#include "platform/thread_exit.hpp"

namespace zuv {

namespace {
// Wraps s in double quotes and escapes the five characters below, so a"b becomes "a\"b". Other
// bytes pass through as they are, including further control characters and UTF-8 sequences; an
// empty string gives a pair of quotes.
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
std::string display_of(CodeError::Kind k, const std::string& detail, const std::string& tool, const Error* source) {
  using Kind = CodeError::Kind;
  // There is no default label, so compilers that check enum switches can report a Kind added
  // without a text. The return after the switch covers values outside the enum.
  switch (k) {
    case Kind::Config: return "Config error: " + detail;
    case Kind::Llm: return "LLM error: " + detail;
    case Kind::Tool: return fmt::format("Tool error: {}: {}", tool, detail);
    case Kind::Session: return "Session error: " + detail;
    case Kind::Security: return "Security error: " + detail;
    case Kind::Context: return "Context error: " + detail;
    case Kind::Mcp: return "MCP error: " + detail;
    case Kind::Queue: return "Queue error: " + detail;
    case Kind::Io: return "IO error: " + detail;
    case Kind::Serialization: return "Serialization error: " + detail;
    case Kind::Internal:
    case Kind::Cancelled: return source ? source->long_form() : detail;
  }
  return detail;
}

// The common kind a public variant stands for when it wraps no error.
ErrorKind common_kind(CodeError::Kind k) {
  switch (k) {
    case CodeError::Kind::Config: return ErrorKind::Config;
    case CodeError::Kind::Security: return ErrorKind::Refused;
    case CodeError::Kind::Io: return ErrorKind::Io;
    case CodeError::Kind::Serialization: return ErrorKind::Serialization;
    case CodeError::Kind::Cancelled: return ErrorKind::Cancelled;
    // Llm, Tool, Session, Context, Mcp, Queue and Internal have no common kind of their own and
    // end here.
    default: return ErrorKind::Internal;
  }
}
}  // namespace

CodeError::CodeError(Kind k, std::string detail, std::string tool, std::shared_ptr<const Error> source)
    : Error(source ? source->kind() : common_kind(k), display_of(k, detail, tool, source.get())),
      kind_(k),
      detail_(std::move(detail)),
      tool_(std::move(tool)),
      source_(std::move(source)) {}

CodeError CodeError::tool(std::string tool, std::string msg) {
  // The constructor takes the detail first and the tool name second, the reverse of this factory.
  // Both are strings, so a swap would still compile.
  return CodeError(Kind::Tool, std::move(msg), std::move(tool));
}

CodeError CodeError::io(const std::system_error& err) {
  // The text comes from the error code, not from what(), which may also hold a prefix given by the
  // thrower.
  return CodeError(Kind::Io, err.code().message(), {}, std::make_shared<Error>(Error::os(err.code())));
}

CodeError CodeError::io_text(std::string text) {
  auto source = std::make_shared<Error>(ErrorKind::Io, text);
  return CodeError(Kind::Io, std::move(text), {}, std::move(source));
}

CodeError CodeError::serialization(std::string text) {
  auto source = std::make_shared<Error>(ErrorKind::Serialization, text);
  return CodeError(Kind::Serialization, std::move(text), {}, std::move(source));
}

CodeError CodeError::internal(Error err) {
  // The error itself decides the kind, so a cancellation that arrives as a generic Error is still
  // reported as Cancelled.
  const Kind k = err.is_cancelled() ? Kind::Cancelled : Kind::Internal;
  std::string detail = err.message();
  return CodeError(k, std::move(detail), {}, std::make_shared<Error>(std::move(err)));
}

// Goes through internal() so that the result has a source, as a wrapped cancellation does.
CodeError CodeError::cancelled(std::string msg) { return internal(Error::cancelled(std::move(msg))); }

CodeError CodeError::from_current() {
  try {
    throw;
  } catch (const CodeError& e) {
    return e;
  } catch (const Error& e) {
    return internal(e);
  } catch (const std::exception& e) {
    // Only the what() text survives; the dynamic type of the exception is lost here.
    return internal(Error(e.what()));
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (...) {
    return internal(Error("unknown error"));
  }
}

const char* CodeError::kind_name(Kind k) {
  switch (k) {
    case Kind::Config: return "Config";
    case Kind::Llm: return "Llm";
    case Kind::Tool: return "Tool";
    case Kind::Session: return "Session";
    case Kind::Security: return "Security";
    case Kind::Context: return "Context";
    case Kind::Mcp: return "Mcp";
    case Kind::Queue: return "Queue";
    case Kind::Io: return "Io";
    case Kind::Serialization: return "Serialization";
    case Kind::Internal: return "Internal";
    case Kind::Cancelled: return "Cancelled";
  }
  return "Internal";
}

std::string CodeError::debug() const {
  if (kind_ == Kind::Tool)
    return fmt::format("Tool {{ tool: {}, message: {} }}", quoted_debug(tool_), quoted_debug(detail_));
  if (kind_ == Kind::Internal) {
    std::string chain = "Error { message: " + quoted_debug(detail_);
    if (source_ && source_->cause()) chain += ", cause: " + quoted_debug(source_->cause()->long_form());
    return "Internal(" + chain + " })";
  }
  // Covers the remaining kinds, Cancelled among them: a Config error with detail no model prints
  // Config("no model").
  return fmt::format("{}({})", kind_name(kind_), quoted_debug(detail_));
}

std::string error_text(const std::exception& e) {
  if (auto* z = dynamic_cast<const Error*>(&e)) return z->long_form();
  return e.what();
}

std::string error_message(const std::exception& e) {
  // Order matters: the Error cast also matches a CodeError and would return its prefixed text.
  if (auto* c = dynamic_cast<const CodeError*>(&e)) return c->detail();
  if (auto* z = dynamic_cast<const Error*>(&e)) return z->message();
  return e.what();
}

}  // namespace zuv
