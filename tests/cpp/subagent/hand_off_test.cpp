// Where a run waits (a hook, the context providers, the model, a
// confirmation, a tool, the providers at its end), its listener already has
// every event the run sent before; an answer that streams in without a wait
// reaches it in a few hand-offs.
#include "agent_fixture.hpp"
#include "hooks/hooks.hpp"
#include "security/hitl.hpp"
#include "test_tools.hpp"

namespace zuv::agent::test {
namespace {

using hooks::HookEventType;
using Seen = std::pair<std::string, std::string>;  // (the wait, the last event handed on before it)

// The run's listener, recording on the run's own thread: a probe at a wait
// sees exactly what was handed on so far.
class Probe {
 public:
  EventSender sender() {
    return platform::direct_sender<AgentEvent>([this](AgentEvent&& event, const platform::CancellationToken*) {
      std::function<void()> then;
      {
        std::lock_guard lk(mu_);
        delivered_.emplace_back(event.type());
        if (delivered_.back() == "confirmation_required") then = std::move(on_confirmation_required);
      }
      if (then) then();
    });
  }
  void at(std::string wait) {
    std::lock_guard lk(mu_);
    seen_.emplace_back(std::move(wait), delivered_.empty() ? "" : delivered_.back());
  }
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Run once the listener has the request: the person answers what they see.
  std::function<void()> on_confirmation_required;

 private:
  std::mutex mu_;
  std::vector<std::string> delivered_;
  std::vector<Seen> seen_;
};

// Listens only for the hooks the run waits for; the reporting ones run detached.
class ProbeHooks : public hooks::HookExecutor {
 public:
  explicit ProbeHooks(Probe& probe) : probe_(probe) {}
  std::string debug() const override { return "ProbeHooks"; }
  platform::Async<hooks::HookResult> fire(hooks::HookEvent event) override {
    probe_.at(hooks::json_name(event.event_type()));
    co_return hooks::HookResult{};
  }
  bool listens_for(HookEventType type) const override {
    return type == HookEventType::PrePrompt || type == HookEventType::GenerateStart ||
           type == HookEventType::GenerateEnd || type == HookEventType::PreToolUse;
  }

 private:
  Probe& probe_;
};

class ProbeContext : public context::ContextProvider {
 public:
  explicit ProbeContext(Probe& probe) : probe_(probe) {}
  std::string name() const override { return "probe"; }
  context::ContextResult query(const context::ContextQuery&) override {
    probe_.at("context");
    return {};
  }
  void on_turn_complete(const std::string&, const std::string&, const std::string&) override {
    probe_.at("turn_complete");
  }

 private:
  Probe& probe_;
};

// Asks the person, who answers once the listener shows the request: a run
// that waited with the request still held would wait out the policy's limit.
class ProbeConfirmation : public hitl::ConfirmationProvider {
 public:
  explicit ProbeConfirmation(Probe& probe) : probe_(probe) { policy_.default_timeout_ms = 5000; }
  bool requires_confirmation(const std::string&) override { return true; }
  platform::OneshotReceiver<hitl::ConfirmationResponse> request_confirmation(const std::string&, const std::string&,
                                                                            const Value&) override {
    probe_.at("confirmation");
    auto [tx, rx] = platform::oneshot<hitl::ConfirmationResponse>();
    auto answer = std::make_shared<decltype(tx)>(std::move(tx));
    probe_.on_confirmation_required = [answer] { answer->send({true, std::nullopt}); };
    return std::move(rx);
  }
  bool submit_response(const std::string&, hitl::ConfirmationResponse) override { return false; }
  hitl::ConfirmationPolicy policy() override { return policy_; }
  void set_policy(hitl::ConfirmationPolicy p) override { policy_ = std::move(p); }
  void check_timeouts() override {}

 private:
  Probe& probe_;
  hitl::ConfirmationPolicy policy_;
};

class ProbeTool : public SimpleTool {
 public:
  explicit ProbeTool(Probe& probe) : SimpleTool("probe"), probe_(probe) {}
  platform::Async<tools::ToolOutput> execute(const Value&, const tools::ToolContext&) const override {
    probe_.at("tool");
    co_return tools::ToolOutput::ok("probed");
  }

 private:
  Probe& probe_;
};

TEST_F(LoopTest, EveryWaitFindsTheEventsSentBeforeItHandedOn) {
  Probe probe;
  exec->registry()->register_tool(std::make_shared<ProbeTool>(probe));
  permissions->set("probe", permissions::PermissionDecision::Ask);
  config.hook_executor = std::make_shared<ProbeHooks>(probe);
  config.context_providers = {std::make_shared<ProbeContext>(probe)};
  config.confirmation_manager = std::make_shared<ProbeConfirmation>(probe);
  config.continuation_enabled = false;
  ScriptedAnswer looking = ScriptedAnswer::tool_call("t1", "probe", Value::object(), "Looking.");
  looking.fragments = {llm::StreamEvent::text_delta("Looking.")};
  ScriptedAnswer done = ScriptedAnswer::text("Done.");
  done.fragments = {llm::StreamEvent::text_delta("Done.")};
  llm->push(looking);
  llm->push(done);
  llm->on_call([&](const testing::RecordedLlmCall&) { probe.at("model"); });

  AgentLoop loop = make_loop();
  const AgentResult result =
      platform::block_on(loop.run({.prompt = "probe it", .session_id = "s1", .event_tx = probe.sender()}));

  EXPECT_EQ(result.text.view(), "Done.");
  EXPECT_EQ(probe.seen(), (std::vector<Seen>{{"pre_prompt", "agent_start"},
                                             {"context", "context_resolving"},
                                             {"generate_start", "turn_start"},
                                             {"model", "turn_start"},
                                             {"generate_end", "text_delta"},
                                             {"pre_tool_use", "turn_end"},
                                             {"confirmation", "turn_end"},
                                             {"tool", "confirmation_received"},
                                             {"generate_start", "turn_start"},
                                             {"model", "turn_start"},
                                             {"generate_end", "text_delta"},
                                             {"turn_complete", "agent_end"}}));
}

// An answer of `deltas` text deltas, `per_read` of them at each read, the
// stream waited for once, after the first `pause_after`; `at_pause` then
// notes how many deltas the listener had.
class BurstyModel final : public llm::LlmClient {
 public:
  BurstyModel(std::size_t deltas, std::size_t per_read, std::size_t pause_after, std::function<void()> at_pause)
      : deltas_(deltas), per_read_(per_read), pause_after_(pause_after), at_pause_(std::move(at_pause)) {}

  platform::Async<llm::LlmResponse> complete(const llm::History&, const std::optional<std::string>&,
                                             const llm::ToolList&, const platform::CancellationToken*) override {
    throw Error("BurstyModel streams only");
  }
  platform::Async<llm::LlmStream> complete_streaming(const llm::History&, const std::optional<std::string>&,
                                                     const llm::ToolList&,
                                                     const platform::CancellationToken*) override {
    co_return llm::LlmStream(std::make_unique<Source>(*this));
  }

 private:
  class Source final : public llm::LlmStream::Source {
   public:
    explicit Source(const BurstyModel& m) : m_(m) {}
    bool poll(std::vector<llm::StreamEvent>& out) override {
      if (sent_ == m_.pause_after_ && !paused_) return false;
      for (std::size_t i = 0; i < m_.per_read_ && sent_ < m_.deltas_ && (sent_ != m_.pause_after_ || paused_); ++i) {
        out.push_back(llm::StreamEvent::text_delta("d"));
        ++sent_;
      }
      if (sent_ == m_.deltas_ && !ended_) {
        out.push_back(llm::StreamEvent::done(ScriptedAnswer::text(std::string(m_.deltas_, 'd')).response));
        ended_ = true;
      }
      return true;
    }
    std::coroutine_handle<> wait(std::coroutine_handle<> h, std::vector<llm::StreamEvent>&) override {
      m_.at_pause_();
      paused_ = true;
      platform::EventLoop::running().post(h);
      return std::noop_coroutine();
    }
    bool ended() const override { return ended_; }

   private:
    const BurstyModel& m_;
    std::size_t sent_ = 0;
    bool paused_ = false;
    bool ended_ = false;
  };

  std::size_t deltas_, per_read_, pause_after_;
  std::function<void()> at_pause_;
};

TEST_F(LoopTest, AnAnswerStreamingInWithoutAWaitGoesOnInAFewHandOffs) {
  // Per hand-off, the text deltas it carried; all on the run's thread.
  std::vector<std::size_t> hand_offs;
  std::size_t delivered = 0, delivered_at_pause = 0;
  auto count = [&](std::vector<AgentEvent>& batch, std::size_t from) {
    std::size_t deltas = 0;
    for (std::size_t i = from; i < batch.size(); ++i) deltas += batch[i].is<events::TextDelta>() ? 1 : 0;
    if (deltas) hand_offs.push_back(deltas);
    delivered += deltas;
    const std::size_t went = batch.size() - from;
    batch.clear();
    return went;
  };
  EventSender listener = platform::direct_sender<AgentEvent>({
      [&](AgentEvent&& event, const platform::CancellationToken*) {
        delivered += event.is<events::TextDelta>() ? 1 : 0;
      },
      [&](std::vector<AgentEvent>& batch, const platform::CancellationToken*) { count(batch, 0); },
      nullptr,
      count,
      nullptr,
  });
  auto model = std::make_shared<BurstyModel>(1000, 10, 500, [&] { delivered_at_pause = delivered; });
  config.continuation_enabled = false;
  AgentLoop loop(model, exec, tools::ToolContext(ws.path()), config);
  const AgentResult result =
      platform::block_on(loop.run({.prompt = "go", .session_id = "s1", .event_tx = std::move(listener)}));

  EXPECT_EQ(result.text.view(), std::string(1000, 'd'));
  EXPECT_EQ(delivered, 1000u);
  EXPECT_EQ(delivered_at_pause, 500u);  // the wait found every delta read before it handed on
  // A read's deltas do not go on alone, and no hand-off holds more than
  // the run holds while reading (128) and one read.
  EXPECT_LE(hand_offs.size(), 10u) << ::testing::PrintToString(hand_offs);
  for (std::size_t n : hand_offs) EXPECT_LE(n, 128u + 10u);
}

}  // namespace
}  // namespace zuv::agent::test
