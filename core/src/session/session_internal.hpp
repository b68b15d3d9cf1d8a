#pragma once
// Helpers shared by the session's source files; not part of the public API.
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "config.hpp"
#include "llm/client.hpp"
#include "platform/error.hpp"
#include "session/options.hpp"

namespace zuv::session::detail {

inline constexpr std::string_view kLogTarget = "zuv::session";

// Session model resolution: the options' model (with its temperature and
// thinking budget) or the configuration's default model, with the session id
// attached. Throws CodeError::Internal with the exact resolution errors.
std::shared_ptr<llm::LlmClient> resolve_llm_client(const config::CodeConfig& code_config,
                                                   const agent_api::SessionOptions& options,
                                                   const std::string& session_id);

// The text of an exception: a zuv::Error with its causes, a CodeError's display.
std::string error_text(const std::exception& e);
// The outermost message only.
std::string error_message(const std::exception& e);
// The exception being handled as a zuv::Error (its chain kept when it is one).
Error current_as_error();
// A path a session is set up with: throws CodeError (Session) "{what} must
// not contain NUL characters" when `value` holds a NUL.
void refuse_nul(std::string_view what, std::string_view value);

}  // namespace zuv::session::detail
