#pragma once
// The idle limit of the HTTP clients built while it lives, made short for a
// test; the default comes back afterwards.
#include <chrono>

#include "platform/http_test_seam.hpp"

namespace zuv::testing {

class ShortIdleLimit {
 public:
  explicit ShortIdleLimit(std::chrono::milliseconds limit) {
    platform::http::test_seam::set_default_idle_timeout(limit);
  }
  ~ShortIdleLimit() { platform::http::test_seam::set_default_idle_timeout(std::nullopt); }
  ShortIdleLimit(const ShortIdleLimit&) = delete;
  ShortIdleLimit& operator=(const ShortIdleLimit&) = delete;
};

}  // namespace zuv::testing
