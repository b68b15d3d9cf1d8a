#pragma once
// AgentSession: one conversation of an agent bound to one workspace. It holds
// the history, the session's own tools, loop settings and collaborators, and
// runs prompts (sent or streamed), side questions, slash commands, scheduled
// prompts, saves and direct tool calls. Its lane queue, MCP servers and
// registries are services it owns and hands out (session/session_services.hpp).
// Built only by Agent::build_session (agent_api/agent_api_session_factory.cpp) and
// always used through a shared handle: the host's, and a streamed
// compaction's while it runs.
//
// Module session: the session: history, runs, side questions, commands, scheduled prompts, its lane
// queue, stores and the stored record.
// May use: lane, agent, base, config, conversation, hooks, llm, mcp, planning, prompts, queue,
// security, subagent, task, tools, platform and common.
#include <atomic>
#include <exception>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.hpp"
#include "config/config.hpp"
#include "hooks/hooks.hpp"
#include "lane/dead_letter.hpp"
#include "lane/metrics.hpp"
#include "llm/llm.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime.hpp"
#include "platform/rwlock.hpp"
#include "security/security.hpp"
#include "session/commands.hpp"
#include "session/run.hpp"
#include "session/scheduler.hpp"
#include "session/session_services.hpp"
#include "task/task.hpp"
#include "tools/tools.hpp"

namespace zuv::store {
class SessionStore;
}

namespace zuv::session {

class SaveWriter;

// The answer of AgentSession::tool: a direct call of one tool by name.
// ToolCallResult names it for the public API.
struct ToolCallResult {
  std::string name;  // the name the caller asked for
  std::string output;
  std::int32_t exit_code = 0;  // 0 success, 1 failure
  std::optional<Value> metadata;
};

// The result of one side question.
struct BtwResult {
  std::string question;  // trimmed, as sent to the model
  std::string answer;
  llm::TokenUsage usage;
};

// What stream() hands back: the run's events and the task that finishes last
// (dropping it leaves every task running to its end).
struct EventStream {
  platform::Receiver<agent::AgentEvent> events;
  platform::Task<void> done;
};

// A pending confirmation as the side-question report shows it.
struct PendingConfirmationInfo {
  std::string tool_id;
  std::string tool_name;
  Value args;
  std::uint64_t remaining_ms = 0;
};

// Implemented by a confirmation provider that can list what it awaits; the
// side-question report asks the session's provider for it when it has it.
class PendingConfirmationSource {
 public:
  virtual ~PendingConfirmationSource() = default;
  virtual std::vector<PendingConfirmationInfo> pending_confirmations() = 0;
};

// The fixed side-question system prompt.
extern const std::string_view BTW_SYSTEM_PROMPT;

// What Agent::build_session (agent_api/agent_api_session_factory.cpp) makes for a
// session; AgentSession::create takes it whole. The session makes the rest
// itself: its hook engine, scheduler, slash commands, task and progress
// records.
struct SessionParts {
  std::shared_ptr<llm::LlmClient> llm_client;
  std::shared_ptr<tools::ToolExecutor> tool_executor;
  // The agent definitions the session knows; shared with the task tools.
  std::shared_ptr<subagent::AgentRegistry> agent_registry;
  tools::ToolContext tool_context;
  // The loop settings; their memory is the session's.
  agent::AgentConfig config;
  std::filesystem::path workspace;
  std::string session_id;
  std::shared_ptr<store::SessionStore> session_store;
  // Without a store: why the store asked for could not be made; save()
  // throws it.
  std::optional<Error> session_store_error;
  // The runs' hooks; absent: the session's own hook engine.
  std::shared_ptr<hooks::HookExecutor> hook_executor;
  std::optional<std::string> init_warning;
  std::string model_name;
  std::shared_ptr<mcp::McpManager> mcp_manager;
  bool auto_save = false;
  // For /model: resolves "provider/model" to a client as session set-up
  // does; throws CodeError as model resolution does.
  std::function<std::shared_ptr<llm::LlmClient>(const std::string& model)> model_resolver;
  // The session's lane queue, when its options carried queue settings.
  std::shared_ptr<session_lane_queue::SessionLaneQueue> session_queue;
};

// The one-line form of a JSON value: "" for null, a string bare, anything
// else compact; white space collapsed; cut to 180 bytes plus "...".
std::string compact_json_value(const Value& value);

class AgentSession final : public commands::CommandHost, public std::enable_shared_from_this<AgentSession> {
 public:
  static std::shared_ptr<AgentSession> create(SessionParts parts);
  ~AgentSession() override;

  // ---- prompts (session_send.cpp) ----
  // Runs one prompt. A slash command is answered by the command registry
  // ("/btw" by a side question); any other prompt runs a fresh agent loop.
  // Without `history` the run continues the session history and its
  // conversation becomes the new history (then auto-save, then the scheduled
  // prompts that fell due); such runs wait for one another. On a worker it
  // holds no thread while it waits (for the model, for the write-back run
  // before it, for a side question). The session must outlive the await.
  // Throws CodeError: Cancelled for a cancelled run, Internal wrapping any
  // other error of the run, or the side question's error.
  platform::Async<agent::AgentResult> send(std::string prompt,
                                           std::optional<std::vector<llm::Message>> history = std::nullopt);
  // A user message carrying the images, run from the messages (no commands,
  // no session id). Throws CodeError: Cancelled for a cancelled run, else
  // Internal for a failed run.
  platform::Async<agent::AgentResult> send_with_attachments(
      std::string prompt, std::vector<llm::Attachment> attachments,
      std::optional<std::vector<llm::Message>> history = std::nullopt);

  // What the provider of the session's model would refuse in the run that
  // the prompt would start: in the caller's history, the attachments or the
  // prompt (the session's own history is not checked). The text names the
  // message's index, the rule and the provider; nothing when the run may go.
  // send, send_with_attachments and the streams refuse such a run before any
  // request with CodeError Internal of kind Invalid holding this text, and
  // nothing of the session changes.
  std::optional<std::string> request_refusal(const std::string& prompt, const std::vector<llm::Attachment>& attachments,
                                             const std::optional<std::vector<llm::Message>>& history) const;

  // ---- streaming (session_stream.cpp) ----
  // Returns at once; the run's events arrive on the receiver. Nothing of the
  // run is written back. Throws only the refusal of request_refusal. A
  // `driven` run (not a command's answer) runs in place in the threads that
  // wait for its events, on a worker while none does (platform::spawn_driven).
  EventStream stream(const std::string& prompt, const std::optional<std::vector<llm::Message>>& history = std::nullopt,
                     bool driven = false);
  EventStream stream_with_attachments(const std::string& prompt, const std::vector<llm::Attachment>& attachments,
                                      const std::optional<std::vector<llm::Message>>& history = std::nullopt,
                                      bool driven = false);
  // Cancels the token of the latest send or stream run still going; false when none.
  bool cancel();

  // ---- slash commands (session_send.cpp) ----
  // A slash command's output from the command registry; nothing for a
  // prompt that is no command or names none the registry knows. The
  // registry's handlers are the host's code, run on the calling thread (a
  // host calls it where its callbacks may be ended, outside any coroutine).
  std::optional<commands::CommandOutput> dispatch_command(const std::string& prompt);
  // The run result that answers a dispatched command, carrying out its action:
  // a side question or a compaction awaited, a history cleared. The messages
  // are `history`, else the session history. Throws the side question's error;
  // a failed compaction answers "Error: {}".
  platform::Async<agent::AgentResult> answer_command(commands::CommandOutput out,
                                                     std::optional<std::vector<llm::Message>> history);

  // ---- side questions (session_btw.cpp) ----
  // One model call over the history, the report of the session's live state
  // and the host's own context. Throws CodeError: Session "btw: question
  // cannot be empty"; Llm "btw: ephemeral LLM call failed: {}". Never
  // changes the session.
  platform::Async<BtwResult> btw(std::string question, std::optional<std::string> host_context = std::nullopt);
  // The report of the session's live state; empty when there is nothing to show.
  std::string build_btw_runtime_context();

  // ---- saving and direct tool calls (session_tools.cpp) ----
  // Without a store: nothing, unless the store asked for could not be made,
  // whose error it throws (CodeError::Internal). Throws CodeError::Internal
  // with the store's error.
  void save();
  // Runs one tool through the executor's checks (guard and workspace
  // boundary) with the session's tool context. A tool's failure is its text;
  // an executor refusal throws CodeError::Internal. `cancel` stops the call
  // (a tool that starts a child process kills it). The session must outlive
  // the await.
  platform::Async<ToolCallResult> tool(std::string name, Value arguments,
                                       std::optional<platform::CancellationToken> cancel = {}) const;

  // ---- services ----
  // The session's lane queue, MCP servers and registries (session/session_services.hpp).
  SessionQueue& queue() { return queue_; }
  const SessionQueue& queue() const { return queue_; }
  SessionMcp& mcp() { return mcp_; }
  SessionRegistries& registries() { return registries_; }
  // The prompts scheduled by /loop and the host; the first prompt starts its ticker.
  scheduler::CronScheduler& cron_scheduler() const { return *cron_scheduler_; }

  // ---- runs and history ----
  // A fresh loop on the parts every run of the session shares, built with
  // the session (configuration and hook executor, tool executor and context,
  // trackers, lanes), offering the tools the registry holds now.
  agent::AgentLoop build_agent_loop() const;
  // The history, the token of the latest run and the tools in flight.
  const SessionRuns& runs() const { return runs_; }
  std::vector<llm::Message> history() const;
  // Replaces the history whole (used when a stored session is resumed).
  void replace_history(llm::History messages);

  // ---- read access ----
  const std::string& session_id() const { return session_id_; }
  const std::filesystem::path& workspace() const { return workspace_; }
  std::string model_name() const;
  const std::optional<std::string>& init_warning() const { return init_warning_; }
  // The loop settings every run shares.
  const agent::AgentConfig& config() const { return *loop_parts_->config; }

 private:
  using Scheduled = std::pair<std::shared_ptr<scheduler::CronScheduler>, scheduler::FireReceiver>;
  AgentSession(SessionParts parts, std::shared_ptr<hooks::HookEngine> hook_engine, Scheduled scheduled);

  // ---- commands::CommandHost ----
  // Resolves "provider/model" as session set-up does and uses that client
  // for later prompts. Throws CodeError as model resolution does.
  void switch_model(const std::string& model) override;

  std::shared_ptr<llm::LlmClient> llm_client() const;
  // The history as it is now, shared rather than copied; never null.
  SharedHistory history_snapshot() const { return runs_.history(); }
  // The context a slash command sees.
  commands::CommandContext build_command_context();
  agent::AgentResult command_result(const std::string& text, const std::optional<std::vector<llm::Message>>& history,
                                    const llm::TokenUsage& usage) const;
  // Throws the refusal of request_refusal.
  void refuse_unsendable(const std::string& prompt, const std::vector<llm::Attachment>& attachments,
                         const std::optional<std::vector<llm::Message>>& history) const;
  void ensure_cron_started() { cron_scheduler_->start(); }
  // A started run with its events handed out.
  EventStream start_stream(SessionRunRequest request);
  // A run without listener; its error becomes CodeError::Internal.
  platform::Async<agent::AgentResult> run_and_join(SessionRunRequest request);
  // A prompt that is no command, run as send runs it (the warning, the run).
  platform::Async<agent::AgentResult> run_prompt(const std::string& prompt,
                                                 const std::optional<std::vector<llm::Message>>& history);
  // Runs the scheduled prompts that fell due, each as a write-back run.
  platform::Async<void> drain_scheduled();
  // The fires waiting now.
  std::vector<scheduler::ScheduledFire> take_scheduled();
  // Clears the draining mark when a drain ends.
  struct DrainingFlag {
    std::atomic<bool>& flag;
    ~DrainingFlag() { flag.store(false); }
  };
  // A slash command's answer as a run result, or nothing for any other
  // prompt; the registry's handlers run on the blocking pool.
  platform::Async<std::optional<agent::AgentResult>> answer_if_command(
      const std::string& prompt, const std::optional<std::vector<llm::Message>>& history);
  // Summarises the history with the session's model when it is long enough,
  // waiting for a write-back run and holding the next one back meanwhile.
  platform::Async<void> compact();
  // `text` once the history is compacted, or "Error: {}" with the failure.
  platform::Async<std::string> compaction_text(std::string text);
  // A streamed compaction's answer; the session is kept until it ends.
  static platform::Async<void> stream_compaction(std::shared_ptr<AgentSession> self, std::string text,
                                                 platform::Sender<agent::AgentEvent> tx);
  // The saver of this session's store, made on first use.
  SaveWriter& save_writer();

  const std::string session_id_;
  const std::filesystem::path workspace_;
  const std::optional<std::string> init_warning_;
  // The host's store or the one the build opened; the saver shares it.
  const std::shared_ptr<store::SessionStore> session_store_;
  const std::optional<Error> session_store_error_;
  const std::function<std::shared_ptr<llm::LlmClient>(const std::string& model)> model_resolver_;
  mutable std::mutex model_mu_;  // llm_client_ and model_name_, which /model replaces
  // Shared with the runs under way, which keep the one they started with.
  std::shared_ptr<llm::LlmClient> llm_client_;
  std::string model_name_;
  // Shared: the ticker's pass holds it while it posts, and the cron commands use it.
  const std::shared_ptr<scheduler::CronScheduler> cron_scheduler_;
  std::mutex cron_rx_mu_;
  scheduler::FireReceiver cron_rx_;
  std::atomic<bool> cron_draining_{false};
  // Shared with every run: a streamed run may end after the session is gone.
  const std::shared_ptr<const agent::LoopParts> loop_parts_;
  SessionQueue queue_;
  SessionMcp mcp_;
  SessionRegistries registries_;
  std::once_flag save_writer_once_;
  std::unique_ptr<SaveWriter> save_writer_;
  // The history, the token of the latest run and the tools in flight; last,
  // so that it is made once the saver's members exist.
  SessionRuns runs_;
};

}  // namespace zuv::session
