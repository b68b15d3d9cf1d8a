/*
 * Gives tests a way to put files on disk, build skill documents with front matter and count
 * captured log records by level and text.
 */
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_workspace.hpp"

namespace skilltest {

using TempDir = zuv::testing::TempWorkspace;

inline void write(const std::filesystem::path& p, const std::string& text) {
  // An ofstream does not create missing directories, so they must exist before the open.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// `extra` goes in raw before the closing "---", so a non-empty one must end with its own newline.
inline std::string skill_text(const std::string& name, const std::string& extra = "", const std::string& body = "b") {
  return "---\nname: " + name + "\n" + extra + "---\n" + body + "\n";
}

// The shared capture, with a count of matching records at one level.
class LogCapture : public zuv::testing::LogCapture {
 public:
  using zuv::testing::LogCapture::LogCapture;
  std::size_t count(zuv::platform::log::Level level, const std::string& needle) const {
    std::size_t n = 0;
    for (const auto& r : at(level))
      if (r.message.find(needle) != std::string::npos) ++n;
    return n;
  }
};

}  // namespace skilltest
