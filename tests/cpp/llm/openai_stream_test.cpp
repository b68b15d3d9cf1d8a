// The OpenAI-compatible stream: over the wire, and the chunk rules through the parser.
#include <gtest/gtest.h>

#include "llm/openai.hpp"
#include "platform/json/json.hpp"
#include "support/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/openai_stream_shapes.hpp"
#include "test_util.hpp"

namespace zuv {
namespace {

using namespace std::chrono_literals;
using llm::ContentBlock;
using llm::Message;
using llm::OpenAiClient;
using platform::log::Level;
using testing::HttpServer;
using testing::Reply;

// Checks how the OpenAI-compatible stream becomes events and one final response. Most tests build
// wire text with chunk and delta, run it through parse, which drives the parser directly, and
// compare the trace of event strings and the response it returns. Others send the same kind of
// text from a loopback server to the client made here, to cover splitting, resets, cancelling and
// retries. A trace ends in "done" or in one "failed:" entry. Chunks may be read by a quick reader
// or a general one, so several tests put like content through both.
OpenAiClient stream_client_for(const HttpServer& server) {
  OpenAiClient c = OpenAiClient("sk-oa-secret", "gpt-test").with_base_url(server.url());
  c.http = llm_test::test_transport();
  c.retry_config.initial_delay_ms = 1;
  return c;
}

// Wraps one choice in a complete event, blank line included. The body is pasted in raw after
// "index":0, so it must be a list of fields without a trailing comma; it may even close the choice
// and open another. What is passed as extra lands after the choices and must start with its own
// comma.
std::string chunk(const std::string& choice_body, const std::string& extra = "") {
  return R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-test",)"
         R"("system_fingerprint":null,"choices":[{"index":0,)" +
         choice_body + "}]" + extra + "}\n\n";
}
// The finish reason is JSON text, not a plain string: a reason needs its own quotes, as in
// R"("stop")", while the default null is passed bare.
std::string delta(const std::string& d, const std::string& finish = "null") {
  return chunk(R"("delta":)" + d + R"(,"logprobs":null,"finish_reason":)" + finish);
}

// A stream as the chat-completions API documents it, with a tool call and the usage chunk.
std::string documented_chat_stream() {
  // The tool arguments come in three fragments, the first empty, which together give
  // {"path":"a.txt"}. The usage comes after the finish reason, in a chunk with an empty choices
  // list, so a reader that stops at the finish reason would lose the counts.
  return delta(R"({"role":"assistant","content":""})") + delta(R"({"content":"Hel"})") +
         delta("{\"content\":\"lo \xE2\x98\x83\"}") +
         delta(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read","arguments":""}}]})") +
         delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":"}}]})") +
         delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"a.txt\"}"}}]})") +
         delta("{}", R"("tool_calls")") +
         R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-test","choices":[],)"
         R"("usage":{"prompt_tokens":20,"completion_tokens":9,"total_tokens":29,"prompt_tokens_details":{"cached_tokens":4}}})"
         "\n\ndata: [DONE]\n\n";
}

// The events expected from the documented stream. The empty content of the role chunk gives none,
// whereas the empty first arguments do give an "input:" with nothing after it. The finish reason
// and the usage show up in the response alone.
const std::vector<std::string> kTrace = {"text:Hel",      "text:lo \xE2\x98\x83", "start:call_1/read", "input:",
                                         "input:{\"path\":", "input:\"a.txt\"}",   "done"};

// Made-up call ids are random: traces show them as "<made up>".
std::string shown_id(const std::string& id) { return testing::made_up_call_id(id) ? "<made up>" : id; }

// What parse saw, in a form that compares easily: a call ends with either a response or a failure
// set, and the other stays empty.
struct Parsed {
  std::vector<std::string> trace;
  // Unlike the trace, these keep a made-up id as it is, so a test can check that the start and the
  // finished call carry the same one.
  std::vector<std::string> starts;  // "id/name" of each ToolUseStart as sent
  std::optional<llm::LlmResponse> done;
  std::optional<llm::StreamFailure> failure;
};

// The entry for a stream that stops with neither a finish reason nor "[DONE]".
const std::string kEndedEarly = "failed:Stream ended without final response";

// Feeds the wire text in pieces of the given size and lists the resulting events in order. The
// default is larger than the texts used here, so they go in as one piece. An empty text is never
// fed; the parser then just sees the end.
Parsed parse(const std::string& wire, std::size_t piece = 100000) {
  Parsed out;
  llm::OpenAiStreamParser p("openai", "gpt-test", "u", std::chrono::steady_clock::now());
  std::vector<llm::StreamEvent> events;
  for (std::size_t i = 0; i < wire.size(); i += piece) p.feed(std::string_view(wire).substr(i, piece), events);
  // This must follow the last feed: answers without "[DONE]" are completed or failed at this
  // point.
  p.finish(events);
  for (auto& ev : events) {
    if (auto* t = std::get_if<llm::StreamEvent::TextDelta>(&ev.value)) out.trace.push_back("text:" + t->text);
    if (auto* s = std::get_if<llm::StreamEvent::ToolUseStart>(&ev.value)) {
      // Masked here and kept raw in the next line: the trace must equal a fixed list, which a
      // random id would prevent.
      out.trace.push_back("start:" + shown_id(s->id) + "/" + s->name);
      out.starts.push_back(s->id + "/" + s->name);
    }
    if (auto* i = std::get_if<llm::StreamEvent::ToolUseInputDelta>(&ev.value)) out.trace.push_back("input:" + i->text);
    if (auto* d = std::get_if<llm::StreamEvent::Done>(&ev.value)) {
      out.trace.push_back("done");
      out.done = d->response;
    }
    if (auto* f = std::get_if<llm::StreamEvent::Failed>(&ev.value)) {
      out.trace.push_back("failed:" + f->error.message());
      out.failure = f->kind;
    }
  }
  return out;
}

void expect_documented_done(const llm::LlmResponse& r) {
  // The text deltas merge into one block and the call makes the second. The check is fatal because
  // both are indexed below.
  ASSERT_EQ(r.message.content.size(), 2u);
  EXPECT_EQ(r.message.content[0], ContentBlock::text("Hello \xE2\x98\x83"));
  EXPECT_EQ(r.message.content[1], ContentBlock::tool_use("call_1", "read", Value{{"path", "a.txt"}}));
  // The order is prompt, completion, total, cache read, cache write. The nested cached_tokens of 4
  // becomes the cache read count, and as the stream gives no write count it stays absent.
  EXPECT_EQ(r.usage, (llm::TokenUsage{20, 9, 29, 4, std::nullopt}));
  EXPECT_EQ(r.stop_reason, "tool_calls");
  EXPECT_FALSE(r.message.reasoning_content);
  EXPECT_EQ(r.meta->response_id, "chatcmpl-1");
  EXPECT_EQ(r.meta->response_object, "chat.completion.chunk");
  EXPECT_EQ(r.meta->response_model, "gpt-test");
  // The two times differ from run to run, so just their presence is checked.
  EXPECT_TRUE(r.meta->first_token_ms);
  EXPECT_TRUE(r.meta->duration_ms);
}

TEST(OpenAiStream, DocumentedStreamOverTheWire) {
  std::string wire = documented_chat_stream();
  std::string crlf;
  // The same stream with each line feed turned into CR LF, since event streams may use either line
  // ending.
  for (char ch : wire) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  for (const std::string& w : {wire, crlf}) {
    // Split inside an event, inside the snowman and between the CR and LF of a blank line.
    std::size_t snow = w.find("\xE2\x98\x83") + 1;
    // With CR LF the first blank line is four characters, and adding 3 cuts just before its last
    // line feed. With plain line feeds adding 1 cuts between the two. Either way the reader sees
    // an end of event that is not yet complete.
    std::size_t blank = w.find("\r\n\r\n") != std::string::npos ? w.find("\r\n\r\n") + 3 : w.find("\n\n") + 1;
    // Offset 17 falls inside the JSON of the first event; the last one falls after the first of
    // the snowman's three bytes.
    std::vector<std::size_t> cuts = {17, blank, snow};
    // The loop below takes differences between neighbours, so the cuts must ascend: a smaller one
    // after a larger would wrap around to a huge length.
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::string> pieces;
    std::size_t prev = 0;
    for (auto cut : cuts) {
      pieces.push_back(w.substr(prev, cut - prev));
      prev = cut;
    }
    pieces.push_back(w.substr(prev));
    HttpServer server;
    server.enqueue(Reply::sse(pieces, 20ms));
    auto c = stream_client_for(server);
    auto got = llm_test::stream_all(c, {Message::user("x")}, std::nullopt, {});
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(got.trace, kTrace);
    ASSERT_TRUE(got.done);
    expect_documented_done(*got.done);
    EXPECT_EQ(got.done->meta->request_url, server.url() + "/v1/chat/completions");
    // The body is compared as exact text, so its keys are expected in sorted order. The
    // include_usage option is what asks the server for the closing usage chunk.
    EXPECT_EQ(server.request(0).body,
              R"({"messages":[{"content":"x","role":"user"}],"model":"gpt-test","stream":true,)"
              R"("stream_options":{"include_usage":true}})");
  }
}

// A byte sequence must never be handed out half read. The text event waits for the end of its
// chunk, so both characters arrive together in one piece however the bytes were cut.
TEST(OpenAiStream, CharactersSplitAcrossChunksArriveWhole) {
  std::string wire = delta("{\"content\":\"\xE2\x98\x83\xF0\x9F\x98\x80\"}") + "data: [DONE]\n\n";
  std::size_t at = wire.find("\xE2\x98\x83");
  // The snowman takes three bytes from the start position and the emoji four after it, so cuts at
  // 1 and 2 split the first, and cuts at 4 and 5 the second.
  for (std::size_t cut : {at + 1, at + 2, at + 4, at + 5}) {
    std::vector<std::string> trace;
    llm::OpenAiStreamParser p("p", "m", "u", std::chrono::steady_clock::now());
    std::vector<llm::StreamEvent> events;
    p.feed(wire.substr(0, cut), events);
    // No finish is needed: the text ends in "[DONE]", and the events are already there after this
    // feed.
    p.feed(wire.substr(cut), events);
    for (auto& ev : events)
      if (auto* t = std::get_if<llm::StreamEvent::TextDelta>(&ev.value)) trace.push_back(t->text);
    EXPECT_EQ(trace, std::vector<std::string>{"\xE2\x98\x83\xF0\x9F\x98\x80"}) << cut;
  }
  // At one byte per piece each boundary in the stream is tried once, line ends and characters
  // alike.
  for (std::size_t piece : {1, 2, 5}) EXPECT_EQ(parse(documented_chat_stream(), piece).trace, kTrace) << piece;
}

TEST(OpenAiStream, TextRules) {
  // Growing snapshots give only the new part; a character stream keeps every character.
  auto snap = parse(delta(R"({"content":"He"})") + delta(R"({"content":"Hello"})") +
                    delta(R"({"content":"Hello world"})") + "data: [DONE]\n\n");
  // "Hello" is longer than the answer so far and starts with all of it, so it is taken as a
  // snapshot and "llo" alone is new.
  EXPECT_EQ(snap.trace, (std::vector<std::string>{"text:He", "text:llo", "text: world", "done"}));
  EXPECT_EQ(snap.done->text(), "Hello world");
  auto chars = parse(delta(R"({"content":"H"})") + delta(R"({"content":"e"})") + delta(R"({"content":"l"})") +
                     delta(R"({"content":"l"})") + delta(R"({"content":"o"})") + "data: [DONE]\n\n");
  EXPECT_EQ(chars.done->text(), "Hello");
  auto laugh = parse(delta(R"({"content":"ha"})") + delta(R"({"content":"ha"})") + "data: [DONE]\n\n");
  // The second "ha" equals the answer so far without going beyond it, and is therefore taken as
  // new text. Treating it as a snapshot would lose half of the laugh.
  EXPECT_EQ(laugh.done->text(), "haha");

  // The role chunk's empty content sends nothing but marks the first token.
  auto role = parse(delta(R"({"role":"assistant","content":""})") + "data: [DONE]\n\n");
  // An empty delta must not reach the receiver as a text event.
  EXPECT_EQ(role.trace, (std::vector<std::string>{"done"}));
  EXPECT_TRUE(role.done->meta->first_token_ms);
  // No empty text block is left in the message either.
  EXPECT_TRUE(role.done->message.content.empty());

  // Only the delta's content counts when a choice carries both; a whole message alone counts.
  auto both = parse(chunk(R"("message":{"content":"M"},"delta":{"content":"D"})") +
                    chunk(R"("message":{"content":"DM","tool_calls":[{"id":"m1","function":{"name":"f","arguments":"{}"}}]})") +
                    "data: [DONE]\n\n");
  // In the first chunk the delta wins over the message, giving "D". The second has no delta; its
  // message "DM" continues that text, so "M" is sent. The call in this message gives no start
  // event.
  EXPECT_EQ(both.trace, (std::vector<std::string>{"text:D", "text:M", "done"}));
  EXPECT_EQ(both.done->text(), "DM");
  // The call is in the response although the trace did not announce it.
  EXPECT_EQ(both.done->tool_calls().size(), 1u);

  // Reasoning is gathered without events; later null finish reasons keep the one read.
  auto reasoning = parse(delta(R"({"reasoning_content":"think "})") + delta(R"({"reasoning_content":"more"})") +
                         delta(R"({"content":"A"})", R"("stop")") + delta("{}") + "data: [DONE]\n\n");
  EXPECT_EQ(reasoning.trace, (std::vector<std::string>{"text:A", "done"}));
  EXPECT_EQ(reasoning.done->message.reasoning_content, "think more");
  // The last chunk carries a null finish reason, which must not wipe out the "stop" read before
  // it.
  EXPECT_EQ(reasoning.done->stop_reason, "stop");

  // Second choices are ignored; comment and event lines are skipped, "data:" needs no blank.
  auto two = parse(chunk(R"("delta":{"content":"one"}},{"index":1,"delta":{"content":"two"})") +
                   ": keep-alive\nevent: x\ndata:{\"choices\":[{\"delta\":{\"content\":\"no\"}}]}\n\n" +
                   "data: [DONE]\n\n");
  // The second event has no index on its choice and still counts as the answer, which is why "no"
  // follows "one".
  EXPECT_EQ(two.done->text(), "oneno");
}

// Chunks of every shape read alike, whether they are of the commonest form or
// not: escapes, spacing, fields given twice, unknown and misshapen values.
TEST(OpenAiStream, ChunkShapes) {
  // One chunk and what is left of it in the response. A chunk that is skipped does not fail the
  // stream: the answer is then simply empty.
  struct Case {
    const char* chunk;
    const char* text;  // the answer's text; "" when the chunk is skipped
    // In the order id, finish reason, reasoning; an empty optional means that the response must
    // not have the value.
    std::optional<std::string> id, stop, reasoning;
  };
  // Two rules run through the rows. A chunk is taken whole or not at all: bad JSON after the
  // content, such as "u":nul, drops the content as well. And a known key given twice spoils the
  // chunk, while an unknown one given twice does not. Of two choices without an index the first is
  // taken. Unknown values may have any valid form, but they must be valid: 01, a raw tab in a
  // string or the escape \x are refused.
  const Case cases[] = {
      {R"({"id":"c1","object":"chat.completion.chunk","created":17,"model":"m","choices":[{"index":0,"delta":{"content":"plain"},"logprobs":null,"finish_reason":null}]})",
       "plain", "c1", std::nullopt, std::nullopt},
      {"{ \"id\" : \"c2\" ,\t\"choices\" : [ { \"delta\" : { \"content\" : \"a\\n\\\"b\\\\/\\/\" } } ] }", "a\n\"b\\//",
       "c2", std::nullopt, std::nullopt},
      {R"({"choices":[{"delta":{"content":"\u00e9t\u00e9"}}]})", "\xC3\xA9t\xC3\xA9", std::nullopt, std::nullopt,
       std::nullopt},
      {R"({"choices":[{"delta":{"con\u0074ent":"escaped key"}}]})", "escaped key", std::nullopt, std::nullopt,
       std::nullopt},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", "", std::nullopt, std::nullopt, std::nullopt},
      {R"({"id":null,"id":"twice","choices":[{"delta":{"content":"a"}}]})", "", std::nullopt, std::nullopt,
       std::nullopt},
      {R"({"x":1,"x":2,"choices":[{"delta":{"content":"unknown twice"}}]})", "unknown twice", std::nullopt,
       std::nullopt, std::nullopt},
      {R"({"choices":[{"delta":{"content":"nested"},"logprobs":{"content":[{"token":"n"}]}}]})", "nested",
       std::nullopt, std::nullopt, std::nullopt},
      {R"({"created":01,"choices":[{"delta":{"content":"bad number"}}]})", "", std::nullopt, std::nullopt,
       std::nullopt},
      {R"({"created":-1.5e+3,"flag":true,"none":null,"fp":"fp_1","choices":[{"delta":{"content":"scalars"}}]})",
       "scalars", std::nullopt, std::nullopt, std::nullopt},
      {R"({"choices":[{"delta":{"content":"trailing"}}]} x)", "", std::nullopt, std::nullopt, std::nullopt},
      {R"({"choices":[{"delta":{"content":"nul"}}],"u":nul})", "", std::nullopt, std::nullopt, std::nullopt},
      {R"({"choices":[{"delta":{"content":5}}]})", "", std::nullopt, std::nullopt, std::nullopt},
      {R"({"choices":null})", "", std::nullopt, std::nullopt, std::nullopt},
      {R"({"id":"no choices"})", "", std::nullopt, std::nullopt, std::nullopt},
      {R"({"id":"c3","choices":[]})", "", "c3", std::nullopt, std::nullopt},
      {R"({"choices":[{"message":null,"delta":null,"finish_reason":"length"}]})", "", std::nullopt, "length",
       std::nullopt},
      {R"({"choices":[{"delta":{"role":"assistant","reasoning_content":"why","content":"both","tool_calls":null},"finish_reason":"stop"}]})",
       "both", std::nullopt, "stop", "why"},
      {R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}}]})", "first", std::nullopt,
       std::nullopt, std::nullopt},
      {R"({"choices":[{"delta":{"content":"with usage"}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
       "with usage", std::nullopt, std::nullopt, std::nullopt},
      {"{\"choices\":[{\"delta\":{\"content\":\"tab\there\"}}]}", "", std::nullopt, std::nullopt, std::nullopt},
      {R"({"fp":"q\"\\\/","choices":[{"delta":{"content":"escapes passed over"}}]})", "escapes passed over",
       std::nullopt, std::nullopt, std::nullopt},
      {R"({"fp":"\u0041","choices":[{"delta":{"content":"unicode passed over"}}]})", "unicode passed over",
       std::nullopt, std::nullopt, std::nullopt},
      {R"({"fp":"\x","choices":[{"delta":{"content":"bad escape"}}]})", "", std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The end mark is added to each row, so even a skipped chunk is followed by a finished
    // response that can be checked.
    auto got = parse(std::string("data: ") + c.chunk + "\n\ndata: [DONE]\n\n");
    ASSERT_TRUE(got.done) << c.chunk;
    std::vector<std::string> trace = {"done"};
    // True for a non-empty text; an empty one must leave no "text:" entry at all.
    if (*c.text) trace.insert(trace.begin(), std::string("text:") + c.text);
    EXPECT_EQ(got.trace, trace) << c.chunk;
    EXPECT_EQ(got.done->text(), c.text) << c.chunk;
    // For the row with the id given twice this also shows that nothing from a skipped chunk is
    // kept.
    EXPECT_EQ(got.done->meta->response_id, c.id) << c.chunk;
    EXPECT_EQ(got.done->stop_reason, c.stop) << c.chunk;
    EXPECT_EQ(got.done->message.reasoning_content, c.reasoning) << c.chunk;
  }
  // The first id, object and model given are kept; a later chunk's are not.
  auto ids = parse(delta(R"({"content":"a"})") +
                   R"(data: {"id":"later","object":"o2","model":"m2","choices":[{"delta":{"content":"b"}}]})" "\n\n"
                   "data: [DONE]\n\n");
  // The first chunk comes from delta, which writes this id; "later" in the second one is passed
  // over.
  EXPECT_EQ(ids.done->meta->response_id, "chatcmpl-1");
  EXPECT_EQ(ids.done->meta->response_object, "chat.completion.chunk");
  EXPECT_EQ(ids.done->meta->response_model, "gpt-test");
  // A different id does not make it another answer: its text is still added.
  EXPECT_EQ(ids.done->text(), "ab");
}

// Fragments of several calls may be mixed and arrive out of order. The parser has to give each to
// its call, announce that call once its name is known, and list the calls in the right order at
// the end.
TEST(OpenAiStream, ToolCallFragments) {
  auto frag = [](const std::string& f) { return delta(R"({"tool_calls":[)" + f + "]}"); };
  // Index 1 first, a late name, repeated id and name (one start each), an id
  // never sent for index 2 (one is made up, the same in its start and its call).
  auto p = parse(frag(R"({"index":1,"id":"b","function":{"name":"second","arguments":"{\"n\":"}})") +
                 frag(R"({"index":0,"function":{"arguments":"{}"}})") +
                 frag(R"({"index":0,"id":"a","function":{"name":"first"}})") +
                 frag(R"({"index":1,"id":"b","function":{"name":"second","arguments":"2}"}})") +
                 frag(R"({"index":2,"function":{"name":"third","arguments":""}})") + "data: [DONE]\n\n");
  // Call 1 has its name at once and starts first. Call 0 gets arguments before its name, so its
  // input comes ahead of its start. When "b" and "second" are repeated, just the new arguments
  // give an event.
  EXPECT_EQ(p.trace, (std::vector<std::string>{"start:b/second", "input:{\"n\":", "input:{}", "start:a/first",
                                               "input:2}", "start:<made up>/third", "input:", "done"}));
  auto calls = p.done->tool_calls();
  ASSERT_EQ(calls.size(), 3u);
  // The calls are ordered by index, not by arrival: "b" came first but stands second.
  EXPECT_EQ(calls[0].id, "a");
  EXPECT_EQ(calls[0].args, Value::object());
  // The two fragments {"n": and 2} are joined before they are parsed; neither is valid JSON alone.
  EXPECT_EQ(calls[1].args, (Value{{"n", 2}}));
  EXPECT_TRUE(testing::made_up_call_id(calls[2].id)) << calls[2].id;
  // The third start must carry the very id the finished call has, since a receiver matches the two
  // by it.
  EXPECT_EQ(p.starts[2], calls[2].id + "/third");

  // A fragment without "index" belongs to the call its id names, else to the
  // call being read, else it starts a new one; the chunk's text is kept.
  auto unindexed = parse(chunk(R"("delta":{"content":"kept","tool_calls":[{"function":{"name":"f"}}]})") +
                         frag(R"({"id":"x","function":{"arguments":"{\"a\":"}})") +
                         frag(R"({"id":"y","function":{"name":"g","arguments":"{}"}})") +
                         frag(R"({"id":"x","function":{"arguments":"1}"}})") +
                         frag(R"({"function":{"arguments":""}},{"function":{"name":"h"}})") + "data: [DONE]\n\n");
  // The name f starts a call with a made-up id. The id "x" is unknown when it comes, so its
  // fragment goes to f, the call being read. "y" then opens a new call, and the second "x" finds
  // its way back to f. A further name without an id opens a call of its own.
  EXPECT_EQ(unindexed.trace, (std::vector<std::string>{"text:kept", "start:<made up>/f", "input:{\"a\":", "start:y/g",
                                                       "input:{}", "input:1}", "input:", "start:<made up>/h", "done"}));
  calls = unindexed.done->tool_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "f");
  // The halves of these arguments came before and after call "y", so this holds just if "x" was
  // remembered for f.
  EXPECT_EQ(calls[0].args, (Value{{"a", 1}}));
  EXPECT_TRUE(testing::made_up_call_id(calls[0].id));  // announced before the server's id came: it stays
  EXPECT_EQ(calls[1].id, "y");
  EXPECT_EQ(calls[1].args, Value::object());
  EXPECT_EQ(calls[2].name, "h");
  // Two ids made up in one answer must differ, or results could not be told apart.
  EXPECT_NE(calls[0].id, calls[2].id);

  // Empty ids and names repeated after the first change nothing; arguments given as an object are the arguments.
  auto repeated = parse(frag(R"({"index":0,"id":"k","function":{"name":"f","arguments":""}})") +
                        frag(R"({"index":0,"id":"","function":{"name":"","arguments":{"b":[1,"two"]}}})") +
                        "data: [DONE]\n\n");
  // Arguments sent as an object are turned into compact JSON text, so the receiver gets the same
  // kind of input event as for a string.
  EXPECT_EQ(repeated.trace, (std::vector<std::string>{"start:k/f", "input:", "input:{\"b\":[1,\"two\"]}", "done"}));
  EXPECT_EQ(repeated.done->tool_calls()[0].id, "k");
  // The second fragment has an empty id and name; taking them as values would have erased "k" and
  // "f".
  EXPECT_EQ(repeated.done->tool_calls()[0].name, "f");
  EXPECT_EQ(repeated.done->tool_calls()[0].args, Value::parse(R"({"b":[1,"two"]})"));

  // Text comes first in the answer whatever the order of arrival.
  auto order = parse(frag(R"({"index":0,"id":"t","function":{"name":"f","arguments":"{}"}})") +
                     delta(R"({"content":"late text"})") + "data: [DONE]\n\n");
  // The call arrived first, but the text takes the first place in the message.
  EXPECT_EQ(order.done->message.content[0], ContentBlock::text("late text"));
}

// The same chunk read once as is and once with a key the quick reader cannot
// take (an escape), which leaves the whole chunk to the general reader.
void expect_read_alike(const std::string& chunk_text, const std::string& more) {
  // The chunk must hold an object with at least one field: the added key ends in a comma and goes
  // right after the first brace, and without a brace it would land at the very front.
  std::string general = chunk_text;
  // The escape spells the key x, which is unknown and ignored, so it changes the way the chunk is
  // read but not its meaning.
  general.insert(general.find('{') + 1, R"("\u0078":0,)");
  const std::string end = "data: [DONE]\n\n";
  // The further chunk shows the state left behind: had one reader opened a call the other did not,
  // this fragment would land differently.
  auto a = parse(chunk_text + more + end);
  auto b = parse(general + more + end);
  EXPECT_EQ(a.trace, b.trace) << chunk_text;
  // Both responses are dereferenced below, so the test of this chunk stops here if either is
  // missing.
  ASSERT_TRUE(a.done && b.done) << chunk_text;
  // Ids made up in the two runs are random and would differ even when the readers agree, so they
  // are masked in both responses first.
  for (auto* done : {&*a.done, &*b.done})
    for (auto& block : done->message.content)
      if (auto* u = std::get_if<ContentBlock::ToolUse>(&block.value)) u->id = shown_id(u->id);
  EXPECT_EQ(a.done->message, b.done->message) << chunk_text;
  EXPECT_EQ(a.done->usage, b.done->usage) << chunk_text;
}

// Tool-call and usage chunks of every shape read as the general reader reads them.
TEST(OpenAiStream, ChunksReadAlikeEitherWay) {
  // Values for tool_calls, pasted in raw, which is why some are not lists at all. No result is
  // stated for them: the check is that both readers agree, be it on taking the chunk or on
  // skipping it.
  const char* const calls[] = {
      R"([{"index":0,"id":"call_1","type":"function","function":{"name":"read","arguments":""}}])",
      R"([{"index":0,"function":{"arguments":"{\"file_path\":\"/tmp/a \\\\ b\\n\\\"q\\\"\"}"}}])",
      R"([ { "index" : 3 , "id" : "x" , "function" : { "name" : "n" , "arguments" : "{}" } } ])",
      R"([{"index":0,"id":"a","function":{"name":"f"}},{"index":1,"id":"b","function":{"name":"g","arguments":"[1]"}}])",
      R"([{"index":0,"id":null,"function":null}])",
      R"([{"index":0,"id":"i","function":{"name":null,"arguments":null}}])",
      R"([{"index":0,"function":{}}])",
      R"([{"index":0,"function":{"arguments":"\u0041\u00e9"}}])",
      R"([{"index":0,"extra":{"nested":[1]},"function":{"name":"f"}}])",
      R"([{"index":0,"function":{"name":"f","extra":[true]}}])",
      R"([{"indexes":1,"i":2,"index":0,"ids":"x","function":{"names":"n","name":"f","argument":"a","arguments":"{}"}}])",
      R"([{"index":0,"type":"function","flag":false,"n":-1.5e3,"function":{"name":"f","weight":2}}])",
      R"([{"index":0,"index":1,"function":{"name":"f"}}])",
      R"([{"index":0,"id":"a","id":"b","function":{"name":"f"}}])",
      R"([{"index":0,"function":{"name":"f"},"function":{"name":"g"}}])",
      R"([{"index":0,"function":{"name":"f","name":"g"}}])",
      R"([{"function":{"name":"no index"}}])",
      R"([{"id":"call_n","function":{"name":"no index","arguments":"{}"}},{"function":{"name":"g"}}])",
      R"([{"index":null,"id":"z","function":{"name":"f"}}])",
      R"([{"index":0,"id":"","function":{"name":"","arguments":""}}])",
      R"([{"index":0,"function":{"name":"f","arguments":{"a":{"b":1}}}}])",
      R"([{"index":0,"function":{"name":"f","arguments":null}}])",
      R"([{"index":0,"function":{"name":"f","arguments":[1]}}])",
      R"([{"index":"0","function":{"name":"f"}}])",
      R"([{"index":01,"function":{"name":"f"}}])",
      R"([{"index":1.0,"function":{"name":"f"}}])",
      R"([{"index":-1,"function":{"name":"f"}}])",
      R"([{"index":1e1,"function":{"name":"f"}}])",
      R"([{"index":99999999999999999999,"function":{"name":"f"}}])",
      R"([{"index":123456789012345678,"function":{"name":"big"}}])",
      R"([{"index":0,"function":{"name":5}}])",
      R"([{"index":0,"function":{"name":"f"}},])",
      R"([{"index":0,"function":"f"}])",
      R"([])",
      R"(null)",
      R"({"index":0})",
  };
  // The text "t" beside the calls shows whether the chunk was taken or skipped as a whole. The "!"
  // that follows goes to index 0 and shows which call, if any, was left there.
  for (const char* c : calls)
    expect_read_alike(chunk(std::string(R"("delta":{"content":"t","tool_calls":)") + c + R"(},"finish_reason":null)"),
                      delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"!"}}]})"));
  // Values for the usage field: with and without details, null, empty, given twice, negative, too
  // large, or not an object.
  const char* const usages[] = {
      R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})",
      R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"prompt_tokens_details":{"cached_tokens":1}})",
      R"({"prompt_tokens_details":{"cached_tokens":null,"audio_tokens":0},"total_tokens":7})",
      R"({"prompt_tokens_details":null})",
      R"({"prompt_tokens_details":{}})",
      R"({})",
      R"(null)",
      R"({"prompt_tokens":1,"completion_tokens_details":{"reasoning_tokens":0}})",
      R"({"prompt_tokens":1,"prompt_tokens":2})",
      R"({"prompt_tokens_details":{"cached_tokens":1,"cached_tokens":2}})",
      R"({"prompt_tokens":null})",
      R"({"prompt_tokens":1.5})",
      R"({"prompt_tokens":-1})",
      R"({"prompt_tokens":"1"})",
      R"({"total_tokens":99999999999999999999})",
      R"([1,2,3])",
      R"({"prompt_tokens":1,})",
  };
  // The usage sits beside an empty choices list, as in the closing chunk of a real stream; the
  // text after it shows that reading goes on.
  for (const char* u : usages)
    expect_read_alike(std::string(R"(data: {"id":"u","choices":[],"usage":)") + u + "}\n\n", delta(R"({"content":"x"})"));
  // What the first shapes give, so that both readers are not wrong alike.
  auto first = parse(delta(std::string(R"({"tool_calls":)") + calls[0] + "}") +
                     delta(std::string(R"({"tool_calls":)") + calls[1] + "}") + "data: [DONE]\n\n");
  EXPECT_EQ(first.trace, (std::vector<std::string>{"start:call_1/read", "input:",
                                                   "input:{\"file_path\":\"/tmp/a \\\\ b\\n\\\"q\\\"\"}", "done"}));
  // Two layers of escapes are undone. Decoding the chunk gives the arguments text, in which the
  // backslash, the line feed and the quotes are still escaped; parsing that text gives the path
  // itself.
  EXPECT_EQ(first.done->tool_calls()[0].args, (Value{{"file_path", "/tmp/a \\ b\n\"q\""}}));
  auto counted = parse(std::string(R"(data: {"choices":[],"usage":)") + usages[1] + "}\n\ndata: [DONE]\n\n");
  // The nested cached_tokens of 1 is the fourth number here.
  EXPECT_EQ(counted.done->usage, (llm::TokenUsage{1, 2, 3, 1, std::nullopt}));
}

// An end of input without "[DONE]" has several meanings, told apart by what was read before it: a
// finish reason, a whole JSON answer left in the buffer, or neither. The log is cleared between
// the parts so that each sees its own warnings.
TEST(OpenAiStream, StreamsWithoutDone) {
  testing::LogCapture logs(Level::Warn);
  // A clean end after a finish_reason is a whole answer ...
  auto finished = parse(delta(R"({"content":"half"})") + delta("{}", R"("stop")"));
  EXPECT_EQ(finished.trace, (std::vector<std::string>{"text:half", "done"}));
  EXPECT_EQ(finished.done->stop_reason, "stop");
  auto warns = logs.at(Level::Warn);
  // Exactly one warning, as the next lines look at the first; a second would mean the end was
  // handled twice.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].message, "OpenAI-compatible stream ended without [DONE]; finalizing buffered response");
  EXPECT_EQ(testing::LogCapture::field_text(warns[0], "provider"), "openai");
  EXPECT_EQ(testing::LogCapture::field_text(warns[0], "model"), "gpt-test");
  // ... without one it is cut short and fails.
  logs.clear();
  auto partial = parse(delta(R"({"content":"half"})"));
  EXPECT_EQ(partial.trace, (std::vector<std::string>{"text:half", kEndedEarly}));
  // Incomplete marks an answer that broke off, as opposed to a transport error or an error the
  // server reported.
  EXPECT_EQ(partial.failure, llm::StreamFailure::Incomplete);
  EXPECT_FALSE(partial.done);
  // A failed stream must not also claim in the log that it was finalised.
  EXPECT_FALSE(logs.contains(Level::Warn, "finalizing buffered response"));

  // A plain answer where a stream was expected.
  logs.clear();
  auto plain = parse(R"({"id":"chatcmpl-x","object":"chat.completion","model":"gpt-4o","choices":[{"message":)"
                     R"({"content":"whole","reasoning_content":"r","tool_calls":[{"id":"c","function":{"name":"f",)"
                     R"("arguments":"{\"a\":1}"}}]},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})");
  // There is no text event, although the answer has text: a body without event framing is read at
  // the end, and its content goes straight into the response.
  EXPECT_EQ(plain.trace, (std::vector<std::string>{"done"}));
  EXPECT_EQ(plain.done->text(), "whole");
  EXPECT_EQ(plain.done->tool_calls()[0].args, (Value{{"a", 1}}));
  EXPECT_EQ(plain.done->message.reasoning_content, "r");
  // The counts come from the same object as the message, not from a separate chunk.
  EXPECT_EQ(plain.done->usage.total_tokens, 5u);
  EXPECT_EQ(plain.done->stop_reason, "stop");
  EXPECT_EQ(plain.done->meta->response_id, "chatcmpl-x");
  EXPECT_EQ(plain.done->meta->response_object, "chat.completion");
  EXPECT_TRUE(logs.contains(Level::Warn, "ended without [DONE]"));

  // A bare last chunk without usage is applied, its tool-call fragments discarded.
  auto bare = parse(delta(R"({"content":"a"})") +
                    R"({"choices":[{"delta":{"content":"b","tool_calls":[{"index":0,"function":{"name":"f"}}]},)"
                    R"("finish_reason":"stop"}]})");
  // The leftover text has no "data:" in front, yet its content is still sent as an event, and its
  // finish reason lets the call end well.
  EXPECT_EQ(bare.trace, (std::vector<std::string>{"text:a", "text:b", "done"}));
  EXPECT_TRUE(bare.done->tool_calls().empty());

  // A last event without its blank line: dropped when others were read ...
  auto last = parse(delta(R"({"content":"a"})", R"("stop")") + delta(R"({"content":"b"})").substr(0, 40));
  EXPECT_EQ(last.done->text(), "a");
  // ... and alone it gives nothing.
  logs.clear();
  std::string only = delta(R"({"content":"a"})");
  // Removing two characters takes the line feeds off, so the JSON is complete but the event is
  // never closed.
  auto lone = parse(only.substr(0, only.size() - 2));
  EXPECT_EQ(lone.trace, (std::vector<std::string>{kEndedEarly}));
  ASSERT_EQ(logs.at(Level::Warn).size(), 1u);
  EXPECT_EQ(logs.at(Level::Warn)[0].message, "OpenAI-compatible stream ended without any parseable events");
  // The warning carries the text that was left unread, so the log shows what the server sent.
  EXPECT_EQ(testing::LogCapture::field_text(logs.at(Level::Warn)[0], "trailing").substr(0, 6), "data: ");

  logs.clear();
  auto empty = parse("");
  EXPECT_EQ(empty.trace, (std::vector<std::string>{kEndedEarly}));
  ASSERT_EQ(logs.at(Level::Warn).size(), 1u);
  // With no input at all the warning is the same, with an empty field.
  EXPECT_EQ(testing::LogCapture::field_text(logs.at(Level::Warn)[0], "trailing"), "");

  // Trailing text is shown up to 400 characters.
  logs.clear();
  parse(std::string(1000, 'z'));
  // A thousand characters go in and the log keeps the first 400, which bounds the size of the
  // entry.
  EXPECT_EQ(testing::LogCapture::field_text(logs.at(Level::Warn)[0], "trailing"), std::string(400, 'z'));

  // After "[DONE]" nothing more is sent.
  auto after = parse(delta(R"({"content":"a"})") + "data: [DONE]\n\n" + delta(R"({"content":"b"})") + "data: [DONE]\n\n");
  // The parser is fed one more text and one more end mark, and still gives a single "done".
  EXPECT_EQ(after.trace, (std::vector<std::string>{"text:a", "done"}));
}

TEST(OpenAiStream, ResetAfterTextFailsTheCall) {
  HttpServer server;
  // The pause gives the client time to read the text first; a TCP reset may discard data that has
  // arrived but was not yet read.
  server.enqueue(Reply::chunked_head(200, {{"Content-Type", "text/event-stream"}})
                     .chunk(delta(R"({"content":"so far"})"))
                     .pause(50ms)
                     .reset());
  auto c = stream_client_for(server);
  testing::LogCapture logs(Level::Warn);
  auto got = llm_test::stream_all(c, {Message::user("x")}, std::nullopt, {});
  EXPECT_TRUE(got.closed);
  // Fatal, because both entries are indexed next: the text, then the failure.
  ASSERT_EQ(got.trace.size(), 2u);
  EXPECT_EQ(got.trace[0], "text:so far");
  // A search from the end limited to position 0 tests for a prefix. The rest of the message comes
  // from the transport and is not fixed.
  EXPECT_EQ(got.trace[1].rfind("failed:Stream error: ", 0), 0u) << got.trace[1];
  EXPECT_EQ(got.failure, llm::StreamFailure::Transport);
  // The text that did arrive is not turned into an answer.
  EXPECT_FALSE(got.done);
  EXPECT_TRUE(logs.contains(Level::Error, "Stream error: "));
  // A broken connection is not treated as a stream that ended without its mark, so the buffered
  // text is not finalised.
  EXPECT_FALSE(logs.contains(Level::Warn, "ended without [DONE]"));
}

TEST(OpenAiStream, ErrorPayloadsFailTheCall) {
  struct Case {
    const char* name;
    std::string payload;
    // The text expected after "failed:".
    std::string error;
  };
  // The message is led by the type, or by the code if there is no type, be it a string or a number
  // such as 502; with neither it stands alone. An error may also sit beside the choices or inside
  // one, and a finish reason "error" is a failure even without any error object.
  const std::vector<Case> cases = {
      {"type and message", R"({"error":{"message":"The server is overloaded","type":"server_error","param":null,"code":null}})",
       "server_error: The server is overloaded"},
      {"code for a missing type", R"({"error":{"message":"Rate limited","code":"rate_limit_exceeded"}})",
       "rate_limit_exceeded: Rate limited"},
      {"number code", R"({"error":{"message":"Bad gateway","code":502}})", "502: Bad gateway"},
      {"message alone", R"({"error":{"message":"boom"}})", "boom"},
      {"plain text", R"({"error":"upstream went away"})", "upstream went away"},
      {"a chunk carrying an error", R"({"choices":[],"error":{"message":"The server had an error"}})",
       "The server had an error"},
      {"a chunk with a choice and an error",
       R"({"id":"c","choices":[{"index":0,"delta":{"content":"x"}}],"error":{"message":"late","type":"server_error"}})",
       "server_error: late"},
      {"a choice that ends in error",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"error","error":{"message":"Provider returned error"}}]})",
       "Provider returned error"},
      {"a choice that ends in error without one",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"error"}]})",
       "OpenAI-compatible server ended the answer with finish_reason \"error\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Mid-stream, after text: the error ends the call and what follows is not applied.
    auto mid = parse(delta(R"({"content":"so far"})") + "data: " + c.payload + "\n\n" + delta(R"({"content":"more"})") +
                     "data: [DONE]\n\n");
    // For the chunk that has both a choice and an error, this also shows that its text "x" is not
    // sent. The failure is the last entry although more text and "[DONE]" follow.
    EXPECT_EQ(mid.trace, (std::vector<std::string>{"text:so far", "failed:" + c.error}));
    // Provider means that the server itself reported the failure, over a connection that worked.
    EXPECT_EQ(mid.failure, llm::StreamFailure::Provider);
    // As the whole body, without event framing.
    auto bare = parse(c.payload);
    // Without the "data:" framing the payload is seen at the end of input, and it must give the
    // same error text.
    EXPECT_EQ(bare.trace, (std::vector<std::string>{"failed:" + c.error}));
  }
  // Over the wire, the error reaches the receiver as the last event.
  HttpServer server;
  // This payload has spaces after its colons, unlike the table above, so the error is not found by
  // a fixed spelling.
  server.enqueue(Reply::sse({delta(R"({"content":"a"})"),
                             "data: {\"error\": {\"message\": \"Overloaded\", \"type\": \"overloaded_error\"}}\n\n"}));
  auto c = stream_client_for(server);
  auto got = llm_test::stream_all(c, {Message::user("x")}, std::nullopt, {});
  EXPECT_EQ(got.trace, (std::vector<std::string>{"text:a", "failed:overloaded_error: Overloaded"}));
}

// Only the choice of index 0 is the answer: the others' text, calls and
// finish reasons are passed over, whichever reader reads the chunk.
TEST(OpenAiStream, ChoicesOtherThanTheFirstAreNotTheAnswer) {
  // A call with an index of 0 inside its own list. If the choice around it were taken for the
  // answer, the call would appear in the response.
  const std::string call1 =
      R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"write","arguments":"{}"}}]})";
  auto second = [](const std::string& choice_body) {
    std::string c = chunk(choice_body);
    // Nine characters are replaced, the length of "index":0. The first match is the index of the
    // choice, because chunk writes it ahead of the body; the index of a tool call further on stays
    // 0.
    return c.replace(c.find(R"("index":0)"), 9, R"("index":1)");
  };
  auto p = parse(delta(R"({"role":"assistant","content":"first "})") +
                 second(R"("delta":{"content":"second"},"finish_reason":null)") +
                 second(R"("delta":)" + call1 + R"(,"finish_reason":"tool_calls")") +
                 R"(data: {"choices":[{"index":1,"delta":{"content":"also second"}},{"index":0,"delta":{"content":"only"},)"
                 R"("content_filter_results":{}}]})" "\n\n" +
                 delta("{}", R"("stop")") + "data: [DONE]\n\n");
  // In the mixed chunk the choice with index 1 is listed first, so the index decides and not the
  // place in the list.
  EXPECT_EQ(p.trace, (std::vector<std::string>{"text:first ", "text:only", "done"}));
  ASSERT_TRUE(p.done);
  EXPECT_EQ(p.done->text(), "first only");
  EXPECT_TRUE(p.done->tool_calls().empty());
  // The other choice ended with "tool_calls"; had that been taken, the reason would not be "stop"
  // or calls would be expected.
  EXPECT_EQ(p.done->stop_reason, "stop");
}

// A stream with choices of other indexes only holds no answer: the call fails
// saying so, with or without "[DONE]".
TEST(OpenAiStream, AStreamWithoutChoiceZeroFails) {
  auto second = [](const std::string& d, const std::string& finish = "null") {
    std::string c = delta(d, finish);
    // The same replacement as in the test before, on an event that also sets the finish reason.
    return c.replace(c.find(R"("index":0)"), 9, R"("index":1)");
  };
  const std::string body = second(R"({"role":"assistant","content":""})") + second(R"({"content":"other"})") +
                           second("{}", R"("stop")");
  const std::string failed =
      "failed:OpenAI-compatible stream has no choice with index 0 (the answer): only choices of other indexes came";
  // The second wire lacks the end mark. The "stop" in it belongs to choice 1 and must not make it
  // count as a finished answer.
  for (const std::string& wire : {body + "data: [DONE]\n\n", body}) {
    auto p = parse(wire);
    EXPECT_EQ(p.trace, (std::vector<std::string>{failed}));
    // The stream was complete, so this is put down to the server and not reported as Incomplete.
    EXPECT_EQ(p.failure, llm::StreamFailure::Provider);
  }
}

// A refusal's fragments are the answer's text, by either reader, and the
// stop reason says it was a refusal; an empty refusal fails the call.
TEST(OpenAiStream, ARefusalIsTheTextMarkedByItsStopReason) {
  auto p = parse(delta(R"({"role":"assistant","content":null,"refusal":""})") + delta(R"({"refusal":"No, "})") +
                 delta(R"({"content":null,"refusal":"caf\u00e9."})") + delta("{}", R"("stop")") + "data: [DONE]\n\n");
  // The empty refusal gives no event, and the null contents beside the fragments do not count as
  // text. The fragment with an escape is decoded like normal content.
  EXPECT_EQ(p.trace, (std::vector<std::string>{"text:No, ", "text:caf\xC3\xA9.", "done"}));
  ASSERT_TRUE(p.done);
  EXPECT_EQ(p.done->text(), "No, caf\xC3\xA9.");
  // The server said "stop"; the refusal replaces that reason, or a caller could not tell it from a
  // normal answer.
  EXPECT_EQ(p.done->stop_reason, "refusal");
  // An empty refusal field is enough to mark the answer as refused. With no text to show, the call
  // fails rather than return an empty answer.
  auto empty = parse(delta(R"({"role":"assistant","refusal":""})") + delta("{}", R"("stop")") + "data: [DONE]\n\n");
  EXPECT_EQ(empty.trace,
            (std::vector<std::string>{"failed:The model refused to answer (stop reason \"refusal\") and gave no text"}));
  // A whole answer given in place of the stream.
  auto whole = parse(R"({"id":"x","object":"chat.completion","model":"m","choices":[{"index":0,"message":)"
                     R"({"role":"assistant","content":null,"refusal":"I can't."},"finish_reason":"stop"}],)"
                     R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
  ASSERT_TRUE(whole.done);
  EXPECT_EQ(whole.done->text(), "I can't.");
  // The same replacement applies when the refusal sits in a whole message instead of in deltas.
  EXPECT_EQ(whole.done->stop_reason, "refusal");
}

// A character outside the BMP whose two surrogate escapes come in two
// events is joined; a half without its partner becomes U+FFFD, and nothing
// around it is lost.
TEST(OpenAiStream, SurrogateHalvesCutBetweenEventsAreJoined) {
  // The emoji is U+1F600, in surrogates D83D and DE00: 0x10000 plus 0x3D times 0x400 plus 0x200.
  // The other string is U+FFFD, the replacement character.
  const std::string smile = "\xF0\x9F\x98\x80", bad = "\xEF\xBF\xBD";
  // The text goes into the JSON string as it is, so an escape in a raw literal reaches the parser
  // as an escape.
  auto content = [](const std::string& t) { return delta(R"({"content":")" + t + R"("})"); };
  struct Case {
    const char* name;
    std::string wire;
    std::vector<std::string> trace;
    std::string text;
  };
  // A high half at the end of a chunk is held back while the text before it is sent. The next text
  // then either completes it or turns it into U+FFFD in front of its own; if none comes, the
  // replacement is sent alone before the end. In the last row the halves follow U+10FFFF and are
  // not joined: each becomes a U+FFFD.
  const std::vector<Case> cases = {
      {"a pair cut between two events", content(R"(Smile \uD83D)") + content(R"(\uDE00 ok)"),
       {"text:Smile ", "text:" + smile + " ok"}, "Smile " + smile + " ok"},
      {"read by the general reader",
       content(R"(Smile \uD83D)") + chunk(R"("delta":{"content":"\uDE00 ok"},"content_filter_results":{"hate":{}})"),
       {"text:Smile ", "text:" + smile + " ok"}, "Smile " + smile + " ok"},
      {"a pair in one event", content(R"(a\uD83D\uDE00b)"), {"text:a" + smile + "b"}, "a" + smile + "b"},
      {"a high half without its low", content(R"(a\uD83D)") + content("b"), {"text:a", "text:" + bad + "b"},
       "a" + bad + "b"},
      {"a high half before other text", content(R"(a\uD83Dz\u00e9)"), {"text:a" + bad + "z\xC3\xA9"}, "a" + bad + "z\xC3\xA9"},
      {"a low half alone", content(R"(\uDE00x)"), {"text:" + bad + "x"}, bad + "x"},
      {"a high half last", content(R"(a\uD83D)"), {"text:a", "text:" + bad}, "a" + bad},
      {"beside a character the marks would stand for", content(R"(\uDBFF\uDFFF\uD83D)") + content(R"(\uDE00)"),
       {"text:\xF4\x8F\xBF\xBF" + bad, "text:" + bad}, "\xF4\x8F\xBF\xBF" + bad + bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte at a time cuts inside the escapes as well, and must give the same events as a
    // single piece. The type is written out because the list needs elements of one type.
    for (std::size_t piece : {std::size_t{1}, std::size_t{100000}}) {
      auto p = parse(c.wire + delta("{}", R"("stop")") + "data: [DONE]\n\n", piece);
      std::vector<std::string> want = c.trace;
      // The rows leave out the end, which is the same for each.
      want.push_back("done");
      EXPECT_EQ(p.trace, want);
      ASSERT_TRUE(p.done);
      // The joined text is checked apart from the trace, since the response is built up separately
      // from the events.
      EXPECT_EQ(p.done->text(), c.text);
    }
  }
  // Tool arguments and reasoning alike.
  auto p = parse(delta(R"({"reasoning_content":"hm \uD83D"})") + delta(R"({"reasoning_content":"\uDE00"})") +
                 delta(R"({"tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"write","arguments":"{\"q\":\"\uD83D"}}]})") +
                 delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"\uDE00\"}"}}]})") + delta("{}", R"("tool_calls")") +
                 "data: [DONE]\n\n");
  // The reasoning gives no event. The first arguments stop before the held half, and the emoji
  // opens the second.
  EXPECT_EQ(p.trace, (std::vector<std::string>{"start:c1/write", "input:{\"q\":\"", "input:" + smile + "\"}", "done"}));
  ASSERT_TRUE(p.done);
  EXPECT_EQ(p.done->message.reasoning_content, "hm " + smile);
  // The arguments parse correctly just if the pair was joined inside them; a replacement on each
  // side would change the value.
  EXPECT_EQ(p.done->tool_calls().at(0).args, (Value{{"q", smile}}));
}

TEST(OpenAiStream, OneChunkOverTwoDataLinesIsJoined) {
  // The JSON is cut between two "data:" lines (the second without the blank);
  // joined with a line feed it reads as one chunk.
  const std::string wire = "data: {\"choices\":[{\"index\":0,\n" R"(data:"delta":{"content":"joined"},"finish_reason":null}]})" "\n\n" +
                           delta("{}", R"("stop")") + "data: [DONE]\n\n";
  // Small pieces also cut through the second "data:" itself, so it has to be recognised across
  // feeds.
  for (std::size_t piece : {1, 3, 100000}) {
    auto got = parse(wire, piece);
    EXPECT_EQ(got.trace, (std::vector<std::string>{"text:joined", "done"})) << piece;
  }
  HttpServer server;
  // Twenty characters end within the first data line, before the line break that joins the two.
  server.enqueue(Reply::sse({wire.substr(0, 20), wire.substr(20)}, 20ms));
  auto c = stream_client_for(server);
  auto got = llm_test::stream_all(c, {Message::user("x")}, std::nullopt, {});
  ASSERT_TRUE(got.done);
  EXPECT_EQ(got.done->text(), "joined");
}

// A cancelled call is no answer: what arrived before the cancellation is not
// finalised into a Done, and the abort is not reported as a stream error.
TEST(OpenAiStream, CancelledStreamEndsWithoutDone) {
  HttpServer server;
  // After one event the server goes silent and keeps the connection open, so the body has no end
  // of its own that could finish the call.
  server.enqueue(Reply::chunked_head(200, {{"Content-Type", "text/event-stream"}})
                     .chunk(delta(R"({"content":"so far"})"))
                     .stall());
  auto c = stream_client_for(server);
  // Captured from Debug up, so both the error and the warning ruled out below would be seen.
  testing::LogCapture logs(Level::Debug);
  platform::CancellationToken token;
  // What is returned covers the time after the first event, which is why "so far" is not in its
  // trace.
  auto rest = llm_test::first_events_then(c, server, 1, &token);
  EXPECT_TRUE(rest.closed);
  // The call just closes: there is no response, and the empty trace below shows that there is no
  // failure event either.
  EXPECT_FALSE(rest.done);
  EXPECT_TRUE(rest.trace.empty());
  EXPECT_FALSE(logs.contains(Level::Error, "Stream error: "));
  EXPECT_FALSE(logs.contains(Level::Warn, "ended without [DONE]"));
}

TEST(OpenAiStream, FailingStatusesAndSendFailures) {
  HttpServer server;
  // The header asks for a wait of a twentieth of a second before the next try.
  server.enqueue(Reply::json(429, "wait", {{"Retry-After", "0.05"}}));
  server.enqueue(Reply::sse({documented_chat_stream()}));
  server.enqueue(Reply::json(404, "missing"));
  auto c = stream_client_for(server);
  // The client's own first delay is set to a minute, so the call below stays quick just if the
  // wait from the Retry-After header is used in its place.
  c.retry_config.initial_delay_ms = 60000;
  // This one call uses up two replies: the 429 and, on the retry, the stream.
  EXPECT_TRUE(llm_test::stream_all(c, {Message::user("x")}, std::nullopt, {}).done);
  try {
    llm_test::stream_all(c, {Message::user("x")}, std::nullopt, {});
    FAIL() << "no error";
  } catch (const Error& e) {
    // The third reply is a 404, which is not tried again. An error status throws before any event
    // is given, and the message holds the address, the status and the body.
    EXPECT_EQ(e.message(), "OpenAI API error at " + server.url() + "/v1/chat/completions (404 Not Found): missing");
  }
  // Nothing is expected to listen on port 1, so the connection is refused at once.
  c.base_url = "http://127.0.0.1:1";
  ::testing::internal::CaptureStderr();
  try {
    llm_test::stream_all(c, {Message::user("x")}, std::nullopt, {});
    FAIL() << "no error";
  } catch (const Error& e) {
    // The phrase appears twice because two layers each put it in front of the error; the address
    // and the cause follow.
    EXPECT_EQ(e.message().rfind("Failed to send streaming request: Failed to send streaming request to ", 0), 0u);
    // The underlying error stays attached, so a caller can still look at the reason for the
    // failure.
    EXPECT_NE(e.cause(), nullptr);
  }
  // Reading the text also ends the capture begun before the call. The failure must reach the
  // caller as an exception alone, with nothing printed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace zuv
