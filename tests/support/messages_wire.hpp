#pragma once
// Answers in the Messages wire format for loopback model servers: one text
// answer as a server-sent event stream, or as a whole JSON body.
#include <string>

namespace zuv::testing {

std::string messages_text_stream(const std::string& model, const std::string& text);
std::string messages_text_body(const std::string& model, const std::string& text);

}  // namespace zuv::testing
