#pragma once
// What /proc/self/status says of this process, for tests and benchmarks that
// measure memory. Header-only: the benchmarks link no test support library.
#include <fstream>
#include <string>
#include <string_view>

namespace zuv::testing {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1 without it.
inline long status_kb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

}  // namespace zuv::testing
