// Scheduled prompts drained at the end of a send, the attachment operations,
// a streamed run whose caller stops listening, and the tracked-tasks section
// of the side question's runtime report.
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/base.hpp"
#include "security/hitl.hpp"
#include "planning/planning.hpp"
#include "platform/runtime.hpp"
#include "session/scheduler.hpp"
#include "session_fixture.hpp"
#include "session/store.hpp"

namespace zuv::session::test {
namespace {

using namespace std::chrono_literals;

// Once the scripted replies are used up, every model call fails (the loop
// may try a failed call again, so such calls are counted apart).
void fail_unscripted(HttpServer& server) {
  server.set_handler([](const testing::RecordedRequest&) {
    return Reply::json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"no"}})");
  });
}

std::size_t requests_without(const HttpServer& server, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < server.request_count(); ++i)
    if (server.request(i).body.find(text) == std::string::npos) ++n;
  return n;
}

TEST_F(SessionTest, DueFiresRunInOrderAtTheEndOfTheNextSend) {
  auto s = open(agent(), permissive());
  // One-shot tasks of interval 0 fall due at once; each pass posts its fire,
  // so the three arrive in this order.
  auto& sched = s->cron_scheduler();
  sched.create_task("fire one", 0s, false);
  sched.tick();
  sched.create_task("/help", 0s, false);
  sched.tick();
  sched.create_task("fire three", 0s, false);
  sched.tick();

  server.enqueue(Reply::sse({text_stream("main answer")}));
  server.enqueue(Reply::sse({text_stream("answer one")}));
  fail_unscripted(server);  // "fire three" fails; the outer send does not

  // With a caller's history the fires still run, and continue the session history.
  std::vector<llm::Message> caller{llm::Message::user("caller's own")};
  auto result = platform::block_on(s->send("main", caller));
  EXPECT_EQ(result.text, "main answer");
  ASSERT_EQ(requests_without(server, "fire three"), 2u);  // "/help" made no model call
  ASSERT_GT(server.request_count(), 2u);                  // "fire three" was sent
  EXPECT_EQ(body(0)["messages"][0]["content"].dump().find("caller's own") != std::string::npos, true);
  EXPECT_EQ(body(1)["messages"].size(), 1u);  // the fire started from the (empty) session history

  auto history = s->history();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].text(), "fire one");
  EXPECT_EQ(history[1].text(), "answer one");

  // Nothing waits any more: the next send makes one model call only.
  server.enqueue(Reply::sse({text_stream("later")}));
  platform::block_on(s->send("again"));
  EXPECT_EQ(requests_without(server, "fire three"), 3u);
  EXPECT_EQ(s->history().size(), 4u);
}

TEST_F(SessionTest, FailedSendRunsNoFires) {
  auto s = open(agent(), permissive());
  s->cron_scheduler().create_task("waiting fire", 0s, false);
  s->cron_scheduler().tick();
  fail_unscripted(server);
  EXPECT_THROW(platform::block_on(s->send("failing-prompt-x1")), CodeError);
  EXPECT_EQ(requests_without(server, "failing-prompt-x1"), 0u);

  // The fire is still waiting and runs after the next successful send.
  server.enqueue(Reply::sse({text_stream("ok")}));
  server.enqueue(Reply::sse({text_stream("fired")}));
  platform::block_on(s->send("works"));
  EXPECT_EQ(requests_without(server, "failing-prompt-x1"), 2u);
  auto history = s->history();
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[2].text(), "waiting fire");
}

TEST_F(SessionTest, SendWithAttachmentsWritesBackOnlyWithoutCallerHistory) {
  auto options = permissive();
  options.auto_save = true;
  auto s = open(agent(), std::move(options));
  const llm::Attachment png{std::string("\x89PNG\r\n\x1a\n", 8), "image/png"};
  const auto saved = sessions.path() / (s->session_id() + ".json");

  // A caller's history: the result comes back, the session keeps nothing, no auto-save.
  server.enqueue(Reply::sse({text_stream("seen")}));
  std::vector<llm::Message> caller{llm::Message::user("mine")};
  auto r = platform::block_on(s->send_with_attachments("/help", {png}, caller));
  EXPECT_EQ(r.text, "seen");
  EXPECT_TRUE(s->history().empty());
  EXPECT_FALSE(std::filesystem::exists(saved));
  // A leading slash is no command here: the text goes to the model.
  Value last = body(0)["messages"].back();
  ASSERT_EQ(last["content"].size(), 2u);
  EXPECT_EQ(last["content"][0]["type"], "image");
  EXPECT_EQ(last["content"][0]["source"]["media_type"], "image/png");
  EXPECT_EQ(last["content"][0]["source"]["data"], "iVBORw0KGgo=");
  EXPECT_EQ(last["content"][1]["text"], "/help");

  // Without one: an empty prompt keeps its text block in the history, and the
  // request leaves it out (the provider refuses an empty text block); the
  // history and the file follow.
  server.enqueue(Reply::sse({text_stream("an image")}));
  auto r2 = platform::block_on(s->send_with_attachments("", {png}));
  EXPECT_EQ(r2.text, "an image");
  Value sent = body(1)["messages"].back()["content"];
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "image");
  ASSERT_EQ(s->history().size(), 2u);
  ASSERT_EQ(s->history()[0].content.size(), 2u);
  EXPECT_EQ(s->history()[0].content[1], llm::ContentBlock::text(""));
  EXPECT_TRUE(std::filesystem::exists(saved));  // auto-saved before the send returned
  EXPECT_FALSE(s->runs().has_token());
}

TEST_F(SessionTest, StreamWithAttachmentsWritesNothing) {
  server.enqueue(Reply::sse({message_start("a"), text_body("slow answer")}, 400ms));
  auto s = open(agent(), permissive());
  const llm::Attachment img{"GIF89a", "image/gif"};
  auto st = platform::block_on([&] { return s->stream_with_attachments("/clear", {img}); });
  ASSERT_TRUE(server.wait_for_requests(1));
  auto events = drain(st);
  st.done.join();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(types(events).back(), "agent_end");
  EXPECT_EQ(events.back().get<agent::events::AgentEnd>()->text, "slow answer");
  EXPECT_TRUE(s->history().empty());
  EXPECT_FALSE(s->cron_scheduler().started());
  EXPECT_FALSE(s->runs().has_token());
}

TEST_F(SessionTest, AttachmentRunsAreCancellable) {
  const llm::Attachment img{"GIF89a", "image/gif"};
  server.enqueue(Reply::sse_stalled({message_start("stall")}));
  auto s = open(agent(), permissive());
  auto st = platform::block_on([&] { return s->stream_with_attachments("look", {img}); });
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_TRUE(s->cancel());
  auto events = drain(st);
  st.done.join();
  for (const auto& t : types(events)) EXPECT_NE(t, "agent_end");
  EXPECT_FALSE(s->runs().has_token());
  EXPECT_TRUE(s->history().empty());
}

TEST_F(SessionTest, CancelledAttachmentSendFailsWithTheCancellationKind) {
  const llm::Attachment img{"GIF89a", "image/gif"};
  server.enqueue(Reply::sse_stalled({message_start("stall")}));
  auto s = open(agent(), permissive());
  const std::optional<CodeError> failure = cancelled_attachment_send(*s, "look again", img, 1);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->variant(), CodeError::Variant::Cancelled);
  EXPECT_FALSE(failure->transient());
  EXPECT_EQ(failure->display(), "Operation cancelled by user");
  EXPECT_TRUE(s->history().empty());
  EXPECT_FALSE(s->runs().has_token());
}

TEST_F(SessionTest, StreamRunGoesOnWhenTheCallerStopsListening) {
  server.enqueue(Reply::sse({tool_stream("toolu_x", "bash", Value{{"command", "sleep 0.3; echo done > out.txt"}})}));
  server.enqueue(Reply::sse({text_stream("finished")}));
  auto s = open(agent(), permissive());
  auto st = platform::block_on([&] { return s->stream("write out"); });
  {
    auto dropped = std::move(st.events);  // the caller goes away before any event
  }
  st.done.join();
  EXPECT_EQ(ws.read("out.txt"), "done\n");
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_TRUE(platform::read_or_recover(*s->runs().active_tools())->empty());
  EXPECT_FALSE(s->runs().has_token());
  EXPECT_TRUE(s->history().empty());
}

TEST_F(SessionTest, AStreamReadSlowerThanTheRunWritesGetsEveryDeltaInOrder) {
  // Far more deltas than the stream's channel holds: the run waits for room
  // again and again, and goes on from where its hand-off left off.
  constexpr int kDeltas = 3000;
  std::vector<std::pair<std::string, std::string>> body = {
      {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"}};
  for (int i = 0; i < kDeltas; ++i)
    body.push_back({"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"d)" +
                                               std::to_string(i) + R"( "}})"});
  body.push_back({"content_block_stop", R"({"type":"content_block_stop","index":0})"});
  body.push_back({"message_delta",
                  R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":5}})"});
  body.push_back({"message_stop", R"({"type":"message_stop"})"});
  server.enqueue(Reply::sse({message_start("msg_long") + sse_events(body)}));
  auto s = open(agent(), permissive());
  auto st = platform::block_on([&] { return s->stream("talk long"); });
  int next = 0;
  bool ended = false;
  const auto deadline = platform::deadline_after(std::chrono::seconds(120));
  while (auto r = st.events.recv(deadline)) {
    if (const auto* d = r->get<agent::events::TextDelta>()) {
      ASSERT_EQ(d->text, "d" + std::to_string(next) + " ");
      // Now and then the reader dawdles, so that the run finds the channel full.
      if (++next % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (r->is<agent::events::AgentEnd>()) ended = true;
  }
  EXPECT_EQ(next, kDeltas);
  EXPECT_TRUE(ended);
  st.done.join();
}

TEST_F(SessionTest, SideQuestionReportListsTrackedTasksOfTheStoredRecord) {
  auto store = platform::block_on([&] { return store::FileSessionStore::create(sessions.path()); });
  auto s = open(agent(), permissive().with_session_store(store));
  platform::block_on([&] { s->save(); });
  auto data = store->load(s->session_id());
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->tasks.empty());

  using planning::TaskStatus;
  auto task = [](std::string content, TaskStatus status, std::optional<std::string> tool) {
    planning::Task t;
    t.id = content;
    t.content = std::move(content);
    t.status = status;
    t.tool = std::move(tool);
    return t;
  };
  data->tasks = {task("done already", TaskStatus::Completed, "bash"), task("t1", TaskStatus::Pending, "bash"),
                 task("t2", TaskStatus::InProgress, std::string()), task("gone", TaskStatus::Cancelled, std::nullopt),
                 task("t3", TaskStatus::Pending, std::nullopt),     task("t4", TaskStatus::Pending, std::nullopt),
                 task("t5", TaskStatus::Pending, std::nullopt),     task("t6", TaskStatus::Pending, std::nullopt),
                 task("t7", TaskStatus::Pending, std::nullopt)};
  store->save(*data);

  EXPECT_EQ(s->build_btw_runtime_context(),
            "[tracked tasks]\n- [pending] t1 (bash)\n- [in_progress] t2\n- [pending] t3\n- [pending] t4\n"
            "- [pending] t5\n- [pending] t6");

  // Sections come in their fixed order, one empty line apart.
  apply_runtime_event(s->runs().active_tools(), agent::events::ToolStart{"tc-1", "read"});
  const std::string report = s->build_btw_runtime_context();
  EXPECT_EQ(report.rfind("[active tools]\n- read [tc-1] running_for=", 0), 0u) << report;
  EXPECT_NE(report.find("ms\n\n[tracked tasks]\n- [pending] t1 (bash)"), std::string::npos) << report;
  platform::write_or_recover(*s->runs().active_tools())->clear();
}

// A provider that lists what it awaits (no request is ever made here).
class ListingProvider final : public hitl::ConfirmationProvider, public PendingConfirmationSource {
 public:
  std::vector<PendingConfirmationInfo> pending;
  bool requires_confirmation(const std::string&) override { return false; }
  platform::OneshotReceiver<hitl::ConfirmationResponse> request_confirmation(const std::string&, const std::string&,
                                                                             const Value&) override {
    return platform::oneshot<hitl::ConfirmationResponse>().second;
  }
  bool submit_response(const std::string&, hitl::ConfirmationResponse) override { return false; }
  hitl::ConfirmationPolicy policy() override { return {}; }
  void set_policy(hitl::ConfirmationPolicy) override {}
  void check_timeouts() override {}
  std::vector<PendingConfirmationInfo> pending_confirmations() override { return pending; }
};

TEST_F(SessionTest, SideQuestionReportListsPendingConfirmationsSorted) {
  auto provider = std::make_shared<ListingProvider>();
  auto options = permissive();
  options.confirmation_manager = provider;
  auto s = open(agent(), std::move(options));
  EXPECT_EQ(s->build_btw_runtime_context(), "");  // an empty list adds no section

  provider->pending = {{"tc-9", "write", Value{{"file_path", "a.txt"}}, 1500},
                       {"tc-3", "bash", Value(nullptr), 20},
                       {"tc-4", "bash", Value("ls   -la"), 7}};
  EXPECT_EQ(s->build_btw_runtime_context(),
            "[pending confirmations]\n- bash [tc-3] remaining=20ms\n- bash [tc-4] remaining=7ms ls -la\n"
            "- write [tc-9] remaining=1500ms {\"file_path\":\"a.txt\"}");
}

}  // namespace
}  // namespace zuv::session::test
