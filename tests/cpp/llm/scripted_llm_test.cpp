// The scripted client that later tests use in place of a provider.
#include <gtest/gtest.h>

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

  EXPECT_EQ(llm.complete({Message::user("a")}, std::string("you are a planner"), {}).text(), "plan");
  auto rx = llm.complete_streaming({Message::user("b")}, std::nullopt, {});
  auto got = llm_test::collect(rx);
  EXPECT_EQ(got.trace, (std::vector<std::string>{"text:Reading", "start:t1/read", "input:{\"path\":\"a\"}", "done"}));
  EXPECT_EQ(got.done->tool_calls().size(), 1u);
  EXPECT_EQ(llm.complete({Message::user("c")}, std::nullopt, {}).text(), "shared");
  EXPECT_EQ(llm.complete({Message::user("d")}, std::nullopt, {}).text(), "fallback");
  EXPECT_EQ(llm.complete({Message::user("e")}, std::string("planner again"), {}).text(), "plan");

  auto calls = llm.calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].kind, LlmCallKind::Streaming);
  EXPECT_EQ(calls[1].messages[0].text(), "b");
  EXPECT_EQ(calls[4].number, 5u);
}

TEST(ScriptedLlm, FailsStallsAndEndsStreamsOnDemand) {
  ScriptedLlmClient llm;
  EXPECT_THROW(llm.complete({}, std::nullopt, {}), Error);  // nothing scripted

  llm.push(ScriptedAnswer::failure("boom"));
  try {
    llm.complete({}, std::nullopt, {});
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
  EXPECT_THROW(llm.complete({}, std::nullopt, {}, &token), Error);
  t.join();

  ScriptedAnswer cut = ScriptedAnswer::text("partial");
  cut.omit_done = true;
  llm.push(cut);
  auto rx = llm.complete_streaming({}, std::nullopt, {});
  auto got = llm_test::collect(rx);
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.trace, (std::vector<std::string>{"text:partial"}));

  ScriptedAnswer open = ScriptedAnswer::text("open");
  open.stall_stream = true;
  llm.push(open);
  auto rx2 = llm.complete_streaming({}, std::nullopt, {});
  auto first = llm_test::collect(rx2, 200ms);
  EXPECT_FALSE(first.closed);
  llm.release_stalls();
  EXPECT_TRUE(llm_test::collect(rx2).closed);
}

}  // namespace
}  // namespace zuv
