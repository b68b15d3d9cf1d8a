// A dropped session frees what it owns once its runs are over: no part of it
// may hold a strong handle back to its owner, and no task it started may keep
// the parts alive after they are no longer served.
#include <chrono>
#include <memory>
#include <thread>

#include "hooks/hooks.hpp"
#include "session/scheduler.hpp"
#include "session_fixture.hpp"
#include "task/task.hpp"
#include "tools/executor.hpp"

namespace zuv::session::test {
namespace {

// True once every handle expired, waiting up to 10 s for tasks that hold a
// part until their next tick.
template <class... W>
bool all_expire(const W&... weak) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(weak.expired() && ...)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(SessionTest, DroppedSessionAfterRunsFreesEveryPart) {
  ws.write("notes.txt", "hello\n");
  server.enqueue(Reply::sse({tool_stream("toolu_r", "read", Value{{"file_path", "notes.txt"}})}));
  server.enqueue(Reply::sse({text_stream("Read it.")}));
  server.enqueue(Reply::sse({tool_stream("toolu_b", "bash", Value{{"command", "echo streamed"}})}));
  server.enqueue(Reply::sse({text_stream("Streamed.")}));

  auto s = open(agent(), permissive());
  std::weak_ptr<AgentSession> session = s;
  // What a run shares with the session (its hooks the session's engine), and
  // the scheduler its ticker holds weakly.
  std::weak_ptr<tools::ToolExecutor> executor;
  std::weak_ptr<llm::LlmClient> client;
  std::weak_ptr<hooks::HookExecutor> hooks;
  std::weak_ptr<task::TaskManager> tasks;
  {
    const agent::AgentLoop loop = s->build_agent_loop();
    executor = loop.parts().tool_executor;
    client = loop.llm_client();
    hooks = loop.parts().config->hook_executor;
    tasks = loop.parts().task_manager;
  }
  std::weak_ptr<scheduler::CronScheduler> cron = s->cron_scheduler().weak_from_this();

  // A scheduled prompt starts the scheduler's ticker.
  platform::block_on(s->send("/loop 1h check the build"));
  EXPECT_TRUE(s->cron_scheduler().started());
  auto sent = platform::block_on(s->send("read the notes"));
  EXPECT_EQ(sent.text, "Read it.");
  auto stream = platform::block_on([&] { return s->stream("run echo"); });
  auto events = drain(stream);
  ASSERT_FALSE(events.empty());
  stream.done.join();

  s.reset();
  EXPECT_TRUE(all_expire(session, executor, client, hooks, cron, tasks));
}

}  // namespace
}  // namespace zuv::session::test
