// The id of a server message that the strict reader refuses: found at the
// top level however deep the rest nests, so that the request it answers fails
// at once with the reader's words instead of waiting for its time-out.
#include <gtest/gtest.h>

#include <string>

#include "mcp/jsonrpc.hpp"
#include "platform/json/json.hpp"

namespace zuv::mcp {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(UnreadableReplies, TheIdOfARefusedReplyIsFoundAtItsTopLevel) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":)" + nested(100000) + "}", 3},
      {R"({"jsonrpc":"2.0","result":)" + nested(100000) + R"(,"id":4})", 4},
      {R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"x"})", 5},  // cut short
      {R"({"jsonrpc":"2.0","result":{"id":6},"error":)" + nested(200) + "}", std::nullopt},  // only a nested id
      {R"({"jsonrpc":"2.0","id":-1,"result":)" + nested(200) + "}", std::nullopt},
      {R"({"jsonrpc":"2.0","id":"7","result":)" + nested(200) + "}", std::nullopt},
      {R"({"jsonrpc":"2.0","id":8,"method":"x","params":)" + nested(200) + "}", std::nullopt},  // a request
      {R"({"jsonrpc":"2.0","id":{"n":9},"result":)" + nested(200) + "}", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_THROW(read_incoming(c.text), json::JsonError);
    EXPECT_EQ(unreadable_reply_id(c.text), c.id);
  }
}

}  // namespace
}  // namespace zuv::mcp
