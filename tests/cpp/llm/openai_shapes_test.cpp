// Answers of OpenAI-compatible servers in the shapes they are known to send,
// read by the client's stream reader: over the wire, and fed to the parser in
// small pieces. Each gives the model's text and every call with its arguments
// and an id of its own, announced once.
#include <gtest/gtest.h>

#include <set>

#include "llm/openai.hpp"
#include "support/http_server.hpp"
#include "support/openai_stream_shapes.hpp"
#include "test_util.hpp"

namespace zuv {
namespace {

using llm::OpenAiClient;
using testing::HttpServer;
using testing::Reply;
using testing::StreamShape;

// Reads each sample answer in two ways, through a client talking to a loopback server and by
// feeding the parser directly in pieces of 1, 3 and 64 bytes, and holds both to the same
// expectations. The common ground is a Collected: read_in_pieces builds the same "text:" and
// "start:" trace entries that this check takes from stream_all. A shape is either an event stream,
// whose text and calls must appear as events too, or one whole JSON answer, which must show them
// in the final response alone.
void expect_read_as_shaped(const StreamShape& shape, const llm_test::Collected& got) {
  ASSERT_TRUE(got.done) << ::testing::PrintToString(got.trace);
  const llm::LlmResponse& r = *got.done;
  EXPECT_EQ(r.text(), shape.text);
  EXPECT_EQ(r.message.reasoning_content, shape.reasoning);
  std::string streamed;
  std::vector<std::string> starts;
  for (const auto& t : got.trace) {
    if (t.starts_with("text:")) streamed += t.substr(5);
    if (t.starts_with("start:")) starts.push_back(t.substr(6));
  }
  EXPECT_EQ(streamed, shape.event_stream ? shape.text : "");

  const auto calls = r.tool_calls();
  ASSERT_EQ(calls.size(), shape.calls.size());
  std::set<std::string> ids;
  std::vector<std::string> announced;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].name, shape.calls[i].name);
    EXPECT_EQ(calls[i].args, shape.calls[i].args);
    if (shape.calls[i].id) {
      EXPECT_EQ(calls[i].id, *shape.calls[i].id);
    } else {
      EXPECT_TRUE(testing::made_up_call_id(calls[i].id)) << calls[i].id;
    }
    ids.insert(calls[i].id);
    announced.push_back(calls[i].id + "/" + calls[i].name);
  }
  EXPECT_EQ(ids.size(), calls.size()) << "ids are not unique";
  // A call read from fragments is announced once, with the id it ends with;
  // a whole answer announces none.
  if (shape.event_stream) {
    EXPECT_EQ(starts, announced);
  } else {
    EXPECT_TRUE(starts.empty());
  }
}

// Turns parser events into trace entries. The shape's own pieces are joined first, so the cuts
// depend on the piece size alone. That size must be above zero, or the loop would never advance.
llm_test::Collected read_in_pieces(const StreamShape& shape, std::size_t piece) {
  llm_test::Collected out;
  llm::OpenAiStreamParser p("openai", "m", "u", std::chrono::steady_clock::now());
  std::string body;
  for (const auto& piece_text : shape.pieces) body += piece_text;
  std::vector<llm::StreamEvent> events;
  for (std::size_t i = 0; i < body.size(); i += piece) p.feed(std::string_view(body).substr(i, piece), events);
  // A whole JSON answer has no end mark of its own, so nothing is final until the parser is told
  // that the input is over.
  p.finish(events);
  for (auto& ev : events) {
    if (auto* t = std::get_if<llm::StreamEvent::TextDelta>(&ev.value)) out.trace.push_back("text:" + t->text);
    if (auto* s = std::get_if<llm::StreamEvent::ToolUseStart>(&ev.value))
      out.trace.push_back("start:" + s->id + "/" + s->name);
    if (auto* d = std::get_if<llm::StreamEvent::Done>(&ev.value)) out.done = d->response;
    // The failure text goes into the trace because the check prints the trace when no response
    // came.
    if (auto* f = std::get_if<llm::StreamEvent::Failed>(&ev.value)) out.trace.push_back("failed:" + f->error.message());
  }
  return out;
}

TEST(OpenAiStreamShapes, ReadOverTheWire) {
  const auto shapes = testing::openai_stream_shapes();
  HttpServer server;
  // Replies are queued in the order of the shapes; the loop below must make its calls in that same
  // order, or each answer would be held against the wrong shape.
  for (const auto& shape : shapes)
    server.enqueue(shape.event_stream ? Reply::sse(shape.pieces, std::chrono::milliseconds(5))
                                      : Reply::json(200, shape.pieces.at(0)));
  OpenAiClient c = OpenAiClient("sk-test", "m").with_base_url(server.url());
  c.http = llm_test::test_transport();
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    auto got = llm_test::stream_all(c, {llm::Message::user("x")}, std::nullopt, {});
    EXPECT_TRUE(got.closed);
    expect_read_as_shaped(shape, got);
  }
}

TEST(OpenAiStreamShapes, ReadInSmallPieces) {
  for (const auto& shape : testing::openai_stream_shapes())
    for (std::size_t piece : {1, 3, 64}) {
      // The trace names shape and size, since the same check runs for each pair.
      SCOPED_TRACE(shape.name + " in pieces of " + std::to_string(piece));
      expect_read_as_shaped(shape, read_in_pieces(shape, piece));
    }
}

}  // namespace
}  // namespace zuv
