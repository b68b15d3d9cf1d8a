#pragma once
// How many CPUs this process may use: the ones its affinity mask allows,
// fewer where a cgroup's CPU quota (cgroup v2 `cpu.max`) allows less time.
// The runtime sizes its pools by it, not by the host's CPU count.
#include <cstddef>
#include <optional>
#include <string_view>

namespace zuv::platform {

// At least 1. Read once per call from the kernel and /sys/fs/cgroup.
std::size_t usable_cpus();

// The CPUs a `cpu.max` text ("<quota> <period>", or "max <period>") allows,
// rounded up; nullopt for no limit or a text that is not one.
std::optional<std::size_t> cpu_max_limit(std::string_view cpu_max);

}  // namespace zuv::platform
