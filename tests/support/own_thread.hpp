#pragma once
// For test tools that block (on a condition, a token, a full channel): runs
// the body on a thread of the blocking pool and awaits it there, also under a
// block_on, where on_blocking_pool would run it in place and hold up the
// loop (its timers, the calls beside it).
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/await.hpp"
#include "platform/runtime.hpp"

namespace zuv::testing {

template <class F>
platform::Async<std::invoke_result_t<F&>> on_own_thread(F fn) {
  using R = std::invoke_result_t<F&>;
  auto [tx, rx] = platform::oneshot<platform::Settled<R>>();
  platform::spawn_detached([fn = std::move(fn), tx = std::move(tx)]() mutable {
    platform::Settled<R> out;
    try {
      out.value.emplace(fn());
    } catch (...) {
      out.error = std::current_exception();
    }
    tx.send(std::move(out));
  });
  auto got = co_await platform::recv_async(rx);
  if (got->error) std::rethrow_exception(got->error);
  co_return std::move(*got->value);
}

}  // namespace zuv::testing
