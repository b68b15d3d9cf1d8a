// Compaction's awaitable form against its blocking one: the same summary
// request, the same compacted history, the same error, the awaited form run
// on a worker, where a blocking wait aborts the test.
#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "conversation/conversation.hpp"
#include "support/llm/both_forms.hpp"
#include "support/llm/messages.hpp"

namespace zuv::conversation {
namespace {

std::string describe(const std::optional<std::vector<llm::Message>>& out) {
  if (!out) return "unchanged";
  std::string text = std::to_string(out->size()) + " messages";
  for (const auto& m : *out) text += "\n" + m.role + ": " + m.text();
  return text;
}

// Roles alternate from index 0, with the user on even indexes. Each text carries its index, so a
// message can be recognised after compaction.
llm::History long_history(std::size_t n) {
  std::vector<llm::Message> messages;
  for (std::size_t i = 0; i < n; ++i)
    messages.push_back(i % 2 ? testing::message_of("assistant", {llm::ContentBlock::text("answer " + std::to_string(i))})
                             : llm::Message::user("question " + std::to_string(i)));
  return llm::History(std::move(messages));
}

// Of the 41 messages the first 2 and the last 20 stay and the 19 between become one summary, which
// gives 2 + 1 + 20 = 23. A 400 status must instead end both forms in the same error text.
TEST(CompactionAwaited, EndsAsTheBlockingFormWithTheSameRequest) {
  const llm::History history = long_history(41);
  for (const auto& [status, expected] : std::vector<std::pair<int, std::string>>{
           {200, "23 messages\nuser: question 0\nassistant: answer 1\nuser: " + std::string(SUMMARY_PREFIX) + "the gist"},
           {400, "error: Failed to generate conversation summary"}}) {
    SCOPED_TRACE(status);
    const testing::BothForms got = testing::run_both_forms(
        "the gist", status,
        [&](llm::LlmClient& c) { return describe(platform::block_on(compact_messages("s-1", history, c))); },
        [&](llm::LlmClient& c) -> platform::Async<std::string> {
          const auto out = co_await compact_messages("s-1", history, c);
          co_return describe(out);
        });
    // Searching backwards from position 0 makes this a prefix test: the 20 recent messages that
    // follow the summary are not spelled out in the expected text.
    EXPECT_EQ(got.blocking.rfind(expected, 0), 0u) << got.blocking;
    EXPECT_EQ(got.awaited, got.blocking);
    // Without this check the comparison of the two requests would also pass if neither form had
    // sent one.
    EXPECT_FALSE(got.blocking_request.empty());
    EXPECT_EQ(got.awaited_request, got.blocking_request);
  }
}

}  // namespace
}  // namespace zuv::conversation
