#include "platform/log.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/log_test_seam.hpp"

namespace zuv::platform::log {

namespace {

// Above every level: nothing is enabled while no sink is attached.
constexpr int kNoSink = static_cast<int>(Level::Error) + 1;

struct Installed {
  test_seam::Sink sink;
  Level min_level;
};

std::atomic<int> g_min_level{kNoSink};
std::mutex g_mu;
std::shared_ptr<const Installed> g_installed;  // guarded by g_mu

thread_local Span* t_current = nullptr;

}  // namespace

const char* level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool enabled(Level level) {
  return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields) {
  std::shared_ptr<const Installed> inst;
  {
    std::lock_guard lk(g_mu);
    inst = g_installed;
  }
  // The sink may have been detached or replaced since enabled() was asked.
  if (!inst || level < inst->min_level) return;
  Record rec{level, std::string(target), std::move(message), std::move(fields)};
  try {
    inst->sink(rec);
  } catch (...) {
    // Logging never fails its caller.
  }
}

namespace test_seam {

void set_sink(Sink sink, Level min_level) {
  std::lock_guard lk(g_mu);
  if (sink) {
    g_installed = std::make_shared<const Installed>(Installed{std::move(sink), min_level});
    g_min_level.store(static_cast<int>(min_level), std::memory_order_relaxed);
  } else {
    g_installed.reset();
    g_min_level.store(kNoSink, std::memory_order_relaxed);
  }
}

}  // namespace test_seam

Span::Span(std::string name, std::initializer_list<std::string_view> declared)
    : name_(std::move(name)), parent_(t_current) {
  fields_.reserve(declared.size());
  for (auto f : declared) fields_.emplace_back(std::string(f), std::nullopt);
  t_current = this;
}

Span::~Span() {
  if (t_current == this) {
    t_current = parent_;
    return;
  }
  // Closed out of order (a span held in an optional or on the heap): unlink it,
  // so that no span still open on this thread is left pointing at it.
  for (Span* s = t_current; s; s = s->parent_) {
    if (s->parent_ == this) {
      s->parent_ = parent_;
      return;
    }
  }
}

Span* Span::current() { return t_current; }

bool Span::declares(std::string_view field) const {
  for (const auto& [k, v] : fields_)
    if (k == field) return true;
  return false;
}

void Span::record(std::string_view field, FieldValue value) {
  for (auto& [k, v] : fields_) {
    if (k == field) {
      v = std::move(value);
      return;
    }
  }
}

std::optional<FieldValue> Span::get(std::string_view field) const {
  for (const auto& [k, v] : fields_)
    if (k == field) return v;
  return std::nullopt;
}

void python_warning(std::string_view msg) {
  std::string line = "zuv-code: ";
  line.append(msg);
  line += '\n';
  // One write keeps lines from concurrent threads whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zuv::platform::log
