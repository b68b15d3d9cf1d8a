// Orchestrators without an Agent: every sub-agent performs the placeholder
// run, which lets spawn, ids, the limit, listings, control signals, waiting,
// the event history and streams be checked against real tasks and channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base.hpp"
#include "orchestrator/orchestrator.hpp"
#include "platform/json/json.hpp"

namespace zuv::orchestrator {
namespace {

using namespace std::chrono_literals;

// The message of the CodeError that `fn` throws ("" when it throws none).
template <class F>
std::string error_of(F&& fn) {
  // CodeError is the one type turned into text here; another exception passes through and fails
  // the calling test.
  try {
    fn();
  } catch (const CodeError& e) {
    return e.display();
  }
  return "";
}

// Events of a stream until `last` arrives or 10 s pass.
std::vector<OrchestratorEvent> collect_until(SubAgentEventStream& s, std::string_view last) {
  std::vector<OrchestratorEvent> out;
  // The deadline is fixed once, before the loop, so the 10 s cover the whole collection and do not
  // start again with each event.
  const auto deadline = platform::deadline_after(10s);
  while (auto e = s.recv(deadline)) {
    // The event is stored before its type is compared, so the result includes `last` itself. On a
    // timeout the shorter list is returned without an error, and the caller's own checks have to
    // notice.
    out.push_back(*e);
    if (e->event_type() == last) break;
  }
  return out;
}

// Reduces events to their type names, so that two runs can be compared for order and count while
// ids, texts and durations are left aside.
std::vector<std::string> types_of(const std::vector<OrchestratorEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.emplace_back(e.event_type());
  return out;
}

// Polls every 5 ms and gives false on a timeout. A state that lasts less than one poll can be
// overlooked, so wait here for states that hold, such as Paused or a final one.
bool wait_state(const SubAgentHandle& h, SubAgentState::Kind kind, std::chrono::milliseconds timeout = 5s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (h.state().kind == kind) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(PlaceholderRun, FiveStepsThenItsResult) {
  auto o = AgentOrchestrator::new_memory();
  // Taken before the spawn, so the measured time covers the whole run. The check below is a lower
  // bound alone, which lets a slow machine take longer.
  const auto start = std::chrono::steady_clock::now();
  SubAgentHandle h = o->spawn_subagent(SubAgentConfig("explore", "ignored"));
  EXPECT_EQ(h.id(), "subagent-1");
  // Opened after the spawn, when the run may already have published events. The full sequence can
  // still be expected because a stream replays the history before it goes live.
  auto stream = h.events();
  EXPECT_EQ(platform::block_on(h.wait()), "Placeholder result for SubAgent subagent-1 (explore)");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);

  auto events = collect_until(stream, "sub_agent_completed");
  // The exact sequence has 14 entries: two to open, a tool start and a progress event for each of
  // the five steps, and two to close. The state change comes before the completion, so whoever
  // sees the completion can rely on the state.
  std::vector<std::string> expected = {"sub_agent_started", "sub_agent_state_changed"};
  for (int i = 0; i < 5; ++i) {
    expected.push_back("tool_execution_started");
    expected.push_back("sub_agent_progress");
  }
  expected.push_back("sub_agent_state_changed");
  expected.push_back("sub_agent_completed");
  EXPECT_EQ(types_of(events), expected);
  for (int step = 1; step <= 5; ++step) {
    // Two opening events shift the steps: step 1 sits at indexes 2 and 3, step 5 at 10 and 11,
    // which leaves 12 and 13 for the closing pair.
    const Value started = to_json(events[2 * step]);
    EXPECT_EQ(started["tool_id"], "tool-" + std::to_string(step));
    EXPECT_EQ(started["args"], (Value{{"path", "/tmp/file.txt"}}));
    const Value progress = to_json(events[2 * step + 1]);
    EXPECT_EQ(progress["step"], step);
    EXPECT_EQ(progress["total_steps"], 5);
    EXPECT_EQ(progress["message"], "Step " + std::to_string(step) + "/5 completed");
  }
  const Value done = to_json(events.back());
  EXPECT_EQ(done["success"], true);
  EXPECT_EQ(done["output"], "Placeholder result for SubAgent subagent-1 (explore)");
  // An absent token usage is left out of the JSON altogether and not written as null.
  EXPECT_FALSE(done.contains("token_usage"));
  EXPECT_EQ(to_json(events[1])["new_state"], "Running");
  EXPECT_EQ(to_json(events[1])["old_state"], "Initializing");
  // The handle must agree with the last event: same success flag and same output, with the
  // activity back to idle.
  EXPECT_EQ(h.state(), SubAgentState::completed(true, "Placeholder result for SubAgent subagent-1 (explore)"));
  EXPECT_EQ(h.activity(), SubAgentActivity::idle());
}

TEST(PlaceholderRun, PauseHoldsTheRunAndWaitUntilResumed) {
  auto o = AgentOrchestrator::new_memory();
  SubAgentHandle h = o->spawn_subagent(SubAgentConfig("general", "p"));
  auto stream = h.events();
  o->pause_subagent(h.id());
  ASSERT_TRUE(wait_state(h, SubAgentState::Kind::Paused));
  // Reading the activity a while after the pause shows that the run stays held, and that the
  // waiting activity is not just a passing value.
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(h.activity(), SubAgentActivity::waiting_for_control("Paused by orchestrator"));
  // A paused sub-agent still counts as active, which is why it goes on taking up a place under the
  // concurrency limit.
  EXPECT_EQ(o->active_count(), 1u);
  auto activities = o->get_active_activities();
  ASSERT_EQ(activities.size(), 1u);
  EXPECT_EQ(activities[0].first, h.id());

  std::atomic<bool> waited{false};
  // wait_all blocks the thread that runs it, so it gets one of its own; the atomic flag lets the
  // test thread see whether it has returned.
  std::thread waiter([&] {
    platform::block_on(o->wait_all());
    waited = true;
  });
  // Gives a wait_all that treated Paused as finished the time to return and set the flag. With a
  // shorter sleep the check below could pass merely because the waiter had not started.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(waited.load()) << "wait_all returned while a sub-agent was paused";
  o->resume_subagent(h.id());
  waiter.join();
  EXPECT_TRUE(waited.load());
  EXPECT_EQ(h.state().kind, SubAgentState::Kind::Completed);

  // received, state changed (Running to Paused), applied; then the same for resume.
  std::vector<Value> control;
  for (const auto& e : collect_until(stream, "sub_agent_completed")) {
    const Value v = to_json(e);
    const std::string t = v["event_type"];
    // Two ordinary state changes must be kept out. The opening one has old_state "Initializing";
    // the closing one has an object as new_state, {"Completed": ...}, and fails is_string(). What
    // remains is caused by the two control signals.
    if (t.starts_with("control_signal") || (t == "sub_agent_state_changed" && v["old_state"] != "Initializing" &&
                                             v["new_state"].is_string()))
      control.push_back(v);
  }
  // Three events per signal make six, with pause at 0 to 2 and resume at 3 to 5. ASSERT stops the
  // test here, since the lines below index into the list.
  ASSERT_EQ(control.size(), 6u);
  EXPECT_EQ(control[0]["event_type"], "control_signal_received");
  EXPECT_EQ(control[0]["signal"], (Value{{"type", "pause"}}));
  EXPECT_EQ(control[1]["old_state"], "Running");
  EXPECT_EQ(control[1]["new_state"], "Paused");
  EXPECT_EQ(control[2]["event_type"], "control_signal_applied");
  EXPECT_EQ(control[2]["success"], true);
  EXPECT_FALSE(control[2].contains("error"));
  EXPECT_EQ(control[4]["old_state"], "Paused");
  EXPECT_EQ(control[4]["new_state"], "Running");
}

TEST(PlaceholderRun, CancelEndsCancelledAndWaitersGetTheError) {
  auto o = AgentOrchestrator::new_memory();
  SubAgentHandle h = o->spawn_subagent(SubAgentConfig("general", "p"));
  auto stream = h.events();
  h.cancel();
  // Waiters and event listeners get different words: wait() throws "SubAgent was cancelled", while
  // the completion event carries "Cancelled by orchestrator" as its output.
  EXPECT_EQ(error_of([&] { platform::block_on(h.wait()); }), "SubAgent was cancelled");
  EXPECT_EQ(h.state(), SubAgentState::cancelled());
  auto events = collect_until(stream, "sub_agent_completed");
  // Guards the index size() - 2 used below.
  ASSERT_GE(events.size(), 3u);
  const Value done = to_json(events.back());
  EXPECT_EQ(done["success"], false);
  EXPECT_EQ(done["output"], "Cancelled by orchestrator");
  // The applied event directly precedes the completion, with no state change between them. For a
  // cancel it reports success false and an error text, unlike pause and resume, which report true.
  const Value applied = to_json(events[events.size() - 2]);
  EXPECT_EQ(applied["event_type"], "control_signal_applied");
  EXPECT_EQ(applied["success"], false);
  EXPECT_EQ(applied["error"], "Cancelled by orchestrator");
  EXPECT_EQ(o->active_count(), 0u);

  // A finished run takes no more signals; nothing is published for them.
  EXPECT_EQ(error_of([&] { h.pause(); }), "Failed to send control signal: channel closed");
  // A finished sub-agent is still known by its id, so the signal fails on its closed channel. An
  // id that was never given out fails earlier, in the lookup, with a different message.
  EXPECT_EQ(error_of([&] { o->resume_subagent(h.id()); }), "Failed to send control signal: channel closed");
  EXPECT_EQ(error_of([&] { o->cancel_subagent("subagent-99"); }), "SubAgent 'subagent-99' not found");
  // The collection above stopped at the completion event, so anything that arrived now would have
  // been published afterwards, by one of the refused signals.
  EXPECT_FALSE(stream.recv(platform::deadline_after(150ms)));
}

TEST(Orchestrator, LimitCountsActiveOnlyAndRefusalsTakeNoId) {
  OrchestratorConfig config;
  config.max_concurrent_subagents = 2;
  AgentOrchestrator o(config);
  SubAgentHandle a = o.spawn_subagent(SubAgentConfig("general", "a"));
  SubAgentHandle b = o.spawn_subagent(SubAgentConfig("general", "b"));
  // The paused b keeps its place: a and b together fill the limit of 2, so the third spawn is
  // refused.
  o.pause_subagent(b.id());
  EXPECT_EQ(error_of([&] { o.spawn_subagent(SubAgentConfig("general", "c")); }),
            "Maximum concurrent subagents (2) reached");
  o.cancel_subagent(a.id());
  // The cancel is a signal that the run has to act on. Waiting for a to end makes sure its place
  // is free before c is spawned; without this the spawn could still be refused.
  EXPECT_EQ(error_of([&] { platform::block_on(a.wait()); }), "SubAgent was cancelled");
  SubAgentHandle c = o.spawn_subagent(SubAgentConfig("general", "c"));
  EXPECT_EQ(c.id(), "subagent-3");  // the refused spawn used no number

  // Finished ones stay listed with their final state.
  o.cancel_subagent(b.id());
  // b is cancelled while it is paused, so a held run has to react to a cancel without being
  // resumed first.
  o.cancel_subagent(c.id());
  platform::block_on(o.wait_all());
  auto list = o.list_subagents();
  // a, b and c are listed although none is active any more. The refused spawn left no entry, just
  // as it took no number.
  ASSERT_EQ(list.size(), 3u);
  for (const auto& info : list) {
    EXPECT_EQ(info.state, "Cancelled");
    EXPECT_GE(info.updated_at, info.created_at);
    EXPECT_TRUE(info.current_activity);
  }
  EXPECT_EQ(o.get_all_states().size(), 3u);
  EXPECT_TRUE(o.get_active_activities().empty());
  EXPECT_FALSE(o.get_subagent_info("subagent-4"));

  OrchestratorConfig none;
  // Zero means that no sub-agent may run; it does not stand for "no limit".
  none.max_concurrent_subagents = 0;
  AgentOrchestrator closed(none);
  EXPECT_EQ(error_of([&] { closed.spawn_subagent(SubAgentConfig("general", "x")); }),
            "Maximum concurrent subagents (0) reached");
}

// Twelve threads compete for five places. Counting the active ones and claiming a place have to
// happen as one step, or two threads could both see the last place free. No run is cancelled until
// the threads are joined, so no place is freed on purpose in between.
TEST(Orchestrator, ConcurrentSpawnsNeverExceedTheLimit) {
  OrchestratorConfig config;
  config.max_concurrent_subagents = 5;
  AgentOrchestrator o(config);
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  std::mutex mu;
  std::set<std::string> ids;
  for (int i = 0; i < 12; ++i)
    threads.emplace_back([&] {
      try {
        // This handle is destroyed when the block ends, yet the run it belongs to keeps going and
        // keeps its place. If dropping a handle ended the run, more than five spawns could
        // succeed.
        auto h = o.spawn_subagent(SubAgentConfig("general", "p"));
        // The set is shared by the spawning threads and needs the lock; the refusal counter is
        // atomic and does without.
        std::lock_guard lk(mu);
        ids.insert(h.id());
      } catch (const CodeError&) {
        ++refused;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(refused.load(), 7);
  // The numbers have no gaps, so the seven refusals used none, even with spawns running side by
  // side.
  EXPECT_EQ(ids, (std::set<std::string>{"subagent-1", "subagent-2", "subagent-3", "subagent-4", "subagent-5"}));
  for (const auto& id : ids) o.cancel_subagent(id);
  platform::block_on(o.wait_all());
  EXPECT_EQ(o.active_count(), 0u);
}

TEST(Orchestrator, SpawnFromSlotAndSignalsThatChangeTheRunsCopy) {
  auto o = AgentOrchestrator::new_memory();
  AgentSlot slot("plan", "p");
  // These fields are set on the slot's nested configuration, and the info record read below shows
  // that spawn carries them over.
  slot.config.description = "planner";
  slot.config.parent_id = "root";
  SubAgentHandle h = o->spawn(slot);
  auto info = o->get_subagent_info(h.id());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->agent_type, "plan");
  EXPECT_EQ(info->description, "planner");
  EXPECT_EQ(info->parent_id, "root");
  EXPECT_EQ(h.config().agent_type, "plan");

  auto stream = h.events();
  // The first field, the step limit, is left unset and the second sets timeout_ms to 10. The
  // placeholder run does not end on that limit: wait() below returns normally instead of throwing.
  o->send_control(h.id(), {signals::AdjustParams{std::nullopt, 10}});
  o->send_control(h.id(), {signals::InjectPrompt{"more"}});
  platform::block_on(h.wait());
  std::vector<Value> applied;
  for (const auto& e : collect_until(stream, "sub_agent_completed"))
    if (e.event_type() == "control_signal_applied") applied.push_back(to_json(e));
  // Both signals are applied in the order they were sent, and the JSON of the first leaves out the
  // step limit that was not set.
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0]["signal"], (Value{{"type", "adjust_params"}, {"timeout_ms", 10}}));
  EXPECT_EQ(applied[0]["success"], true);
  EXPECT_EQ(applied[1]["signal"]["type"], "inject_prompt");
  // The caller's configuration is its own copy.
  EXPECT_EQ(h.config().prompt, "p");
}

TEST(EventStream, HistoryFirstThenLiveAndEveryStreamIndependent) {
  auto o = AgentOrchestrator::new_memory();
  SubAgentHandle h = o->spawn_subagent(SubAgentConfig("general", "p"));
  SubAgentHandle other = o->spawn_subagent(SubAgentConfig("general", "q"));
  // Puts the opening of both streams in the middle of the run. Each one then has to join replayed
  // history to live events, and that seam is where an event could be lost or delivered twice.
  std::this_thread::sleep_for(300ms);
  auto first = h.events();
  auto second = h.events();
  platform::block_on(h.wait());
  platform::block_on(other.wait());
  auto a = collect_until(first, "sub_agent_completed");
  auto b = collect_until(second, "sub_agent_completed");
  // Both streams deliver the complete sequence, so reading from one takes nothing away from the
  // other.
  EXPECT_EQ(types_of(a), types_of(b));
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.front().event_type(), "sub_agent_started");
  for (const auto& e : a) EXPECT_EQ(e.id(), h.id());  // the other sub-agent's events pass by
  // Exactly once each: ten step events, no duplicate from the opening window.
  EXPECT_EQ(std::count_if(a.begin(), a.end(), [](const auto& e) { return e.event_type() == "sub_agent_progress"; }),
            5);

  // Opened after the end: the history, then nothing until the caller gives up.
  auto late = h.events();
  auto replay = collect_until(late, "sub_agent_completed");
  EXPECT_EQ(types_of(replay), types_of(a));
  const auto before = std::chrono::steady_clock::now();
  // A stream does not close when its sub-agent ends: recv() waits out its deadline and then gives
  // nothing. The bound of 190 ms for a 200 ms deadline allows a little timer slack.
  EXPECT_FALSE(late.recv(platform::deadline_after(200ms)));
  EXPECT_GE(std::chrono::steady_clock::now() - before, 190ms);
}

TEST(SubAgentHandle, ATaskEndingWithoutAFinalStateEndsTheWait) {
  EventSender wide(8);
  // The shared record, task and handle are put together by hand, with no orchestrator, because
  // this end cannot be brought about through a normal spawn.
  auto shared = std::make_shared<SubAgentShared>("subagent-1", wide, 8);
  shared->update_state(SubAgentState::running());
  // A task torn down before it wrote its final state.
  SubAgentHandle::RunTask task = platform::spawn([] { return std::string("lost"); });
  // Both ends of the control channel stay alive for the whole test, so a closed channel cannot be
  // what ends the wait.
  auto [control_tx, control_rx] = platform::channel<ControlSignal>(4);
  SubAgentHandle h("subagent-1", SubAgentConfig("general", "p"), control_tx, shared, task);
  // The task itself returns "lost", but the state still says Running. wait() goes by the state,
  // drops the string and reports an error, where otherwise it could hand out a result that nobody
  // recorded.
  EXPECT_EQ(error_of([&] { platform::block_on(h.wait()); }), "SubAgent error: SubAgent task ended unexpectedly");
  EXPECT_EQ(h.final_state(), SubAgentState::error("SubAgent task ended unexpectedly"));
}

TEST(EventHistory, KeepsTheNewest1024) {
  EventSender wide(8);
  SubAgentShared shared("subagent-1", wide, 8);
  // The channel holds 8 events and nobody is receiving, so the history checked below cannot come
  // from the channel; it is kept separately.
  for (int i = 0; i < 1100; ++i) shared.publish(events::SubAgentProgress{"subagent-1", std::uint64_t(i), 0, ""});
  auto [receiver, history] = shared.subscribe();
  ASSERT_EQ(history.size(), HISTORY_LIMIT);
  // 1100 events against a limit of 1024 drop the oldest 76, numbered 0 to 75, so the first one
  // kept is step 76.
  EXPECT_EQ(to_json(history.front())["step"], 1100 - 1024);
  EXPECT_EQ(to_json(history.back())["step"], 1099);
}

TEST(EventStream, ALaggingReceiverSkipsWhatItMissed) {
  EventSender wide(4);
  auto shared = std::make_shared<SubAgentShared>("subagent-1", wide, 4);
  // Subscribing before anything is published leaves the history empty, so what the stream yields
  // below has to come through the channel.
  auto [receiver, history] = shared->subscribe();
  SubAgentEventStream stream(std::move(history), std::move(receiver), "subagent-1");
  for (int i = 0; i < 10; ++i) shared->publish(events::SubAgentProgress{"subagent-1", std::uint64_t(i), 0, ""});
  std::vector<std::uint64_t> steps;
  while (auto e = stream.recv(platform::deadline_after(50ms))) steps.push_back(to_json(*e)["step"]);
  // The channel keeps 4 of the 10 events, so steps 0 to 5 are overwritten before the first recv().
  // The stream goes on with step 6 and neither throws nor ends because of the gap.
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{6, 7, 8, 9}));
}

TEST(Orchestrator, ExternalTasksWithoutASessionAreEmpty) {
  auto o = AgentOrchestrator::new_memory();
  SubAgentHandle h = o->spawn_subagent(SubAgentConfig("general", "p"));
  EXPECT_TRUE(o->pending_external_tasks_for(h.id()).empty());
  // A known sub-agent without a session gives false, and an unknown id gives an empty list below.
  // Neither throws, unlike control signals sent to an unknown id.
  EXPECT_FALSE(o->complete_external_task(h.id(), "t1", queue::ExternalTaskResult{true, nullptr, std::nullopt}));
  EXPECT_TRUE(o->pending_external_tasks_for("nobody").empty());
  // Ends the placeholder run early, so the test need not sit through its steps.
  h.cancel();
  platform::block_on(o->wait_all());
}

TEST(Orchestrator, WaitAllWithoutSubAgentsReturnsAtOnce) {
  auto o = AgentOrchestrator::new_memory();
  const auto before = std::chrono::steady_clock::now();
  platform::block_on(o->wait_all());
  // With nothing to wait for, the call must return by itself; 2 s is a loose bound against
  // hanging, not a measure of speed.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_TRUE(o->list_subagents().empty());
}

}  // namespace
}  // namespace zuv::orchestrator
