#pragma once
// Reading the Messages request bodies that a loopback model server receives.
#include <string>

#include "platform/json/value.hpp"

namespace zuv::testing {

// The text of the conversation's last user message ("" when there is none).
std::string last_user_text(const Value& body);

}  // namespace zuv::testing
