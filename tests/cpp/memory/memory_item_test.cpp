/*
 * Checks the score that ranks memories and the JSON forms in which items and index rows are kept.
 * The score tests pass the present time in, so ages are exact and results can be compared with
 * worked values. The builder tests fix the defaults and limits of a new item. The JSON tests
 * compare whole texts, which makes key order, number format and time format part of the contract,
 * and then read them back or feed the strict reader faulty ones.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "memory/memory_item.hpp"
#include "memory/memory_json.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"

using namespace zuv_memory;
using std::chrono::hours;

namespace {
constexpr auto kOneDay = hours(24);

// The expected values in the table have four decimals, so the score is rounded to match before it
// is compared.
float round4(float v) { return std::round(v * 10000.0f) / 10000.0f; }
}  // namespace

TEST(RelevanceScore, AtTheAgesOfTheDecayCurve) {
  const auto now = zuv::platform::now_utc();
  struct Case {
    std::chrono::nanoseconds age;
    float importance;
    float expected;
  };
  // A negative age is a timestamp in the future. It is not cut off at 0: for -30 days the power is
  // e^1, so 0.35 + 0.3 * 2.7183 = 1.1655, and a score can exceed 1.
  const Case cases[] = {
      {{}, 0.5f, 0.65f},        {7 * kOneDay, 0.5f, 0.5876f}, {30 * kOneDay, 0.5f, 0.4604f},
      {365 * kOneDay, 0.5f, 0.35f}, {{}, 1.0f, 1.0f},         {{}, 0.0f, 0.3f},
      {-30 * kOneDay, 0.5f, 1.1655f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<hours>(c.age).count());
    EXPECT_FLOAT_EQ(round4(relevance_score(now - c.age, c.importance, now)), c.expected);
  }
  // Exact at age 0: 0.7 * 1 + 0.3 * e^0.
  EXPECT_EQ(relevance_score(now, 1.0f, now), 1.0f);
  // With no importance and no age the recency weight alone remains.
  EXPECT_EQ(relevance_score(now, 0.0f, now), 0.3f);
  // A configured decay/weights uses them; the defaults give the same value as no config.
  EXPECT_EQ(relevance_score(now - 7 * kOneDay, 0.5f, now, RelevanceConfig{}),
            relevance_score(now - 7 * kOneDay, 0.5f, now));
  // The three values are the decay in days and the weights of importance and recency: 0.5 * 0.5 +
  // 0.5 * 1 = 0.75. At age 0 the decay of 10 has no influence.
  EXPECT_FLOAT_EQ(relevance_score(now, 0.5f, now, RelevanceConfig{10.0f, 0.5f, 0.5f}), 0.75f);
}

// Timestamps the item format accepts can lie further apart than a single
// nanosecond difference holds (about 292 years); the age must still come out
// right: an ancient memory has no recency left, a far-future one a huge one.
TEST(RelevanceScore, AgesBeyondTheNanosecondRange) {
  // Fixed times instead of the clock keep the distance at 326 years whenever the test runs.
  const auto now = zuv::platform::parse_rfc3339("2026-01-01T00:00:00Z");
  const auto ancient = zuv::platform::parse_rfc3339("1700-01-01T00:00:00.5Z");
  // About 119,000 days over 30 make the power vanish, which leaves 0.7 * 0.5.
  EXPECT_FLOAT_EQ(relevance_score(ancient, 0.5f, now), 0.35f);
  // The same two times exchanged: the exponent is now near +4000, far past the range of a float,
  // so the score becomes infinite and not an error.
  EXPECT_FLOAT_EQ(relevance_score(now, 0.5f, ancient), std::numeric_limits<float>::infinity());
  // Whole seconds truncated toward zero on both sides of the epoch.
  const auto t0 = zuv::platform::parse_rfc3339("1969-12-31T23:59:59.75Z");
  // The two times lie on either side of the epoch. Cutting each to whole seconds before
  // subtracting could give a full second here; only the difference of 0.75 s may be cut.
  const auto t1 = zuv::platform::parse_rfc3339("1970-01-01T00:00:00.5Z");
  EXPECT_EQ(relevance_score(t0, 1.0f, t1), 1.0f);  // 0.75 s: age 0
  EXPECT_EQ(relevance_score(t1, 1.0f, t0), 1.0f);  // -0.75 s: age 0
  // 0.75 s and 0.3 s make 1.05 s, cut to 1. The comparison is exact, so the expected value divides
  // in float by the seconds of a day and then by the decay.
  EXPECT_EQ(relevance_score(t0, 0.0f, t1 + std::chrono::milliseconds(300)),
            0.3f * std::exp(1.0f / -86400.0f / 30.0f));  // 1.05 s: one whole second
}

TEST(MemoryItemBuilders, NewItemAndChainedBuilders) {
  auto item = MemoryItem::create("Hello WORLD");
  EXPECT_EQ(item.id.size(), 36u);
  // In the 36-character text form of a UUID, index 14 is the first digit of the third group, which
  // gives the version.
  EXPECT_EQ(item.id[14], '4');
  EXPECT_EQ(item.content_lower, "hello world");
  EXPECT_EQ(item.importance, 0.5f);
  EXPECT_EQ(item.memory_type, MemoryType::Episodic);
  EXPECT_FALSE(item.last_accessed);
  EXPECT_NE(MemoryItem::create("x").id, item.id);
  // Reads the clock itself, so a little time has passed since create(); hence the tolerance around
  // 0.7 * 0.5 + 0.3.
  EXPECT_NEAR(item.relevance_score(), 0.65f, 1e-4);

  // Values outside 0 to 1 are drawn to the nearer bound and not refused.
  EXPECT_EQ(MemoryItem::create("a").with_importance(1.7f).importance, 1.0f);
  EXPECT_EQ(MemoryItem::create("a").with_importance(-0.2f).importance, 0.0f);

  // Tags are a list and keep duplicates, while a metadata key set twice keeps the last value.
  auto tagged = MemoryItem::create("a").with_tag("x").with_tag("x").with_metadata("k", "1").with_metadata("k", "2");
  EXPECT_EQ(tagged.tags, (std::vector<std::string>{"x", "x"}));
  ASSERT_EQ(tagged.metadata.size(), 1u);
  EXPECT_EQ(tagged.metadata.at("k"), "2");
}

TEST(MemoryItemJson, PrettyFormKeyOrderAndShortestFloats) {
  MemoryItem item;
  item.id = "m1";
  item.content = "fix \"it\"";
  item.timestamp = zuv::platform::parse_rfc3339("2024-03-01T10:20:30.250Z");
  // 0.7f is not exactly 0.7; widened to double it would print as 0.699999988079071. The writer
  // must give the shortest digits that name the same float.
  item.importance = 0.7f;
  item.tags = {"success"};
  item.memory_type = MemoryType::Procedural;
  item.metadata = {{"prompt", "p"}};
  item.access_count = 3;
  // Fractions of a second appear as three digits here, and a missing last_accessed is written as
  // null, not left out.
  EXPECT_EQ(item_to_pretty_json(item),
            "{\n"
            "  \"id\": \"m1\",\n"
            "  \"content\": \"fix \\\"it\\\"\",\n"
            "  \"timestamp\": \"2024-03-01T10:20:30.250Z\",\n"
            "  \"importance\": 0.7,\n"
            "  \"tags\": [\n"
            "    \"success\"\n"
            "  ],\n"
            "  \"memory_type\": \"procedural\",\n"
            "  \"metadata\": {\n"
            "    \"prompt\": \"p\"\n"
            "  },\n"
            "  \"access_count\": 3,\n"
            "  \"last_accessed\": null\n"
            "}");

  // Now the compact form, with empty containers as [] and {} and a time without a fraction.
  item.tags.clear();
  item.metadata.clear();
  item.importance = 0.8f;
  item.last_accessed = zuv::platform::parse_rfc3339("2024-03-02T00:00:00Z");
  EXPECT_EQ(item_to_json(item),
            R"({"id":"m1","content":"fix \"it\"","timestamp":"2024-03-01T10:20:30.250Z","importance":0.8,)"
            R"("tags":[],"memory_type":"procedural","metadata":{},"access_count":3,)"
            R"("last_accessed":"2024-03-02T00:00:00Z"})");

  auto back = item_from_json(item_to_pretty_json(item));
  EXPECT_EQ(back.importance, 0.8f);
  EXPECT_EQ(back.timestamp, item.timestamp);
  EXPECT_EQ(back.last_accessed, item.last_accessed);
  EXPECT_EQ(back.access_count, 3u);
  // The lower-cased text is not part of an item's JSON, and the reader does not derive it. Whoever
  // needs it has to fill it in after reading.
  EXPECT_TRUE(back.content_lower.empty());
}

TEST(MemoryItemJson, StrictReading) {
  // The common start of the texts below ends in a comma, so each tail must supply at least one
  // more field.
  const std::string base = R"("id":"a","content":"C","timestamp":"2024-01-01T00:00:00Z","importance":1,)"
                           R"("memory_type":"semantic",)";
  // last_accessed missing or null: absent; unknown keys skipped.
  for (const std::string tail : {R"("tags":[],"metadata":{},"access_count":0)",
                                 R"("tags":[],"metadata":{},"access_count":0,"last_accessed":null,"x":[1])"}) {
    auto item = item_from_json("{" + base + tail + "}");
    EXPECT_FALSE(item.last_accessed);
    EXPECT_EQ(item.memory_type, MemoryType::Semantic);
    // The text has the integer 1; a whole number is accepted for a float field.
    EXPECT_EQ(item.importance, 1.0f);
  }
  struct Bad {
    std::string text;
    std::string message;
  };
  // Each text breaks one rule: a field missing, a field given twice, a variant in the wrong letter
  // case, a wrong type, a negative count. The message must name the fault and the offending value.
  const Bad bad[] = {
      {"{" + base + R"("tags":[],"access_count":0})", "missing field `metadata`"},
      {"{" + base + R"("metadata":{},"access_count":0})", "missing field `tags`"},
      {"{" + base + R"("tags":[],"metadata":{},"access_count":0,"id":"b"})", "duplicate field `id`"},
      {R"({"id":"a","content":"C","timestamp":"2024-01-01T00:00:00Z","importance":1,"memory_type":"Episodic",)"
       R"("tags":[],"metadata":{},"access_count":0})",
       "unknown variant `Episodic`, expected one of `episodic`, `semantic`, `procedural`, `working`"},
      {"{" + base + R"("tags":"x","metadata":{},"access_count":0})", "invalid type: string \"x\", expected a sequence"},
      {"{" + base + R"("tags":[],"metadata":{},"access_count":-1})", "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    try {
      item_from_json(b.text);
      ADD_FAILURE() << "read succeeded";
    } catch (const zuv::Error& e) {
      // The reader adds the position: "... at line 1 column N".
      EXPECT_TRUE(e.message().starts_with(b.message + " at line 1 column ")) << e.message();
    }
  }
  EXPECT_THROW(item_from_json("{not json"), zuv::Error);
}

TEST(IndexJson, CompactRowsRoundTrip) {
  MemoryItem item;
  item.id = "x";
  // À lies outside ASCII, so lower-casing has to work on Unicode characters and not on single
  // bytes.
  item.content = "ÀB c";
  item.content_lower = "stale";
  item.timestamp = zuv::platform::parse_rfc3339("2024-01-01T00:00:00.000001Z");
  item.importance = 0.9f;
  item.tags = {"t"};
  item.metadata = {{"k", "v"}};
  auto entry = IndexEntry::from_item(item);
  EXPECT_EQ(entry.content_lower, "àb c");  // lower-cased afresh, not copied
  EXPECT_EQ(index_to_json({}), "[]");
  const std::string text = index_to_json({entry});
  // A row leaves out the metadata, the original content and the access data; what a query must
  // return in full comes from the item's file. The microsecond shows as six digits.
  EXPECT_EQ(text, R"([{"id":"x","content_lower":"àb c","tags":["t"],"importance":0.9,)"
                  R"("timestamp":"2024-01-01T00:00:00.000001Z","memory_type":"episodic"}])");
  auto back = index_from_json(text);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].timestamp, entry.timestamp);
  EXPECT_EQ(back[0].importance, 0.9f);
  // The index is read as strictly as an item: a row with fields missing is refused, and so is a
  // top level that is not a list.
  EXPECT_THROW(index_from_json(R"([{"id":"x"}])"), zuv::Error);
  EXPECT_THROW(index_from_json(R"({})"), zuv::Error);
}
