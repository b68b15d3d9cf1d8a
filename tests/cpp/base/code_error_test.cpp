/*
 * Pins down how errors are classified and shown. Error carries a message, a kind and an optional
 * cause; CodeError is the public view on top, with a variant, a display text and a debug text. The
 * kind set where an error starts decides whether it is transient or a cancellation, and it must
 * survive wrapping, rewording and conversion. Errors enter the public type through
 * CodeError::internal or, inside a handler, CodeError::from_current, and a CodeError caught as
 * Error must still show the same text. The tests share no state and can run in any order.
 */
#include "base/base.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <optional>
#include <string>
#include <system_error>

namespace zuv {
namespace {

// The display text puts a prefix for the variant before the message and leaves quotes and newlines
// raw, while the debug text quotes the message and escapes them, as the last row shows. what() has
// to equal the display text.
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
    // A null debug entry means the row does not fix that text; the check also keeps a null pointer
    // out of the string comparison.
    if (c.debug) {
      EXPECT_EQ(c.e.debug(), c.debug);
    }
  }
}

// Code that reacts to a cancellation or decides on a retry goes by these flags, so an error with
// the same words but no flag must not count.
TEST(CodeError, CancellationAndTransienceAreFlagsNotTexts) {
  const CodeError cancelled = CodeError::internal(Error::cancelled());
  // internal gives a cancelled error the Cancelled variant instead of Internal, even when the
  // cancellation lies deeper in the chain, as in the wrapped case below.
  EXPECT_EQ(cancelled.variant(), CodeError::Variant::Cancelled);
  EXPECT_TRUE(cancelled.is_cancelled());
  EXPECT_EQ(cancelled.display(), "Operation cancelled by user");
  EXPECT_EQ(cancelled.debug(), "Cancelled(\"Operation cancelled by user\")");
  EXPECT_EQ(CodeError::cancelled().display(), "Operation cancelled by user");
  // Wrapping keeps both flags; the text shows the whole chain as before.
  const CodeError wrapped = CodeError::internal(Error("LLM call failed", Error::cancelled()));
  EXPECT_EQ(wrapped.variant(), CodeError::Variant::Cancelled);
  EXPECT_EQ(wrapped.display(), "LLM call failed: Operation cancelled by user");
  // The same text without the flag is no cancellation.
  EXPECT_EQ(CodeError::internal(Error("Operation cancelled by user")).variant(), CodeError::Variant::Internal);
  try {
    throw Error::wrap("outer", Error::cancelled("request cancelled"));
  } catch (...) {
    // from_current reads the exception being handled, so it has to be called inside the catch
    // block.
    EXPECT_TRUE(CodeError::from_current().is_cancelled());
  }

  const Error flaky = Error::unavailable("connection dropped");
  EXPECT_TRUE(flaky.transient());
  EXPECT_FALSE(flaky.is_cancelled());
  EXPECT_TRUE(Error("Failed to send", flaky).transient());
  EXPECT_TRUE(Error::wrap("Failed to send", flaky).transient());
  // with_message replaces the text instead of adding to it, so "connection dropped" appears once
  // in the long form, and the error stays transient.
  const Error told = flaky.with_message("Stream error: connection dropped");
  EXPECT_TRUE(told.transient());
  EXPECT_EQ(told.long_form(), "Stream error: connection dropped");
  EXPECT_TRUE(CodeError::internal(flaky).transient());
  EXPECT_EQ(CodeError::internal(flaky).variant(), CodeError::Variant::Internal);
  // "timed out" sounds temporary, but an Error made from text alone is of kind Internal and so not
  // transient.
  EXPECT_FALSE(CodeError::internal(Error("timed out")).transient());
  EXPECT_FALSE(CodeError::config("x").transient());
  EXPECT_TRUE(is_transient(errno_kind(EAGAIN)));
  EXPECT_TRUE(is_transient(errno_kind(ECONNRESET)));
  EXPECT_FALSE(is_transient(errno_kind(ENOENT)));
}

// Whether a second try may help follows from the kind alone, for our own
// errors and through every wrapper; only a Remote error leaves it to its text.
TEST(ErrorKind, TransienceAndCancellationFollowTheKind) {
  // Timeout and Unavailable are the transient kinds and Cancelled the one cancellation; the other
  // rows are neither. The loop covers just the kinds listed here, so a new kind needs its own row.
  struct Case {
    ErrorKind kind;
    const char* name;
    bool transient;
    bool cancelled;
  } cases[] = {
      {ErrorKind::Internal, "Internal", false, false},   {ErrorKind::Cancelled, "Cancelled", false, true},
      {ErrorKind::Timeout, "Timeout", true, false},      {ErrorKind::Unavailable, "Unavailable", true, false},
      {ErrorKind::Io, "Io", false, false},               {ErrorKind::Protocol, "Protocol", false, false},
      {ErrorKind::Serialization, "Serialization", false, false}, {ErrorKind::Config, "Config", false, false},
      {ErrorKind::Invalid, "Invalid", false, false},     {ErrorKind::NotFound, "NotFound", false, false},
      {ErrorKind::Refused, "Refused", false, false},     {ErrorKind::Remote, "Remote", false, false},
  };
  for (const auto& c : cases) {
    const Error e(c.kind, "timed out");  // the words never decide
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_STREQ(error_kind_name(c.kind), c.name);
    EXPECT_EQ(e.transient(), c.transient) << c.name;
    EXPECT_EQ(e.is_cancelled(), c.cancelled) << c.name;
    // An empty result means the kind leaves the question open, which differs from a plain false.
    // For this Remote error transient() still answers false in spite of its words.
    if (c.kind == ErrorKind::Remote) {
      EXPECT_EQ(transient_by_kind(c.kind), std::nullopt);
    } else {
      EXPECT_EQ(transient_by_kind(c.kind), std::optional<bool>(c.transient)) << c.name;
    }
    // Wrapping, rewording and the public view keep the kind.
    const Error wrapped = Error::wrap("outer", Error("middle", e));
    EXPECT_EQ(wrapped.kind(), c.kind) << c.name;
    EXPECT_EQ(wrapped.long_form(), "outer: middle: timed out");
    EXPECT_EQ(wrapped.with_message("told").kind(), c.kind) << c.name;
    EXPECT_EQ(Error("outer", std::make_shared<const Error>(e)).kind(), c.kind) << c.name;
    const CodeError shown = CodeError::internal(wrapped);
    EXPECT_EQ(shown.kind(), c.kind) << c.name;
    EXPECT_EQ(shown.transient(), c.transient) << c.name;
    // The variant is coarser than the kind: a wrapped Timeout has the variant Internal but still
    // reports the kind Timeout, so callers that need the difference must ask for the kind.
    EXPECT_EQ(shown.variant(), c.cancelled ? CodeError::Variant::Cancelled : CodeError::Variant::Internal) << c.name;
    EXPECT_EQ(shown.display(), "outer: middle: timed out");
  }
  EXPECT_EQ(Error("plain").kind(), ErrorKind::Internal);
  EXPECT_EQ(Error::timeout("t").kind(), ErrorKind::Timeout);
  EXPECT_EQ(Error::unavailable("u").kind(), ErrorKind::Unavailable);
  EXPECT_EQ(Error::cancelled().kind(), ErrorKind::Cancelled);

  // System calls by their code, in the system's words.
  const std::pair<int, ErrorKind> codes[] = {{ETIMEDOUT, ErrorKind::Timeout},      {EAGAIN, ErrorKind::Unavailable},
                                             {ECONNREFUSED, ErrorKind::Unavailable}, {EPIPE, ErrorKind::Unavailable},
                                             {ENOENT, ErrorKind::Io},               {EACCES, ErrorKind::Io}};
  // A code must give the same kind whether it comes as a bare number, in the generic or the system
  // category, or inside a caught std::system_error. ETIMEDOUT, for example, becomes Timeout on
  // each of these paths.
  for (const auto& [code, kind] : codes) {
    EXPECT_EQ(errno_kind(code), kind) << code;
    const Error os = Error::os(code);
    EXPECT_EQ(os.kind(), kind) << code;
    EXPECT_EQ(os.message(), std::error_code(code, std::generic_category()).message());
    EXPECT_EQ(Error::os(std::error_code(code, std::system_category())).kind(), kind) << code;
    const std::system_error thrown(code, std::generic_category(), "read");
    EXPECT_EQ(Error::wrap("Failed to read", thrown).kind(), kind) << code;
    // what() of the system error already holds its "read" prefix and the system's text, and
    // wrapping puts the new context in front of the whole.
    EXPECT_EQ(Error::wrap("Failed to read", thrown).long_form(), std::string("Failed to read: ") + thrown.what());
  }
  // A future error is not a system call's code, so no kind is derived from it. A plain
  // runtime_error carries no code either and falls back to Internal, whatever its text says.
  EXPECT_EQ(system_error_kind(std::make_error_code(std::future_errc::no_state)), std::nullopt);
  EXPECT_EQ(Error::wrap("x", std::runtime_error("timed out")).kind(), ErrorKind::Internal);

  // The public variants without a wrapped error stand for a common one.
  EXPECT_EQ(CodeError::config("x").kind(), ErrorKind::Config);
  EXPECT_EQ(CodeError::security("x").kind(), ErrorKind::Refused);
  EXPECT_EQ(CodeError::llm("x").kind(), ErrorKind::Internal);
  EXPECT_EQ(CodeError::serialization("x").kind(), ErrorKind::Serialization);
  EXPECT_EQ(CodeError::cancelled().kind(), ErrorKind::Cancelled);
  // For an Io error the wrapped code decides: EAGAIN makes it transient and ENOENT does not,
  // though both have the variant Io.
  const CodeError busy = CodeError::io(std::system_error(EAGAIN, std::generic_category()));
  EXPECT_EQ(busy.variant(), CodeError::Variant::Io);
  EXPECT_TRUE(busy.transient());
  EXPECT_FALSE(CodeError::io(std::system_error(ENOENT, std::generic_category())).transient());
}

// Variants made from plain text have no source, so callers must expect null there, while Io and
// Serialization hold a wrapped error. An empty message still shows the prefix.
TEST(CodeError, TextKindsHaveNoCauseWrappingKindsDo) {
  auto empty = CodeError::config("");
  EXPECT_EQ(empty.display(), "Config error: ");
  EXPECT_EQ(empty.source(), nullptr);
  EXPECT_EQ(CodeError::tool("bash", "exit 1").source(), nullptr);
  EXPECT_EQ(CodeError::tool("bash", "exit 1").tool_name(), "bash");

  auto io = CodeError::io(std::system_error(std::make_error_code(std::errc::permission_denied)));
  EXPECT_EQ(io.variant(), CodeError::Variant::Io);
  // Fatal on purpose, since the next line dereferences the source.
  ASSERT_NE(io.source(), nullptr);
  EXPECT_EQ(io.display(), "IO error: " + io.source()->message());
  ASSERT_NE(CodeError::serialization("x").source(), nullptr);
}

// source() is the outermost wrapped error and cause() steps inwards until it returns null. The
// display joins the levels with ": ", so "outer" around "inner" reads "outer: inner", while each
// message on its own holds just its level.
TEST(CodeError, InternalShowsTheWrappedErrorWithItsCauses) {
  auto e = CodeError::internal(Error("outer", Error("inner")));
  EXPECT_EQ(e.variant(), CodeError::Variant::Internal);
  EXPECT_EQ(e.display(), "outer: inner");
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->message(), "outer");
  ASSERT_NE(e.source()->cause(), nullptr);
  EXPECT_EQ(e.source()->cause()->message(), "inner");
  EXPECT_EQ(e.source()->cause()->cause(), nullptr);
  // Only the start of the debug text is fixed here, which leaves the form of the wrapped error
  // open.
  EXPECT_EQ(e.debug().rfind("Internal(", 0), 0u);

  EXPECT_EQ(CodeError::internal(Error("alone")).display(), "alone");
  // Error::wrap and the two-argument constructor build the same kind of chain and can be mixed.
  auto deep = CodeError::internal(Error::wrap("a", Error("b", Error("c"))));
  EXPECT_EQ(deep.display(), "a: b: c");
}

// Caught as the one root, a CodeError is its display text with its common
// kind: every generic handler shows what a handler of CodeError shows.
TEST(CodeError, AsAZuvErrorItIsItsDisplayWithTheCommonKind) {
  // display is the full text and detail the bare message without prefix or tool name. In the
  // Internal row detail is just "outer", while the kind comes from the inner Timeout. A
  // cancellation has no prefix, so its two texts are equal.
  struct Case {
    CodeError e;
    const char* display;
    const char* detail;
    ErrorKind kind;
  } cases[] = {
      {CodeError::config("bad key"), "Config error: bad key", "bad key", ErrorKind::Config},
      {CodeError::tool("bash", "exit 1"), "Tool error: bash: exit 1", "exit 1", ErrorKind::Internal},
      {CodeError::security("denied"), "Security error: denied", "denied", ErrorKind::Refused},
      {CodeError::internal(Error("outer", Error::timeout("inner"))), "outer: inner", "outer", ErrorKind::Timeout},
      {CodeError::cancelled("stop"), "stop", "stop", ErrorKind::Cancelled},
  };
  for (const auto& c : cases) {
    try {
      throw c.e;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.display);
      EXPECT_STREQ(e.what(), c.display);
      EXPECT_EQ(e.long_form(), c.display);
      // The chain is already part of the message, so no cause may be exposed: with one, the long
      // form of "outer: inner" would repeat the inner text.
      EXPECT_EQ(e.cause(), nullptr) << c.display;
      EXPECT_EQ(e.kind(), c.kind) << c.display;
      EXPECT_EQ(error_text(e), c.display);
      // error_message finds the short detail even through a reference to the base type, whereas
      // error_text gives the full display.
      EXPECT_EQ(error_message(e), c.detail);
      const Error wrapped = Error::wrap("Team run failed", e);
      EXPECT_EQ(wrapped.long_form(), std::string("Team run failed: ") + c.display);
      EXPECT_EQ(wrapped.kind(), c.kind) << c.display;
      EXPECT_EQ(CodeError::internal(e).display(), c.display);
    }
  }
}

// Three kinds of exception go in: a CodeError comes back with its variant and text, while an Error
// and a standard exception both become Internal, showing the cause chain and what() respectively.
TEST(CodeError, FromCurrentKeepsCodeErrorsAndWrapsTheRest) {
  // Runs the thrower and converts what it throws while the handler is still active. If nothing is
  // thrown, the Config result matches none of the variants expected below, so the test fails.
  auto convert = [](auto thrower) {
    try {
      thrower();
    } catch (...) {
      return CodeError::from_current();
    }
    return CodeError::config("not thrown");
  };
  auto kept = convert([] { throw CodeError::tool("grep", "bad pattern"); });
  EXPECT_EQ(kept.variant(), CodeError::Variant::Tool);
  EXPECT_EQ(kept.display(), "Tool error: grep: bad pattern");

  auto generic = convert([] { throw Error("Agent run failed", Error("stream broke")); });
  EXPECT_EQ(generic.variant(), CodeError::Variant::Internal);
  EXPECT_EQ(generic.display(), "Agent run failed: stream broke");

  auto std_error = convert([] { throw std::runtime_error("plain"); });
  EXPECT_EQ(std_error.variant(), CodeError::Variant::Internal);
  EXPECT_EQ(std_error.display(), "plain");
}

}  // namespace
}  // namespace zuv
