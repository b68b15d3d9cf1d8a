/*
 * Exercises event logging and spans, two kinds of state that outlive a single call. Events go to
 * whatever sink is attached, and a capture object is that sink for as long as it lives, so each
 * test attaches its own and the level check turns false again afterwards. Spans form a per-thread
 * stack whose innermost open entry is the current one, and closing them in any order must leave a
 * live span or null there.
 */
#include "platform/log.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.hpp"
#include "support/log_capture.hpp"

namespace zuv::platform::log {
namespace {

TEST(Log, WithoutASinkNothingIsEnabled) {
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error})
    EXPECT_FALSE(enabled(l));
  warn("zuv::test", "goes nowhere");  // must not crash without a sink
}

TEST(Log, CaptureSeesLevelTargetMessageAndFields) {
  zuv::testing::LogCapture logs(Level::Info);
  EXPECT_TRUE(enabled(Level::Warn));
  EXPECT_FALSE(enabled(Level::Debug));
  // Below the capture's Info threshold, so it leaves no record; the count of two further down
  // depends on that.
  debug("zuv::test", "filtered out");
  warn("zuv::llm", "Failed to parse tool arguments",
       {{"tool", "bash"}, {"attempt", 2}, {"retry", true}, {"ratio", 0.5}});
  error("zuv::tools", "boom");

  auto recs = logs.records();
  // Stops the test on a wrong count, since the lines below index into the records.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].level, Level::Warn);
  EXPECT_EQ(recs[0].target, "zuv::llm");
  EXPECT_EQ(recs[0].message, "Failed to parse tool arguments");
  // A text literal stays text (not the bool a pointer would convert to).
  ASSERT_TRUE(std::holds_alternative<std::string>(recs[0].fields[0].value));
  EXPECT_EQ(zuv::testing::LogCapture::field_text(recs[0], "tool"), "bash");
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(recs[0].fields[1].value));
  EXPECT_EQ(zuv::testing::LogCapture::field_text(recs[0], "attempt"), "2");
  EXPECT_EQ(zuv::testing::LogCapture::field_text(recs[0], "retry"), "true");
  EXPECT_EQ(zuv::testing::LogCapture::field_text(recs[0], "ratio"), "0.5");
  EXPECT_TRUE(logs.contains(Level::Error, "boom"));
  EXPECT_FALSE(logs.contains(Level::Warn, "boom"));
  EXPECT_EQ(logs.at(Level::Warn).size(), 1u);
  EXPECT_STREQ(level_name(Level::Warn), "WARN");
  logs.clear();
  EXPECT_EQ(logs.size(), 0u);
}

TEST(Log, SinkDetachesWithTheCaptureAndTakesEventsFromEveryThread) {
  {
    zuv::testing::LogCapture logs;
    std::vector<Task<void>> tasks;
    for (int t = 0; t < 8; ++t)
      tasks.push_back(spawn([t] {
        for (int i = 0; i < 100; ++i) info("zuv::test", "event " + std::to_string(t));
      }));
    // Joining every task before counting makes the total exact: 8 tasks times 100 events is 800,
    // so a lost event would show.
    for (auto& t : tasks) t.join();
    EXPECT_EQ(logs.size(), 800u);
  }
  EXPECT_FALSE(enabled(Level::Error));
}

TEST(Span, OnlyDeclaredFieldsAreRecordedOnTheInnermostSpan) {
  EXPECT_EQ(Span::current(), nullptr);
  {
    Span outer("outer", {"zuv.llm.total_tokens", "zuv.llm.stop_reason"});
    EXPECT_EQ(Span::current(), &outer);
    outer.record("zuv.llm.total_tokens", std::int64_t{42});
    // This name was not declared when the span was built, so the value is dropped without an
    // error.
    outer.record("zuv.llm.prompt_tokens", std::int64_t{1});
    EXPECT_TRUE(outer.declares("zuv.llm.stop_reason"));
    EXPECT_FALSE(outer.declares("zuv.llm.prompt_tokens"));
    // The stored alternative must match as well as the number, hence the explicit 64-bit type on
    // both sides.
    EXPECT_EQ(outer.get("zuv.llm.total_tokens"), FieldValue(std::int64_t{42}));
    EXPECT_FALSE(outer.get("zuv.llm.prompt_tokens").has_value()) << "undeclared fields are never added";
    EXPECT_FALSE(outer.get("zuv.llm.stop_reason").has_value()) << "declared but not yet recorded";
    {
      Span inner("inner", {"zuv.tool.success"});
      EXPECT_EQ(Span::current(), &inner);
      EXPECT_EQ(inner.name(), "inner");
      // Spans belong to their thread.
      auto other = spawn([] { return Span::current(); });
      EXPECT_EQ(other.join(), nullptr);
    }
    EXPECT_EQ(Span::current(), &outer);
  }
  EXPECT_EQ(Span::current(), nullptr);
}

TEST(Span, ASpanClosedOutOfOrderLeavesNoDanglingCurrentSpan) {
  EXPECT_EQ(Span::current(), nullptr);
  {
    Span base("base", {"zuv.tool.success"});
    // Held by pointer so that it can be closed before its scope ends. The list type is spelled out
    // because make_unique can't deduce a braced list.
    auto outer = std::make_unique<Span>("outer", std::initializer_list<std::string_view>{"zuv.tool.exit_code"});
    {
      Span inner("inner", {"zuv.tool.duration_ms"});
      outer.reset();  // closed while the inner span is still open
      EXPECT_EQ(Span::current(), &inner);
    }
    // The closed outer span is skipped: the base span is current again.
    ASSERT_EQ(Span::current(), &base);
    EXPECT_EQ(Span::current()->name(), "base");
  }
  EXPECT_EQ(Span::current(), nullptr);
}

TEST(Log, PythonWarningGoesToStandardErrorWithThePrefix) {
  ::testing::internal::CaptureStderr();
  // The three escaped bytes are one UTF-8 dash and must come through unchanged; the call adds just
  // the prefix and the final newline.
  python_warning("Failed to connect to MCP server \xE2\x80\x94 skipping");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zuv-code: Failed to connect to MCP server \xE2\x80\x94 skipping\n");
}

}  // namespace
}  // namespace zuv::platform::log
