#pragma once
// SessionRuns: the one owner of a session's runs. It holds what every run
// shares (the session history a write-back run starts from and leaves, the
// lock that keeps such runs one after another, the token of the latest run
// for cancel(), the tools in flight) and carries each run the one way: its own
// token, the handling of its events, its write-back and its clean-up. The
// session makes it once and hands it the loop of each run; a run never reaches
// back into the session.
#include <exception>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "llm/llm.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/rwlock.hpp"
#include "session/turn_gate.hpp"

namespace zuv::session {

// A session history as the runs hold it: replaced whole, never changed in place.
using SharedHistory = std::shared_ptr<const llm::History>;

// One tool call in flight: its tool and its start in Unix milliseconds.
struct ActiveTool {
  std::string name;
  std::uint64_t started_ms = 0;
  bool operator==(const ActiveTool&) const = default;
};
using ActiveToolMap = std::map<std::string, ActiveTool>;  // by tool-call id
using SharedActiveTools = std::shared_ptr<platform::RwLock<ActiveToolMap>>;

// One run of the session's agent loop, however it was asked for.
struct SessionRunRequest {
  std::string prompt{};
  // Not empty: the prompt and these images become one user message, and the
  // run goes from the messages (no session id, no planning, no task record).
  std::vector<llm::Attachment> attachments{};
  // Absent: the session history, read when the run starts.
  std::optional<llm::History> history{};
  // The run's conversation becomes the session history (then auto-save).
  // Such runs wait for one another; only SessionRuns::run carries them.
  bool write_back = false;
  // A started run (SessionRuns::start) runs in place in the threads that wait
  // for it or its events, and on a worker while none does (platform::spawn_driven).
  bool driven = false;
};

// What one run ends with.
struct RunOutcome {
  std::optional<agent::AgentResult> result;
  std::exception_ptr error;
};

// A started run. `done` finishes after the run, its event forwarder and the
// clean-up of its token and tools in flight; it never throws.
struct RunHandle {
  platform::Task<void> done;
  std::shared_ptr<RunOutcome> outcome;
  // Waits for the run: its result, or its error rethrown.
  agent::AgentResult join();
};

class SessionRuns {
 public:
  // Called with each history a run writes back; empty without auto-save.
  using AutoSave = std::function<void(const llm::History& messages)>;

  SessionRuns(std::string session_id, AutoSave auto_save);
  ~SessionRuns();
  SessionRuns(const SessionRuns&) = delete;
  SessionRuns& operator=(const SessionRuns&) = delete;

  // ---- the session history ----
  // As it is now, shared rather than copied; never null.
  SharedHistory history() const;
  // Replaces the history whole, without auto-save.
  void replace_history(llm::History messages);
  // Held by whatever writes the history back as a run does (compacting), so
  // that it waits for such a run and holds the next one back.
  platform::Async<TurnGate::Hold> hold_write_back();

  // ---- runs ----
  // A run without listener, awaited by the caller: on a worker it holds no
  // thread, also while a write-back run waits for the one before. Its token
  // is recorded for cancel(); a write-back run records it once it has its
  // turn, so that a cancel() meanwhile still reaches the run that is going.
  // Throws the run's error.
  platform::Async<agent::AgentResult> run(agent::AgentLoop loop, SessionRunRequest request);
  // One task carries the run and its clean-up; its events go to `out` while
  // that receiver listens. It never writes back (the request's write_back is
  // not read) and holds nothing of the session, so a dropped session is freed
  // while it finishes. Never throws; the handle carries the run's error.
  RunHandle start(agent::AgentLoop loop, SessionRunRequest request, platform::Sender<agent::AgentEvent> out);

  // Cancels the token of the latest run still going; false when none.
  bool cancel();
  // Whether a run's token is recorded now.
  bool has_token() const;
  const SharedActiveTools& active_tools() const { return active_tools_; }

 private:
  struct Prepared;
  struct TokenSlot;
  std::unique_ptr<Prepared> prepare(agent::AgentLoop loop, SessionRunRequest request,
                                    std::optional<platform::Sender<agent::AgentEvent>> out);
  // Makes `messages` the history and, with auto-save, saves it.
  void write_back(llm::History messages);

  const std::string session_id_;
  const AutoSave auto_save_;
  // Replaced whole, never changed in place: readers and the saver share it.
  platform::RwLock<SharedHistory> history_{std::make_shared<const llm::History>()};
  // Serialises the runs that write the history back. A gate rather than a
  // mutex: such a run keeps its turn across its awaits on a worker.
  TurnGate write_back_gate_;
  std::shared_ptr<TokenSlot> slot_;
  SharedActiveTools active_tools_;
};

// Keeps the tools in flight: records tool_start and forgets the call at its
// end or refusal.
void apply_runtime_event(const SharedActiveTools& active_tools, const agent::AgentEvent& event);

}  // namespace zuv::session
