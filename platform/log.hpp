#pragma once
// Structured logging facade: events with a level, a target (one per module),
// a message and key-value fields, plus spans with declared fields.
// The library installs no sink, so by default events go nowhere and cost one
// atomic load. Tests attach a capture sink through platform/log_test_seam.hpp.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zuv::platform::log {

enum class Level { Trace, Debug, Info, Warn, Error };
const char* level_name(Level l);

using FieldValue = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;
struct Field {
  std::string key;
  FieldValue value;
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

// True when a sink would receive the event; use it to skip costly formatting.
bool enabled(Level level);

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields = {});

inline void trace(std::string_view target, std::string msg, std::vector<Field> f = {}) {
  if (enabled(Level::Trace)) emit(Level::Trace, target, std::move(msg), std::move(f));
}
inline void debug(std::string_view target, std::string msg, std::vector<Field> f = {}) {
  if (enabled(Level::Debug)) emit(Level::Debug, target, std::move(msg), std::move(f));
}
inline void info(std::string_view target, std::string msg, std::vector<Field> f = {}) {
  if (enabled(Level::Info)) emit(Level::Info, target, std::move(msg), std::move(f));
}
inline void warn(std::string_view target, std::string msg, std::vector<Field> f = {}) {
  if (enabled(Level::Warn)) emit(Level::Warn, target, std::move(msg), std::move(f));
}
inline void error(std::string_view target, std::string msg, std::vector<Field> f = {}) {
  if (enabled(Level::Error)) emit(Level::Error, target, std::move(msg), std::move(f));
}

// A span on the current thread's span stack. Only fields it declared can be
// recorded on it; recording an undeclared field does nothing.
class Span {
 public:
  Span(std::string name, std::initializer_list<std::string_view> declared);
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  static Span* current();  // innermost span of this thread, or null

  const std::string& name() const { return name_; }
  bool declares(std::string_view field) const;
  void record(std::string_view field, FieldValue value);
  std::optional<FieldValue> get(std::string_view field) const;

 private:
  std::string name_;
  std::vector<std::pair<std::string, std::optional<FieldValue>>> fields_;
  Span* parent_;
};

// Non-fatal warning meant for a Python caller: "zuv-code: {msg}" on standard error.
void python_warning(std::string_view msg);

}  // namespace zuv::platform::log
