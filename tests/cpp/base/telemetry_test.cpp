// Span fields of LLM usage and tool results, and the cost record's JSON form.
#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "base/telemetry.hpp"

namespace zuv::telemetry {
namespace {

using platform::log::FieldValue;
using platform::log::Span;

// The recording functions take no span argument. What they write goes to the span opened last, and
// a name absent from that span's field list is dropped, so get returns nothing for it.
TEST(Telemetry, RecordsOnlyDeclaredFieldsOfTheCurrentSpan) {
  record_llm_usage(1, 2, 3, "end_turn");  // no span: nothing happens
  record_tool_result(0, std::chrono::seconds(1));

  Span span("call", {"zuv.llm.total_tokens", "zuv.llm.stop_reason"});
  // 10 and 5 add up to 15, yet 99 is passed and 99 is expected: the total is stored as given, not
  // summed.
  record_llm_usage(10, 5, 99, std::nullopt);
  EXPECT_EQ(span.get("zuv.llm.total_tokens"), FieldValue(std::int64_t{99}));
  EXPECT_FALSE(span.get("zuv.llm.prompt_tokens"));
  EXPECT_FALSE(span.get("zuv.llm.stop_reason"));  // untouched without a stop reason
  record_llm_usage(10, 5, 15, "max_tokens");
  EXPECT_EQ(span.get("zuv.llm.stop_reason"), FieldValue(std::string("max_tokens")));

  Span tool("tool", {"zuv.tool.exit_code", "zuv.tool.success", "zuv.tool.duration_ms"});
  // 1'999'900'000 ns is 1999.9 ms and reads back as 1999, so the duration is cut to whole
  // milliseconds, not rounded. Success follows from the exit code: -1 gives false here, and the 0
  // below gives true.
  record_tool_result(-1, std::chrono::nanoseconds(1'999'900'000));
  EXPECT_EQ(tool.get("zuv.tool.exit_code"), FieldValue(std::int64_t{-1}));
  EXPECT_EQ(tool.get("zuv.tool.success"), FieldValue(false));
  EXPECT_EQ(tool.get("zuv.tool.duration_ms"), FieldValue(std::int64_t{1999}));
  record_tool_result(0, std::chrono::milliseconds(5));
  EXPECT_EQ(tool.get("zuv.tool.success"), FieldValue(true));
}

// Cuts off the position that from_str appends, so the checks compare the bare message. Without
// that suffix rfind returns npos and substr keeps the whole text.
std::string err(std::string_view in) {
  try {
    json::from_str<LlmCostRecord>(in);
  } catch (const json::JsonError& e) {
    std::string m = e.message();
    return m.substr(0, m.rfind(" at line "));
  }
  return "<no error>";
}

TEST(LlmCostRecordJson, FormsAndErrors) {
  LlmCostRecord r;
  r.model = "m";
  r.provider = "p";
  r.prompt_tokens = 1;
  r.completion_tokens = 2;
  r.total_tokens = 3;
  r.timestamp = platform::parse_rfc3339("2025-01-31T12:00:00Z");
  EXPECT_EQ(json::to_string(r),
            R"({"model":"m","provider":"p","prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
            R"("cost_usd":null,"timestamp":"2025-01-31T12:00:00Z","session_id":null})");
  EXPECT_EQ(json::from_str<LlmCostRecord>(json::to_string(r)), r);

  r.timestamp += std::chrono::milliseconds(120);
  r.cost_usd = 0.25;
  r.session_id = "s";
  std::string text = json::to_string(r);
  EXPECT_NE(text.find(R"("cost_usd":0.25,"timestamp":"2025-01-31T12:00:00.120Z","session_id":"s")"), std::string::npos);
  EXPECT_EQ(json::from_str<LlmCostRecord>(text), r);
  // JSON has no NaN, so null is written. The record keeps its NaN until the end of the test, and
  // the list built below still reads past it because null is accepted for the cost.
  r.cost_usd = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(json::to_string(r).find(R"("cost_usd":null)"), std::string::npos);

  // 14:00 at +02:00 is 12:00 UTC. The integer 2 is accepted for a floating point cost, and leaving
  // out session_id is no error.
  auto offset = json::from_str<LlmCostRecord>(
      R"({"model":"m","provider":"p","prompt_tokens":0,"completion_tokens":0,"total_tokens":0,"cost_usd":2,"timestamp":"2025-01-31T14:00:00+02:00"})");
  EXPECT_EQ(offset.timestamp, platform::parse_rfc3339("2025-01-31T12:00:00Z"));
  EXPECT_EQ(offset.cost_usd, 2.0);

  EXPECT_EQ(err(R"({"model":"m","provider":"p","prompt_tokens":0,"completion_tokens":0,"total_tokens":0})"),
            "missing field `timestamp`");
  EXPECT_EQ(err(R"({"provider":"p","prompt_tokens":0,"completion_tokens":0,"total_tokens":0})"), "missing field `model`");
  // The array form needs all eight positions, even the last one, which may be null and which an
  // object may leave out.
  EXPECT_EQ(err(R"(["m","p",0,0,0,null,"2025-01-31T12:00:00Z"])"),
            "invalid length 7, expected struct LlmCostRecord with 8 elements");
  EXPECT_EQ(err(R"(["m","p",0,0,0,null,"2025-01-31T12:00:00Z",null])"), "<no error>");
  EXPECT_NE(err(R"(["m","p",0,0,0,null,"not a time",null])"), "<no error>");
  EXPECT_EQ(err("7"), "invalid type: integer `7`, expected struct LlmCostRecord");
  EXPECT_EQ(err(R"({"model":"m","model":"n"})"), "duplicate field `model`");
  EXPECT_EQ(err(R"([{"model":"m"}])"), "invalid type: map, expected a string");  // positional: model first
  // a list with one bad record fails whole
  std::string list = "[" + json::to_string(r) + R"(,{"model":"m"}])";
  try {
    json::from_str<std::vector<LlmCostRecord>>(list);
    FAIL();
  } catch (const json::JsonError& e) {
    // rfind with start 0 is a prefix test, so the appended position does not matter.
    EXPECT_EQ(e.message().rfind("missing field `provider`", 0), 0u);
  }
}

}  // namespace
}  // namespace zuv::telemetry
