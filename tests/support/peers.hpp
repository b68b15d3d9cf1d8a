#pragma once
// Where the tests find their fixtures, and what a test does when a peer
// program it talks to (node and the npm MCP servers, ...) is missing.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace zuv::testing {

// The source tree, as CMake gave it (absolute; __FILE__ is not, under
// -ffile-prefix-map).
std::filesystem::path source_dir();

// True under CI (CI=true): there a missing peer fails its test.
bool peers_required();

}  // namespace zuv::testing

// Skips the test when `why_missing` (an optional reason) holds a reason, or
// fails it under CI, where every peer must be installed.
#define ZUV_REQUIRE_PEER(why_missing)                                                             \
  if (const std::optional<std::string> zuv_peer_missing_ = (why_missing); !zuv_peer_missing_) { \
  } else if (::zuv::testing::peers_required())                                                  \
    GTEST_FAIL() << *zuv_peer_missing_ << " (CI=true: a missing peer fails the test)";          \
  else                                                                                          \
    GTEST_SKIP() << *zuv_peer_missing_
