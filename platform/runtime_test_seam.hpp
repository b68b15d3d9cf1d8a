#pragma once
// Test-only: what the blocking check does with a blocking wait on a worker
// thread, the driven loops' timer sets, and the workers started ahead of
// need. Not part of the library's public surface; nothing outside tests
// includes this header.
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/blocking_check.hpp"

namespace zuv::platform::test_seam {

// Turns the check on with `report` called for each wait found (in place of
// the abort); an empty function restores the build's and the environment's
// setting.
void set_blocking_check(std::function<void(const char* what)> report);

// Puts the check in the given form (nullopt: off) whatever the build and the
// environment say, with no kind of wait reported yet; set_blocking_check({})
// restores their setting.
void set_blocking_check_form(std::optional<detail::BlockingCheckForm> form);

// How many times the driven loops' timers have been set since the process
// started.
std::uint64_t driven_timer_sets();

// Starts every worker the runtime may have (they start as work needs them),
// for a test that counts the threads beyond them.
void start_every_worker();

}  // namespace zuv::platform::test_seam
