/*
 * Reads and writes whole files byte for byte for the memory tests, beside a local name for the
 * scratch workspace.
 */
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/temp_workspace.hpp"

namespace memtest {

using TempDir = zuv::testing::TempWorkspace;

// A file that cannot be opened gives "", the same as an empty one.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

}  // namespace memtest
