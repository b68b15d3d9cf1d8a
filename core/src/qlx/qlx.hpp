#pragma once
// The hook executor that hands a session's hook events to an external
// harness over the QLX protocol and turns its decisions into hook outcomes.
// Pre-tool-use, generate-start and pre-prompt events wait for the harness's
// decision; post-tool-use, post-response, session and error events are sent
// in the background; the rest are not sent. It fails open: any failure lets
// the run continue, with a warning in the log and, the first time each
// failure shows, a "zuv-code: " line on standard error naming the harness.
// Touches nothing but its client.
//
// Module qlx: the hook executor that hands hook events to an external harness.
// May use: harness, hooks, platform and common.
#include <cstdint>
#include <memory>
#include <string>

#include "harness/src/client.hpp"
#include "hooks/hooks.hpp"

namespace zuv::qlx {

class QlxHookExecutor final : public hooks::HookExecutor {
 public:
  // Opens the transport and performs the handshake. The await throws zuv_qlx::QlxError.
  static platform::Async<std::shared_ptr<QlxHookExecutor>> create(zuv_qlx::Transport transport);
  // Performs the handshake on a client opened elsewhere; `harness` names it
  // in the warnings. The await throws zuv_qlx::QlxError.
  static platform::Async<std::shared_ptr<QlxHookExecutor>> create(zuv_qlx::QlxClient client,
                                                                   std::string harness = "");

  // "QlxHookExecutor { agent_id: \"...\", depth: 0, idle_threshold_ms: 10000 }"
  std::string debug() const override;
  // Never throws; safe to call from several threads at once. The harness's
  // decision is awaited and holds no thread; a background event is sent by
  // a coroutine of its own on the workers.
  platform::Async<hooks::HookResult> fire(hooks::HookEvent event) override;

  static hooks::HookResult map_decision(zuv_qlx::protocol::Decision decision);

  const zuv_qlx::QlxClient& client() const { return *client_; }

  struct Warnings;  // shared with the background sends

 private:
  QlxHookExecutor(std::shared_ptr<zuv_qlx::QlxClient> client, std::string harness);

  std::shared_ptr<zuv_qlx::QlxClient> client_;
  std::shared_ptr<Warnings> warnings_;
  std::string agent_id_;
  std::uint32_t depth_ = 0;
  std::uint64_t idle_threshold_ms_ = 10000;
};

}  // namespace zuv::qlx
