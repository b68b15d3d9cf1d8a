#include "session/save_writer.hpp"

#include <map>

#include <fmt/format.h>

#include "error.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "session/session_internal.hpp"

namespace zuv::session {

namespace {

// The live writers by session id, for flush_pending_saves. A writer leaves
// in its destructor, which waits for a flush that holds the table's lock.
struct WriterTable {
  std::mutex mu;
  std::multimap<std::string, SaveWriter*> writers;
};

WriterTable& table() {
  static WriterTable* t = new WriterTable();  // never destroyed: writers may outlive static teardown
  return *t;
}

}  // namespace

SaveWriter::SaveWriter(std::string session_id, WriteFn write)
    : session_id_(std::move(session_id)), write_(std::move(write)) {
  std::lock_guard lk(table().mu);
  table().writers.emplace(session_id_, this);
}

SaveWriter::~SaveWriter() {
  std::lock_guard lk(table().mu);
  auto [from, to] = table().writers.equal_range(session_id_);
  for (auto it = from; it != to; ++it) {
    if (it->second == this) {
      table().writers.erase(it);
      break;
    }
  }
}

void SaveWriter::submit(SharedHistory state) {
  {
    std::lock_guard lk(mu_);
    pending_ = std::move(state);
    if (scheduled_) return;  // the queued job will find it
    scheduled_ = true;
  }
  platform::spawn_detached([self = shared_from_this()] { self->drain(); });
}

void SaveWriter::drain() {
  for (;;) {
    std::lock_guard write_lock(write_mu_);
    SharedHistory state;
    {
      std::lock_guard lk(mu_);
      state = std::move(pending_);
      pending_.reset();
      if (!state) {
        scheduled_ = false;
        idle_.notify_all();
        return;
      }
    }
    try {
      write_(*state);
    } catch (const std::exception& e) {
      platform::log::warn(detail::kLogTarget,
                          fmt::format("Auto-save failed for session {}: {}", session_id_, error_text(e)));
    }
  }
}

void SaveWriter::write_now(const std::function<SharedHistory()>& read) {
  std::lock_guard write_lock(write_mu_);
  {
    // What is pending is no newer than what read() sees now.
    std::lock_guard lk(mu_);
    pending_.reset();
  }
  SharedHistory state = read();
  write_(state ? *state : llm::History{});
}

void SaveWriter::flush() {
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return !scheduled_; });
}

void flush_pending_saves(const std::string& session_id) {
  std::lock_guard lk(table().mu);
  auto [from, to] = table().writers.equal_range(session_id);
  for (auto it = from; it != to; ++it) it->second->flush();
}

}  // namespace zuv::session
