#pragma once
// Test-only: shortens the idle limit of the HTTP clients built from here on.
// Not part of the library's public surface; nothing outside tests includes
// this header.
#include <chrono>
#include <optional>

namespace zuv::platform::http::test_seam {

// nullopt restores kDefaultIdleTimeout.
void set_default_idle_timeout(std::optional<std::chrono::milliseconds> limit);

}  // namespace zuv::platform::http::test_seam
