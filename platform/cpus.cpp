#include "platform/cpus.hpp"

#include <sched.h>

#include <charconv>
#include <sstream>
#include <string>
#include <thread>

#include "platform/error.hpp"
#include "platform/files.hpp"

namespace zuv::platform {

namespace {

std::size_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  // A mask wider than cpu_set_t (over 1024 CPUs) or no answer: the host's count.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// The file's text, or nothing where it cannot be read (no cgroup v2, no such level).
std::string read_file(const std::string& path) {
  try {
    return read_file_bytes(path);
  } catch (const Error&) {
    return {};
  }
}

// The tightest `cpu.max` of the process's cgroup v2 and its ancestors (each
// level caps the ones below it).
std::optional<std::size_t> cgroup_cpus() {
  std::istringstream lines(read_file("/proc/self/cgroup"));
  std::string line, path;
  while (std::getline(lines, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  if (path.empty()) return std::nullopt;
  std::optional<std::size_t> best;
  for (;;) {
    if (auto n = cpu_max_limit(read_file("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max")))
      if (!best || *n < *best) best = n;
    if (path.empty() || path == "/") break;
    const auto slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return best;
}

}  // namespace

std::optional<std::size_t> cpu_max_limit(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota_text = text.substr(0, space), period_text = text.substr(space + 1);
  unsigned long long quota = 0, period = 0;
  auto parse = [](std::string_view s, unsigned long long& v) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size();
  };
  if (!parse(quota_text, quota) || !parse(period_text, period) || quota == 0 || period == 0) return std::nullopt;
  return static_cast<std::size_t>((quota + period - 1) / period);
}

std::size_t usable_cpus() {
  std::size_t n = affinity_cpus();
  if (auto q = cgroup_cpus(); q && *q < n) n = *q;
  return n == 0 ? 1 : n;
}

}  // namespace zuv::platform
