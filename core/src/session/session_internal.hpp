#pragma once
// Helpers shared by the session's source files; not part of the public API.
#include <string_view>

namespace zuv::session::detail {

inline constexpr std::string_view kLogTarget = "zuv::session";

}  // namespace zuv::session::detail
