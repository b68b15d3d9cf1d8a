#pragma once
// The retry loop every provider request runs under (its policy, RetryConfig,
// is in llm/llm_config.hpp): exponential backoff with clock-seeded jitter, a
// server's Retry-After on streamed requests, and one final error that names
// the last status and body.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "llm/llm_config.hpp"
#include "platform/async.hpp"
#include "platform/cancel.hpp"
#include "platform/error.hpp"

namespace zuv::retry {

// The result of one attempt.
template <class T>
class AttemptOutcome {
 public:
  struct Retryable {
    std::uint16_t status;
    std::string body;
    std::optional<std::chrono::nanoseconds> delay;  // from Retry-After
  };

  static AttemptOutcome success(T value) { return AttemptOutcome(std::in_place_index<0>, std::move(value)); }
  static AttemptOutcome retryable(std::uint16_t status, std::string body,
                                  std::optional<std::chrono::nanoseconds> delay = std::nullopt) {
    return AttemptOutcome(std::in_place_index<1>, Retryable{status, std::move(body), delay});
  }
  static AttemptOutcome fatal(Error error) { return AttemptOutcome(std::in_place_index<2>, std::move(error)); }

  bool is_success() const { return v_.index() == 0; }
  bool is_fatal() const { return v_.index() == 2; }
  T& value() { return std::get<0>(v_); }
  Retryable& retry() { return std::get<1>(v_); }
  Error& error() { return std::get<2>(v_); }

 private:
  template <std::size_t I, class A>
  AttemptOutcome(std::in_place_index_t<I> i, A&& a) : v_(i, std::forward<A>(a)) {}
  std::variant<T, Retryable, Error> v_;
};

// What the loop needs from the outside world; tests replace both.
struct RetryEnv {
  // Waits between attempts, awaited; false when the token was cancelled first.
  std::function<platform::Async<bool>(std::chrono::nanoseconds, const platform::CancellationToken*)> sleep;
  // Sub-second part of the wall clock since the Unix epoch, in nanoseconds (0 before the epoch).
  std::function<std::uint64_t()> subsec_nanos;

  static const RetryEnv& system();
};

// The computed wait before the next attempt after a retryable outcome of
// attempt number `attempt` (counted from 0), jittered by `seed_nanos`.
std::chrono::milliseconds backoff_delay(const RetryConfig& policy, std::uint32_t attempt, std::uint64_t seed_nanos);

// The short human form of a duration: 1.25s, 2s, 750ms, 1.5µs, 0ns.
std::string format_duration(std::chrono::nanoseconds d);

namespace detail {
void log_success_after(std::uint32_t attempt);
void log_retrying(std::uint16_t status, std::uint32_t attempt, const RetryConfig& policy,
                  std::chrono::nanoseconds delay);
Error exhausted(const RetryConfig& policy, std::optional<std::uint16_t> last_status, const std::string& last_body);

// The count of the loop: after each outcome it tells whether to give the value, to throw, or how long to wait before the
// next attempt.
class Attempts {
 public:
  Attempts(const RetryConfig& policy, const RetryEnv& env) : policy_(policy), env_(env) {}

  // True for a success (logged when it took retries); throws a fatal
  // outcome's error, or the final error when no attempt is left; else the
  // wait before the next attempt is in `wait` and the count moves on.
  template <class T>
  bool settle(AttemptOutcome<T>& outcome, std::chrono::nanoseconds& wait) {
    if (outcome.is_success()) {
      if (attempt_ > 0) log_success_after(attempt_);
      return true;
    }
    if (outcome.is_fatal()) throw std::move(outcome.error());
    auto& r = outcome.retry();
    if (attempt_ >= policy_.max_retries) throw exhausted(policy_, r.status, r.body);
    wait = r.delay ? *r.delay : std::chrono::nanoseconds(backoff_delay(policy_, attempt_, env_.subsec_nanos()));
    log_retrying(r.status, attempt_, policy_, wait);
    ++attempt_;
    return false;
  }

 private:
  const RetryConfig& policy_;
  const RetryEnv& env_;
  std::uint32_t attempt_ = 0;
};

template <class A>
struct AwaitedOutcome;
template <class T>
struct AwaitedOutcome<platform::Async<AttemptOutcome<T>>> {
  using value_type = T;
};

}  // namespace detail

// Awaits op() (an Async<AttemptOutcome<T>>) up to max_retries + 1 times,
// waiting between attempts without holding the thread. Gives the first
// success, throws a fatal outcome's error unchanged, or throws "LLM API
// request failed after {} attempts. Last status: {} Body: {}" when every
// attempt was retryable. A cancelled token ends a wait between attempts with
// "request cancelled".
template <class Op>
auto with_retry(const RetryConfig& policy, Op op, const platform::CancellationToken* cancel = nullptr,
                const RetryEnv& env = RetryEnv::system())
    -> platform::Async<typename detail::AwaitedOutcome<std::invoke_result_t<Op&>>::value_type> {
  detail::Attempts attempts(policy, env);
  for (;;) {
    auto outcome = co_await op();
    std::chrono::nanoseconds wait{0};
    if (attempts.settle(outcome, wait)) co_return std::move(outcome.value());
    if (!co_await env.sleep(wait, cancel)) throw Error::cancelled("request cancelled");
  }
}

}  // namespace zuv::retry
