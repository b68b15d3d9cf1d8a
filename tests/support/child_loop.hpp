#pragma once
// Crash tests: a child made from the running test binary loops writing into a
// directory until it is killed with SIGKILL. The binary's own start-up runs
// the loop: a test file installs it with ZUV_CHILD_LOOP(name, body), where the
// body gets the directory and never returns.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace zuv::testing {

// Returns false unless this process was started as child `name`; then runs
// `body` with the directory and exits.
bool run_as_child_loop(const char* name, const std::function<void(const std::filesystem::path&)>& body);

// Starts child `name` on `dir`, waits until `ready(child pid)` holds (at most
// 10 s), lets it run for `run_ms` more and kills it with SIGKILL. Returns
// false when the child died or never got ready.
bool kill_child_loop(const char* name, const std::filesystem::path& dir, const std::function<bool(long)>& ready,
                     int run_ms);
// True once `dir` (or a directory below it) holds a temporary file of the
// atomic write made by process `pid`: that writer is inside a save.
bool writing_temp_file(const std::filesystem::path& dir, long pid);

// The pid of a child process that has ended and been reaped: a writer that is gone.
long ended_pid();
// How many files named "*.tmp" lie in `dir` and below.
std::size_t temp_files_below(const std::filesystem::path& dir);

}  // namespace zuv::testing

#define ZUV_CHILD_LOOP_CAT2(a, b) a##b
#define ZUV_CHILD_LOOP_CAT(a, b) ZUV_CHILD_LOOP_CAT2(a, b)
// Installs the loop of child `name` (a string literal); `body` is a callable
// taking the directory.
#define ZUV_CHILD_LOOP(name, body)                                                   \
  [[maybe_unused]] static const bool ZUV_CHILD_LOOP_CAT(zuv_child_loop_, __LINE__) = \
      ::zuv::testing::run_as_child_loop(name, body)
