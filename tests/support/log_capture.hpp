#pragma once
// Captures the logging facade's events for the lifetime of the object, so a
// test can assert on what was logged. One capture at a time: a second one
// replaces the first, and destroying a capture detaches the sink.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace zuv::testing {

class LogCapture {
 public:
  explicit LogCapture(platform::log::Level min_level = platform::log::Level::Trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A copy of every record so far, in the order they were emitted.
  std::vector<platform::log::Record> records() const;
  std::vector<std::string> messages() const;
  // Records at exactly this level.
  std::vector<platform::log::Record> at(platform::log::Level level) const;
  // True when some record's message contains `text` (at `level`, when given).
  bool contains(std::string_view text) const;
  bool contains(platform::log::Level level, std::string_view text) const;
  std::size_t size() const;
  void clear();

  // The value of a record's field, rendered as text ("" when absent).
  static std::string field_text(const platform::log::Record& r, std::string_view key);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zuv::testing
