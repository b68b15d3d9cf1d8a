#pragma once
// Helpers shared by the session's source files; not part of the public API.
#include <chrono>
#include <cstdint>
#include <string_view>

namespace zuv::session::detail {

inline constexpr std::string_view kLogTarget = "zuv::session";

// The wall clock in Unix milliseconds; 0 before the epoch.
inline std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

}  // namespace zuv::session::detail
