// What a run would send that a provider refuses, found before any request:
// each shape of a caller's history, attachment or prompt, by provider, with
// the message's index and the rule.
#include "llm/request_rules.hpp"

#include <gtest/gtest.h>

#include "support/llm/messages.hpp"

namespace zuv::request_rules_test {
namespace {

using llm::ContentBlock;
using llm::Message;
using llm::WireRules;
using testing::message_of;

// Builds one assistant message with a tool_use block per id, in the order given. Every block has
// the name "read" and an empty object as input, so a row built from it can turn only on its ids
// and on the results that follow. Rows that test the input itself build their block by hand.
Message calls(std::vector<std::string> ids) {
  std::vector<ContentBlock> blocks;
  // The input has to be an object: under the Anthropic rules a string or a list here is a fault of
  // its own and would hide the one a row is after.
  for (const auto& id : ids) blocks.push_back(ContentBlock::tool_use(id, "read", Value::object()));
  return message_of("assistant", std::move(blocks));
}

// With "" this still gives a message holding one text block, which is a different shape from an
// assistant message with no blocks. The row on empty answers uses both.
Message answer(std::string text) { return message_of("assistant", {ContentBlock::text(std::move(text))}); }

// Gives a whole message for each id, so two calls in a row make the split results of a parallel
// turn. Rows that need a result next to other blocks in one message take `content[0]` out of it.
Message result(std::string id) { return Message::tool_result(std::move(id), "ok", false); }

// The length is passed because the literal holds NUL bytes: without it the string would end at the
// first one, after 8 bytes. The 16 are 8 of signature, 4 of chunk length and 4 of "IHDR".
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// A PNG of `size` bytes (a signature and filler).
std::string big(std::size_t size) {
  // Starting from real PNG bytes keeps the content in agreement with the image/png label, so the
  // size is the only thing left to refuse.
  std::string out = kPng;
  // The result has exactly `size` bytes, header included, since the expected texts quote exact
  // counts. For 6 << 20 that is 6291456 bytes, and Base64 turns each 3 into 4, giving 8388608. A
  // size under 16 would cut the header short.
  out.resize(size, 'x');
  return out;
}

// Each row goes through `find_request_fault` once per provider, and the whole text is compared, so
// rewording a fault means changing its rows here too. A row expects at most one fault per
// provider, which is why each history is kept valid apart from the shape it is named for.
TEST(RequestRules, EachShapeByProvider) {
  // Rows fill this by position, so a field added or moved here shifts the meaning of every row
  // below.
  struct Case {
    const char* name;
    std::vector<Message> history;
    // Together with the attachments this forms the turn after the history, and its faults carry
    // the index just past it: message 2 after two messages, message 0 when the history is empty.
    std::string prompt;
    // Each is raw bytes and then a media type, whereas image blocks in a history carry Base64
    // text. Faults count attachments from 1 but messages from 0, so the second one of a first turn
    // is "message 0: attachment 2".
    std::vector<llm::Attachment> attachments;
    std::string anthropic;  // the fault's text, "" for none
    // Kept apart from the Anthropic text because the verdicts differ as well as the name: an
    // assistant message first is a fault for Anthropic alone, text between tool results for OpenAI
    // alone.
    std::string openai;
  };
  // A valid opening turn, so that the Anthropic rule on the first role stays quiet in rows about
  // something else.
  const Message u = Message::user("hi");
  // The size rows sit around the limits: (5 << 20) / 4 * 3 is 3932160 bytes, exactly 5242880 in
  // Base64, and passes both. 21 << 20 is 22020096 bytes, over the limit of each, though
  // Anthropic's text counts it in Base64 as 29360128.
  const std::vector<Case> cases = {
      {"plain", {u, answer("a")}, "go", {}, "", ""},
      {"parallel results split", {u, calls({"a", "b"}), result("b"), result("a")}, "go", {}, "", ""},
      {"results behind text (joined in the request)",
       {u, calls({"a"}), message_of("user", {ContentBlock::text("n"), result("a").content[0]})}, "go", {}, "", ""},
      {"empty answers are left out", {u, answer(""), message_of("assistant", {}), u}, "go", {}, "", ""},
      {"ends with a call", {u, calls({"a", "b"}), result("a")}, "go", {},
       "message 1: tool_use 'b' has no tool_result in the message right after it (Anthropic refuses such a request)",
       "message 1: tool_use 'b' has no tool_result in the message right after it (OpenAI refuses such a request)"},
      {"starts with the assistant", {answer("hello"), u}, "go", {},
       "message 0: the first message must have role \"user\" (Anthropic refuses such a request)", ""},
      {"an empty answer first is left out", {answer(""), u}, "go", {}, "", ""},
      {"system role", {u, message_of("system", {ContentBlock::text("brief")})}, "go", {},
       "message 1: role \"system\" is not allowed in the messages: the system prompt goes apart (Anthropic refuses "
       "such a request)",
       ""},
      {"odd role", {u, message_of("tool", {ContentBlock::text("x")})}, "go", {},
       "message 1: role \"tool\" is not one of \"user\" and \"assistant\" (Anthropic refuses such a request)",
       "message 1: role \"tool\" is not one of \"system\", \"user\" and \"assistant\" (OpenAI refuses such a request)"},
      {"blank text", {message_of("user", {ContentBlock::text(" ")})}, "go", {},
       "message 0: text content blocks must contain non-whitespace text (Anthropic refuses such a request)", ""},
      {"empty content", {u, answer("a"), message_of("user", {})}, "go", {},
       "message 2: content must not be empty (Anthropic refuses such a request)",
       "message 2: content must not be empty (OpenAI refuses such a request)"},
      {"orphan result", {u, answer("a"), result("a")}, "go", {},
       "message 2: tool_result 'a' answers no tool_use of the message right before it (Anthropic refuses such a "
       "request)",
       "message 2: tool_result 'a' answers no tool_use of the message right before it (OpenAI refuses such a "
       "request)"},
      {"a result twice", {u, calls({"a"}), result("a"), result("a")}, "go", {},
       "message 3: tool_use 'a' has more than one tool_result (Anthropic refuses such a request)",
       "message 3: tool_use 'a' has more than one tool_result (OpenAI refuses such a request)"},
      {"a call whose input is a string",
       {u, message_of("assistant", {ContentBlock::tool_use("a", "read", Value("a.txt"))}), result("a")}, "go", {},
       "message 1: tool_use 'a' has input that is a string, not a JSON object (Anthropic refuses such a request)", ""},
      {"a call whose input is a list",
       {u, answer("a"), u, message_of("assistant", {ContentBlock::tool_use("b", "read", Value::array({1}))}), result("b")},
       "go", {}, "message 3: tool_use 'b' has input that is a list, not a JSON object (Anthropic refuses such a request)",
       ""},
      {"a reused id", {u, calls({"a"}), result("a"), calls({"a"}), result("a")}, "go", {},
       "message 3: tool_use id 'a' is used more than once (Anthropic refuses such a request)",
       "message 3: tool_use id 'a' is used more than once (OpenAI refuses such a request)"},
      {"text amid the results", {u, calls({"a", "b"}), message_of("user", {result("a").content[0], ContentBlock::text("n")}), result("b")},
       "go", {}, "",
       "message 2: the tool results of one turn must not be split by other content (OpenAI refuses such a request)"},
      {"an svg image in the history", {message_of("user", {ContentBlock::image({"base64", "image/svg+xml", "PHN2Zz4="})})},
       "go", {},
       "message 0: image media type \"image/svg+xml\" is not one of image/jpeg, image/png, image/gif and image/webp "
       "(Anthropic refuses such a request)",
       "message 0: image media type \"image/svg+xml\" is not one of image/jpeg, image/png, image/gif and image/webp "
       "(OpenAI refuses such a request)"},
      {"an svg attachment", {u, answer("a")}, "look", {{"<svg/>", "image/svg+xml"}},
       "message 2: image media type \"image/svg+xml\" is not one of image/jpeg, image/png, image/gif and image/webp "
       "(Anthropic refuses such a request)",
       "message 2: image media type \"image/svg+xml\" is not one of image/jpeg, image/png, image/gif and image/webp "
       "(OpenAI refuses such a request)"},
      {"an empty attachment", {}, "look", {{"", "image/png"}},
       "message 0: image data must not be empty (Anthropic refuses such a request)",
       "message 0: image data must not be empty (OpenAI refuses such a request)"},
      {"PNG bytes labelled image/jpeg", {}, "look", {{"\x89PNG\r\n\x1a\n", "image/png"}, {kPng, "image/jpeg"}},
       "message 0: attachment 2 is labelled image/jpeg but its bytes are a PNG image: the media type must match the "
       "bytes (Anthropic refuses such a request)",
       "message 0: attachment 2 is labelled image/jpeg but its bytes are a PNG image: the media type must match the "
       "bytes (OpenAI refuses such a request)"},
      {"each format by its signature", {}, "look",
       {{"\xFF\xD8\xFF\xE0", "image/jpeg"}, {"GIF87a", "image/gif"}, {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"}}, "", ""},
      {"bytes of no image", {}, "look", {{std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "image/webp"}},
       "message 0: attachment 1 is labelled image/webp but its bytes are not a JPEG, PNG, GIF or WebP image "
       "(Anthropic refuses such a request)",
       "message 0: attachment 1 is labelled image/webp but its bytes are not a JPEG, PNG, GIF or WebP image "
       "(OpenAI refuses such a request)"},
      {"a mislabelled image in the history",
       {message_of("user", {ContentBlock::text("see"), ContentBlock::image({"base64", "image/gif", "iVBORw0KGgo="})})},
       "go", {},
       "message 0: image 1 is labelled image/gif but its bytes are a PNG image: the media type must match the bytes "
       "(Anthropic refuses such a request)",
       "message 0: image 1 is labelled image/gif but its bytes are a PNG image: the media type must match the bytes "
       "(OpenAI refuses such a request)"},
      // 5 MB of Base64 for the Messages API, 20 MB of bytes for chat completions.
      {"a 6 MB image", {}, "look", {{big(6 << 20), "image/png"}},
       "message 0: attachment 1 is 8388608 bytes in Base64, over the 5242880 bytes (5 MB) allowed per image "
       "(Anthropic refuses such a request)",
       ""},
      {"the largest image each takes", {}, "look", {{big((5 << 20) / 4 * 3), "image/png"}}, "", ""},
      {"a 21 MB image in a tool result",
       {u, calls({"a"}),
        Message::tool_result_with_images("a", "shot", {{"GIF89a", "image/gif"}, {big(21 << 20), "image/png"}}, false)},
       "go", {},
       "message 2: image 2 is 29360128 bytes in Base64, over the 5242880 bytes (5 MB) allowed per image (Anthropic "
       "refuses such a request)",
       "message 2: image 2 is 22020096 bytes, over the 20971520 bytes (20 MB) allowed per image (OpenAI refuses such "
       "a request)"},
      {"an empty prompt", {}, " \n", {},
       "message 0: text content blocks must contain non-whitespace text (Anthropic refuses such a request)",
       "message 0: text content blocks must contain non-whitespace text (OpenAI refuses such a request)"},
      {"an empty prompt beside an image", {}, "", {{"\x89PNG", "image/png"}}, "", ""},
  };
  // Taken by reference, as some rows hold images of many megabytes.
  for (const auto& c : cases) {
    // A failed expectation does not end the loop, so the row's name is what tells failures apart.
    SCOPED_TRACE(c.name);
    for (auto [rules, expected] : {std::pair{WireRules::Anthropic, c.anthropic}, std::pair{WireRules::OpenAi, c.openai}}) {
      auto fault = llm::find_request_fault(c.history, c.prompt, c.attachments, rules);
      // No fault is turned into "", the same mark the rows use, so one comparison covers both
      // outcomes and a mismatch prints the text that was found.
      EXPECT_EQ(fault ? fault->text() : std::string(), expected);
    }
  }
}

}  // namespace
}  // namespace zuv::request_rules_test
