#include "base/error.hpp"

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
}  // namespace

CodeError::CodeError(Kind k, std::string msg) : kind_(k), message_(std::move(msg)) {
  display_ = display();
}

CodeError CodeError::tool(std::string tool, std::string msg) {
  CodeError e(Kind::Tool, std::move(msg));
  e.tool_ = std::move(tool);
  e.display_ = e.display();
  return e;
}

CodeError CodeError::io(const std::system_error& err) {
  CodeError e(Kind::Io, err.code().message());
  e.source_ = std::make_shared<Error>(Error::os(err.code()));
  return e;
}

CodeError CodeError::io_text(std::string text) {
  CodeError e(Kind::Io, text);
  e.source_ = std::make_shared<Error>(ErrorKind::Io, std::move(text));
  return e;
}

CodeError CodeError::serialization(std::string text) {
  CodeError e(Kind::Serialization, text);
  e.source_ = std::make_shared<Error>(ErrorKind::Serialization, std::move(text));
  return e;
}

CodeError CodeError::internal(Error err) {
  CodeError e(err.is_cancelled() ? Kind::Cancelled : Kind::Internal, err.message());
  e.source_ = std::make_shared<Error>(std::move(err));
  e.display_ = e.display();
  return e;
}

CodeError CodeError::cancelled(std::string msg) { return internal(Error::cancelled(std::move(msg))); }

CodeError CodeError::from_current() {
  try {
    throw;
  } catch (const CodeError& e) {
    return e;
  } catch (const Error& e) {
    return internal(e);
  } catch (const std::exception& e) {
    return internal(Error(e.what()));
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (...) {
    return internal(Error("unknown error"));
  }
}

ErrorKind CodeError::error_kind() const noexcept {
  if (source_) return source_->kind();
  switch (kind_) {
    case Kind::Config: return ErrorKind::Config;
    case Kind::Security: return ErrorKind::Refused;
    case Kind::Io: return ErrorKind::Io;
    case Kind::Serialization: return ErrorKind::Serialization;
    case Kind::Cancelled: return ErrorKind::Cancelled;
    default: return ErrorKind::Internal;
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

std::string CodeError::display() const {
  switch (kind_) {
    case Kind::Config: return "Config error: " + message_;
    case Kind::Llm: return "LLM error: " + message_;
    case Kind::Tool: return fmt::format("Tool error: {}: {}", tool_, message_);
    case Kind::Session: return "Session error: " + message_;
    case Kind::Security: return "Security error: " + message_;
    case Kind::Context: return "Context error: " + message_;
    case Kind::Mcp: return "MCP error: " + message_;
    case Kind::Queue: return "Queue error: " + message_;
    case Kind::Io: return "IO error: " + message_;
    case Kind::Serialization: return "Serialization error: " + message_;
    case Kind::Internal:
    case Kind::Cancelled: return source_ ? source_->long_form() : message_;
  }
  return message_;
}

std::string CodeError::debug() const {
  if (kind_ == Kind::Tool)
    return fmt::format("Tool {{ tool: {}, message: {} }}", quoted_debug(tool_), quoted_debug(message_));
  if (kind_ == Kind::Internal) {
    std::string chain = "Error { message: " + quoted_debug(message_);
    if (source_ && source_->cause()) chain += ", cause: " + quoted_debug(source_->cause()->long_form());
    return "Internal(" + chain + " })";
  }
  return fmt::format("{}({})", kind_name(kind_), quoted_debug(message_));
}

std::string error_text(const std::exception& e) {
  if (auto* z = dynamic_cast<const Error*>(&e)) return z->long_form();
  if (auto* c = dynamic_cast<const CodeError*>(&e)) return c->display();
  return e.what();
}

std::string error_message(const std::exception& e) {
  if (auto* z = dynamic_cast<const Error*>(&e)) return z->message();
  if (auto* c = dynamic_cast<const CodeError*>(&e)) return c->message();
  return e.what();
}

Error current_as_error() {
  try {
    throw;
  } catch (const Error& e) {
    return e;
  } catch (const CodeError& e) {
    if (e.source()) return *e.source();
    return Error(e.display());
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (const platform::ThreadExit&) {
    throw;
  } catch (...) {
    return Error("unknown error");
  }
}

}  // namespace zuv
