// How a run's events reach the session and its caller: the tools in flight
// are kept from the events as they are sent, and a cancelled stalled stream
// leaves nothing behind for the next run of the same session.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/base.hpp"
#include "platform/runtime.hpp"
#include "session_fixture.hpp"
#include "session/run.hpp"

namespace zuv::session::test {
namespace {

using namespace std::chrono_literals;

TEST_F(SessionTest, APlainSendListsItsToolWhileItRunsAndNotAfter) {
  server.enqueue(Reply::sse(
      {tool_stream("toolu_run", "bash", Value{{"command", "touch started; while [ ! -e go ]; do sleep 0.02; done"}})}));
  server.enqueue(Reply::sse({text_stream("finished")}));
  auto s = open(agent(), permissive());
  std::optional<ActiveToolMap> while_running;
  std::thread watcher([&] {
    const auto deadline = platform::Clock::now() + 20s;
    while (!std::filesystem::exists(ws.path() / "started") && platform::Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    while_running = *platform::read_or_recover(*s->runs().active_tools());
    std::ofstream(ws.path() / "go").put('x');
  });
  auto result = platform::block_on(s->send("run it"));
  watcher.join();
  EXPECT_EQ(result.text, "finished");
  ASSERT_TRUE(while_running);
  ASSERT_EQ(while_running->size(), 1u);
  EXPECT_EQ(while_running->begin()->first, "toolu_run");
  EXPECT_EQ(while_running->begin()->second.name, "bash");
  EXPECT_TRUE(platform::read_or_recover(*s->runs().active_tools())->empty());
  EXPECT_FALSE(s->runs().has_token());
}

// send() carries its run on the calling thread: from a thread of the host's
// own, outside the runtime, a tool turn runs through and the exchange is
// written back, with nothing left in flight.
TEST_F(SessionTest, ASendFromAThreadOutsideTheRuntimeRunsThrough) {
  server.enqueue(Reply::sse({tool_stream("toolu_b", "bash", Value{{"command", "echo ran > ran.txt"}})}));
  server.enqueue(Reply::sse({text_stream("done")}));
  auto s = open(agent(), permissive());
  std::optional<agent::AgentResult> result;
  std::thread host([&] { result = platform::block_on(s->send("go")); });
  host.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text, "done");
  EXPECT_EQ(result->tool_calls_count, 1u);
  EXPECT_TRUE(std::filesystem::exists(ws.path() / "ran.txt"));
  EXPECT_EQ(s->history().size(), 4u);  // prompt, tool call, tool result, answer
  EXPECT_TRUE(platform::read_or_recover(*s->runs().active_tools())->empty());
  EXPECT_FALSE(s->runs().has_token());
}

// Cancelled stalled streams and sends, one after another in one session: each
// fails as cancelled, none takes a reply meant for the next, and the session
// is left as it was.
TEST_F(SessionTest, CancelledStallsInOneSessionEachEndAsCancelled) {
  const llm::Attachment img{"GIF89a", "image/gif"};
  auto s = open(agent(), permissive());
  std::size_t requests = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    server.enqueue(Reply::sse_stalled({message_start("stall")}));
    auto st = platform::block_on([&] { return s->stream_with_attachments("look", {img}); });
    ASSERT_TRUE(server.wait_for_requests(++requests));
    EXPECT_TRUE(s->cancel());
    auto events = drain(st);
    st.done.join();
    for (const auto& t : types(events)) EXPECT_NE(t, "agent_end");

    server.enqueue(Reply::sse_stalled({message_start("stall")}));
    const std::optional<CodeError> failure = cancelled_attachment_send(*s, "look again", img, ++requests);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->variant(), CodeError::Variant::Cancelled) << failure->display();
    EXPECT_EQ(failure->display(), "Operation cancelled by user");
    EXPECT_EQ(server.request_count(), requests);  // no retry took another reply
    EXPECT_TRUE(s->history().empty());
    EXPECT_FALSE(s->runs().has_token());
    EXPECT_TRUE(platform::read_or_recover(*s->runs().active_tools())->empty());
  }
  EXPECT_TRUE(server.wait_for_client_aborts(requests, 10s));

  // The session still answers.
  server.enqueue(Reply::sse({text_stream("still here")}));
  auto result = platform::block_on(s->send("hello"));
  EXPECT_EQ(result.text, "still here");
}

}  // namespace
}  // namespace zuv::session::test
