#include "session/internal/save_writer.hpp"

#include <fmt/format.h>

#include "base/base.hpp"
#include "platform/log.hpp"
#include "session/internal/session_internal.hpp"

namespace zuv::session {

SaveWriter::SaveWriter(std::string session_id, WriteFn write)
    : session_id_(std::move(session_id)), write_(std::move(write)) {}

void SaveWriter::auto_save(const llm::History& state) {
  std::lock_guard write_lock(write_mu_);
  try {
    write_(state);
  } catch (const std::exception& e) {
    // The turn is in memory and its caller gets it; the program learns on
    // standard error that the file lags behind. The next save writes the
    // whole state again.
    const std::string text = fmt::format("Auto-save failed for session {}: {}", session_id_, error_text(e));
    platform::log::warn(detail::kLogTarget, text);
    platform::log::python_warning(text);
  }
}

void SaveWriter::write_now(const std::function<SharedHistory()>& read) {
  std::lock_guard write_lock(write_mu_);
  SharedHistory state = read();
  write_(state ? *state : llm::History{});
}

}  // namespace zuv::session
