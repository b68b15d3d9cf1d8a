// Sending a prompt: slash commands, the run (handed to SessionRuns) and the
// scheduled prompts that fell due; the shared run helpers and the session's
// command host.
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/base.hpp"
#include "conversation/conversation.hpp"
#include "hooks/hooks.hpp"
#include "llm/llm.hpp"
#include "platform/await.hpp"
#include "platform/log.hpp"
#include "platform/thread_exit.hpp"
#include "platform/time.hpp"
#include "session/internal/save_writer.hpp"
#include "session/internal/session_internal.hpp"
#include "session/lane_queue.hpp"
#include "session/session.hpp"
#include "task/task.hpp"
#include "tools/executor.hpp"

namespace zuv::session {

namespace log = platform::log;
using detail::kLogTarget;

namespace {

// What every run of the session shares; the tools offered are read per run.
std::shared_ptr<const agent::LoopParts> loop_parts_of(SessionParts& p,
                                                      const std::shared_ptr<hooks::HookEngine>& hook_engine) {
  // Moves the config, the tool context and a supplied hook executor out of `p`, so nothing may
  // read those from `p` afterwards. The tool executor and the session queue are copied, which is
  // why the constructor can still take `p.session_queue.get()` later.
  auto config = std::make_shared<agent::AgentConfig>(std::move(p.config));
  // A hook executor brought in the parts replaces the session's own engine for the runs. Without
  // one, the runs and the registries hold the same engine, so hooks registered on the session
  // later reach its runs.
  config->hook_executor = p.hook_executor ? std::move(p.hook_executor) : hook_engine;
  // The progress tracker and the task manager are made once here, so they carry over from one run
  // to the next. The parts are const and shared because several loops may hold them at once.
  return std::make_shared<const agent::LoopParts>(
      agent::LoopParts{p.tool_executor, std::move(p.tool_context), std::move(config),
                       std::make_shared<platform::RwLock<task::ProgressTracker>>(task::ProgressTracker(30)),
                       std::make_shared<task::TaskManager>(), p.session_queue});
}

// The cron commands are bound to the session's own scheduler, so a task scheduled by a slash
// command fires into the channel that `take_scheduled` empties.
std::unique_ptr<commands::CommandRegistry> command_registry_of(
    const std::shared_ptr<scheduler::CronScheduler>& scheduler) {
  auto registry = std::make_unique<commands::CommandRegistry>();
  commands::register_cron_commands(*registry, scheduler);
  return registry;
}

}  // namespace

// Sessions must be held by a `shared_ptr`: `stream()` calls `shared_from_this` to keep the session
// alive while a compaction runs in a task of its own.
std::shared_ptr<AgentSession> AgentSession::create(SessionParts parts) {
  std::shared_ptr<AgentSession> session(
      new AgentSession(std::move(parts), std::make_shared<hooks::HookEngine>(), scheduler::CronScheduler::create()));
  // The session's tools are all there now (its MCP servers', its skill tool).
  llm::warn_tool_count(session->loop_parts_->tool_executor->registry()->shared_definitions()->size(),
                       session->llm_client()->wire_rules());
  return session;
}

// Members are initialised in the order the class declares them, so `loop_parts_` has to be
// declared before `mcp_` and `registries_`: both take the tool executor from it, and `registries_`
// moves the hook engine away. The wire rules are passed as a callback so that they follow
// `switch_model`. Auto-save is also installed when there is only a store error: the save writer
// then throws that error on a write instead of the session silently skipping it.
AgentSession::AgentSession(SessionParts p, std::shared_ptr<hooks::HookEngine> hook_engine, Scheduled scheduled)
    : session_id_(std::move(p.session_id)),
      workspace_(std::move(p.workspace)),
      init_warning_(std::move(p.init_warning)),
      session_store_(std::move(p.session_store)),
      session_store_error_(std::move(p.session_store_error)),
      model_resolver_(std::move(p.model_resolver)),
      llm_client_(std::move(p.llm_client)),
      model_name_(std::move(p.model_name)),
      cron_scheduler_(std::move(scheduled.first)),
      cron_rx_(std::move(scheduled.second)),
      loop_parts_(loop_parts_of(p, hook_engine)),
      queue_(p.session_queue.get()),
      mcp_(std::move(p.mcp_manager), *loop_parts_->tool_executor, session_id_,
           [this] { return llm_client()->wire_rules(); }),
      registries_(std::move(hook_engine), command_registry_of(cron_scheduler_), std::move(p.agent_registry),
                  *loop_parts_->tool_executor, session_id_),
      runs_(session_id_, p.auto_save && (session_store_ || session_store_error_)
                             ? SessionRuns::AutoSave([this](const llm::History& h) { save_writer().auto_save(h); })
                             : SessionRuns::AutoSave()) {}

AgentSession::~AgentSession() = default;

// `model_mu_` guards the name and the client together, since `switch_model` replaces both. The
// name is returned as a copy because a reference would outlive the lock.
std::string AgentSession::model_name() const {
  std::lock_guard lk(model_mu_);
  return model_name_;
}

// Callers get their own share of the client, so a call under way keeps a live client when
// `switch_model` replaces the session's.
std::shared_ptr<llm::LlmClient> AgentSession::llm_client() const {
  std::lock_guard lk(model_mu_);
  return llm_client_;
}

std::vector<llm::Message> AgentSession::history() const { return history_snapshot()->to_vector(); }

void AgentSession::replace_history(llm::History messages) { runs_.replace_history(std::move(messages)); }

// Built anew for each run from the current client and the registry's current definitions, so a
// switched model or a newly added MCP tool is picked up by the next run.
agent::AgentLoop AgentSession::build_agent_loop() const {
  return agent::AgentLoop(llm_client(), loop_parts_,
                          llm::ToolList(loop_parts_->tool_executor->registry()->shared_definitions()));
}

// Without a history from the caller the session's is read at this moment, so callers must apply a
// command's effect first: after a clear, the result then carries the cleared history.
agent::AgentResult AgentSession::command_result(const std::string& text,
                                                const std::optional<std::vector<llm::Message>>& history,
                                                const llm::TokenUsage& usage) const {
  agent::AgentResult r;
  r.text = text;
  r.messages = history ? llm::History(*history) : *history_snapshot();
  r.usage = usage;
  r.tool_calls_count = 0;
  return r;
}

// An empty result means that no command answered; the callers then treat the prompt as an ordinary
// one.
std::optional<commands::CommandOutput> AgentSession::dispatch_command(const std::string& prompt) {
  commands::CommandContext ctx = build_command_context();
  return registries_.dispatch_command(prompt, ctx);
}

platform::Async<agent::AgentResult> AgentSession::answer_command(commands::CommandOutput out,
                                                                 std::optional<std::vector<llm::Message>> history) {
  ensure_cron_started();
  using Kind = commands::CommandAction::Kind;
  // Copied out so that the tests below need not look into the optional action. A command without
  // an action matches none of them and just returns its text.
  const std::optional<Kind> action = out.action ? std::optional<Kind>(out.action->kind) : std::nullopt;
  // The side question is the one command that reports token usage here; the others, a compaction
  // included, report zero.
  if (action == Kind::BtwQuery) {
    BtwResult answer = co_await btw(std::move(out.action->argument));
    co_return command_result(answer.answer, history, answer.usage);
  }
  // Has to precede `command_result`, which takes its snapshot of the history.
  if (action == Kind::ClearHistory) replace_history({});
  if (action == Kind::Compact) out.text = co_await compaction_text(std::move(out.text));
  co_return command_result(out.text, history, llm::TokenUsage{});
}

platform::Async<std::optional<agent::AgentResult>> AgentSession::answer_if_command(
    const std::string& prompt, const std::optional<std::vector<llm::Message>>& history) {
  if (!commands::CommandRegistry::is_command(prompt)) co_return std::nullopt;
  // The registry's handlers are the host's code: they may block.
  std::optional<commands::CommandOutput> out =
      co_await platform::on_blocking_pool([&] { return dispatch_command(prompt); });
  // The prompt looked like a command but none answered it, so it goes on to the model as plain
  // text.
  if (!out) co_return std::nullopt;
  co_return co_await answer_command(std::move(*out), history);
}

// Checks what would be sent against the current model's wire rules and returns the fault's text,
// or nothing when it can be sent. A caller's history is checked along with the prompt; for the
// session's own history only the prompt and its attachments are.
std::optional<std::string> AgentSession::request_refusal(const std::string& prompt,
                                                         const std::vector<llm::Attachment>& attachments,
                                                         const std::optional<std::vector<llm::Message>>& history) const {
  const llm::WireRules rules = llm_client()->wire_rules();
  std::optional<llm::RequestFault> fault;
  if (history) {
    fault = llm::find_request_fault(*history, prompt, attachments, rules);
  } else if ((fault = llm::find_request_fault({}, prompt, attachments, rules))) {
    // With 12 messages stored, a fault at index 0 of the empty list is reported at index 12.
    fault->index += history_snapshot()->size();  // the prompt follows the session history
  }
  if (!fault) return std::nullopt;
  return fault->text();
}

void AgentSession::refuse_unsendable(const std::string& prompt, const std::vector<llm::Attachment>& attachments,
                                     const std::optional<std::vector<llm::Message>>& history) const {
  if (auto refusal = request_refusal(prompt, attachments, history))
    throw CodeError::internal(Error(ErrorKind::Invalid, std::move(*refusal)));
}

// The prompt is tried as a command, then checked, then run. Scheduled prompts are drained only
// after a run that succeeded, and the caller gets its answer once they are done; the result was
// made before them and does not include their exchanges.
platform::Async<agent::AgentResult> AgentSession::send(std::string prompt,
                                                      std::optional<std::vector<llm::Message>> history) {
  ensure_cron_started();
  std::optional<agent::AgentResult> answered = co_await answer_if_command(prompt, history);
  if (answered) co_return std::move(*answered);
  refuse_unsendable(prompt, {}, history);
  agent::AgentResult result = co_await run_prompt(prompt, history);
  co_await drain_scheduled();
  co_return result;
}

// Both parameters are references, so the caller must keep them alive until the await ends. A
// history passed in is used for this run alone: `write_back` is then false and the session's
// history stays as it was.
platform::Async<agent::AgentResult> AgentSession::run_prompt(const std::string& prompt,
                                                            const std::optional<std::vector<llm::Message>>& history) {
  if (init_warning_)
    log::warn(kLogTarget, fmt::format("Session init warning: {}", *init_warning_), {{"session_id", session_id_}});
  // Named, not a temporary of the await: GCC 12 destroys such an aggregate twice.
  SessionRunRequest request{.prompt = prompt, .history = history, .write_back = !history};
  co_return co_await run_and_join(std::move(request));
}

platform::Async<agent::AgentResult> AgentSession::run_and_join(SessionRunRequest request) {
  try {
    agent::AgentLoop loop = build_agent_loop();
    co_return co_await runs_.run(std::move(loop), std::move(request));
  } catch (const platform::ThreadExit&) {
    // Passed on unchanged; the catch-all below would turn the thread's exit into an ordinary
    // `CodeError`.
    throw;
  } catch (...) {
    throw CodeError::from_current();
  }
}

// Takes what is waiting without blocking. The lock is released on return, before any of the fires
// runs, so it is never held across a run.
std::vector<scheduler::ScheduledFire> AgentSession::take_scheduled() {
  std::vector<scheduler::ScheduledFire> fires;
  std::lock_guard lk(cron_rx_mu_);
  while (auto fire = cron_rx_.try_recv()) fires.push_back(std::move(*fire));
  return fires;
}

// Each fire runs as a prompt sent with the session history would, without
// draining again: fires that fall due meanwhile wait for the next send.
platform::Async<void> AgentSession::drain_scheduled() {
  // Only one drain runs at a time: a second send that finishes meanwhile finds the flag set and
  // returns at once.
  if (cron_draining_.exchange(true)) co_return;
  DrainingFlag clear{cron_draining_};
  for (const auto& fire : take_scheduled()) {
    log::debug(kLogTarget, "Firing scheduled cron task", {{"task_id", fire.task_id}});
    // Caught per fire, so one failing task neither stops those after it nor fails the send that
    // started the drain.
    try {
      const std::optional<agent::AgentResult> answered = co_await answer_if_command(fire.prompt, std::nullopt);
      if (answered) continue;
      co_await run_prompt(fire.prompt, std::nullopt);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, fmt::format("Scheduled task failed: {}", error_text(e)), {{"task_id", fire.task_id}});
    }
  }
}

// Goes straight to the model: a prompt that looks like a slash command is sent as text, and no
// scheduled prompts are drained afterwards.
platform::Async<agent::AgentResult> AgentSession::send_with_attachments(
    std::string prompt, std::vector<llm::Attachment> attachments, std::optional<std::vector<llm::Message>> history) {
  refuse_unsendable(prompt, attachments, history);
  const bool write_back = !history;
  // Named, not a temporary of the await: GCC 12 destroys such an aggregate twice.
  SessionRunRequest request{.prompt = std::move(prompt),
                            .attachments = std::move(attachments),
                            .history = std::move(history),
                            .write_back = write_back};
  co_return co_await run_and_join(std::move(request));
}

// A failed compaction becomes the reply, "Error: ..." in place of the command's text, so that both
// the awaited and the streamed command answer instead of throwing.
platform::Async<std::string> AgentSession::compaction_text(std::string text) {
  std::optional<std::string> failure;
  try {
    co_await compact();
  } catch (const std::exception& e) {
    failure = "Error: " + error_text(e);
  }
  co_return failure ? std::move(*failure) : std::move(text);
}

platform::Async<void> AgentSession::compact() {
  // Compacting writes the history like a run's write-back does, so it waits
  // for such a run and holds the next one back: an exchange that ended during
  // the summary call would otherwise be replaced by the older history.
  TurnGate::Hold serial = co_await runs_.hold_write_back();
  // Taken only once the hold is granted; an earlier snapshot could miss the exchange of the run
  // just waited for.
  const SharedHistory messages = history_snapshot();
  const std::shared_ptr<llm::LlmClient> client = llm_client();
  auto compacted = co_await conversation::compact_messages(session_id_, *messages, *client);
  // No result means there is nothing to replace, and the history stays as it is.
  if (compacted) replace_history(std::move(*compacted));
}

// The model is resolved before the lock is taken, so readers do not wait for it and a resolver
// that throws leaves the old name and client in place.
void AgentSession::switch_model(const std::string& model) {
  auto client = model_resolver_(model);
  std::lock_guard lk(model_mu_);
  llm_client_ = std::move(client);
  model_name_ = model;
}

}  // namespace zuv::session
