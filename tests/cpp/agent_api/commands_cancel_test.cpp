// Slash commands through send and stream, side questions, and cancelling a
// stalled stream.
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/base.hpp"
#include "prompts/prompts.hpp"
#include "session_fixture.hpp"

namespace zuv::session::test {
namespace {

// Runs each command once by send and once by stream, and expects the same text from both.
TEST_F(SessionTest, SlashCommandsThroughSendAndStream) {
  auto s = open(agent(), permissive());
  s->replace_history({llm::Message::user("a"), llm::Message::user("b")});

  struct Case {
    std::string prompt;
    std::string expected;  // a prefix of the answer
  };
  // Spaces before the slash do not matter, and a lone "/" is treated as a command with an empty
  // name, not as a prompt for the model.
  const std::vector<Case> cases = {
      {"  /nope", "Unknown command: /nope\nType /help for available commands."},
      {"/", "Unknown command: /\nType /help for available commands."},
      {"/model", "Current model: anthropic/claude-test"},
      {"/btw", "Usage: /btw <question>"},
  };
  for (const auto& c : cases) {
    auto r = platform::block_on(s->send(c.prompt));
    EXPECT_EQ(r.text.str().substr(0, c.expected.size()), c.expected) << c.prompt;
    // The result carries the session's two messages unchanged: neither the command nor its answer
    // is added, and no tokens are counted.
    EXPECT_EQ(r.messages.size(), 2u);
    EXPECT_EQ(r.usage, llm::TokenUsage{});
    EXPECT_EQ(r.tool_calls_count, 0u);

    auto st = platform::block_on([&] { return s->stream(c.prompt); });
    auto events = drain(st);
    // The whole answer comes as one delta, followed by the end event. The ASSERT also protects the
    // indexing below.
    ASSERT_EQ(types(events), (std::vector<std::string>{"text_delta", "agent_end"})) << c.prompt;
    EXPECT_EQ(events[0].get<agent::events::TextDelta>()->text, r.text);
    EXPECT_EQ(events[1].get<agent::events::AgentEnd>()->text, r.text);
  }
  EXPECT_EQ(server.request_count(), 0u);  // no command reached the model
  EXPECT_EQ(s->history().size(), 2u);
  EXPECT_TRUE(s->cron_scheduler().started());

  // A caller's history comes back in a command's result.
  auto with_history = platform::block_on(s->send("/nope", std::vector{llm::Message::user("x")}));
  ASSERT_EQ(with_history.messages.size(), 1u);

  // /clear empties the history, through stream as through send.
  auto st = platform::block_on([&] { return s->stream("/clear"); });
  auto events = drain(st);
  ASSERT_EQ(events.size(), 2u);
  // The number is the count before clearing. It is still 2, which also shows that none of the
  // earlier commands touched the history.
  EXPECT_EQ(events[0].get<agent::events::TextDelta>()->text, "Cleared 2 messages.");
  EXPECT_TRUE(s->history().empty());
  auto cleared = platform::block_on(s->send("/clear"));
  EXPECT_EQ(cleared.text, "Cleared 0 messages.");
  EXPECT_TRUE(cleared.messages.empty());
}

TEST_F(SessionTest, RegisteredCommandReplacesBuiltinForThisSessionOnly) {
  class Help final : public commands::SlashCommand {
   public:
    std::string name() const override { return "help"; }
    std::string description() const override { return "custom"; }
    commands::CommandOutput execute(const std::string&, const commands::CommandContext& ctx) override {
      return commands::CommandOutput::text_only("custom help for " + ctx.session_id);
    }
  };
  auto a = agent();
  // Two sessions of one agent, so that a registration which leaked into something shared by the
  // agent would show in the second one.
  auto s = open(a, permissive());
  auto other = open(a, permissive());
  s->registries().register_command(std::make_shared<Help>());
  EXPECT_EQ(platform::block_on(s->send("/help")).text, "custom help for " + s->session_id());
  EXPECT_EQ(platform::block_on(other->send("/help")).text.str().find("custom help"), std::string::npos);
}

TEST_F(SessionTest, CommandMayRegisterCommandsOnItsOwnSession) {
  // A host command that adds another command to the session it runs in.
  class Adder final : public commands::SlashCommand {
   public:
    // Weak because the session holds its registered commands: a shared pointer here would make the
    // two keep each other alive.
    explicit Adder(std::weak_ptr<AgentSession> session) : session_(std::move(session)) {}
    std::string name() const override { return "add"; }
    std::string description() const override { return "adds a command"; }
    commands::CommandOutput execute(const std::string& args, const commands::CommandContext&) override {
      class Named final : public commands::SlashCommand {
       public:
        explicit Named(std::string n) : n_(std::move(n)) {}
        std::string name() const override { return n_; }
        std::string description() const override { return "added"; }
        commands::CommandOutput execute(const std::string&, const commands::CommandContext&) override {
          return commands::CommandOutput::text_only("I am /" + n_);
        }

       private:
        std::string n_;
      };
      // The registration happens while /add is still running, so it needs access to the command
      // registry in the middle of a dispatch. With "/add one" the argument, and so the new name,
      // is "one".
      if (auto s = session_.lock()) s->registries().register_command(std::make_shared<Named>(args));
      return commands::CommandOutput::text_only("added /" + args);
    }

   private:
    std::weak_ptr<AgentSession> session_;
  };

  auto s = open(agent(), permissive());
  s->registries().register_command(std::make_shared<Adder>(s));

  // Run on a thread of its own so that a lock kept across the command fails
  // the test instead of hanging it.
  auto done = std::make_shared<std::promise<std::vector<std::string>>>();
  auto result = done->get_future();
  // Captures by value and is detached: joining a thread that is stuck would hang the test, which
  // is just what has to be avoided.
  std::thread([s, done] {
    std::vector<std::string> texts;
    texts.push_back(platform::block_on(s->send("/add one")).text);
    texts.push_back(platform::block_on(s->send("/one")).text);
    auto st = platform::block_on([&] { return s->stream("/add two"); });
    auto events = drain(st);
    // Takes the text from the last event, the end event, which holds the full answer.
    texts.push_back(events.empty() ? "" : events.back().get<agent::events::AgentEnd>()->text);
    texts.push_back(platform::block_on(s->send("/two")).text);
    done->set_value(std::move(texts));
  }).detach();
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "a command registering a command on its session never returned\n");
    // Ends the process at once without running destructors, because the stuck thread is still
    // using the session.
    std::_Exit(1);
  }
  EXPECT_EQ(result.get(), (std::vector<std::string>{"added /one", "I am /one", "added /two", "I am /two"}));
}

TEST_F(SessionTest, CompactionKeepsAnExchangeThatEndsDuringIt) {
  // The summary call (not streamed) waits until the test lets it answer;
  // prompts (streamed) are answered at once.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  server.set_handler([&](const testing::RecordedRequest& r) {
    // The "stream" flag in the request tells the two kinds of call apart, so the handler needs no
    // assumption about the order of arrival.
    if (json::from_str<Value>(r.body).value("stream", false)) return Reply::sse({text_stream("fresh answer")});
    std::unique_lock lk(mu);
    // The wait has a limit of 30 seconds, so a test that stops early does not hold the server's
    // handler forever.
    cv.wait_for(lk, std::chrono::seconds(30), [&] { return release; });
    return json_answer("the summary");
  });
  auto s = open(agent(), permissive());
  // 20 rounds of two messages make the 40 that the command's answer names further down.
  std::vector<llm::Message> long_history;
  for (int i = 0; i < 20; ++i) {
    long_history.push_back(llm::Message::user("question " + std::to_string(i)));
    long_history.push_back(llm::Message::user("note " + std::to_string(i)));
  }
  s->replace_history(long_history);

  auto compacting = std::async(std::launch::async, [&] { return platform::block_on(s->send("/compact")); });
  // Makes sure the summary call is already under way before the new prompt is sent; otherwise the
  // two could run in the other order.
  ASSERT_TRUE(server.wait_for_requests(1));
  auto prompt = std::async(std::launch::async, [&] { return platform::block_on(s->send("newest")); });
  // The result of the wait is ignored on purpose. It gives a prompt that is not held back two
  // seconds to finish and be lost when the compacted history is written.
  prompt.wait_for(std::chrono::seconds(2));  // held back until the summary is in
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(compacting.get().text.str().rfind("Compacting context... (40 messages", 0), 0u);
  EXPECT_EQ(prompt.get().text, "fresh answer");

  auto history = s->history();
  // Needed before the access to the last but one message below.
  ASSERT_GE(history.size(), 2u);
  // Fewer than 40 although two messages were added, so the old part really was replaced by
  // something shorter.
  EXPECT_LT(history.size(), long_history.size());  // compacted
  // The exchange must follow the compacted part, in order: the question, then its answer.
  EXPECT_EQ(history[history.size() - 2].text(), "newest");
  EXPECT_EQ(history.back().text(), "fresh answer");
}

// A summary call the provider refuses answers /compact with the error, through
// send as through stream, and leaves the history as it was.
TEST_F(SessionTest, AFailedCompactionIsTheCommandsAnswer) {
  server.set_handler([&](const testing::RecordedRequest&) {
    return Reply::json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"no summary"}})");
  });
  auto s = open(agent(), permissive());
  std::vector<llm::Message> long_history;
  for (int i = 0; i < 40; ++i) long_history.push_back(llm::Message::user("note " + std::to_string(i)));
  s->replace_history(long_history);

  const std::string sent = platform::block_on(s->send("/compact")).text.str();
  EXPECT_EQ(sent.rfind("Error: ", 0), 0u) << sent;
  EXPECT_NE(sent.find("summary"), std::string::npos) << sent;
  auto st = platform::block_on([&] { return s->stream("/compact"); });
  auto events = drain(st);
  ASSERT_EQ(types(events), (std::vector<std::string>{"text_delta", "agent_end"}));
  EXPECT_EQ(events[0].get<agent::events::TextDelta>()->text, sent);
  // One request for each of the two commands, so the refused call is not tried again.
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(s->history().size(), long_history.size());
}

TEST_F(SessionTest, SideQuestionsLeaveHistoryUnchanged) {
  auto s = open(agent(), permissive());
  s->replace_history({llm::Message::user("which file failed?"), llm::Message::user("src/main.rs")});

  // btw: history, one context message (a tool in flight), the question; no tools.
  apply_runtime_event(s->runs().active_tools(), agent::events::ToolStart{"tc-2", "grep"});
  server.enqueue(json_answer("It was src/main.rs."));
  // Both the question and the extra context have spaces around them, which must be gone in the
  // result and in the request.
  auto r = platform::block_on(s->btw("  which file?  ", std::string("  Editor open  ")));
  EXPECT_EQ(r.question, "which file?");
  EXPECT_EQ(r.answer, "It was src/main.rs.");
  EXPECT_EQ(r.usage.prompt_tokens, 7u);
  // Reads what was actually sent: no tools are offered, the history goes first and the question
  // stands last.
  Value req = body(0);
  EXPECT_FALSE(req.contains("tools"));
  EXPECT_NE(req["messages"].dump().find("which file failed?"), std::string::npos);  // the history went along
  EXPECT_NE(req["messages"].back().dump().find("which file?"), std::string::npos);  // the question comes last
  EXPECT_NE(req["system"].dump().find("You are answering a transient side question from the user."), std::string::npos);
  const std::string sent = server.request(0).body;
  // The search runs on the raw JSON body, where a line break is the two characters \n, hence the
  // doubled backslashes. It stops at "running_for=" because the time after it changes from run to
  // run.
  EXPECT_NE(sent.find("[session runtime context]\\n[active tools]\\n- grep [tc-2] running_for="), std::string::npos);
  EXPECT_NE(sent.find("[host runtime context]\\nEditor open"), std::string::npos);
  EXPECT_EQ(s->history().size(), 2u);
  // Takes out the entry added by hand above, since no end event will ever remove it.
  platform::write_or_recover(*s->runs().active_tools())->clear();

  // "/btw" through send answers with the side question's usage.
  server.enqueue(json_answer("Answer two."));
  auto via_send = platform::block_on(s->send("/btw what now?"));
  EXPECT_EQ(via_send.text, "Answer two.");
  EXPECT_EQ(via_send.usage.completion_tokens, 3u);

  // "/btw" through stream: btw_answer then agent_end with zero usage.
  server.enqueue(json_answer("Answer three."));
  auto st = platform::block_on([&] { return s->stream("/btw and then?"); });
  auto events = drain(st);
  // A side question has its own event in place of the text delta, so a reader of the stream can
  // tell it from a normal answer.
  ASSERT_EQ(types(events), (std::vector<std::string>{"btw_answer", "agent_end"}));
  EXPECT_EQ(events[0].get<agent::events::BtwAnswer>()->question, "and then?");
  EXPECT_EQ(events[0].get<agent::events::BtwAnswer>()->answer, "Answer three.");
  EXPECT_EQ(events[1].get<agent::events::AgentEnd>()->usage, llm::TokenUsage{});
  EXPECT_EQ(s->history().size(), 2u);

  // An empty question fails before any model call.
  std::size_t before = server.request_count();
  try {
    platform::block_on(s->btw(" \t\n"));
    FAIL() << "an empty question was accepted";
  } catch (const CodeError& e) {
    EXPECT_EQ(e.display(), "Session error: btw: question cannot be empty");
  }
  EXPECT_EQ(server.request_count(), before);

  // A failing model call is an Llm error; streamed, an error event.
  server.set_handler([](const testing::RecordedRequest&) {
    return Reply::json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"nope"}})");
  });
  try {
    platform::block_on(s->btw("q"));
    FAIL() << "btw succeeded";
  } catch (const CodeError& e) {
    EXPECT_EQ(e.variant(), CodeError::Variant::Llm);
    EXPECT_EQ(e.detail().rfind("btw: ephemeral LLM call failed: ", 0), 0u) << e.detail();
  }
  auto failed = platform::block_on([&] { return s->stream("/btw q"); });
  auto fe = drain(failed);
  // A failed side question ends the stream with the error alone; no end event follows it.
  ASSERT_EQ(types(fe), std::vector<std::string>{"error"});
  EXPECT_EQ(fe[0].get<agent::events::Error>()->message.rfind("btw failed: ", 0), 0u);
  EXPECT_EQ(s->history().size(), 2u);
}

TEST_F(SessionTest, CancelEndsStalledStream) {
  // The reply begins with a message start and then nothing more arrives, so only a cancel can end
  // the run.
  server.enqueue(Reply::sse_stalled({message_start("stall")}));
  auto s = open(agent(), permissive());
  // With no run in progress there is nothing to cancel, and the call says so with false.
  EXPECT_FALSE(s->cancel());

  auto st = platform::block_on([&] { return s->stream("hang"); });
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_TRUE(s->cancel());
  // The token stays recorded until its run ends, which may already be the case.
  EXPECT_TRUE(s->cancel() || !s->runs().has_token());
  auto events = drain(st);
  // Waits for the run to finish its own clean-up; only after that is the token certain to be gone.
  st.done.join();
  for (const auto& t : types(events)) EXPECT_NE(t, "agent_end");
  EXPECT_FALSE(s->runs().has_token());
  EXPECT_FALSE(s->cancel());
  // A cancelled run adds nothing to the history, not even the prompt.
  EXPECT_TRUE(s->history().empty());
}

TEST_F(SessionTest, CancelDuringTheIntentClassifierEndsTheStream) {
  // Planning on Auto: a prompt no keyword classifies is first sent to the
  // classifier, whose answer never comes.
  server.enqueue(Reply::sse_stalled({message_start("stall")}));
  auto s = open(agent(), agent_api::SessionOptions().with_permissive_policy());
  auto st = platform::block_on([&] { return s->stream("hang"); });
  ASSERT_TRUE(server.wait_for_requests(1));
  // The clock starts just before the cancel, so the limit below measures how fast the cancel works
  // and not how long the request took to arrive.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(s->cancel());
  auto events = drain(st);
  st.done.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  const Value first = body(0);
  // Proves that the stalled request was the classifier's and not the first step of the run, which
  // would make this the same case as the test before.
  EXPECT_EQ(first["system"][0]["text"], std::string(prompts::INTENT_CLASSIFICATION_PROMPT));
  // The classifier call is not a streamed one, so the cancel has to break off a call that waits
  // for its whole answer.
  EXPECT_FALSE(first.contains("stream") && first["stream"] == true);
  EXPECT_EQ(server.request_count(), 1u);  // neither a plan nor a step was asked for
  for (const auto& t : types(events)) EXPECT_NE(t, "agent_end");
  EXPECT_FALSE(s->runs().has_token());
  EXPECT_TRUE(s->history().empty());
}

TEST_F(SessionTest, CancelDuringSendFailsTheSend) {
  server.enqueue(Reply::sse_stalled({message_start("stall")}));
  auto s = open(agent(), permissive());
  // send blocks the test thread, so the cancel has to come from another one.
  std::thread canceller([&] {
    // Waits for the request and then for the token. A cancel made before the token is recorded
    // would have no effect, and the send would go on hanging.
    server.wait_for_requests(1);
    while (!s->runs().has_token()) std::this_thread::yield();
    s->cancel();
  });
  EXPECT_THROW(platform::block_on(s->send("hang")), CodeError);
  // Joined before the locals that the thread uses by reference go out of scope.
  canceller.join();
  EXPECT_TRUE(s->history().empty());
  EXPECT_FALSE(s->runs().has_token());
}

TEST_F(SessionTest, EndingRunLeavesLaterRunsTokenInPlace) {
  // The first run answers slowly; the second stalls. The first one's end must
  // not clear the second one's token, which cancel then reaches.
  server.enqueue(Reply::sse({message_start("a"), text_body("first")}, std::chrono::milliseconds(400)));
  server.enqueue(Reply::sse_stalled({message_start("stall")}));
  auto s = open(agent(), permissive());

  auto first = platform::block_on([&] { return s->stream("one"); });
  // The replies are queued in order, so the first request must have arrived before the second run
  // starts; otherwise the runs could get each other's reply.
  ASSERT_TRUE(server.wait_for_requests(1));
  auto second = platform::block_on([&] { return s->stream("two"); });
  ASSERT_TRUE(server.wait_for_requests(2));
  auto first_events = drain(first);
  // The first run is completely over after this, clean-up included, so the token seen below can
  // only belong to the second.
  first.done.join();
  EXPECT_EQ(types(first_events).back(), "agent_end");
  EXPECT_TRUE(s->runs().has_token());
  // Here cancel must reach the second run, or the drain that follows would wait on a stream that
  // never ends.
  EXPECT_TRUE(s->cancel());
  drain(second);
  second.done.join();
  EXPECT_FALSE(s->runs().has_token());
}

}  // namespace
}  // namespace zuv::session::test
