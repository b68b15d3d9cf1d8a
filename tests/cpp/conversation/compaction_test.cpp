/*
 * Checks the two ways a conversation is shortened: pruning, which swaps old tool outputs for a
 * marker, and compaction, which has a model summarise the middle of the history. Pruning works on
 * the messages alone, while compaction sends one request to a scripted client, whose answer must
 * be queued before the call. Both return an empty optional when there is nothing to do. The
 * histories carry numbered texts or ids, so the tests can tell which messages were kept, replaced
 * or sent to the model. A log capture has to exist before the call whose records it is to hold.
 */
#include <gtest/gtest.h>

#include <set>

#include "platform/runtime.hpp"
#include "platform/log.hpp"
#include "conversation/conversation.hpp"
#include "support/log_capture.hpp"
#include "support/llm/messages.hpp"
#include "platform/error.hpp"
#include "support/llm/scripted_llm.hpp"

namespace zuv::conversation {
namespace {

using llm::ContentBlock;
using llm::Message;
using testing::message_of;
using testing::ScriptedAnswer;


// Sizes are estimated at four characters to a token, so 20000 tokens become 80000 characters.
Message tool_output(const std::string& id, std::size_t tokens, bool is_error = false) {
  return message_of("user", {ContentBlock::tool_result(id, llm::ToolResultContentField::text(std::string(tokens * 4, 'o')),
                                               is_error)});
}

// Looks at the first block only, which must be a tool result. The reference points into the
// message, so the message has to outlive it.
const ContentBlock::ToolResult& result_of(const Message& m) { return *m.content.at(0).as_tool_result(); }

bool is_pruned(const Message& m) {
  const auto* t = result_of(m).content.as_text();
  return t && *t == PRUNED_OUTPUT_MARKER;
}

// Outputs are counted from the newest back, and one is pruned once the newer ones already fill
// 40000 tokens. With three of 25000, the middle one has 25000 after it and stays although it
// crosses the budget; the oldest has 50000 after it and goes. The result is dropped unless at
// least 20000 tokens are saved, which is why 19999 before 40000 returns nothing and 20000 before
// 40000 is pruned.
TEST(PruneToolOutputs, BudgetAndMinimumSaving) {
  struct Case {
    std::vector<std::size_t> tokens;  // oldest first
    std::vector<bool> pruned;         // empty: nothing returned
  };
  const std::vector<Case> cases = {
      {{20000, 20000}, {}},                          // exactly the budget
      {{30000, 15000, 15000}, {}},                   // the oldest crosses the budget and is kept
      {{25000, 25000, 25000}, {true, false, false}},  // 25000 saved
      {{10000, 45000}, {}},                          // 10000 saved is too little
      {{19999, 40000}, {}},
      {{20000, 40000}, {true, false}},
      {{20000, 20000, 40000}, {true, true, false}},
  };
  for (const auto& c : cases) {
    std::vector<Message> history{Message::user("start")};
    for (std::size_t i = 0; i < c.tokens.size(); ++i) history.push_back(tool_output("t" + std::to_string(i), c.tokens[i]));
    // The copy shows that pruning works on its own messages and leaves the caller's history as it
    // was.
    const std::vector<Message> before = history;
    auto out = prune_tool_outputs(history);
    EXPECT_EQ(history, before);
    if (c.pruned.empty()) {
      EXPECT_FALSE(out) << c.tokens.front();
      continue;
    }
    ASSERT_TRUE(out) << c.tokens.front();
    ASSERT_EQ(out->size(), history.size());
    // The shift by one skips the opening user message, which holds no tool output.
    for (std::size_t i = 0; i < c.pruned.size(); ++i) EXPECT_EQ(is_pruned((*out)[i + 1]), c.pruned[i]) << i;
  }
}

TEST(PruneToolOutputs, KeepsIdsAndFlagsAndIgnoresTinyOutputs) {
  testing::LogCapture logs;
  // The two parts hold 99999 characters together, or 24999.75 tokens, and are counted as 25000.
  // That clears the minimum saving, and the newest output's 40000 tokens already use up the
  // budget.
  llm::ToolResultContentField parts = llm::ToolResultContentField::blocks(
      {llm::ToolResultContent::text(std::string(50000, 'a')), llm::ToolResultContent::text(std::string(49999, 'b'))});
  std::vector<Message> history{
      message_of("user", {ContentBlock::tool_result("tiny", llm::ToolResultContentField::text("abc"), true)}),
      message_of("user", {ContentBlock::text("hi"), ContentBlock::tool_result("list", parts, true)}),  // 25000 tokens
      tool_output("new", 40000)};
  auto out = prune_tool_outputs(history);
  ASSERT_TRUE(out);
  // The three-character output is older than the pruned one, yet it keeps its text, since the
  // marker would save nothing there.
  EXPECT_EQ(result_of((*out)[0]).content.as_text() ? *result_of((*out)[0]).content.as_text() : "", "abc");
  const auto& pruned = *(*out)[1].content.at(1).as_tool_result();
  EXPECT_EQ(pruned.tool_use_id, "list");
  EXPECT_EQ(pruned.is_error, true);
  ASSERT_TRUE(pruned.content.as_text());
  EXPECT_EQ(*pruned.content.as_text(), PRUNED_OUTPUT_MARKER);
  EXPECT_EQ((*out)[1].content.at(0), ContentBlock::text("hi"));
  EXPECT_FALSE(is_pruned((*out)[2]));

  auto rec = logs.at(platform::log::Level::Info);
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.back().message, "Tool output pruning complete");
  // A count of 1 confirms that the tiny output was passed over and not merely replaced by equal
  // text.
  EXPECT_EQ(testing::LogCapture::field_text(rec.back(), "pruned_outputs"), "1");
  EXPECT_EQ(testing::LogCapture::field_text(rec.back(), "tokens_saved"), "25000");
}

// Numbers start at 1, so message mN sits at index N - 1; odd ones come from the user and even ones
// from the assistant.
std::vector<Message> numbered(std::size_t n) {
  std::vector<Message> out;
  for (std::size_t i = 1; i <= n; ++i) {
    Message m = Message::user("m" + std::to_string(i));
    if (i % 2 == 0) m.role = "assistant";
    out.push_back(std::move(m));
  }
  return out;
}

// Thirty is the last size left alone. No answer is queued, and the call count shows that the model
// is not asked at all.
TEST(CompactMessages, ThirtyMessagesStayWhole) {
  testing::ScriptedLlmClient llm;
  testing::LogCapture logs;
  EXPECT_FALSE(platform::block_on(compact_messages("s1", numbered(30), llm)));
  EXPECT_EQ(llm.call_count(), 0u);
  EXPECT_TRUE(logs.contains(platform::log::Level::Debug, "Session s1 has 30 messages, no compaction needed (threshold: 30)"));
}

// With 31 messages, indexes 0 and 1 stay, 2 to 10 (m3 to m11) are summarised and 11 to 30 stay.
// The result is 2 + 1 + 20 = 23 messages, with the summary at index 2 as a user message.
TEST(CompactMessages, ThirtyOneBecomeTwentyThree) {
  testing::ScriptedLlmClient llm;
  llm.push(ScriptedAnswer::text("SUMMARY"));
  testing::LogCapture logs;
  std::vector<Message> history = numbered(31);
  // Message 5 is a turn with a tool call only, message 6 its result.
  history[4] = message_of("assistant", {ContentBlock::tool_use("x", "ls", Value::object())});
  history[5] = Message::tool_result("x", "listing", false);

  auto out = platform::block_on(compact_messages("s1", history, llm));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 23u);
  EXPECT_EQ((*out)[0], history[0]);
  EXPECT_EQ((*out)[1], history[1]);
  EXPECT_EQ((*out)[2], Message::user(std::string(SUMMARY_PREFIX) + "SUMMARY"));
  EXPECT_EQ((*out)[3], history[11]);
  EXPECT_EQ(out->back(), history[30]);

  auto calls = llm.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].system);
  EXPECT_TRUE(calls[0].tools.empty());
  ASSERT_EQ(calls[0].messages.size(), 1u);
  std::string expected(SUMMARY_TEMPLATE);
  // The 14 is the length of the placeholder "{conversation}". Messages 5 and 6 hold only tool
  // blocks, so they appear in the transcript as a role with no text after it.
  expected.replace(expected.find("{conversation}"), 14,
                   "user: m3\n\nassistant: m4\n\nassistant: \n\nuser: \n\nuser: m7\n\nassistant: m8\n\nuser: "
                   "m9\n\nassistant: m10\n\nuser: m11");
  EXPECT_EQ(calls[0].messages[0].text(), expected);
  EXPECT_TRUE(logs.contains(platform::log::Level::Debug, "Compaction split: 2 initial, 9 to summarize, 20 recent"));
  EXPECT_TRUE(logs.contains(platform::log::Level::Info, "Compaction complete: 31 messages -> 23 messages"));
}

// A cut that would part a call from its result moves so that both land in the summary. The head
// cut goes back from index 2 to 1 and the tail cut forward from 11 to 12, so indexes 1 to 11 are
// summarised instead of 2 to 10.
TEST(CompactMessages, ToolPairsAtBothCutPointsStayTogether) {
  testing::ScriptedLlmClient llm;
  llm.push(ScriptedAnswer::text("S"));
  std::vector<Message> history = numbered(31);
  // Message 2 calls a tool answered by message 3 (across the head cut), and
  // message 11 one answered by message 12 (across the tail cut).
  history[1] = message_of("assistant", {ContentBlock::text("reading"), ContentBlock::tool_use("head", "read", Value::object())});
  history[2] = Message::tool_result("head", "file", false);
  history[10] = message_of("assistant", {ContentBlock::tool_use("tail", "bash", Value::object())});
  history[11] = Message::tool_result("tail", "ok", false);

  auto out = platform::block_on(compact_messages("", history, llm));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 21u);  // 1 kept, the summary, the last 19
  EXPECT_EQ((*out)[0], history[0]);
  EXPECT_EQ((*out)[1].text(), std::string(SUMMARY_PREFIX) + "S");
  EXPECT_EQ((*out)[2], history[12]);

  std::set<std::string> uses;
  for (const auto& m : *out)
    for (const auto& b : m.content) {
      if (const auto* u = b.as_tool_use()) uses.insert(u->id);
      // The walk follows message order, so a result passes only if its call came earlier in the
      // compacted history.
      if (const auto* r = b.as_tool_result()) { EXPECT_TRUE(uses.count(r->tool_use_id)) << r->tool_use_id; }
    }
  const std::string request = llm.calls()[0].messages[0].text();
  // Finding message 2 directly after the heading shows that the transcript now begins with the
  // call that the usual split would have kept.
  EXPECT_NE(request.find("Conversation:\nassistant: reading\n\nuser: \n\nassistant: m4"), std::string::npos);
  EXPECT_NE(request.find("user: m9\n\nassistant: m10\n\nassistant: \n\nuser: \n"), std::string::npos);
}

TEST(CompactMessages, FailingSummaryIsAnError) {
  testing::ScriptedLlmClient llm;
  llm.push(ScriptedAnswer::failure("model down"));
  try {
    platform::block_on(compact_messages("s", numbered(40), llm));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to generate conversation summary");
    // The message names only the failed step; the cause from the model is found in the long form.
    EXPECT_NE(e.long_form().find("model down"), std::string::npos);
  }

  llm.push(ScriptedAnswer::text(""));
  auto out = platform::block_on(compact_messages("s", numbered(40), llm));
  ASSERT_TRUE(out);
  // An empty answer is not an error: compaction goes ahead and the summary message consists of the
  // prefix alone.
  EXPECT_EQ((*out)[2].text(), SUMMARY_PREFIX);
}

}  // namespace
}  // namespace zuv::conversation
