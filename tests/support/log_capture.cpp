/*
 * Keeps log events in memory so that a test can query them. The constructor installs a sink that
 * appends a copy of each event it receives to a shared vector, and the query methods search or
 * copy that vector. Sink and queries take the same mutex, so other threads may log while a test
 * reads. Results are returned by value, so later events or clear() do not change them.
 */
#include "support/log_capture.hpp"

#include <mutex>
#include <type_traits>

#include "platform/log_test_seam.hpp"
#include "platform/text.hpp"

namespace zuv::testing {

namespace plog = platform::log;

// Shared with the sink: an event emitted on another thread while the capture
// is being destroyed still finds the state alive.
struct LogCapture::State {
  mutable std::mutex mu;
  std::vector<plog::Record> records;
};

LogCapture::LogCapture(plog::Level min_level) : state_(std::make_shared<State>()) {
  plog::test_seam::set_sink(
      [st = state_](const plog::Record& r) {
        std::lock_guard lk(st->mu);
        st->records.push_back(r);
      },
      min_level);
}

LogCapture::~LogCapture() { plog::test_seam::set_sink({}); }

std::vector<plog::Record> LogCapture::records() const {
  std::lock_guard lk(state_->mu);
  return state_->records;
}

std::vector<std::string> LogCapture::messages() const {
  std::lock_guard lk(state_->mu);
  std::vector<std::string> out;
  for (const auto& r : state_->records) out.push_back(r.message);
  return out;
}

std::vector<plog::Record> LogCapture::at(plog::Level level) const {
  std::lock_guard lk(state_->mu);
  std::vector<plog::Record> out;
  for (const auto& r : state_->records)
    if (r.level == level) out.push_back(r);
  return out;
}

// An empty `text` is found at position 0 of any message, so the answer is then true as soon as one
// record exists.
bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lk(state_->mu);
  for (const auto& r : state_->records)
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

bool LogCapture::contains(plog::Level level, std::string_view text) const {
  std::lock_guard lk(state_->mu);
  for (const auto& r : state_->records)
    if (r.level == level && r.message.find(text) != std::string::npos) return true;
  return false;
}

std::size_t LogCapture::size() const {
  std::lock_guard lk(state_->mu);
  return state_->records.size();
}

// The sink stays installed, so events emitted after this are captured again.
void LogCapture::clear() {
  std::lock_guard lk(state_->mu);
  state_->records.clear();
}

std::string LogCapture::field_text(const plog::Record& r, std::string_view key) {
  for (const auto& f : r.fields) {
    // When a key occurs more than once, the first field with it wins.
    if (f.key != key) continue;
    return std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          // bool needs its own branch before the fallback: std::to_string would accept it and give
          // "1" where "true" is wanted.
          if constexpr (std::is_same_v<V, std::string>) return v;
          else if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
          else if constexpr (std::is_same_v<V, double>) return platform::format_f64(v);
          else return std::to_string(v);
        },
        f.value);
  }
  return {};
}

}  // namespace zuv::testing
