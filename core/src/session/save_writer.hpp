#pragma once
// The session's coalescing saver. An auto-saved turn hands its newest
// history over and returns; one job on the shared runtime writes the newest
// state it finds, skipping states handed over meanwhile that a newer one
// replaced. An explicit write waits for the write in progress and writes the
// state of that moment; flush() waits until nothing is pending. Writes go
// one at a time through the function given at construction, which does the
// file work itself (the store's temp file, sync and rename). A handed-over
// state that fails to save is logged as a warning; an explicit write throws.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "llm/history.hpp"

namespace zuv::session {

using SharedHistory = std::shared_ptr<const llm::History>;

class SaveWriter : public std::enable_shared_from_this<SaveWriter> {
 public:
  // Writes one state; throws what the store throws. Called one write at a
  // time, so it may keep what it needs between writes.
  using WriteFn = std::function<void(const llm::History& messages)>;

  SaveWriter(std::string session_id, WriteFn write);
  ~SaveWriter();
  SaveWriter(const SaveWriter&) = delete;
  SaveWriter& operator=(const SaveWriter&) = delete;

  // Hands the newest state over and returns at once.
  void submit(SharedHistory state);
  // Drops what is pending, then writes read()'s state after the write in
  // progress; throws the write's error. States submitted after read() ran
  // are newer and follow.
  void write_now(const std::function<SharedHistory()>& read);
  // Waits until every state handed over so far is written or has failed.
  void flush();

 private:
  // The runtime job: writes the pending state until none is left.
  void drain();

  const std::string session_id_;
  const WriteFn write_;
  std::mutex write_mu_;  // one file write at a time, held across it
  std::mutex mu_;        // pending_ and scheduled_
  std::condition_variable idle_;
  SharedHistory pending_;
  bool scheduled_ = false;  // a drain job is queued or running
};

// Waits for the handed-over saves of every live session with this id (a
// resumed session must read what the last turn handed over).
void flush_pending_saves(const std::string& session_id);

}  // namespace zuv::session
