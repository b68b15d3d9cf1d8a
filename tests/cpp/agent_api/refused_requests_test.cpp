// A run whose request the provider would refuse (a caller's history, an
// attachment, an empty prompt) is refused before any request, with the
// message's index and the rule, and leaves the session as it was; a parallel
// turn of tool calls goes through the checking server.
#include <gtest/gtest.h>

#include "base/base.hpp"
#include "platform/runtime.hpp"
#include "session_fixture.hpp"

namespace zuv::session::test {
namespace {

using llm::ContentBlock;
using llm::Message;

TEST_F(SessionTest, UnsendableRunsAreRefusedBeforeAnyRequest) {
  auto a = agent();
  auto s = open(a, permissive());
  Message call;
  call.role = "assistant";
  call.content = {ContentBlock::tool_use("t1", "read", Value::object())};
  const std::vector<Message> dangling = {Message::user("hi"), call};
  const std::string rule =
      "message 1: tool_use 't1' has no tool_result in the message right after it (Anthropic refuses such a request)";
  auto refusal = [&](auto&& run) -> std::string {
    try {
      platform::block_on([&] { run(); });
    } catch (const CodeError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Invalid);
      return e.detail();
    }
    return "";
  };
  EXPECT_EQ(s->request_refusal("go", {}, dangling), rule);
  EXPECT_EQ(refusal([&] { platform::block_on(s->send("go", dangling)); }), rule);
  EXPECT_EQ(refusal([&] { s->stream("go", dangling); }), rule);
  EXPECT_EQ(refusal([&] { platform::block_on(s->send_with_attachments("go", {}, dangling)); }), rule);
  EXPECT_EQ(refusal([&] { platform::block_on(s->send("")); }),
            "message 0: text content blocks must contain non-whitespace text (Anthropic refuses such a request)");
  EXPECT_EQ(refusal([&] { s->stream_with_attachments("see", {{"<svg/>", "image/svg+xml"}}); }),
            "message 0: image media type \"image/svg+xml\" is not one of image/jpeg, image/png, image/gif and "
            "image/webp (Anthropic refuses such a request)");
  // A slash command sends nothing to the model and is answered as before.
  EXPECT_FALSE(platform::block_on(s->send("/help", dangling)).text.empty());
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(s->history().empty());
}

}  // namespace
}  // namespace zuv::session::test
