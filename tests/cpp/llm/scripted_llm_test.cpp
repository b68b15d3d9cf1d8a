// The scripted client that later tests use in place of a provider.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/llm/scripted_llm.hpp"
#include "test_util.hpp"

namespace zuv {
namespace {

using namespace std::chrono_literals;
using llm::Message;
using testing::LlmCallKind;
using testing::ScriptedAnswer;
using testing::ScriptedLlmClient;

TEST(ScriptedLlm, AnswersByRuleKindAndQueueAndRecordsCalls) {
  ScriptedLlmClient llm;
  llm.when([](const testing::RecordedLlmCall& c) { return c.system && c.system->find("planner") != std::string::npos; },
           ScriptedAnswer::text("plan"));
  llm.push_streaming(ScriptedAnswer::tool_call("t1", "read", Value{{"path", "a"}}, "Reading"));
  llm.push(ScriptedAnswer::text("shared"));
  llm.set_default(ScriptedAnswer::text("fallback"));

  EXPECT_EQ(llm_test::complete(llm, {Message::user("a")}, std::string("you are a planner"), {}).text(), "plan");
  auto got = llm_test::stream_all(llm, {Message::user("b")}, std::nullopt, {});
  EXPECT_EQ(got.trace, (std::vector<std::string>{"text:Reading", "start:t1/read", "input:{\"path\":\"a\"}", "done"}));
  EXPECT_EQ(got.done->tool_calls().size(), 1u);
  EXPECT_EQ(llm_test::complete(llm, {Message::user("c")}, std::nullopt, {}).text(), "shared");
  EXPECT_EQ(llm_test::complete(llm, {Message::user("d")}, std::nullopt, {}).text(), "fallback");
  EXPECT_EQ(llm_test::complete(llm, {Message::user("e")}, std::string("planner again"), {}).text(), "plan");

  auto calls = llm.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].kind, LlmCallKind::Streaming);
  EXPECT_EQ(calls[1].messages[0].text(), "b");
  EXPECT_EQ(calls[4].number, 5u);
}

TEST(ScriptedLlm, FailsStallsAndEndsStreamsOnDemand) {
  ScriptedLlmClient llm;
  EXPECT_THROW(llm_test::complete(llm, {}, std::nullopt, {}), Error);  // nothing scripted

  llm.push(ScriptedAnswer::failure("boom"));
  try {
    llm_test::complete(llm, {}, std::nullopt, {});
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "boom");
  }

  ScriptedAnswer stall = ScriptedAnswer::text("never");
  stall.stall = true;
  llm.push(stall);
  platform::CancellationToken token;
  std::thread t([&] {
    llm.wait_for_calls(3);
    token.cancel();
  });
  EXPECT_THROW(llm_test::complete(llm, {}, std::nullopt, {}, &token), Error);
  t.join();

  ScriptedAnswer cut = ScriptedAnswer::text("partial");
  cut.omit_done = true;
  llm.push(cut);
  auto got = llm_test::stream_all(llm, {}, std::nullopt, {});
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.trace, (std::vector<std::string>{"text:partial"}));

  ScriptedAnswer open = ScriptedAnswer::text("open");
  open.stall_stream = true;
  llm.push(open);
  // The stream stays open until the stalls are released, then ends without Done.
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    llm.wait_for_calls(5);
    released = true;
    llm.release_stalls();
  });
  auto open_got = llm_test::stream_all(llm, {}, std::nullopt, {});
  releaser.join();
  EXPECT_TRUE(released);
  EXPECT_TRUE(open_got.closed);
  EXPECT_FALSE(open_got.done);
  EXPECT_EQ(open_got.trace, (std::vector<std::string>{"text:open"}));
}

}  // namespace
}  // namespace zuv
