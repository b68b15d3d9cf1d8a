// The QLX records: exact wire text of what is written, strict reading of
// what the harness answers, and the error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "harness/src/error.hpp"
#include "harness/src/protocol/decision.hpp"
#include "harness/src/protocol/envelope.hpp"
#include "harness/src/protocol/event.hpp"
#include "harness/src/protocol/handshake.hpp"
#include "platform/json/json.hpp"

namespace zuv_qlx::protocol {
namespace {

using zuv::Value;

// Runs f and returns the text of the JsonError it throws. The fixed text for a quiet return
// differs from the expected errors, so a reader that wrongly accepts its input fails the
// comparison. Other exception types pass through to the test framework.
std::string read_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const zuv::json::JsonError& e) {
    return e.message();
  }
  return "(no error)";
}

TEST(QlxEnvelope, RequestsAreCompactInDeclarationOrderWithFreshUuids) {
  // Two orders meet in the text below: the envelope members keep their declared order (jsonrpc,
  // id, method, params), while the keys inside params are sorted.
  auto a = QlxRequest::make(kMethodEvent, Value{{"session_id", "s"}, {"agent_id", "a"}, {"depth", 1}});
  auto b = QlxRequest::make(kMethodEvent, Value::object());
  EXPECT_NE(a.id, b.id);
  // The fixed 4 and the [89ab] class are the version and variant digits of a random (version 4)
  // UUID.
  std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a.id, uuid)) << a.id;
  EXPECT_EQ(to_json_text(a), R"({"jsonrpc":"2.0","id":")" + a.id +
                                 R"(","method":"qlx/event","params":{"agent_id":"a","depth":1,"session_id":"s"}})");
  EXPECT_EQ(to_json_text(QlxNotification::make(kMethodEvent, Value{{"é", "ü"}})),
            R"({"jsonrpc":"2.0","method":"qlx/event","params":{"é":"ü"}})");
}

TEST(QlxEnvelope, ResponsesAreReadStrictly) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  // Null or absent members, unknown members and a positional array of all four fields are
  // readable. Columns count from 1: in {"jsonrpc":"2.0","id":7} the 7 is character 23. The code
  // 2147483648 is one above the largest 32-bit signed value.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":"a","result":null})", nullptr},
      {R"({"jsonrpc":"2.0","id":"a","extra":[1,{"x":2}]})", nullptr},
      {R"( ["2.0","a",null,null] )", nullptr},
      {R"({"jsonrpc":"2.0","id":"a","error":null})", nullptr},
      {R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"bad"}})", nullptr},
      {R"({"jsonrpc":"2.0","id":7})", "invalid type: integer `7`, expected a string at line 1 column 23"},
      {R"({"result":1})", "missing field `jsonrpc` at line 1 column 12"},
      {R"({"jsonrpc":"2.0","id":"a","result":1,"result":2})", "duplicate field `result` at line 1 column 46"},
      {R"(["2.0","a"])", "invalid length 2, expected struct QlxResponse with 4 elements at line 1 column 11"},
      {R"({"jsonrpc":"2.0","id":"a","error":{"code":2147483648,"message":"m"}})", "invalid value"},
      {R"({"jsonrpc":"2.0","id":"a","error":{"code":1.5,"message":"m"}})", "invalid type: floating point `1.5`"},
      {R"({"jsonrpc":"2.0","id":"a","error":{"code":1}})", "missing field `message`"},
      {R"({"jsonrpc":"2.0","id":"a"} {"jsonrpc":"2.0","id":"b"})", "trailing characters"},
      {R"("text")", "expected struct QlxResponse"},
  };
  for (const auto& c : cases) {
    // Errors are matched as substrings, since this reader works on the text itself and adds a line
    // and column to its messages. Some cases pin the position and others only the wording.
    std::string err = read_error([&] { (void)parse_response(c.text); });
    if (!c.error) EXPECT_EQ(err, "(no error)") << c.text;
    else EXPECT_NE(err.find(c.error), std::string::npos) << c.text << " -> " << err;
  }
  // A null result reads as no result, so a caller cannot tell it from an absent one. The error
  // beside it is still read.
  auto r = parse_response(R"({"jsonrpc":"2.0","id":"a","result":null,"error":{"code":-32600,"message":"bad"}})");
  EXPECT_FALSE(r.result.has_value());
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, -32600);
  EXPECT_EQ(r.error->message, "bad");
}

TEST(QlxDecision, ReadsEachKindAndFailsWithTheReadersTexts) {
  struct Case {
    const char* text;
    // One column serves both outcomes, because the loop below puts either the debug text or the
    // error text into the same string.
    const char* expect;  // debug text, or the error
  };
  // A null modified_payload means none for allow, but is a real null for modify, where the field
  // is required. The tag may stand anywhere in an object but comes first in an array, and is not
  // counted there: ["allow",null] has length 1.
  const Case cases[] = {
      {R"({"decision":"allow"})", "Allow { modified_payload: None, metadata: None }"},
      {R"({"decision":"allow","modified_payload":null})", "Allow { modified_payload: None, metadata: None }"},
      {R"({"decision":"modify","modified_payload":null})", "Modify { modified_payload: null, metadata: None }"},
      {R"({"decision":"block","reason":"not allowed"})", R"(Block { reason: "not allowed", metadata: None })"},
      {R"({"reason":"late tag","decision":"block"})", R"(Block { reason: "late tag", metadata: None })"},
      {R"({"decision":"allow","decision":"block","reason":"r"})", R"(Block { reason: "r", metadata: None })"},
      {R"({"decision":"defer","retry_after_ms":1500})", "Defer { retry_after_ms: 1500, reason: None }"},
      {R"({"decision":"escalate","reason":"r","x":1})", R"(Escalate { reason: "r", escalation_target: None })"},
      {R"(["allow",{"a":1},null])", R"(Allow { modified_payload: Some({"a":1}), metadata: None })"},
      {R"({"decision":"block"})", "missing field `reason`"},
      {R"({"decision":"modify"})", "missing field `modified_payload`"},
      {R"({"decision":"defer","retry_after_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"decision":"defer","retry_after_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"decision":"defer","retry_after_ms":"1500"})", "invalid type: string \"1500\", expected u64"},
      {R"({"decision":"Allow"})",
       "unknown variant `Allow`, expected one of `allow`, `block`, `modify`, `defer`, `escalate`"},
      {R"({"decision":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"reason":"r"})", "missing field `decision`"},
      {R"([])", "missing field `decision`"},
      {R"(["allow",null])", "invalid length 1, expected struct variant Decision::Allow with 2 elements"},
      {R"("allow")", "invalid type: string \"allow\", expected internally tagged enum Decision"},
      {R"(null)", "invalid type: null, expected internally tagged enum Decision"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum Decision"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // The text becomes a Value before the decision is read. That is why a repeated "decision"
      // key is no error here and the last one wins, and why these messages carry no line or
      // column.
      got = debug(decision_from_value(zuv::json::parse(c.text)));
    } catch (const zuv::json::JsonError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expect) << c.text;
  }
}

TEST(QlxEvents, WrittenWithOptionalMembersLeftOut) {
  // Only four members are set. The expected text shows that depth and payload are written even
  // when untouched, as 0 and null, while context and metadata are left out.
  QlxEvent e;
  e.event_type = EventType::PreAction;
  e.session_id = "s";
  e.agent_id = "a";
  e.timestamp = "t";
  EXPECT_EQ(zuv::json::dump(to_value(e)),
            R"({"agent_id":"a","depth":0,"event_type":"pre_action","payload":null,"session_id":"s","timestamp":"t"})");

  e.context = EventContext{};
  e.context->current_task = "task";
  e.metadata = Metadata{{"k", 1}};
  Value v = to_value(e);
  // The six members from above plus context and metadata. The context in turn writes only the one
  // member it has.
  EXPECT_EQ(v.size(), 8u);
  EXPECT_EQ(zuv::json::dump(v["context"]), R"({"current_task":"task"})");

  EventContext full;
  // Confidence is a float that is widened to double when written: 0.5 is exact, but 0.1f shows up
  // as 0.10000000149011612. JSON has no NaN or infinity, so both become null.
  full.recent_facts = std::vector<Fact>{{"c", "s", 0.5f}, {"c", "s", 0.1f}, {"c", "s", std::nanf("")},
                                        {"c", "s", INFINITY}};
  // The initialiser is positional: actions 1, tokens -5, duration 2, errors 3. The values all
  // differ, so a swapped field would show in the sorted output. The token count may be negative.
  full.session_stats = SessionStats{1, -5, 2, 3};
  full.memory_summary = MemorySummary{"episodic", 4, {"x", "y"}};
  e.context = full;
  EXPECT_EQ(zuv::json::dump(to_value(e)["context"]),
            R"({"memory_summary":{"memory_type":"episodic","recent_topics":["x","y"],"total_items":4},)"
            R"("recent_facts":[{"confidence":0.5,"content":"c","source":"s"},)"
            R"({"confidence":0.10000000149011612,"content":"c","source":"s"},)"
            R"({"confidence":null,"content":"c","source":"s"},{"confidence":null,"content":"c","source":"s"}],)"
            R"("session_stats":{"duration_ms":2,"error_count":3,"total_actions":1,"total_tokens":-5}})");
  // An empty list is still written, unlike the optional members of an event.
  EXPECT_EQ(zuv::json::dump(to_value(BatchRequest{})), R"({"events":[]})");
}

TEST(QlxEvents, TimestampHasTheNumericZeroOffset) {
  // UTC has to be spelled +00:00, not Z. The fraction is either absent or has exactly 3, 6 or 9
  // digits; regex_match covers the whole string, so nothing may follow the offset.
  std::string t = event_timestamp();
  EXPECT_TRUE(std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")))
      << t;
}

TEST(QlxEvents, BatchResponseFailsAsAWhole) {
  EXPECT_TRUE(batch_response_from_value(zuv::json::parse(R"({"decisions":[]})")).decisions.empty());
  // In the positional form the outer array is the response and the inner one its decisions, so
  // this holds one decision.
  EXPECT_EQ(batch_response_from_value(zuv::json::parse(R"([[{"decision":"allow"}]])")).decisions.size(), 1u);
  EXPECT_EQ(read_error([] { batch_response_from_value(zuv::json::parse("{}")); }), "missing field `decisions`");
  // The first decision is valid and the second has no tag. The call throws instead of returning
  // the one it could read.
  EXPECT_EQ(read_error([] {
              batch_response_from_value(zuv::json::parse(R"({"decisions":[{"decision":"allow"},{"reason":"r"}]})"));
            }),
            "missing field `decision`");
  // An empty array is the response with none of its fields, not a response with an empty list of
  // decisions.
  EXPECT_EQ(read_error([] { batch_response_from_value(zuv::json::parse("[]")); }),
            "invalid length 0, expected struct BatchResponse with 1 element");
}

TEST(QlxHandshake, ResponseIsReadStrictly) {
  // A valid harness_info member that the inputs below append last, so that each one varies
  // something else. It has no comma or closing brace of its own: the text before it must end in a
  // comma.
  const std::string info = R"("harness_info":{"name":"h","version":"1","capabilities":["x"]})";
  // The version is only read, not compared: "1.0" is accepted although the client's handshake
  // announces 2.0.
  auto ok = handshake_response_from_value(zuv::json::parse(R"({"protocol_version":"1.0",)" + info + "}"));
  EXPECT_EQ(ok.protocol_version, "1.0");
  EXPECT_FALSE(ok.session_token);
  EXPECT_FALSE(ok.config);
  // A config object with only unknown members gives a config whose fields are all unset. A null
  // config, checked further down, gives no config at all.
  auto empty_cfg =
      handshake_response_from_value(zuv::json::parse(R"({"protocol_version":"2.0","config":{"other":1},)" + info + "}"));
  ASSERT_TRUE(empty_cfg.config);
  EXPECT_FALSE(empty_cfg.config->timeout_ms || empty_cfg.config->batch_size || empty_cfg.config->max_depth);
  EXPECT_FALSE(
      handshake_response_from_value(zuv::json::parse(R"({"protocol_version":"2.0","config":null,)" + info + "}")).config);

  struct Case {
    // Strings instead of the character pointers used in the other tables, because several inputs
    // are joined with info at run time.
    std::string text, error;
  };
  // Limits and types are exact: 4294967296 is one above the largest u32, and 10.0 is refused for
  // an integer field although it is a whole number. Null stands for absent only where a member is
  // optional, so null capabilities fail.
  const Case cases[] = {
      {R"({"harness_info":{"name":"h","version":"1","capabilities":[]}})", "missing field `protocol_version`"},
      {R"({"protocol_version":"2.0","harness_info":{"name":"h","version":"1"}})", "missing field `capabilities`"},
      {R"({"protocol_version":"2.0","harness_info":{"name":"h","version":"1","capabilities":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"protocol_version":"2.0","config":{"max_depth":4294967296},)" + info + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"protocol_version":"2.0","config":{"timeout_ms":-1},)" + info + "}",
       "invalid value: integer `-1`, expected u64"},
      {R"({"protocol_version":"2.0","config":{"batch_size":10.0},)" + info + "}",
       "invalid type: floating point `10.0`, expected u64"},
      {R"({"protocol_version":"2.0","session_token":5,)" + info + "}", "invalid type: integer `5`, expected a string"},
      {R"({"protocol_version":"2.0","config":"x",)" + info + "}", "invalid type: string \"x\", expected struct HarnessConfig"},
      {R"(["2.0"])", "invalid length 1, expected struct HandshakeResponse with 4 elements"},
  };
  // Here the whole message must match, not just a part. The input is parsed to a Value first, so
  // no position is added to the text.
  for (const auto& c : cases)
    EXPECT_EQ(read_error([&] { handshake_response_from_value(zuv::json::parse(c.text)); }), c.error) << c.text;
}

TEST(QlxError, DisplayTexts) {
  // The factory takes milliseconds and prints them unconverted, so 10000 does not turn into 10s.
  EXPECT_EQ(QlxError::timeout(10000).message(), "Timeout after 10000ms");
  EXPECT_EQ(QlxError::connection_closed().message(), "Connection closed");
  // This kind adds no prefix of its own, so the caller's text is the entire message.
  EXPECT_EQ(QlxError::other("just this").message(), "just this");
  EXPECT_EQ(QlxError::transport("x").message(), "Transport error: x");
  EXPECT_EQ(QlxError::protocol("x").message(), "Protocol error: x");
  EXPECT_EQ(QlxError::authentication_failed("x").message(), "Authentication failed: x");
  EXPECT_EQ(QlxError::serialization("x").message(), "Serialization error: x");
  EXPECT_EQ(QlxError::io("x").message(), "IO error: x");
  EXPECT_EQ(QlxError::capability_not_supported("x").message(), "Capability not supported: x");
  EXPECT_EQ(QlxError::timeout(5).variant(), QlxErrorKind::Timeout);
}

}  // namespace
}  // namespace zuv_qlx::protocol
