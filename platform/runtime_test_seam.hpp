#pragma once
// Test-only: what the blocking check does with a blocking wait on a worker
// thread. Not part of the library's public surface; nothing outside tests
// includes this header.
#include <functional>

namespace zuv::platform::test_seam {

// Turns the check on with `report` called for each wait found (in place of
// the abort); an empty function restores the build's and the environment's
// setting.
void set_blocking_check(std::function<void(const char* what)> report);

}  // namespace zuv::platform::test_seam
