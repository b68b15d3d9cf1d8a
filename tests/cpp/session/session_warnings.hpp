/*
 * Puts a sink into the log on construction, gathers matching messages behind a mutex, and on
 * destruction sets the sink to null rather than back to an earlier one.
 */
#pragma once
// Collects the warnings of the session's log target while it lives.
#include <mutex>
#include <string>
#include <vector>

#include "platform/log_test_seam.hpp"

namespace zuv::session::test {

class SessionWarnings {
 public:
  SessionWarnings() {
    platform::log::test_seam::set_sink(
        [this](const platform::log::Record& r) {
          std::lock_guard lk(mu_);
          if (r.target == "zuv::session") messages_.push_back(r.message);
        },
        platform::log::Level::Warn);
  }
  ~SessionWarnings() { platform::log::test_seam::set_sink(nullptr); }
  // The sink has captured this object's address, so the object must stay where it was built.
  SessionWarnings(const SessionWarnings&) = delete;
  SessionWarnings& operator=(const SessionWarnings&) = delete;

  std::vector<std::string> messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

}  // namespace zuv::session::test
