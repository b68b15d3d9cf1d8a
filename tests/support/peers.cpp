/*
 * Gives tests the build-time source root, and treats peers as mandatory when CI is set to exactly
 * "true".
 */
#include "support/peers.hpp"

#include <cstdlib>
#include <string_view>

#ifndef ZUV_SOURCE_DIR
#error "ZUV_SOURCE_DIR must name the source tree (set by CMake)"
#endif

namespace zuv::testing {

std::filesystem::path source_dir() { return ZUV_SOURCE_DIR; }

bool peers_required() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

}  // namespace zuv::testing
