/*
 * Tests the hook engine by registering hooks and in-process handlers, firing a PreToolUse event
 * through platform::block_on and comparing the merged HookResult. A hook and its handler are
 * registered separately and joined only by a shared id, which several tests exploit by leaving out
 * or replacing one half. Handlers built by the fixture log their id under a mutex, so a test can
 * check both the outcome and which hooks ran in what order. Tests that need a handler to be still
 * running hold it on a gate and open that gate after fire has returned.
 */
#include "hooks/hooks.hpp"
#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zuv::hooks {

// gtest finds PrintTo through argument-dependent lookup, which does not look inside the unnamed
// namespace below, so it has to stand out here. Without it a failed EXPECT_EQ would not show the
// payload, reason or delay in this form.
void PrintTo(const HookResult& r, std::ostream* os) {
  switch (r.action()) {
    case HookAction::Continue: {
      // A Continue without a payload prints as None, which keeps it distinct from one that carries
      // a payload.
      const auto& m = r.get<HookResult::Continue>()->modified;
      *os << "Continue(" << (m ? m->dump() : "None") << ")";
      break;
    }
    case HookAction::Block: *os << "Block(" << r.get<HookResult::Block>()->reason << ")"; break;
    case HookAction::Retry: *os << "Retry(" << r.get<HookResult::Retry>()->delay_ms << ")"; break;
    case HookAction::Skip: *os << "Skip"; break;
  }
}

namespace {

using namespace std::chrono_literals;

// Adapts a callable to the HookHandler interface, so each test can write its handler as a lambda.
class FnHandler : public HookHandler {
 public:
  explicit FnHandler(std::function<HookResponse(const HookEvent&)> fn) : fn_(std::move(fn)) {}
  HookResponse handle(const HookEvent& event) override { return fn_(event); }

 private:
  std::function<HookResponse(const HookEvent&)> fn_;
};

std::shared_ptr<HookHandler> handler(std::function<HookResponse(const HookEvent&)> fn) {
  return std::make_shared<FnHandler>(std::move(fn));
}

// A latch the tests open from another thread; waits are bounded so a fault
// fails the test instead of hanging it.
class Gate {
 public:
  // The flag stays set once opened, so a wait that starts after open returns at once.
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    // The predicate guards against spurious wakeups and against a notify that came before the
    // wait. The result is false only when the limit passes with the gate still closed.
    return cv_.wait_for(lk, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The tool defaults to bash and the args are fixed to the command ls; the tests on matchers and on
// what handlers see depend on these values.
HookEvent pre_tool(std::string tool = "bash") {
  return PreToolUseEvent{"s1", std::move(tool), Value{{"command", "ls"}}, "/w", {}};
}

// Only the priority is set. Timeout, async flag and matcher keep their defaults until a test
// changes them on the returned hook.
Hook hook(std::string id, int priority, HookEventType type = HookEventType::PreToolUse) {
  HookConfig config;
  config.priority = priority;
  return Hook(std::move(id), type, config);
}

// Reason and retry delay are left unset on purpose, so tests can see the engine's defaults for
// them.
HookResponse answer(HookAction action) {
  HookResponse r;
  r.action = action;
  return r;
}

// Leaves the action at its default, which the engine treats as Continue.
HookResponse continue_with(Value v) {
  HookResponse r;
  r.modified = std::move(v);
  return r;
}

class HookEngineTest : public ::testing::Test {
 protected:
  // Registers a hook whose handler records its id and gives the answer.
  void add(const std::string& id, int priority, HookResponse response) {
    // Both registrations use the same id, so calling add again with a known id replaces the hook
    // and its handler instead of adding a second pair.
    engine.register_hook(hook(id, priority));
    // The response is captured by value because the handler outlives this call. The lock is needed
    // because handlers can run on a thread other than the test's.
    engine.register_handler(id, handler([this, id, response](const HookEvent&) {
      std::lock_guard lk(mu);
      calls.push_back(id);
      return response;
    }));
  }
  std::vector<std::string> called() {
    std::lock_guard lk(mu);
    return calls;
  }

  HookEngine engine;
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST_F(HookEngineTest, NoHooksGivesPlainContinue) {
  EXPECT_EQ(platform::block_on(engine.fire(pre_tool())), HookResult(HookResult::Continue{}));
}

// Registered as b, a, c, so the expected order a (-1), b (5), c (100) can come only from the
// priorities and not from the order of registration.
TEST_F(HookEngineTest, SmallerPriorityRunsFirst) {
  add("b", 5, {});
  add("a", -1, {});
  add("c", 100, {});
  auto hooks = engine.matching_hooks(pre_tool());
  ASSERT_EQ(hooks.size(), 3u);
  EXPECT_EQ(hooks[0].id, "a");
  EXPECT_EQ(hooks[1].id, "b");
  EXPECT_EQ(hooks[2].id, "c");
  platform::block_on(engine.fire(pre_tool()));
  EXPECT_EQ(called(), (std::vector<std::string>{"a", "b", "c"}));
}

// Payload A from hook 1 is replaced by B from hook 2. Hook 3 continues with no payload, which must
// not clear B.
TEST_F(HookEngineTest, LastModifiedPayloadWins) {
  add("1", 1, continue_with(Value{{"v", "A"}}));
  add("2", 2, continue_with(Value{{"v", "B"}}));
  add("3", 3, {});  // continue without payload keeps B
  EXPECT_EQ(platform::block_on(engine.fire(pre_tool())), HookResult(HookResult::Continue{Value{{"v", "B"}}}));
}

TEST_F(HookEngineTest, BlockAndRetryStopTheChainAndDropPayloads) {
  add("1", 1, continue_with(Value{{"v", "A"}}));
  add("2", 2, continue_with(Value{{"v", "B"}}));
  HookResponse block = answer(HookAction::Block);
  block.reason = "no";
  // A payload on a Block response must not reach the result, just as the earlier A and B must not.
  block.modified = Value{{"ignored", true}};
  add("3", 3, block);
  add("4", 4, continue_with(Value{{"v", "C"}}));
  EXPECT_EQ(platform::block_on(engine.fire(pre_tool())), HookResult(HookResult::Block{"no"}));
  // Hook 4 is missing from the log, which shows that the chain ended at the Block.
  EXPECT_EQ(called(), (std::vector<std::string>{"1", "2", "3"}));

  HookResponse retry = answer(HookAction::Retry);
  retry.retry_delay_ms = 250;
  // Replaces hook 3 under the same id, so the second fire meets a Retry at the place where the
  // first met the Block.
  add("3", 3, retry);
  EXPECT_EQ(platform::block_on(engine.fire(pre_tool())), HookResult(HookResult::Retry{250}));
}

TEST_F(HookEngineTest, SkipStopsTheChainAndDropsThePayload) {
  add("1", 1, continue_with(Value{{"v", "A"}}));
  add("2", 2, answer(HookAction::Skip));
  add("3", 3, answer(HookAction::Block));
  // fire turns a Skip into a plain Continue and discards payload A. The Block of hook 3 would show
  // here if the chain had gone on.
  EXPECT_EQ(platform::block_on(engine.fire(pre_tool())), HookResult(HookResult::Continue{}));
  EXPECT_EQ(called(), (std::vector<std::string>{"1", "2"}));
}

// Checks the conversion of a single response, without a chain. Here Skip stays Skip; turning it
// into Continue is left to fire. A missing reason becomes "Blocked" and a missing delay becomes
// 1000.
TEST(HookEngineResponse, DefaultsAndDroppedFields) {
  EXPECT_EQ(HookEngine::response_to_result(answer(HookAction::Block)), HookResult(HookResult::Block{"Blocked"}));
  EXPECT_EQ(HookEngine::response_to_result(answer(HookAction::Retry)), HookResult(HookResult::Retry{1000}));
  EXPECT_EQ(HookEngine::response_to_result(answer(HookAction::Skip)), HookResult(HookResult::Skip{}));
  HookResponse full = continue_with(Value(3));
  // Reason and delay have no meaning for Continue, so only the payload 3 survives.
  full.reason = "r";
  full.retry_delay_ms = 5;
  EXPECT_EQ(HookEngine::response_to_result(full), HookResult(HookResult::Continue{Value(3)}));
  EXPECT_EQ(HookEngine::response_to_result(HookResponse{}), HookResult(HookResult::Continue{}));
}

TEST_F(HookEngineTest, HookWithoutHandlerHasNoEffect) {
  engine.register_hook(hook("lonely", 0));
  add("later", 1, continue_with(Value("x")));
  EXPECT_EQ(platform::block_on(engine.fire(pre_tool())), HookResult(HookResult::Continue{Value("x")}));
}

// An async hook is started but its answer is not used, so neither the Block nor the payload may
// appear in the result.
TEST_F(HookEngineTest, AsyncHookNeverBlocksOrModifies) {
  Gate release, ran;
  Hook h = hook("bg", 0);
  h.config.async_execution = true;
  engine.register_hook(h);
  engine.register_handler("bg", handler([&](const HookEvent& e) {
    EXPECT_TRUE(release.wait());
    EXPECT_EQ(e.event_type(), HookEventType::PreToolUse);
    ran.open();
    HookResponse r = answer(HookAction::Block);
    r.modified = Value("never");
    return r;
  }));
  // The handler is still waiting, so fire cannot have waited for it.
  EXPECT_EQ(platform::block_on(engine.fire(pre_tool())), HookResult(HookResult::Continue{}));
  release.open();
  // Waits for the background handler to get past its checks before the test ends, since it refers
  // to the local gates.
  EXPECT_TRUE(ran.wait());
}

TEST_F(HookEngineTest, SlowSyncHandlerTimesOutAsContinue) {
  Gate release, finished;
  Hook slow = hook("slow", 0);
  // The 100 ms limit is far below the 20 s for which the handler would wait on its own, so the
  // bound of 10 s on the elapsed time tells a timeout from a handler that was waited for.
  slow.config.timeout_ms = 100;
  engine.register_hook(slow);
  engine.register_handler("slow", handler([&](const HookEvent&) {
    release.wait();
    finished.open();
    return answer(HookAction::Block);
  }));
  add("next", 1, continue_with(Value("after")));

  auto start = std::chrono::steady_clock::now();
  HookResult result = platform::block_on(engine.fire(pre_tool()));
  auto elapsed = std::chrono::steady_clock::now() - start;
  // Opened only after the time is taken, so the handler cannot finish early and hide a missing
  // timeout.
  release.open();

  // The Block answer arrives too late to count; the following hook still runs.
  EXPECT_EQ(result, HookResult(HookResult::Continue{Value("after")}));
  EXPECT_LT(elapsed, 10s);
  // The handler keeps running after its timeout. Waiting for it here keeps the gates alive until
  // it has used them.
  EXPECT_TRUE(finished.wait());
}

TEST_F(HookEngineTest, ThrowingHandlerCountsAsContinue) {
  engine.register_hook(hook("boom", 0));
  engine.register_handler("boom", handler([](const HookEvent&) -> HookResponse { throw std::runtime_error("x"); }));
  // The Retry of the second hook proves that the exception did not end the chain; as no delay is
  // set, 1000 is expected.
  add("next", 1, answer(HookAction::Retry));
  EXPECT_EQ(platform::block_on(engine.fire(pre_tool())), HookResult(HookResult::Retry{1000}));
}

// Modified payloads go into the result only. The second handler still sees the command ls,
// although the first answered with "changed".
TEST_F(HookEngineTest, EveryHookSeesTheEventAsFired) {
  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    std::string id = "h" + std::to_string(i);
    engine.register_hook(hook(id, i));
    engine.register_handler(id, handler([&seen](const HookEvent& e) {
      seen.push_back(e.get<PreToolUseEvent>()->args.dump());
      return continue_with(Value{{"command", "changed"}});
    }));
  }
  platform::block_on(engine.fire(pre_tool()));
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"command":"ls"})", R"({"command":"ls"})"}));
}

TEST_F(HookEngineTest, MatchingFiltersByKindAndMatcher) {
  engine.register_hook(hook("prompt", 0, HookEventType::PrePrompt));
  engine.register_hook(hook("bash-only", 0).with_matcher(HookMatcher{.tool = "bash"}));
  engine.register_hook(hook("any-tool", 1));
  // For read, "prompt" fails on the event kind and "bash-only" on its matcher, which leaves one
  // hook. For bash, both tool hooks fit.
  auto for_read = engine.matching_hooks(pre_tool("read"));
  ASSERT_EQ(for_read.size(), 1u);
  EXPECT_EQ(for_read[0].id, "any-tool");
  EXPECT_EQ(engine.matching_hooks(pre_tool("bash")).size(), 2u);
  EXPECT_EQ(engine.matching_hooks(HookEvent(PrePromptEvent{"s1", "p", std::nullopt, 0})).size(), 1u);
}

TEST_F(HookEngineTest, ListensForTheKindsOfRegisteredHooksOnly) {
  EXPECT_FALSE(engine.listens_for(HookEventType::PrePrompt));
  engine.register_hook(hook("prompt", 0, HookEventType::PrePrompt));
  // A matcher that fits no event still counts: it is judged when the event is fired.
  engine.register_hook(hook("zsh-only", 0).with_matcher(HookMatcher{.tool = "zsh"}));
  for (auto [type, listens] : std::vector<std::pair<HookEventType, bool>>{{HookEventType::PrePrompt, true},
                                                                          {HookEventType::PreToolUse, true},
                                                                          {HookEventType::GenerateStart, false},
                                                                          {HookEventType::PostResponse, false},
                                                                          {HookEventType::OnError, false}})
    EXPECT_EQ(engine.listens_for(type), listens) << debug_name(type);
  // This was the only PrePrompt hook, so the engine must stop listening for that kind.
  engine.unregister("prompt");
  EXPECT_FALSE(engine.listens_for(HookEventType::PrePrompt));
}

TEST_F(HookEngineTest, RegistrationReplacesAndUnregisterKeepsHandler) {
  add("h", 0, answer(HookAction::Block));
  // Replaces the hook from add, so the count stays at 1 and the priority goes from 0 to 7, while
  // the Block handler remains bound to the id.
  engine.register_hook(hook("h", 7));
  EXPECT_EQ(engine.hook_count(), 1u);
  EXPECT_EQ(engine.matching_hooks(pre_tool())[0].config.priority, 7);

  EXPECT_FALSE(engine.unregister("missing").has_value());
  auto removed = engine.unregister("h");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->config.priority, 7);
  EXPECT_EQ(platform::block_on(engine.fire(pre_tool())), HookResult(HookResult::Continue{}));

  // The handler stayed bound to the id, so a new hook with it answers again.
  engine.register_hook(hook("h", 0));
  EXPECT_EQ(platform::block_on(engine.fire(pre_tool())), HookResult(HookResult::Block{"Blocked"}));
  engine.unregister_handler("h");
  // The second call finds no handler under the id and must have no effect. The hook is still
  // registered, but without a handler it no longer blocks.
  engine.unregister_handler("h");
  EXPECT_EQ(platform::block_on(engine.fire(pre_tool())), HookResult(HookResult::Continue{}));
}

// The handler calls back into the engine during fire, which would deadlock if fire held a
// non-recursive lock on the registrations while running handlers.
TEST_F(HookEngineTest, HandlerMayChangeRegistrationsWhileFiring) {
  engine.register_hook(hook("self", 0));
  engine.register_handler("self", handler([this](const HookEvent&) {
    engine.register_hook(hook("added", 1));
    engine.unregister("self");
    return HookResponse{};
  }));
  EXPECT_EQ(platform::block_on(engine.fire(pre_tool())), HookResult(HookResult::Continue{}));
  EXPECT_EQ(engine.matching_hooks(pre_tool())[0].id, "added");
}

// The counts differ because hook b has no handler: two hooks, one handler.
TEST_F(HookEngineTest, DebugText) {
  add("a", 0, {});
  engine.register_hook(hook("b", 0));
  EXPECT_EQ(engine.debug(), "HookEngine { hooks_count: 2, handlers_count: 1, has_event_channel: false }");
}

// Eight threads fire 20 times each, 160 fires in all, and every thread uses its own tool name. The
// handler echoes that name, so an event or result crossing between fires would raise the counter.
TEST_F(HookEngineTest, ConcurrentFiresAreIndependent) {
  engine.register_hook(hook("echo", 0));
  engine.register_handler("echo", handler([](const HookEvent& e) {
    return continue_with(Value(e.get<PreToolUseEvent>()->tool));
  }));
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string tool = "t" + std::to_string(t);
        if (platform::block_on(engine.fire(pre_tool(tool))) != HookResult(HookResult::Continue{Value(tool)})) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace zuv::hooks
