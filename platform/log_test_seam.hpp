#pragma once
// Test-only: attaches a sink to the logging facade. Not part of the library's
// public surface; nothing outside tests includes this header.
#include <functional>

#include "platform/log.hpp"

namespace zuv::platform::log::test_seam {

using Sink = std::function<void(const Record&)>;
// Replaces the sink (an empty function detaches it). Events at min_level and above reach it.
void set_sink(Sink sink, Level min_level = Level::Trace);

}  // namespace zuv::platform::log::test_seam
