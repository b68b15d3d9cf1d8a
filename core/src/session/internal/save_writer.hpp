#pragma once
// The session's saver: writes go one at a time through the function given at
// construction, which does the file work itself (the store's temp file, sync
// and rename) and may keep what it needs between writes (the texts of the
// messages already written). An auto-save writes the state it is given and
// returns once the write has finished or failed; a failure is logged and
// written to standard error. An explicit write reads its state once it has
// its turn and throws the write's error.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "llm/llm.hpp"
#include "platform/unique_function.hpp"
#include "session/run.hpp"

namespace zuv::session {

class SaveWriter {
 public:
  // Writes one state; throws what the store throws. Called one write at a
  // time, so it may own what it needs between writes.
  using WriteFn = platform::UniqueFunction<void(const llm::History& messages)>;

  SaveWriter(std::string session_id, WriteFn write);
  SaveWriter(const SaveWriter&) = delete;
  SaveWriter& operator=(const SaveWriter&) = delete;

  // Writes `state` after the write in progress and returns when it is on
  // disk. A failure is logged and written to standard error as "Auto-save
  // failed for session {}: {}" and does not reach the caller.
  void auto_save(const llm::History& state);
  // Writes read()'s state after the write in progress; throws the write's error.
  void write_now(const std::function<SharedHistory()>& read);

 private:
  const std::string session_id_;
  WriteFn write_;        // called under write_mu_ only
  std::mutex write_mu_;  // one file write at a time, held across it
};

}  // namespace zuv::session
