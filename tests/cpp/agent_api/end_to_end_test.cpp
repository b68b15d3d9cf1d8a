// A session built from HCL text, driven through the real Anthropic client
// against the loopback server: a sent prompt whose answer writes a file and
// runs bash, the history, the auto-save file and resuming; a streamed run's
// events; runs that write the history back one after another.
#include <filesystem>
#include <thread>

#include "base/base.hpp"
#include "platform/runtime.hpp"
#include "session_fixture.hpp"
#include "session/data.hpp"
#include "session/store.hpp"

namespace zuv::session::test {
namespace {

// Each test gives the loopback server its answers, opens a session on an agent, runs it to the end
// with block_on, then compares what the run returned, what the session holds and what the server
// recorded. Queued replies are used up in order, one for each model request, so a tool turn has to
// be queued ahead of the text turn that ends its run. A send that succeeds adds its exchange to
// the history, while a streamed or failed run leaves the history as it was. Sessions can also be
// reopened from the store by id, and later requests then carry the stored messages.
TEST_F(SessionTest, SendWritesAndRunsBashThenSavesAndResumes) {
  // One reply for each model turn: the write call, the bash call, the closing text. The bash
  // command reads the file that write made, so copy.txt comes out right only if the tools run in
  // this order and in the workspace.
  server.enqueue(Reply::sse({tool_stream("toolu_w", "write", Value{{"file_path", "notes.txt"}, {"content", "hello\n"}})}));
  server.enqueue(Reply::sse({tool_stream("toolu_b", "bash", Value{{"command", "cat notes.txt > copy.txt && echo copied"}})}));
  server.enqueue(Reply::sse({text_stream("All done.")}));

  auto a = agent();
  auto options = permissive();
  options.auto_save = true;
  auto s = open(a, std::move(options));
  // 36 is the length of a UUID in text form, 32 hex digits and 4 hyphens.
  ASSERT_EQ(s->session_id().size(), 36u);
  EXPECT_EQ(s->workspace(), ws.path());

  auto result = platform::block_on(s->send("make notes and copy them"));
  EXPECT_EQ(result.text, "All done.");
  EXPECT_EQ(result.tool_calls_count, 2u);
  EXPECT_EQ(ws.read("notes.txt"), "hello\n");
  EXPECT_EQ(ws.read("copy.txt"), "hello\n");

  // user, assistant(write), result, assistant(bash), result, assistant(text)
  auto history = s->history();
  // Fatal on failure, because the lines below index up to message 5.
  ASSERT_EQ(history.size(), 6u);
  EXPECT_EQ(history[0].text(), "make notes and copy them");
  EXPECT_EQ(history[5].text(), "All done.");
  EXPECT_EQ(history, result.messages);
  // A turn that calls a tool needs another request to carry its result back, so two tool turns and
  // one text turn make three requests.
  ASSERT_EQ(server.request_count(), 3u);
  EXPECT_EQ(server.request(0).path(), "/v1/messages");
  EXPECT_NE(server.request(2).body.find("copied"), std::string::npos);  // bash's output went back to the model
  // Once send has returned, the run has cleared its tools and its token from the state the session
  // keeps.
  EXPECT_TRUE(platform::read_or_recover(*s->runs().active_tools())->empty());
  EXPECT_FALSE(s->runs().has_token());

  // Auto-save went to the configured sessions directory before send returned.
  auto file = sessions.path() / (s->session_id() + ".json");
  ASSERT_TRUE(std::filesystem::exists(file));
  // Loading through a separate store object reads the file itself, not anything the session still
  // holds in memory.
  auto stored = store::FileSessionStore(sessions.path()).load(s->session_id());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->messages, history);
  EXPECT_EQ(stored->config.workspace, ws.str());
  EXPECT_EQ(stored->state, conversation::SessionState::Active);

  // Resume from the store: the stored history and id, a fresh client.
  agent_api::SessionOptions resume_opts;
  // A new store over the same directory is enough to resume, since the session is looked up by its
  // id. No workspace is passed either, yet the resumed session reports the same one as the saved
  // config.
  resume_opts.session_store = store::FileSessionStore::create(sessions.path());
  auto resumed = platform::block_on([&] { return a->resume_session(s->session_id(), resume_opts); });
  EXPECT_EQ(resumed->session_id(), s->session_id());
  EXPECT_EQ(resumed->history(), history);
  EXPECT_EQ(resumed->workspace(), ws.path());
  EXPECT_NE(resumed->build_agent_loop().llm_client(), s->build_agent_loop().llm_client());
}

// Follows one signed thinking block through the stream parser, the history, the saved file and the
// next request, where text and signature must both be unchanged.
TEST_F(SessionTest, ThinkingBlocksSurviveSaveAndResume) {
  // Written out by hand because the turn holds two blocks: thinking at index 0 and a tool call at
  // index 1. The thinking text and its signature arrive as separate deltas and have to end up in
  // one block.
  const std::string thinking_turn =
      message_start("msg_k") +
      sse_events({
          {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"},
          {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"check first"}})"},
          {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"c2lnbmVk"}})"},
          {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
          {"content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_k","name":"bash","input":{"command":"echo hi"}}})"},
          {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
          {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})"},
          {"message_stop", R"({"type":"message_stop"})"},
      });
  server.enqueue(Reply::sse({thinking_turn}));
  server.enqueue(Reply::sse({text_stream("first")}));
  server.enqueue(Reply::sse({text_stream("second")}));

  std::string text = hcl();
  // The searched text must match what hcl() produces to the letter. If it is not found, find
  // returns npos and replace throws std::out_of_range.
  text.replace(text.find("models { id = \"claude-test\" }"), std::string("models { id = \"claude-test\" }").size(),
               "models {\n    id = \"claude-test\"\n    reasoning = true\n  }");
  // The budget is put in front of the whole text so that it is a top-level attribute and not part
  // of a block. The same 2048 is expected as budget_tokens in the request below.
  auto a = platform::block_on(agent_api::Agent::create("thinking_budget = 2048\n" + text));
  auto options = permissive();
  options.auto_save = true;
  auto s = open(a, std::move(options));
  EXPECT_EQ(platform::block_on(s->send("go")).text, "first");
  const auto thought = llm::ContentBlock::thinking("check first", "c2lnbmVk");
  // Prompt, assistant turn with thinking and tool call, tool result, closing text: four messages,
  // with the thinking as the first block of message 1.
  ASSERT_EQ(s->history().size(), 4u);
  EXPECT_EQ(s->history()[1].content.at(0), thought);

  agent_api::SessionOptions resume_opts = permissive();
  resume_opts.session_store = store::FileSessionStore::create(sessions.path());
  auto resumed = platform::block_on([&] { return a->resume_session(s->session_id(), resume_opts); });
  EXPECT_EQ(resumed->history(), s->history());
  EXPECT_EQ(platform::block_on(resumed->send("again")).text, "second");
  // Two requests came from "go" and one from "again", so body(2) is the resumed session's first
  // request.
  ASSERT_EQ(server.request_count(), 3u);
  const Value third = body(2);
  EXPECT_EQ(third["thinking"]["budget_tokens"], 2048);
  // The JSON is parsed back into a ContentBlock so that one comparison covers text and signature.
  // The tool call must still follow at index 1, which shows that the block order was kept.
  EXPECT_EQ(json::from_value<llm::ContentBlock>(third["messages"][1]["content"][0]), thought);
  EXPECT_EQ(third["messages"][1]["content"][1]["id"], "toolu_k");

  // A side question is its own exchange: the run's thinking stays out of it.
  server.enqueue(json_answer("aside"));
  EXPECT_EQ(platform::block_on(resumed->btw("what now?")).answer, "aside");
  const std::string side = server.request(3).body;
  EXPECT_EQ(side.find("\"thinking\":\"check first\""), std::string::npos) << side;
  // The earlier tool call is still sent along, so the side question sees the conversation and
  // loses just the thinking.
  EXPECT_NE(side.find("toolu_k"), std::string::npos);
}

TEST_F(SessionTest, StreamDeliversEventsAndLeavesHistoryAlone) {
  server.enqueue(Reply::sse({tool_stream("toolu_1", "bash", Value{{"command", "echo streamed-ok"}})}));
  server.enqueue(Reply::sse({text_stream("It printed streamed-ok.")}));
  auto s = open(agent(), permissive());

  auto stream = platform::block_on([&] { return s->stream("run echo"); });
  auto events = drain(stream);
  // Joined after the events are drained, so that the checks on history and run state below look at
  // a finished run.
  stream.done.join();

  auto kinds = types(events);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "agent_start");
  EXPECT_EQ(kinds.back(), "agent_end");
  const agent::events::ToolStart* start = nullptr;
  const agent::events::ToolEnd* end = nullptr;
  // Taken by reference, since start and end keep pointing into events after the loop; a copy of
  // each element would leave them dangling.
  for (const auto& e : events) {
    if (auto* p = e.get<agent::events::ToolStart>()) start = p;
    if (auto* p = e.get<agent::events::ToolEnd>()) end = p;
  }
  ASSERT_TRUE(start && end);
  EXPECT_EQ(start->id, "toolu_1");
  EXPECT_EQ(start->name, "bash");
  EXPECT_NE(end->output.find("streamed-ok"), std::string::npos);
  EXPECT_EQ(events.back().get<agent::events::AgentEnd>()->text, "It printed streamed-ok.");

  // Nothing of a streamed run is written back; its holders are empty again.
  EXPECT_TRUE(s->history().empty());
  EXPECT_TRUE(platform::read_or_recover(*s->runs().active_tools())->empty());
  EXPECT_FALSE(s->runs().has_token());
  EXPECT_FALSE(std::filesystem::exists(sessions.path() / (s->session_id() + ".json")));
}

TEST_F(SessionTest, ConcurrentSendsKeepBothExchanges) {
  // Each answer arrives slowly, so that the two runs overlap unless they wait for each other.
  server.set_handler([](const testing::RecordedRequest&) {
    return Reply::sse({message_start("m"), text_body("answer")}, std::chrono::milliseconds(300));
  });
  auto s = open(agent(), permissive());

  std::thread other([&] { platform::block_on(s->send("first")); });
  // Holds back the second send until the first has reached the server. Without it either thread
  // could go first, and the order of prompts checked below would be left to chance.
  server.wait_for_requests(1);
  platform::block_on(s->send("second"));
  other.join();

  auto history = s->history();
  ASSERT_EQ(history.size(), 4u);  // both exchanges, one after the other
  EXPECT_EQ(history[0].text(), "first");
  EXPECT_EQ(history[2].text(), "second");
  // The second run started from the first one's conversation.
  EXPECT_EQ(body(1)["messages"].size(), 3u);
}

// Turns extend the history without copying it: the messages before a turn
// are the very objects the session, the run's result and the next turn share.
TEST_F(SessionTest, TurnsShareTheHistoryTheyExtend) {
  server.set_handler([](const testing::RecordedRequest&) { return Reply::sse({text_stream("ok")}); });
  auto s = open(agent(), permissive());
  std::vector<llm::Message> earlier;
  for (int i = 0; i < 40; ++i) earlier.push_back(llm::Message::user("earlier " + std::to_string(i)));
  const llm::History base(earlier);
  s->replace_history(base);
  // A copied message would live at another address, so comparing addresses shows sharing where
  // comparing text could not. base stays alive to the end, so the address cannot be reused.
  const llm::Message* first = &base.front();

  auto r1 = platform::block_on(s->send("one"));
  auto r2 = platform::block_on(s->send("two"));
  const auto now = s->runs().history();
  // 40 seeded messages plus a prompt and an answer for each of two turns make 44, with the prompts
  // at 40 and 42.
  ASSERT_EQ(now->size(), 44u);
  EXPECT_EQ(&now->front(), first);
  EXPECT_EQ(&r1.messages.front(), first);
  EXPECT_EQ(&r2.messages.front(), first);
  EXPECT_EQ(now->to_vector(), r2.messages.to_vector());
  EXPECT_EQ((*now)[40].text(), "one");
  EXPECT_EQ((*now)[42].text(), "two");
  // The second request holds the 40 seeded messages, "one", its answer and "two", but not yet the
  // second answer: 43.
  EXPECT_EQ(body(1)["messages"].size(), 43u);
}

TEST_F(SessionTest, FailedRunKeepsHistoryAndReportsInternalError) {
  server.set_handler([](const testing::RecordedRequest&) {
    return Reply::json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad request"}})");
  });
  auto s = open(agent(), permissive());
  // Seeded with one message so that a kept history can be told from an emptied one. The failed
  // prompt must not be added, so the size stays 1.
  s->replace_history({llm::Message::user("earlier")});
  try {
    platform::block_on(s->send("hello"));
    FAIL() << "send succeeded";
  } catch (const CodeError& e) {
    EXPECT_EQ(e.variant(), CodeError::Variant::Internal);
  }
  EXPECT_EQ(s->history().size(), 1u);
  EXPECT_FALSE(s->runs().has_token());
}

}  // namespace
}  // namespace zuv::session::test
