// The event-stream framer: line ends, field syntax, joined data lines and
// characters cut by read boundaries, at every split position.
#include <gtest/gtest.h>

#include "platform/sse.hpp"

namespace zuv {
namespace {

using platform::SseEvent;
using platform::SseFramer;

// "event|data|id" per delivered event, for compact comparisons.
std::vector<std::string> frame(const std::string& wire, std::size_t piece) {
  std::vector<std::string> out;
  SseFramer f;
  for (std::size_t i = 0; i < wire.size(); i += piece)
    f.push(std::string_view(wire).substr(i, piece),
           [&](SseEvent ev) { out.push_back(ev.event + "|" + ev.data + "|" + ev.id.value_or("-")); });
  return out;
}

TEST(SseFramer, FramesAsTheStandardSaysAtEverySplit) {
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"LF", "data: a\n\ndata: b\n\n", {"|a|-", "|b|-"}},
      {"CRLF", "data: a\r\n\r\ndata: b\r\n\r\n", {"|a|-", "|b|-"}},
      // (a CR at the very end waits for the next byte, which may be its LF)
      {"lone CR", "data: a\r\rdata: b\r\r:", {"|a|-", "|b|-"}},
      {"mixed ends", "data: a\r\n\ndata: b\n\r\ndata: c\r\r\n", {"|a|-", "|b|-", "|c|-"}},
      {"two data lines joined", "data: {\"a\":\ndata: 1}\n\n", {"|{\"a\":\n1}|-"}},
      {"space after colon optional, only one removed", "data:x\ndata:  y\n\n", {"|x\n y|-"}},
      {"field without colon", "data\n\n", {"||-"}},
      {"event name and id", "event: message_stop\nid: 7\ndata: {}\n\n", {"message_stop|{}|7"}},
      {"no field carries over to the next event", "event: e\nid: 1\ndata: long data line\n\ndata: y\n\n",
       {"e|long data line|1", "|y|-"}},
      {"comments and unknown fields skipped", ": keep-alive\nretry: 5\nfoo: bar\ndata: z\n\n", {"|z|-"}},
      {"event without data is not delivered", "event: ping\n\ndata: after\n\n", {"|after|-"}},
      {"blank lines between events", "\n\n\ndata: a\n\n\n\n", {"|a|-"}},
      {"unfinished last event dropped", "data: a\n\ndata: b\n", {"|a|-"}},
      {"byte order mark at the start", "\xEF\xBB\xBF" "data: a\n\n", {"|a|-"}},
      {"UTF-8 kept whole", "data: \xE2\x82\xAC \xF0\x9F\x98\x80\n\n", {"|\xE2\x82\xAC \xF0\x9F\x98\x80|-"}},
      {"invalid UTF-8 replaced", "data: \xFF!\n\n", {"|\xEF\xBF\xBD!|-"}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece = 1; piece <= c.wire.size(); ++piece)
      EXPECT_EQ(frame(c.wire, piece), c.events) << c.name << ", pieces of " << piece;
  }
}

TEST(SseFramer, CrAtTheEndOfAChunkWaitsForTheNextByte) {
  SseFramer f;
  f.append("data: a\r\n\r");
  EXPECT_FALSE(f.next_event());  // "\r" then "\n" is one line end, not two
  f.append("\n");
  auto ev = f.next_event();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data, "a");
  EXPECT_FALSE(f.next_event());
}

// Once the stream has ended no LF can follow a last CR: it ends its line, and
// so the event of a stream whose lines end in CR alone. Nothing else is
// completed by the end.
TEST(SseFramer, CrAsTheLastByteEndsItsLineOnceTheStreamEnds) {
  struct Case {
    std::string wire;
    std::vector<std::string> events;
    std::string remaining;
  };
  const std::vector<Case> cases = {
      {"data: a\r\rdata: b\r\r", {"|a|-", "|b|-"}, ""},
      {"data: a\r\n\r", {"|a|-"}, ""},
      {"data: a\r", {}, "data: a\r"},
      {"data: a\n\ndata: b\n", {"|a|-"}, "data: b\n"},
      {"data: a\n", {}, "data: a\n"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece = 1; piece <= c.wire.size(); ++piece) {
      SCOPED_TRACE(::testing::Message() << c.wire << ", pieces of " << piece);
      std::vector<std::string> out;
      auto take = [&](const SseEvent& ev) { out.push_back(ev.event + "|" + ev.data + "|" + ev.id.value_or("-")); };
      SseFramer f;
      for (std::size_t i = 0; i < c.wire.size(); i += piece) f.push(std::string_view(c.wire).substr(i, piece), take);
      f.finish(take);
      EXPECT_EQ(out, c.events);
      EXPECT_EQ(f.remaining(), c.remaining);
    }
  }
}

TEST(SseFramer, RemainingIsTheUnfinishedTail) {
  SseFramer f;
  f.append("data: a\n\n{\"whole\":");
  f.append(" \xE2\x82");
  ASSERT_TRUE(f.next_event());
  f.append("\xAC}");
  EXPECT_FALSE(f.next_event());
  EXPECT_EQ(f.remaining(), "{\"whole\": \xE2\x82\xAC}");
}

TEST(SseFramer, LongStreamsStayLinear) {
  // Many events fed in small pieces: the buffer is compacted as it goes.
  std::string wire;
  for (int i = 0; i < 20000; ++i) wire += "data: " + std::to_string(i) + "\n\n";
  SseFramer f;
  int n = 0;
  for (std::size_t i = 0; i < wire.size(); i += 7)
    f.push(std::string_view(wire).substr(i, 7), [&](SseEvent ev) { EXPECT_EQ(ev.data, std::to_string(n++)); });
  EXPECT_EQ(n, 20000);
  EXPECT_EQ(f.remaining(), "");
}

}  // namespace
}  // namespace zuv
