#include "error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace zuv {
namespace {

TEST(CodeError, DisplayTextsOfEveryKind) {
  struct Case {
    CodeError e;
    const char* display;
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
    EXPECT_STREQ(c.e.what(), c.display);
    if (c.debug) {
      EXPECT_EQ(c.e.debug(), c.debug);
    }
  }
}

TEST(CodeError, TextKindsHaveNoCauseWrappingKindsDo) {
  auto empty = CodeError::config("");
  EXPECT_EQ(empty.display(), "Config error: ");
  EXPECT_EQ(empty.source(), nullptr);
  EXPECT_EQ(CodeError::tool("bash", "exit 1").source(), nullptr);
  EXPECT_EQ(CodeError::tool("bash", "exit 1").tool_name(), "bash");

  auto io = CodeError::io(std::system_error(std::make_error_code(std::errc::permission_denied)));
  EXPECT_EQ(io.kind(), CodeError::Kind::Io);
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.display(), "IO error: " + io.source()->message());
  ASSERT_NE(CodeError::serialization("x").source(), nullptr);
}

TEST(CodeError, InternalShowsTheWrappedErrorWithItsCauses) {
  auto e = CodeError::internal(Error("outer", Error("inner")));
  EXPECT_EQ(e.kind(), CodeError::Kind::Internal);
  EXPECT_EQ(e.display(), "outer: inner");
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->message(), "outer");
  ASSERT_NE(e.source()->cause(), nullptr);
  EXPECT_EQ(e.source()->cause()->message(), "inner");
  EXPECT_EQ(e.source()->cause()->cause(), nullptr);
  EXPECT_EQ(e.debug().rfind("Internal(", 0), 0u);

  EXPECT_EQ(CodeError::internal(Error("alone")).display(), "alone");
  auto deep = CodeError::internal(Error::wrap("a", Error("b", Error("c"))));
  EXPECT_EQ(deep.display(), "a: b: c");
}

TEST(CodeError, FromCurrentKeepsCodeErrorsAndWrapsTheRest) {
  auto convert = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return CodeError::from_current();
    }
    return CodeError::config("not thrown");
  };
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
