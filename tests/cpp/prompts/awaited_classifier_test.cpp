// The intent classifier's awaitable call against its blocking one: the same
// request and style, the same error, the awaited form run on a worker.
#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "prompts/prompts.hpp"
#include "support/llm/both_forms.hpp"

namespace zuv::prompts {
namespace {

TEST(ClassifierAwaitedCall, EndsAsTheBlockingCallWithTheSameRequest) {
  for (const auto& [answer, status, expected] : std::vector<std::tuple<std::string, int, std::string>>{
           {" Explore\n", 200, "Explore"}, {"CodeReview", 200, "CodeReview"}, {"no idea", 200, "GeneralPurpose"},
           {"", 400, "error: "}}) {
    SCOPED_TRACE(answer);
    const testing::BothForms got = testing::run_both_forms(
        answer, status,
        [](llm::LlmClient& c) { return std::string(agent_style_name(platform::block_on(detect_with_llm(c, "what is where")))); },
        [](llm::LlmClient& c) -> platform::Async<std::string> {
          const AgentStyle style = co_await detect_with_llm(c, "what is where");
          co_return std::string(agent_style_name(style));
        });
    EXPECT_EQ(got.blocking.rfind(expected, 0), 0u) << got.blocking;
    EXPECT_EQ(got.awaited, got.blocking);
    EXPECT_EQ(got.awaited_request, got.blocking_request);
  }
}

}  // namespace
}  // namespace zuv::prompts
