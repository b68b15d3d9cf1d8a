#pragma once
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "platform/log_test_seam.hpp"

namespace skilltest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zuv-skills-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline std::string skill_text(const std::string& name, const std::string& extra = "", const std::string& body = "b") {
  return "---\nname: " + name + "\n" + extra + "---\n" + body + "\n";
}

// Collects log records for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(zuv::platform::log::Level min = zuv::platform::log::Level::Trace) {
    zuv::platform::log::test_seam::set_sink(
        [this](const zuv::platform::log::Record& r) {
          std::lock_guard lk(mu_);
          records_.push_back(r);
        },
        min);
  }
  ~LogCapture() { zuv::platform::log::test_seam::set_sink(nullptr); }

  std::vector<zuv::platform::log::Record> records() const {
    std::lock_guard lk(mu_);
    return records_;
  }
  std::size_t count(zuv::platform::log::Level level, const std::string& needle) const {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (const auto& r : records_) {
      if (r.level == level && r.message.find(needle) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<zuv::platform::log::Record> records_;
};

}  // namespace skilltest
