#pragma once
// What /proc/self/status says of this process, for tests and benchmarks that
// measure memory or count threads. Header-only: the benchmarks link no test
// support library.
#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace zuv::testing {

// The number of a field of /proc/self/status, in kB for sizes ("VmRSS",
// "VmHWM"), or -1 without it.
inline long status_kb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

// The threads of this process now, or -1 when the system does not say.
inline long thread_count() { return status_kb("Threads"); }

// What the threads of a process whose waits hold none may reach: the
// runtime's 2 x CPUs workers, its work pool and a few others.
inline long thread_bound() { return 2 * static_cast<long>(std::max(1u, std::thread::hardware_concurrency())) + 16; }

}  // namespace zuv::testing
