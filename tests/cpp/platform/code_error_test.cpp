/*
 * Exercises CodeError, the error value that carries a kind, a display text, a debug text and an
 * optional wrapped Error. Factory calls build the values, and the checks read back both texts, the
 * kind, the flags and the source chain. The cancelled and transient flags travel through wrapping
 * on their own, apart from the wording. The last test goes through throw and catch, where
 * from_current turns the exception being handled into a CodeError.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace zuv {
namespace {

TEST(CodeError, DisplayTextsOfEveryKind) {
  struct Case {
    CodeError e;
    const char* display;
    // Null skips the debug check for that row. The last row shows the two forms differ: display
    // leaves quotes and the newline raw, debug escapes them.
    const char* debug;
  } cases[] = {
      {CodeError::config("bad key"), "Config error: bad key", "Config(\"bad key\")"},
      {CodeError::llm("no reply"), "LLM error: no reply", "Llm(\"no reply\")"},
      {CodeError::tool("bash", "exit 1"), "Tool error: bash: exit 1",
       "Tool { tool: \"bash\", message: \"exit 1\" }"},
      {CodeError::session("gone"), "Session error: gone", "Session(\"gone\")"},
      {CodeError::security("denied"), "Security error: denied", "Security(\"denied\")"},
      {CodeError::context("too long"), "Context error: too long", "Context(\"too long\")"},
      {CodeError::mcp("no server"), "MCP error: no server", "Mcp(\"no server\")"},
      {CodeError::queue("full"), "Queue error: full", "Queue(\"full\")"},
      {CodeError::io_text("No such file or directory"), "IO error: No such file or directory", nullptr},
      {CodeError::serialization("EOF while parsing a value at line 1 column 0"),
       "Serialization error: EOF while parsing a value at line 1 column 0", nullptr},
      {CodeError::config("say \"hi\"\n"), "Config error: say \"hi\"\n", "Config(\"say \\\"hi\\\"\\n\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    // Both sides are C strings here, so EXPECT_STREQ is needed to compare characters instead of
    // pointers.
    EXPECT_STREQ(c.e.what(), c.display);
    if (c.debug) {
      EXPECT_EQ(c.e.debug(), c.debug);
    }
  }
}

TEST(CodeError, CancellationAndTransienceAreFlagsNotTexts) {
  const CodeError cancelled = CodeError::internal(Error::cancelled());
  EXPECT_EQ(cancelled.kind(), CodeError::Kind::Cancelled);
  EXPECT_TRUE(cancelled.is_cancelled());
  EXPECT_EQ(cancelled.display(), "Operation cancelled by user");
  EXPECT_EQ(cancelled.debug(), "Cancelled(\"Operation cancelled by user\")");
  EXPECT_EQ(CodeError::cancelled().display(), "Operation cancelled by user");
  // Wrapping keeps both flags; the text shows the whole chain as before.
  const CodeError wrapped = CodeError::internal(Error("LLM call failed", Error::cancelled()));
  // The outer Error is not itself a cancellation; the kind comes from the flag of its cause, so it
  // is Cancelled and not Internal.
  EXPECT_EQ(wrapped.kind(), CodeError::Kind::Cancelled);
  EXPECT_EQ(wrapped.display(), "LLM call failed: Operation cancelled by user");
  // The same text without the flag is no cancellation.
  EXPECT_EQ(CodeError::internal(Error("Operation cancelled by user")).kind(), CodeError::Kind::Internal);
  try {
    throw Error::wrap("outer", Error::cancelled("request cancelled"));
  } catch (...) {
    EXPECT_TRUE(CodeError::from_current().is_cancelled());
  }

  const Error flaky = Error::transient_failure("connection dropped");
  EXPECT_TRUE(flaky.transient());
  EXPECT_FALSE(flaky.is_cancelled());
  EXPECT_TRUE(Error("Failed to send", flaky).transient());
  EXPECT_TRUE(Error::wrap("Failed to send", flaky).transient());
  // with_message swaps the text but keeps the flag. The long form is then the new text alone,
  // without the old one appended as a cause.
  const Error told = flaky.with_message("Stream error: connection dropped");
  EXPECT_TRUE(told.transient());
  EXPECT_EQ(told.long_form(), "Stream error: connection dropped");
  EXPECT_TRUE(CodeError::internal(flaky).transient());
  EXPECT_EQ(CodeError::internal(flaky).kind(), CodeError::Kind::Internal);
  // Wording does not count: "timed out" sounds temporary, yet without the flag it is not
  // transient.
  EXPECT_FALSE(CodeError::internal(Error("timed out")).transient());
  EXPECT_FALSE(CodeError::config("x").transient());
  EXPECT_TRUE(transient_errno(EAGAIN));
  EXPECT_TRUE(transient_errno(ECONNRESET));
  EXPECT_FALSE(transient_errno(ENOENT));
}

TEST(CodeError, TextKindsHaveNoCauseWrappingKindsDo) {
  // An empty text still gets its prefix, with the trailing space after the colon.
  auto empty = CodeError::config("");
  EXPECT_EQ(empty.display(), "Config error: ");
  EXPECT_EQ(empty.source(), nullptr);
  EXPECT_EQ(CodeError::tool("bash", "exit 1").source(), nullptr);
  EXPECT_EQ(CodeError::tool("bash", "exit 1").tool_name(), "bash");

  auto io = CodeError::io(std::system_error(std::make_error_code(std::errc::permission_denied)));
  EXPECT_EQ(io.kind(), CodeError::Kind::Io);
  // ASSERT stops the test on null, since the next check dereferences the source.
  ASSERT_NE(io.source(), nullptr);
  // The system's wording for permission_denied varies by platform, so the expected text is built
  // from the source's own message.
  EXPECT_EQ(io.display(), "IO error: " + io.source()->message());
  ASSERT_NE(CodeError::serialization("x").source(), nullptr);
}

TEST(CodeError, InternalShowsTheWrappedErrorWithItsCauses) {
  auto e = CodeError::internal(Error("outer", Error("inner")));
  EXPECT_EQ(e.kind(), CodeError::Kind::Internal);
  EXPECT_EQ(e.display(), "outer: inner");
  ASSERT_NE(e.source(), nullptr);
  // message() gives one link without its causes, whereas display() above joins the chain as
  // "outer: inner". The chain ends with a null cause.
  EXPECT_EQ(e.source()->message(), "outer");
  ASSERT_NE(e.source()->cause(), nullptr);
  EXPECT_EQ(e.source()->cause()->message(), "inner");
  EXPECT_EQ(e.source()->cause()->cause(), nullptr);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the debug text open.
  EXPECT_EQ(e.debug().rfind("Internal(", 0), 0u);

  EXPECT_EQ(CodeError::internal(Error("alone")).display(), "alone");
  auto deep = CodeError::internal(Error::wrap("a", Error("b", Error("c"))));
  EXPECT_EQ(deep.display(), "a: b: c");
}

TEST(CodeError, FromCurrentKeepsCodeErrorsAndWrapsTheRest) {
  // from_current has to run inside the handler, while the exception is still the current one. If
  // nothing is thrown, the Config fallback fails the kind checks below.
  auto convert = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return CodeError::from_current();
    }
    return CodeError::config("not thrown");
  };
  // A thrown CodeError comes back with its own kind and text, not wrapped again as Internal.
  auto kept = convert([] { throw CodeError::tool("grep", "bad pattern"); });
  EXPECT_EQ(kept.kind(), CodeError::Kind::Tool);
  EXPECT_EQ(kept.display(), "Tool error: grep: bad pattern");

  auto generic = convert([] { throw Error("Agent run failed", Error("stream broke")); });
  EXPECT_EQ(generic.kind(), CodeError::Kind::Internal);
  EXPECT_EQ(generic.display(), "Agent run failed: stream broke");

  auto std_error = convert([] { throw std::runtime_error("plain"); });
  EXPECT_EQ(std_error.kind(), CodeError::Kind::Internal);
  EXPECT_EQ(std_error.display(), "plain");
}

}  // namespace
}  // namespace zuv
