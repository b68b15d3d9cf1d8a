#pragma once
// For tests that want one whole answer and nothing else: the request is
// awaited on the calling thread's own loop.
#include "platform/http.hpp"
#include "platform/runtime.hpp"

namespace zuv::testing {

inline platform::http::Response send_now(const platform::http::Client& client, const platform::http::Request& req) {
  return platform::block_on(client.send(req));
}

}  // namespace zuv::testing
