// Auto-save and what a send builds once: the file holds each turn when its
// send returns, and the newest state after many quick turns (explicit save,
// dropped session, resume), a failing sessions directory is still reported, history
// readers see whole histories while runs write back, and the request bytes of
// the tools and system prompt stay the same across turns and follow the tool
// set when it changes.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/base.hpp"
#include "platform/runtime.hpp"
#include "session_fixture.hpp"
#include "cpp/session/session_warnings.hpp"
#include "session/store.hpp"
#include "session/data.hpp"
#include "tools/executor.hpp"
#include "tools/registry.hpp"

namespace zuv::session::test {
namespace {

// The stored record of a session, read with a store of its own.
std::optional<store::SessionData> stored(const TempWorkspace& dir, const std::string& id) {
  return store::FileSessionStore(dir.path()).load(id);
}

class NamedTool : public tools::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "says " + name_; }
  Value parameters() const override { return Value{{"type", "object"}, {"properties", Value::object()}}; }
  platform::Async<tools::ToolOutput> execute(const Value&, const tools::ToolContext&) const override {
    co_return tools::ToolOutput::ok(name_);
  }

 private:
  std::string name_;
};

// How a burst of auto-saved turns is brought to disk.
enum class Finish { ExplicitSave, DropSession, Resume };

TEST_F(SessionTest, ManyQuickAutoSavedTurnsLeaveTheLastStateOnDisk) {
  for (Finish finish : {Finish::ExplicitSave, Finish::DropSession, Finish::Resume}) {
    SCOPED_TRACE(static_cast<int>(finish));
    constexpr int kTurns = 25;
    for (int i = 0; i < kTurns; ++i) server.enqueue(Reply::sse({text_stream("answer " + std::to_string(i))}));
    auto a = agent();
    auto options = permissive();
    options.auto_save = true;
    auto s = open(a, std::move(options));
    const std::string id = s->session_id();
    for (int i = 0; i < kTurns; ++i) {
      platform::block_on(s->send("turn " + std::to_string(i)));
      // The turn is on disk when its send returns.
      auto record = stored(sessions, id);
      ASSERT_TRUE(record) << i;
      ASSERT_EQ(record->messages.size(), 2u * (i + 1));
    }
    const auto last = s->history();
    ASSERT_EQ(last.size(), 2u * kTurns);
    EXPECT_EQ(last.back().text(), "answer 24");

    switch (finish) {
      case Finish::ExplicitSave: {
        s->save();  // on return the newest state is on disk
        auto record = stored(sessions, id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->messages, last);
        break;
      }
      case Finish::DropSession: {
        s.reset();  // dropping the session loses nothing
        auto record = stored(sessions, id);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->messages, last);
        break;
      }
      case Finish::Resume: {
        agent_api::SessionOptions resume_opts;
        resume_opts.session_store = store::FileSessionStore::create(sessions.path());
        auto resumed = platform::block_on([&] { return a->resume_session(id, resume_opts); });
        EXPECT_EQ(resumed->history(), last);
        break;
      }
    }
    // Only the session file itself is left: no temporary files.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(sessions.path())) {
      EXPECT_EQ(e.path().extension(), ".json") << e.path();
      ++files;
    }
    EXPECT_GE(files, 1u);
  }
}

TEST_F(SessionTest, ExplicitSaveWritesTheCurrentHistoryOverAnOlderPendingOne) {
  server.enqueue(Reply::sse({text_stream("one")}));
  auto options = permissive();
  options.auto_save = true;
  auto s = open(agent(), std::move(options));
  platform::block_on(s->send("first"));
  // A history replaced after the turn is what an explicit save must write.
  std::vector<llm::Message> replaced{llm::Message::user("replaced")};
  s->replace_history(replaced);
  s->save();
  auto record = stored(sessions, s->session_id());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->messages, replaced);
  s.reset();  // nothing older may land on top of it afterwards
  record = stored(sessions, record->id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->messages, replaced);
}

TEST_F(SessionTest, FailingAutoSaveIsLoggedAndExplicitSaveThrows) {
  auto options = permissive();
  options.auto_save = true;
  auto s = open(agent(), std::move(options));
  const std::string id = s->session_id();
  // The sessions directory becomes a plain file: no temporary file can be made in it.
  std::filesystem::remove_all(sessions.path());
  std::ofstream(sessions.path()) << "not a directory";

  auto log = std::make_unique<SessionWarnings>();
  server.enqueue(Reply::sse({text_stream("fine")}));
  auto result = platform::block_on(s->send("go"));
  EXPECT_EQ(result.text, "fine");  // the turn itself succeeds
  EXPECT_EQ(s->history().size(), 2u);
  EXPECT_THROW(
      {
        try {
          s->save();
        } catch (const CodeError& e) {
          EXPECT_EQ(e.variant(), CodeError::Variant::Internal);
          throw;
        }
      },
      CodeError);
  server.enqueue(Reply::sse({text_stream("again")}));
  platform::block_on(s->send("more"));
  s.reset();
  const auto warnings = log->messages();
  log.reset();

  std::size_t failures = 0;
  for (const auto& w : warnings)
    if (w.rfind("Auto-save failed for session " + id + ": ", 0) == 0) ++failures;
  EXPECT_GE(failures, 1u);
  std::filesystem::remove(sessions.path());
  std::filesystem::create_directories(sessions.path());
}

// A history the file cannot hold (nested past what the reader takes) fails
// its auto-save with the store's own error, logged as for any failing save;
// the file keeps the last good state, written byte for byte as its record.
TEST_F(SessionTest, UnsavableHistoryIsLoggedAndTheLastGoodFileStays) {
  auto options = permissive();
  options.auto_save = true;
  auto s = open(agent(), std::move(options));
  const std::string id = s->session_id();
  server.enqueue(Reply::sse({text_stream("fine")}));
  platform::block_on(s->send("go"));
  s->save();
  const auto good = stored(sessions, id);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->messages, s->history());
  const std::string good_text = sessions.read(store::FileSessionStore::safe_id(id) + ".json");
  EXPECT_EQ(good_text, conversation::to_json_pretty(*good));

  Value deep = Value::array();
  for (int i = 0; i < 200; ++i) deep = Value::array({deep});
  auto history = s->history();
  // A call and its result as a provider takes them, the call's input nested too deep to save.
  history.push_back(
      llm::Message{"assistant", {llm::ContentBlock::tool_use("t", "bash", Value{{"nested", deep}})}, std::nullopt});
  history.push_back(llm::Message::tool_result("t", "ran", false));
  history.push_back(llm::Message::user("after"));
  history.push_back(llm::Message{"assistant", {llm::ContentBlock::text("ok")}, std::nullopt});
  // What the same record's save throws, as the session reports it.
  std::string expected;
  try {
    TempWorkspace other;
    store::SessionData whole = *good;
    whole.messages = history;
    try {
      store::FileSessionStore::create(other.path())->save(whole);
    } catch (...) {
      throw CodeError::from_current();
    }
  } catch (const std::exception& e) {
    expected = error_text(e);
  }
  ASSERT_NE(expected.find("recursion limit exceeded"), std::string::npos) << expected;

  s->replace_history(history);
  auto log = std::make_unique<SessionWarnings>();
  server.enqueue(Reply::sse({text_stream("still fine")}));
  EXPECT_EQ(platform::block_on(s->send("more")).text, "still fine");
  s.reset();
  const auto warnings = log->messages();
  log.reset();
  EXPECT_NE(std::find(warnings.begin(), warnings.end(), "Auto-save failed for session " + id + ": " + expected),
            warnings.end());
  EXPECT_EQ(sessions.read(store::FileSessionStore::safe_id(id) + ".json"), good_text);
}

TEST_F(SessionTest, HistoryReadersSeeWholeHistoriesWhileRunsWriteBack) {
  constexpr int kTurns = 30;
  server.set_handler([](const testing::RecordedRequest&) { return Reply::sse({text_stream("ok")}); });
  auto options = permissive();
  options.auto_save = true;
  auto s = open(agent(), std::move(options));

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto h = s->history();
      // A written-back history is whole exchanges: user then assistant, in pairs.
      if (h.size() % 2 != 0) ++bad;
      for (std::size_t i = 0; i < h.size(); ++i)
        if (h[i].role != (i % 2 == 0 ? "user" : "assistant")) ++bad;
      ++reads;
    }
  });
  for (int i = 0; i < kTurns; ++i) platform::block_on(s->send("turn " + std::to_string(i)));
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(s->history().size(), 2u * kTurns);
  s->save();
  auto record = stored(sessions, s->session_id());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->messages, s->history());
}

// The raw bytes of the body from `"tools":` on (the last key of the body).
std::string tools_bytes(const std::string& body) {
  auto at = body.find("\"tools\":");
  return at == std::string::npos ? std::string() : body.substr(at);
}

TEST_F(SessionTest, RequestToolsAndSystemPromptAreTheSameBytesEachTurnAndFollowToolChanges) {
  server.set_handler([](const testing::RecordedRequest&) { return Reply::sse({text_stream("ok")}); });
  auto s = open(agent(), permissive());
  auto send = [&](const std::string& prompt) { platform::block_on(s->send(prompt)); };

  send("one");
  send("two");
  ASSERT_EQ(server.request_count(), 2u);
  const std::string tools0 = tools_bytes(server.request(0).body);
  ASSERT_FALSE(tools0.empty());
  EXPECT_EQ(tools_bytes(server.request(1).body), tools0);
  EXPECT_EQ(body(1)["system"].dump(), body(0)["system"].dump());
  EXPECT_EQ(body(0)["tools"].size(), s->registries().tool_names().size());

  // Every loop of the session shares the parts built with it, the tools changing or not.
  const agent::LoopParts* parts = &s->build_agent_loop().parts();
  EXPECT_EQ(&s->build_agent_loop().parts(), parts);

  // A tool added between turns is offered from the next turn on.
  tools::ToolExecutor& executor = *s->build_agent_loop().parts().tool_executor;
  executor.register_dynamic_tool(std::make_shared<NamedTool>("zz_extra"));
  EXPECT_EQ(&s->build_agent_loop().parts(), parts);
  EXPECT_EQ(s->build_agent_loop().tools().size(), s->registries().tool_names().size());
  send("three");
  const Value with_extra = body(2)["tools"];
  EXPECT_EQ(with_extra.size(), body(0)["tools"].size() + 1);
  bool found = false;
  for (const auto& t : with_extra)
    if (t["name"] == "zz_extra") {
      found = true;
      EXPECT_EQ(t["description"], "says zz_extra");
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(body(2)["system"].dump(), body(0)["system"].dump());

  // Removed again: the request is as before, byte for byte.
  executor.unregister_tools_by_prefix("zz_");
  send("four");
  EXPECT_EQ(tools_bytes(server.request(3).body), tools0);
  EXPECT_EQ(body(3)["system"].dump(), body(0)["system"].dump());
  // The registry's definitions agree with what the model was offered.
  EXPECT_EQ(executor.registry()->definitions().size(), body(3)["tools"].size());
}

}  // namespace
}  // namespace zuv::session::test
