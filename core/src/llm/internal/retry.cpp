/*
 * Holds the parts of the retry loop that need no template: the real sleep and clock, the wait
 * calculation, the log lines and the final error. with_retry() awaits one attempt and passes its
 * outcome to Attempts::settle(), which takes the server's wait or asks backoff_delay() for one,
 * logs it and lets the loop sleep. The attempt number lives in that Attempts object.
 */
#include "llm/internal/retry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/await.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"

namespace zuv::retry {

namespace {
constexpr std::string_view kTarget = "zuv::retry";

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}
}  // namespace

const RetryEnv& RetryEnv::system() {
  static const RetryEnv env{
      [](std::chrono::nanoseconds d, const platform::CancellationToken* cancel) -> platform::Async<bool> {
        // Tested before the zero-wait return, so a cancelled token stops the loop even when there
        // is nothing to wait for.
        if (cancel && cancel->is_cancelled()) co_return false;
        if (d.count() <= 0) co_return true;
        co_return co_await platform::sleep_async(d, cancel);
      },
      [] {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
        if (ns < 0) return std::uint64_t{0};
        return static_cast<std::uint64_t>(ns % 1'000'000'000);
      }};
  return env;
}

std::chrono::milliseconds backoff_delay(const RetryConfig& policy, std::uint32_t attempt, std::uint64_t seed_nanos) {
  // The exponent stops at 10, which bounds the factor at 1024 and keeps the shift defined for any
  // attempt number.
  std::uint32_t exp = std::min<std::uint32_t>(attempt, 10);
  std::uint64_t base = saturating_mul(policy.initial_delay_ms, std::uint64_t{1} << exp);
  std::uint64_t d = std::min(base, policy.max_delay_ms);
  if (d >= 4) {
    // Moves the capped wait by up to a quarter either way. With the default policy attempt 2 gives
    // d = 4000 and q = 1000, so the result lies from 3000 to 5000 ms. Below 4 ms the quarter would
    // be 0.
    std::uint64_t q = d / 4;
    std::uint64_t seed = seed_nanos ^ (static_cast<std::uint64_t>(attempt) * 0x517cc1b727220a95ULL);
    d = d - q + (seed % (2 * q + 1));
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(
      d, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))));
}

std::string format_duration(std::chrono::nanoseconds d) {
  std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  // Integer part and the fraction digits of the largest unit that is at least 1.
  auto render = [](std::uint64_t whole, std::uint64_t frac, int frac_digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      // The zero padding keeps the place value: 1050000000 ns leaves 50000000, padded to 050000000
      // and trimmed to 05, which gives 1.05s and not 1.5s.
      std::string f = fmt::format("{:0{}}", frac, frac_digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out + unit;
  };
  if (ns >= 1'000'000'000) return render(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
  if (ns >= 1'000'000) return render(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return render(ns / 1'000, ns % 1'000, 3, "\xC2\xB5s");
  return std::to_string(ns) + "ns";
}

namespace detail {

void log_success_after(std::uint32_t attempt) {
  platform::log::info(kTarget, fmt::format("LLM API request succeeded after {} retries", attempt));
}

void log_retrying(std::uint16_t status, std::uint32_t attempt, const RetryConfig& policy,
                  std::chrono::nanoseconds delay) {
  if (!platform::log::enabled(platform::log::Level::Warn)) return;
  // `attempt` counts from 0, so the first failure under max_retries 3 reads 1/4. The total is
  // widened first so that the largest 32-bit count does not wrap to 0.
  platform::log::warn(kTarget, fmt::format("LLM API request failed with {} (attempt {}/{}), retrying in {}",
                                           platform::http::status_display(status), attempt + 1,
                                           static_cast<std::uint64_t>(policy.max_retries) + 1,
                                           format_duration(delay)));
}

Error exhausted(const RetryConfig& policy, std::optional<std::uint16_t> last_status, const std::string& last_body) {
  // The provider's last word once the policy is spent (Remote): the run that
  // made the call takes the policy's attempts as all there are.
  const std::uint16_t status = last_status.value_or(500);
  return Error(ErrorKind::Remote,
               fmt::format("LLM API request failed after {} attempts. Last status: {} Body: {}",
                           static_cast<std::uint64_t>(policy.max_retries) + 1,
                           platform::http::status_display(status), last_body));
}

}  // namespace detail

}  // namespace zuv::retry
