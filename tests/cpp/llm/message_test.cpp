// The conversation JSON form: writing, reading, every error text, positions,
// positional arrays and the depth limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/types.hpp"
#include "platform/json/json.hpp"

namespace zuv::llm {
namespace {

using json::JsonError;

// Compares the JSON form of the conversation types with exact strings, both for what is written
// and for what a failed read says. The three helpers turn a read into a string: read_error_msgs
// gives the error text or a marker for success, strip_position cuts the position off it, and
// round_trip reads and writes again. Tables of cases go through these helpers, so a row is just an
// input and the string it must give. The later tests set the direct text writer against the way
// through a Value, where keys come out sorted. The tests share no state and need no order.
std::string read_error_msgs(const std::string& text) {
  try {
    // The value read is thrown away; just the exception, or its absence, is of interest here.
    json::from_str<std::vector<Message>>(text);
  } catch (const JsonError& e) {
    // An exception of another type is not caught here and fails the test by escaping from it.
    return e.message();
  }
  // A marker that none of the expected error texts equals, so a table can list accepted inputs in
  // the same column as refused ones.
  return "<no error>";
}

std::string strip_position(const std::string& s) {
  // Searching from the end cuts at the last " at line ", so the same words earlier in an error,
  // quoted from the input perhaps, would stay.
  auto p = s.rfind(" at line ");
  return p == std::string::npos ? s : s.substr(0, p);
}

// Reads one message from text and writes it back compactly.
std::string round_trip(const std::string& text) {
  // Unreadable text throws JsonError from here; nothing catches it, so such a case ends the test
  // instead of showing a mismatch.
  return json::to_string(json::from_str<Message>(text));
}

// Whatever order the keys come in, they are written as role, content, reasoning_content, and a
// block's type comes first. The two optional fields differ: a null reasoning_content is left out,
// while an absent is_error is written as null. An empty string and an empty list as tool result
// content stay distinct.
TEST(MessageJson, RoundTripsKeepTheCanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"role":"user","content":[]})", R"({"role":"user","content":[]})"},
      {R"({"role":"user","content":[],"reasoning_content":null})", R"({"role":"user","content":[]})"},
      {R"({"content":[],"role":"assistant","reasoning_content":"think"})",
       R"({"role":"assistant","content":[],"reasoning_content":"think"})"},
      // tag last, extra keys dropped, is_error absent written as null
      {R"({"role":"user","content":[{"tool_use_id":"t1","content":"ok","cache_control":{"x":1},"type":"tool_result"}]})",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok","is_error":null}]})"},
      {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"","is_error":false}]})",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"","is_error":false}]})"},
      {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[],"is_error":true}]})",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[],"is_error":true}]})"},
      // input keys come back in ascending order; null input stays null
      {R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"n","input":{"z":1,"b":[true,null],"a":"x"}}]})",
       R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"n","input":{"a":"x","b":[true,null],"z":1}}]})"},
      {R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"n","input":null}]})",
       R"({"role":"assistant","content":[{"type":"tool_use","id":"a","name":"n","input":null}]})"},
      // any image source type is kept
      {R"({"role":"user","content":[{"type":"image","source":{"data":"QQ==","type":"url","media_type":"image/png"}}]})",
       R"({"role":"user","content":[{"type":"image","source":{"type":"url","media_type":"image/png","data":"QQ=="}}]})"},
      {R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"text":"a","type":"text"},{"type":"image","source":{"type":"base64","media_type":"m","data":"d"}}]}]})",
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"a"},{"type":"image","source":{"type":"base64","media_type":"m","data":"d"}}],"is_error":null}]})"},
      // positional forms: a message without its third element, a block led by its tag
      {R"(["user",[["text","hi"],["tool_use","i","n",{"k":2}]]])",
       R"({"role":"user","content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"i","name":"n","input":{"k":2}}]})"},
      // escapes and non-ASCII text survive
      {R"({"role":"user","content":[{"type":"text","text":"a\"b\\c\n\u00e9\ud83d\ude00\u0001"}]})",
       "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"a\\\"b\\\\c\\n\xC3\xA9\xF0\x9F\x98\x80\\u0001\"}]}"},
  };
  // The input is printed on a mismatch because the rows have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.in;
}

// When several things are missing, the error names one: a tool_use without id and name is reported
// for `id`. An unknown key given twice is accepted, a known one is not. Tool result content of the
// wrong shape gives one and the same text whether it is the number 42 or a list with a "video"
// block, since the untagged value reports no inner cause.
TEST(MessageJson, ReadErrorsNameTheFault) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {R"([{"content":[]}])", "missing field `role`"},
      {R"([{}])", "missing field `role`"},
      {R"([{"role":"user"}])", "missing field `content`"},
      {R"([{"role":"user","role":"x","content":[]}])", "duplicate field `role`"},
      {R"([{"role":"user","content":[],"zz":1,"zz":2}])", "<no error>"},
      {R"([5])", "invalid type: integer `5`, expected struct Message"},
      {R"([{"role":7,"content":[]}])", "invalid type: integer `7`, expected a string"},
      {R"([{"role":"u","content":{}}])", "invalid type: map, expected a sequence"},
      {R"([{"role":"u","content":["x"]}])", "invalid type: string \"x\", expected internally tagged enum ContentBlock"},
      {R"([{"role":"u","content":[{"text":"a"}]}])", "missing field `type`"},
      {R"([{"role":"u","content":[{"type":"Text","text":"a"}]}])",
       "unknown variant `Text`, expected one of `text`, `image`, `tool_use`, `tool_result`, `thinking`, "
       "`redacted_thinking`"},
      {R"([{"role":"u","content":[{"type":"text","type":"text","text":"a"}]}])", "duplicate field `type`"},
      {R"([{"role":"u","content":[{"text":"a","type":"text","type":"text"}]}])", "duplicate field `type`"},
      {R"([{"role":"u","content":[{"type":"tool_use","name":"n","input":1}]}])", "missing field `id`"},
      {R"([{"role":"u","content":[{"type":"tool_use","input":1}]}])", "missing field `id`"},
      {R"([{"role":"u","content":[{"type":"tool_use","id":"i","name":"n"}]}])", "missing field `input`"},
      {R"([{"role":"u","content":[{"type":"image","source":[]}]}])", "invalid length 0, expected struct ImageSource with 3 elements"},
      {R"([{"role":"u","content":[{"type":"image","source":"s"}]}])", "invalid type: string \"s\", expected struct ImageSource"},
      {R"([{"role":"u","content":[{"type":"image","source":{"type":"base64","data":"d"}}]}])", "missing field `media_type`"},
      {R"([{"role":"u","content":[{"type":"tool_result","tool_use_id":"t","content":42}]}])",
       "data did not match any variant of untagged enum ToolResultContentField"},
      {R"([{"role":"u","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"video"}]}]}])",
       "data did not match any variant of untagged enum ToolResultContentField"},
      {R"([{"role":"u","content":[{"type":"tool_result","tool_use_id":"t","content":"x","is_error":"no"}]}])",
       "invalid type: string \"no\", expected a boolean"},
      {R"([{"role":"u","content":[{"type":5}]}])", "invalid type: integer `5`, expected variant identifier"},
      {R"({"role":"u"})", "invalid type: map, expected a sequence"},
      // malformed text inside an untagged value is reported as itself
      {R"([{"role":"u","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"video"}, x]}]}])",
       "expected value"},
      {R"([{"role":"u","content":[]}] x)", "trailing characters"},
      {R"([{"role":"u","content":[]},])", "trailing comma"},
      {R"([{"role":"u","content":[]})", "EOF while parsing a list"},
      {R"([{"role":"u" "content":[]}])", "expected `,` or `}`"},
      {"[{\"role\":\"a\x01\",\"content\":[]}]", "control character (\\u0000-\\u001F) found while parsing a string"},
      {"[{\"role\":\"\xff\",\"content\":[]}]", "invalid unicode code point"},
  };
  // Positions are removed here so that the rows state the fault alone; the next test checks line
  // and column.
  for (const auto& c : cases) EXPECT_EQ(strip_position(read_error_msgs(c.in)), c.err) << c.in;
}

TEST(MessageJson, TextErrorsCarryAPositionAndValueErrorsDoNot) {
  // Column 15 is the closing brace of the object: a field can be called missing no sooner than the
  // object ends.
  EXPECT_EQ(read_error_msgs("[{\"content\":[]}]"), "missing field `role` at line 1 column 15");
  EXPECT_EQ(read_error_msgs("[\n  {\n    \"role\": 1"), "invalid type: integer `1`, expected a string at line 3 column 13");
  Value v = Value::parse(R"([{"content":[]}])");
  try {
    // The same input as in the first check, but already parsed into a Value, which leaves the
    // error no text to point into.
    json::from_value<std::vector<Message>>(v);
    // Without this, a read that wrongly succeeds would skip the catch and the test would pass.
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_EQ(e.message(), "missing field `role`");
  }
}

TEST(MessageJson, NestingOf128LevelsIsRefused) {
  // Builds a message list whose brackets and braces nest exactly the given number of levels. It
  // needs 5 or more: at 4 nothing would stand after "input":, and below that the negative count,
  // cast to an unsigned size, would ask for a huge string.
  auto nested = [](int levels) {
    // the message list is level 1; the tool input adds the rest
    std::string in = R"([{"role":"u","content":[{"type":"tool_use","id":"i","name":"n","input":)";
    // For 127 levels this gives 123 nested arrays, for 128 it gives 124.
    int inner = levels - 4;  // list, message, content, block
    in += std::string(static_cast<std::size_t>(inner), '[') + std::string(static_cast<std::size_t>(inner), ']');
    in += "}]}]";
    return in;
  };
  // The two checks hold the limit from both sides: the deepest text that is still read, then one
  // level more.
  EXPECT_EQ(read_error_msgs(nested(127)), "<no error>");
  EXPECT_EQ(strip_position(read_error_msgs(nested(128))), "recursion limit exceeded");
}

TEST(MessageJson, WritersAgreeOnKeysAndValues) {
  Message m = Message::tool_result("id1", "out", false);
  // The input is given with b before a and is expected back with a before b. Keys of a free JSON
  // object are sorted, while the fields of a block keep their fixed order.
  m.content.push_back(ContentBlock::tool_use("c", "bash", Value::parse(R"({"b":1,"a":0.5})")));
  EXPECT_EQ(json::to_string(m),
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"id1","content":"out","is_error":false},)"
            R"({"type":"tool_use","id":"c","name":"bash","input":{"a":0.5,"b":1}}]})");
  // An empty list stays on one line even in the indented form, and the absent reasoning leaves no
  // key behind.
  EXPECT_EQ(json::to_string_pretty(Message{"user", {}, std::nullopt}),
            "{\n  \"role\": \"user\",\n  \"content\": []\n}");
  EXPECT_EQ(json::to_string_pretty(Message::user("hi")),
            "{\n  \"role\": \"user\",\n  \"content\": [\n    {\n      \"type\": \"text\",\n      \"text\": \"hi\"\n"
            "    }\n  ]\n}");
  // Going through a Value loses the fixed field order: the dump below starts with content and ends
  // with type, where the direct writer puts type first.
  Value v = json::to_value(m);
  EXPECT_EQ(v["content"][0]["is_error"], false);
  EXPECT_EQ(json::dump(v["content"][0]),
            R"({"content":"out","is_error":false,"tool_use_id":"id1","type":"tool_result"})");
  // In the Value the tag is no longer the first key, so this also shows that a block is recognised
  // wherever its type stands.
  EXPECT_EQ(json::from_value<Message>(v), m);
}

TEST(MessageModel, ConstructorsAndQueries) {
  // With no attachments there is no trace of the attachment form: the message equals a plain one.
  EXPECT_EQ(Message::user_with_attachments("t", {}), Message::user("t"));

  Message with = Message::user_with_attachments("look", {{"\x89PNG", "image/png"}, {"", "image/gif"}});
  // Two attachments and the text make three blocks. The check is fatal because the lines below
  // index into the list.
  ASSERT_EQ(with.content.size(), 3u);
  // Attachments come before the text and their bytes are encoded as base64. The four bytes 89 50
  // 4E 47 fill one group of three, and the one left over needs two padding signs: iVBORw==.
  EXPECT_EQ(with.content[0].as_image()->source, (ImageSource{"base64", "image/png", "iVBORw=="}));
  // An attachment without bytes is kept as an image with empty data, not dropped.
  EXPECT_EQ(with.content[1].as_image()->source.data, "");
  EXPECT_EQ(with.content[2].as_text()->text, "look");

  Message plain = Message::tool_result("id", "text", false);
  // The image form writes its content as a list of blocks even when there are no images, where the
  // plain form writes a string. The two are therefore not equal on the wire.
  Message parts = Message::tool_result_with_images("id", "text", {}, false);
  EXPECT_EQ(json::to_string(plain.content[0]),
            R"({"type":"tool_result","tool_use_id":"id","content":"text","is_error":false})");
  EXPECT_EQ(json::to_string(parts.content[0]),
            R"({"type":"tool_result","tool_use_id":"id","content":[{"type":"text","text":"text"}],"is_error":false})");
  Message img = Message::tool_result_with_images("id", "t", {{"ab", "image/jpeg"}}, true);
  const auto* blocks = img.content[0].as_tool_result()->content.as_blocks();
  // In a tool result the image follows the text, the other way round from a user message with
  // attachments.
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[1].as_image()->source, (ImageSource{"base64", "image/jpeg", "YWI="}));

  Message mixed{"assistant",
                {ContentBlock::text("a"), ContentBlock::image({}), ContentBlock::tool_use("x", "n", {}),
                 ContentBlock::text("b"), ContentBlock::tool_use("x", "m", Value::parse(R"({"__parse_error":"e"})"))},
                std::nullopt};
  // Text blocks are joined in order with nothing between them; the image and the tool call in the
  // middle leave no gap.
  EXPECT_EQ(mixed.text(), "ab");
  auto calls = mixed.tool_calls();
  // Both calls carry the id "x" and both are returned: calls are listed in content order, not
  // merged by id.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "n");
  EXPECT_EQ(calls[1].id, "x");
  // An input that records a parse error is handed on unchanged, like any other arguments.
  EXPECT_EQ(calls[1].args, Value::parse(R"({"__parse_error":"e"})"));
  LlmResponse only_tools{Message{"assistant", {ContentBlock::tool_use("1", "a", 1)}, std::nullopt}, {}, {}, {}};
  // A response without a text block gives an empty string, not an error.
  EXPECT_EQ(only_tools.text(), "");
  EXPECT_EQ(only_tools.tool_calls().size(), 1u);
}

TEST(TokenUsageJson, FormsAndErrors) {
  TokenUsage u{10, 5, 15, std::nullopt, std::nullopt};
  // Unlike the reasoning of a message, absent cache counts are written as null and keep their
  // keys.
  EXPECT_EQ(json::to_string(u),
            R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"cache_read_tokens":null,"cache_write_tokens":null})");
  EXPECT_EQ(json::dump(json::to_value(u)),
            R"({"cache_read_tokens":null,"cache_write_tokens":null,"completion_tokens":5,"prompt_tokens":10,"total_tokens":15})");
  EXPECT_EQ(json::from_str<TokenUsage>(json::to_string(u)), u);
  // The cache counts may be left out of an object, the first three may not.
  EXPECT_EQ(json::from_str<TokenUsage>(R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})"),
            (TokenUsage{1, 2, 3, std::nullopt, std::nullopt}));
  // In the positional form the fourth element is the cache read count and the fifth the cache
  // write count; null means absent.
  EXPECT_EQ(json::from_str<TokenUsage>("[1,2,3,null,7]"), (TokenUsage{1, 2, 3, std::nullopt, 7}));

  auto err = [](const char* in) {
    try {
      json::from_str<TokenUsage>(in);
    } catch (const JsonError& e) {
      return strip_position(e.message());
    }
    // The string type is spelled out because a lambda with a deduced return type needs the same
    // type in each return.
    return std::string("<no error>");
  };
  EXPECT_EQ(err(R"({"prompt_tokens":1,"completion_tokens":2})"), "missing field `total_tokens`");
  // Three required counts are missing here; the first in field order is named.
  EXPECT_EQ(err(R"({"cache_read_tokens":1})"), "missing field `prompt_tokens`");
  EXPECT_EQ(err(R"({"prompt_tokens":1,"prompt_tokens":1})"), "duplicate field `prompt_tokens`");
  // The positional form needs its full length: a fifth element that would be null must still be
  // given.
  EXPECT_EQ(err("[1,2,3,null]"), "invalid length 4, expected struct TokenUsage with 5 elements");
  // Reading from text stops after the fifth element, so a sixth is just unexpected text. The check
  // on a Value below knows the length and says so instead.
  EXPECT_EQ(err("[1,2,3,null,null,6]"), "trailing characters");
  EXPECT_EQ(err("\"x\""), "invalid type: string \"x\", expected struct TokenUsage");
  // A negative integer has the right type but a value out of range; a fraction has the wrong type
  // altogether, hence the different wording in the next check.
  EXPECT_EQ(err(R"({"prompt_tokens":-1})"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(err(R"({"prompt_tokens":1.5})"), "invalid type: floating point `1.5`, expected u64");
  // This is 2 to the power 64, one above the largest u64. The parser falls back to floating point
  // for it, so the complaint is about the type and not the range.
  EXPECT_EQ(err(R"({"prompt_tokens":18446744073709551616})"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64");
  try {
    json::from_value<TokenUsage>(Value::parse("[1,2,3,null,null,6]"));
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_EQ(e.message(), "invalid length 6, expected fewer elements in array");
  }
}

// Here absent fields are left out entirely, where the usage counts above are written as null, so
// an empty value is just {}.
TEST(LlmResponseMetaJson, OnlyPresentFields) {
  LlmResponseMeta m;
  m.provider = "anthropic";
  m.duration_ms = 12;
  EXPECT_EQ(json::to_string(m), R"({"provider":"anthropic","duration_ms":12})");
  EXPECT_EQ(json::dump(json::to_value(m)), R"({"duration_ms":12,"provider":"anthropic"})");
  EXPECT_EQ(json::to_string(LlmResponseMeta{}), "{}");
  // Keys that were left out read back as absent, so nothing is lost on the way.
  EXPECT_EQ(json::from_str<LlmResponseMeta>(json::to_string(m)), m);
}

}  // namespace
}  // namespace zuv::llm
