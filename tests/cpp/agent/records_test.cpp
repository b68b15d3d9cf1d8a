// Task records, the task manager, the progress tracker and session lanes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <regex>
#include <set>
#include <thread>

#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "queue/queue.hpp"
#include "task/task.hpp"
#include "task/progress.hpp"

namespace zuv {
namespace {

using task::Task;
using task::TaskManager;
using task::TaskStatus;

TEST(TaskRecords, Constructors) {
  auto t = Task::tool("bash", Value{{"command", "ls"}});
  EXPECT_EQ(t.description, "Tool: bash");
  EXPECT_EQ(t.status, TaskStatus::Pending);
  // A new task has no completion time, and without one there is no duration, not even 0.
  EXPECT_FALSE(t.completed_at.has_value());
  EXPECT_FALSE(t.duration_ms().has_value());
  auto a = Task::agent("agent", "/w", "hi");
  EXPECT_EQ(a.description, "Agent: agent");
  const auto& ag = std::get<task::TaskType::Agent>(a.task_type.value);
  EXPECT_EQ(ag.workspace, "/w");
  EXPECT_EQ(ag.prompt, "hi");
  EXPECT_NE(t.id, a.id);
  // The pattern fixes the two places that mark a version-4 UUID: the third group starts with 4,
  // and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(t.id.to_string(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

// Ids drawn on several threads at once, over many of their batches of
// random bytes, are all different and all version-4 UUIDs; a forked child
// draws other ids than its parent, although it inherits the parent's batch.
TEST(TaskRecords, IdsAreDistinctAcrossThreadsAndForks) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const task::TaskId before_fork = task::TaskId::create();  // the batch is drawn and partly used
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The fork is done before the test starts its threads, since a child gets only the forking
  // thread and could inherit a lock that another one held.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child does nothing but draw one id and send its 16 raw bytes. It leaves through _exit so
  // that it neither runs the rest of the tests nor flushes output buffers copied from the parent.
  if (child == 0) {
    const auto id = task::TaskId::create();
    const bool sent = ::write(pipe_fds[1], id.bytes().data(), 16) == 16;
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::array<std::uint8_t, 16> child_bytes{};
  std::size_t got = 0;
  // A pipe may hand over fewer bytes than asked for, so the loop reads on until it has 16. The
  // parent closed its own write end first; otherwise a child that died early would leave this read
  // waiting for ever instead of returning 0.
  while (got < 16) {
    const ssize_t n = ::read(pipe_fds[0], child_bytes.data() + got, 16 - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(got, 16u);
  // This is the parent's first id after the fork. Had the child gone on with the inherited batch,
  // both processes would have taken the same next id, so this comparison is the one that would
  // catch it.
  const task::TaskId parent_next = task::TaskId::create();
  EXPECT_NE(child_bytes, parent_next.bytes());
  EXPECT_NE(child_bytes, before_fork.bytes());

  constexpr int kThreads = 4, kPerThread = 3000;  // each thread uses about a dozen batches
  // The outer vector gets its full size before the threads start, and each thread appends to its
  // own slot, so no lock is needed. The slots are read only after the joins.
  std::vector<std::vector<task::TaskId>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(task::TaskId::create());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> seen = {before_fork.to_string(), parent_next.to_string()};
  for (const auto& ids : drawn)
    for (const auto& id : ids) {
      const std::string text = id.to_string();
      EXPECT_TRUE(std::regex_match(text, uuid)) << text;
      seen.insert(text);
    }
  // Duplicates collapse in the set. With 4 threads of 3000 ids and the two drawn earlier, 12002
  // distinct texts are expected, and a single repeat would give fewer.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread + 2));
}

TEST(TaskRecords, DurationIsWholeMillisecondsAndNeverNegative) {
  auto t = Task::tool("x", nullptr);
  // 250900 microseconds are 250.9 ms; the fraction is cut off, not rounded, which gives 250.
  t.completed_at = t.started_at + std::chrono::microseconds(250900);
  EXPECT_EQ(t.duration_ms(), 250u);
  // A completion before the start, as after a clock that was set back, must give 0. A plain
  // conversion of -1000 to an unsigned number would be huge.
  t.completed_at = t.started_at - std::chrono::seconds(1);
  EXPECT_EQ(t.duration_ms(), 0u);
}

TEST(TaskManagerTest, LifecycleEventsAndResults) {
  TaskManager m;
  // The subscription to all tasks is taken before the spawn, or the Spawned event would be missed.
  auto all = m.subscribe();
  auto id = m.spawn(Task::tool("bash", Value::object()));
  auto ev = all.try_recv();
  ASSERT_TRUE(ev.has_value());
  EXPECT_TRUE(std::holds_alternative<task::TaskEvent::Spawned>(ev->value));

  // A subscription to one task needs the task to exist already, so it begins after Spawned. The
  // first event it delivers is therefore Started.
  auto mine = m.subscribe_task(id);
  ASSERT_TRUE(mine.has_value());
  m.start(id);
  EXPECT_EQ(m.get(id)->status, TaskStatus::Running);
  m.complete(id, Value{{"output", "ok"}, {"exit_code", 0}});
  auto t = m.get(id);
  EXPECT_EQ(t->status, TaskStatus::Completed);
  EXPECT_TRUE(t->completed_at.has_value());
  auto r = m.result(id);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->output["output"], "ok");

  auto e1 = mine->try_recv();
  auto e2 = mine->try_recv();
  ASSERT_TRUE(e1.has_value() && e2.has_value());
  EXPECT_TRUE(std::holds_alternative<task::TaskEvent::Started>(e1->value));
  // ASSERT guards the std::get below, which would throw if the event were of another kind. The
  // Completed event carries the result itself, so a listener needn't ask the manager for it.
  ASSERT_TRUE(std::holds_alternative<task::TaskEvent::Completed>(e2->value));
  EXPECT_EQ(std::get<task::TaskEvent::Completed>(e2->value).result.output["exit_code"], 0);
}

// A task spawned again under its id starts afresh: the old subscription is
// closed, a new one hears the new task; an id never spawned has none.
TEST(TaskManagerTest, ATaskSpawnedAgainClosesItsOldSubscription) {
  TaskManager m;
  EXPECT_FALSE(m.subscribe_task(task::TaskId::create()).has_value());
  // The task is kept in a variable because spawning it twice is what reuses the id; a second call
  // of Task::tool would make a new one.
  const Task task = Task::tool("read", Value::object());
  const auto id = m.spawn(task);
  auto old = m.subscribe_task(id);
  ASSERT_TRUE(old.has_value());
  m.spawn(task);
  auto fresh = m.subscribe_task(id);
  ASSERT_TRUE(fresh.has_value());
  m.start(id);
  // The old subscriber finds its channel closed and sees no Started event, so it can't mistake the
  // new run for the one it was following.
  EXPECT_EQ(old->try_recv().status, platform::RecvStatus::Closed);
  auto started = fresh->try_recv();
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(std::holds_alternative<task::TaskEvent::Started>(started->value));
}

// A finished task spawned again under its id leaves the kept finished ones:
// finished once more, it counts once towards the bound, as the newest.
TEST(TaskManagerTest, AFinishedTaskSpawnedAgainCountsOnce) {
  TaskManager m;
  const Task task = Task::tool("read", Value::object());
  const auto id = m.spawn(task);
  m.complete(id, Value{{"output", "first"}});
  m.spawn(task);
  EXPECT_EQ(m.task_count(), 1u);
  // Spawning again replaces the record: the status is back to Pending, and the count stays at 1.
  EXPECT_EQ(m.get(id)->status, TaskStatus::Pending);
  m.complete(id, Value{{"output", "second"}});
  // The loop starts at 1 and so adds FINISHED_KEPT - 1 others, which together with the task itself
  // fill the bound exactly. If its first finish were still counted, the bound would be passed and
  // a task dropped too early.
  for (std::size_t i = 1; i < TaskManager::FINISHED_KEPT; ++i) {
    const auto other = m.spawn(Task::tool("read", Value::object()));
    m.complete(other, Value::object());
  }
  EXPECT_EQ(m.task_count(), TaskManager::FINISHED_KEPT);
  ASSERT_TRUE(m.get(id).has_value());
  EXPECT_EQ(m.result(id)->output["output"], "second");
  // One more finished task goes over the bound by one, so the oldest finish has to go.
  m.complete(m.spawn(Task::tool("read", Value::object())), Value::object());
  EXPECT_FALSE(m.get(id).has_value());  // now the oldest, it goes first
  EXPECT_EQ(m.task_count(), TaskManager::FINISHED_KEPT);
}

TEST(TaskManagerTest, RefusesUnknownAndFinishedTasks) {
  TaskManager m;
  const auto ghost = task::TaskId::create();
  EXPECT_THROW(m.start(ghost), Error);
  EXPECT_THROW(m.complete(ghost, Value::object()), Error);
  EXPECT_THROW(m.fail(ghost, "x"), Error);
  // The refused calls must not leave a record behind for the unknown id.
  EXPECT_EQ(m.task_count(), 0u);

  auto id = m.spawn(Task::tool("bash", Value::object()));
  // Completing straight from Pending is allowed.
  m.complete(id, Value{{"n", 1}});
  try {
    m.complete(id, Value{{"n", 2}});
    // FAIL is reached only if the second completion was accepted. It returns from the test and
    // throws nothing, so the catch below can't swallow it.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Task already finished: " + id.to_string());
  }
  EXPECT_THROW(m.fail(id, "late"), Error);
  EXPECT_THROW(m.start(id), Error);
  // The refused calls changed nothing: the first result and the Completed status still stand.
  EXPECT_EQ(m.result(id)->output["n"], 1);
  EXPECT_EQ(m.get(id)->status, TaskStatus::Completed);
}

TEST(TaskManagerTest, FailureResultHoldsOnlyTheError) {
  TaskManager m;
  auto id = m.spawn(Task::agent("agent", "/w", "p"));
  m.start(id);
  m.fail(id, "boom");
  auto r = m.result(id);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->success);
  // The equality shows that a failure's output has the one member "error". The same text is also
  // kept on the task itself.
  EXPECT_EQ(r->output, (Value{{"error", "boom"}}));
  EXPECT_EQ(m.get(id)->error, "boom");
  EXPECT_EQ(m.get(id)->status, TaskStatus::Failed);
}

// A long-lived session's manager does not grow with the text its runs made:
// unfinished tasks stay, finished ones only the most recent within the bounds.
TEST(TaskManagerTest, KeepsOnlyTheMostRecentFinishedTasks) {
  TaskManager m;
  // This task stays unfinished through both floods below. It must never be dropped, and it
  // accounts for the extra one in the expected counts.
  auto running = m.spawn(Task::tool("bash", Value::object()));
  m.start(running);
  // The text has 1 << 20, or 1048576, characters. The 200 results would hold about 200 MB if they
  // were all kept.
  const std::string answer(1 << 20, 'x');
  std::vector<task::TaskId> large;
  for (int i = 0; i < 200; ++i) {
    large.push_back(m.spawn(Task::agent("agent", "/w", "p")));
    m.start(large.back());
    m.complete(large.back(), Value{{"text", answer}});
  }
  // A megabyte of output is the whole budget: the newest result alone stays.
  EXPECT_EQ(m.task_count(), 2u);
  EXPECT_EQ(m.result(large.back())->output["text"], answer);
  // Index 198 is the last but one of the 200, so this shows that even the direct predecessor of
  // the newest result was dropped.
  EXPECT_FALSE(m.get(large[198]).has_value());
  EXPECT_FALSE(m.result(large[0]).has_value());
  EXPECT_FALSE(m.subscribe_task(large[0]).has_value());
  EXPECT_THROW(m.complete(large[0], Value::object()), Error);  // forgotten as if never spawned
  EXPECT_EQ(m.get(running)->status, TaskStatus::Running);

  // Small results: the count bounds them.
  std::vector<task::TaskId> small;
  // Twice the bound is finished, so the first half must be gone and the second half kept. Failed
  // tasks count like completed ones.
  for (std::size_t i = 0; i < 2 * TaskManager::FINISHED_KEPT; ++i) {
    small.push_back(m.spawn(Task::tool("read", Value::object())));
    m.fail(small.back(), "missing");
  }
  // The total is the small tasks within the bound plus the running one, which also shows that the
  // last large result has been dropped.
  EXPECT_EQ(m.task_count(), TaskManager::FINISHED_KEPT + 1);
  EXPECT_EQ(m.get(small.back())->error, "missing");
  // This is the edge between the halves: index FINISHED_KEPT - 1 is the newest one dropped, and
  // FINISHED_KEPT the oldest one kept.
  EXPECT_FALSE(m.get(small[TaskManager::FINISHED_KEPT - 1]).has_value());
  EXPECT_TRUE(m.get(small[TaskManager::FINISHED_KEPT]).has_value());
  m.complete(running, Value{{"output", "ok"}});
  EXPECT_EQ(m.result(running)->output["output"], "ok");
}

// An output's text kept apart from its JSON is read in place by every reader,
// and counts towards the bytes of text kept.
TEST(TaskManagerTest, ASharedOutputTextIsReadInPlace) {
  TaskManager m;
  // The text alone uses up the whole byte budget. A result of exactly that size is kept, but
  // nothing with text fits beside it.
  const platform::SharedText answer(std::string(TaskManager::FINISHED_BYTES_KEPT, 'x'));
  const Value usage{{"tool_calls_count", 0}};
  auto first = m.spawn(Task::agent("agent", "/w", "p"));
  m.complete(first, usage, platform::SharedText("short"));
  auto id = m.spawn(Task::agent("agent", "/w", "p"));
  auto mine = m.subscribe_task(id);
  ASSERT_TRUE(mine.has_value());
  m.complete(id, usage, answer);
  // Readers see one object in which the separate text appears as the member "text" next to the
  // usage members. The manager's result and the Completed event must both give this form.
  const Value whole{{"text", answer.str()}, {"tool_calls_count", 0}};
  EXPECT_EQ(m.result(id)->output, whole);
  auto done = mine->try_recv();
  ASSERT_TRUE(done && std::holds_alternative<task::TaskEvent::Completed>(done->value));
  EXPECT_EQ(std::get<task::TaskEvent::Completed>(done->value).result.output, whole);
  // A megabyte of text is the whole budget: the one before is forgotten.
  EXPECT_FALSE(m.result(first).has_value());
  EXPECT_EQ(m.task_count(), 1u);
}

TEST(ProgressTrackerTest, KeepsTheNewestCallsFirstWithinItsBound) {
  task::ProgressTracker t(30);
  // 31 calls against a bound of 30 push out exactly one, the oldest. The list runs from newest to
  // oldest, so it starts with tool31 and ends with tool2.
  for (int i = 1; i <= 31; ++i) t.track_tool_call("tool" + std::to_string(i), "", true);
  ASSERT_EQ(t.recent_activities().size(), 30u);
  EXPECT_EQ(t.recent_activities().front().tool, "tool31");
  EXPECT_EQ(t.recent_activities().back().tool, "tool2");

  // A bound of 0 keeps no activities, but the counts per tool go on, for failed calls as well as
  // successful ones.
  task::ProgressTracker none(0);
  none.track_tool_call("bash", "a", true);
  none.track_tool_call("bash", "b", false);
  EXPECT_TRUE(none.recent_activities().empty());
  EXPECT_EQ(none.tool_counts().at("bash"), 2u);

  // Once disabled, the tracker ignores both kinds of input: the count stays at 2 from before, and
  // the tokens stay at 0.
  none.set_enabled(false);
  none.track_tool_call("bash", "c", true);
  none.add_token_usage(5, 6, 7, std::nullopt);
  EXPECT_EQ(none.tool_counts().at("bash"), 2u);
  EXPECT_EQ(none.token_usage().input_tokens, 0u);
}

TEST(ProgressTrackerTest, TryWriteNeverWaits) {
  auto shared = std::make_shared<platform::RwLock<task::ProgressTracker>>(task::ProgressTracker(30));
  {
    auto held = platform::read_or_recover(*shared);
    // The read guard is held by this thread while another one tries to write. The attempt must
    // come back empty at once; if it waited, join would never return, since the guard is released
    // only after it.
    std::thread other([&] { EXPECT_FALSE(platform::try_write_or_recover(*shared).has_value()); });
    other.join();
  }
  // The block above has ended and released the read guard, so the same attempt now succeeds.
  auto g = platform::try_write_or_recover(*shared);
  ASSERT_TRUE(g.has_value());
  (*g)->add_token_usage(10, 20, 3, 4);
  EXPECT_EQ((*g)->token_usage().cache_write_tokens, 4u);
}

TEST(SessionLaneTest, FromToolName) {
  using queue::SessionLane;
  for (auto n : {"read", "glob", "ls", "grep", "search", "list_files", "web_fetch", "web_search"})
    EXPECT_EQ(queue::from_tool_name(n), SessionLane::Query) << n;
  // Names are matched exactly, including case and spaces: "Read" and "ls " are not the listed
  // names and go to Execute, as does an empty name.
  for (auto n : {"bash", "write", "", "Read", "WEB_SEARCH", "ls "})
    EXPECT_EQ(queue::from_tool_name(n), SessionLane::Execute) << n;
}

TEST(SessionLaneTest, NamesAndJson) {
  using queue::SessionLane;
  for (auto l : {SessionLane::Control, SessionLane::Query, SessionLane::Execute, SessionLane::Generate}) {
    EXPECT_EQ(json::from_str<SessionLane>(json::to_string(l)), l);
    EXPECT_EQ(queue::parse_session_lane(queue::session_lane_name(l)), l);
  }
  EXPECT_EQ(json::to_value(SessionLane::Query), Value("Query"));
  // Besides the plain string, a variant may be written as an object with its name as the one
  // member and null as the value. A value other than null is refused further down.
  EXPECT_EQ(json::from_value<SessionLane>(Value{{"Generate", nullptr}}), SessionLane::Generate);
  try {
    json::from_str<SessionLane>("\"control\"");
    FAIL();
  } catch (const Error& e) {
    // rfind with position 0 tests whether the message begins with this text, so whatever follows
    // it is left open.
    EXPECT_EQ(std::string(e.what()).rfind(
                  "unknown variant `control`, expected one of `Control`, `Query`, `Execute`, `Generate`", 0),
              0u)
        << e.what();
  }
  EXPECT_THROW(queue::parse_session_lane("control"), Error);
  EXPECT_THROW(json::from_value<SessionLane>(Value{{"Control", 1}}), Error);
  EXPECT_THROW(json::from_value<SessionLane>(Value(3)), Error);
  // As a map key.
  std::map<SessionLane, int> m{{SessionLane::Execute, 4}};
  // As a map key the lane is written by its name, the same text as for a plain value.
  EXPECT_EQ(json::to_string(m), "{\"Execute\":4}");
}

}  // namespace
}  // namespace zuv
