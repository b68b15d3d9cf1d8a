// A whole run through the real provider clients against a loopback server
// speaking their wire formats: a streamed tool call that runs real bash, then
// the final answer; with extended thinking, the thinking blocks that go back
// with the call.
#include <mutex>

#include "agent_fixture.hpp"
#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "platform/json/json.hpp"
#include "support/http_server.hpp"
#include "support/openai_stream_shapes.hpp"
#include "test_tools.hpp"

namespace zuv::agent::test {
namespace {

using testing::HttpServer;
using testing::Reply;

// Frames each pair as one server-sent event: an `event:` line, a `data:` line and the blank line
// that ends the event. The data must be a single line, as a line break in it would end the field
// early.
std::string anthropic_events(const std::vector<std::pair<std::string, std::string>>& events) {
  std::string out;
  for (const auto& [name, data] : events) out += "event: " + name + "\ndata: " + data + "\n\n";
  return out;
}

// First answer: text in block 0, then a bash call in block 1. The call's input arrives as two
// fragments, `{"command": "echo` and ` wire-ok"}`. Neither is valid JSON alone, so the client must
// join them by block index before parsing. The usage is 30 tokens in and 12 out.
std::string anthropic_tool_stream() {
  return anthropic_events({
      {"message_start",
       R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],)"
       R"("model":"claude-test","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":30,"output_tokens":1}}})"},
      {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Listing files."}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
      {"content_block_start",
       R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"bash","input":{}}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"command\": \"echo"}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":" wire-ok\"}"}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
      {"message_delta",
       R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":12}})"},
      {"message_stop", R"({"type":"message_stop"})"},
  });
}

// Second answer, given once the tool result is in: one text split over two deltas, with 50 tokens
// in and 8 out. The stop reason `end_turn` closes the run.
std::string anthropic_text_stream() {
  return anthropic_events({
      {"message_start",
       R"({"type":"message_start","message":{"id":"msg_2","type":"message","role":"assistant","content":[],)"
       R"("model":"claude-test","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":50,"output_tokens":1}}})"},
      {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"The command printed "}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"wire-ok."}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
      {"message_delta",
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":8}})"},
      {"message_stop", R"({"type":"message_stop"})"},
  });
}

// `choice` is a complete JSON object. `extra` is pasted after the choices array, so it must bring
// its own leading comma.
std::string openai_chunk(const std::string& choice, const std::string& extra = "") {
  return R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-test","choices":[)" +
         choice + "]" + extra + "}\n\n";
}
// Both arguments are raw JSON. A finish reason therefore carries its own quotes, as in
// R"("stop")", while the default is the bare word null.
std::string openai_delta(const std::string& d, const std::string& finish = "null") {
  return openai_chunk(R"({"index":0,"delta":)" + d + R"(,"logprobs":null,"finish_reason":)" + finish + "}");
}
// The usage comes in a chunk of its own with an empty choices array, so a client that always reads
// the first choice would fail on it. The total is the sum of the two counts.
std::string openai_usage(int prompt, int completion) {
  return R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-test","choices":[],)"
         R"("usage":{"prompt_tokens":)" +
         std::to_string(prompt) + R"(,"completion_tokens":)" + std::to_string(completion) +
         R"(,"total_tokens":)" + std::to_string(prompt + completion) + "}}\n\n";
}

// Tests queue the replies before the run, in the order in which the requests will come, and build
// their own AgentLoop around a real client. The fixture's scripted model is not used; its
// executor, workspace, permissions and config are.
class EndToEndTest : public LoopTest {
 protected:
  // GoogleTest makes a new fixture for each test, so request indexes start at 0 in every test.
  HttpServer server;

  // The checks shared by both providers.
  void expect_tool_round_trip(const RunOutcome& out, const std::string& tool_id) {
    // The message is evaluated only on failure. A run without a result holds its error text
    // instead, because run_on stores one or the other.
    ASSERT_TRUE(out.result) << *out.error << " after " << server.request_count() << " requests; events "
                            << ::testing::PrintToString(out.types());
    EXPECT_EQ(out.result->text, "The command printed wire-ok.");
    EXPECT_EQ(out.result->tool_calls_count, 1u);
    auto starts = all_of<events::ToolStart>(out.events);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].id, tool_id);
    EXPECT_EQ(starts[0].name, "bash");
    auto ends = all_of<events::ToolEnd>(out.events);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].exit_code, 0);
    EXPECT_NE(ends[0].output.find("wire-ok"), std::string::npos) << ends[0].output;
    // The deltas of both turns are joined with nothing in between, hence "files.The" below. The
    // result's text, checked above, holds the last turn alone.
    std::string text;
    for (const auto& d : all_of<events::TextDelta>(out.events)) text += d.text;
    EXPECT_EQ(text, "Listing files.The command printed wire-ok.");

    // One request for the prompt and one that carries the tool result. The count is asserted
    // before the second request is read.
    ASSERT_EQ(server.request_count(), 2u);
    // The second request answers the call with the shell's output.
    const std::string second = server.request(1).body;
    EXPECT_NE(second.find(tool_id), std::string::npos);
    EXPECT_NE(second.find("wire-ok"), std::string::npos);
    // The system prompt must go out again with the follow-up, since each request carries the whole
    // conversation.
    EXPECT_NE(second.find("You are ZUV Code"), std::string::npos);
  }
};

TEST_F(EndToEndTest, AnthropicStreamingRun) {
  // The whole stream is handed over as one piece; the OpenAI shapes test below is the one that
  // passes a list of pieces.
  server.enqueue(Reply::sse({anthropic_tool_stream()}));
  server.enqueue(Reply::sse({anthropic_text_stream()}));
  auto client = std::make_shared<llm::AnthropicClient>(
      llm::AnthropicClient("sk-test", "claude-test").with_base_url(server.url()));
  // The tool list has to be in the config before the loop is built from it, so that the requests
  // offer bash to the model.
  config.tools = exec->registry()->definitions();
  AgentLoop loop(client, exec, tools::ToolContext(ws.path()), config);
  auto out = run_on(loop, "list the files");
  expect_tool_round_trip(out, "toolu_1");
  EXPECT_EQ(server.request(0).path(), "/v1/messages");
  const Value first = json::from_str<Value>(server.request(0).body);
  EXPECT_EQ(first["stream"], true);
  EXPECT_EQ(first["messages"][0]["content"][0]["text"], "list the files");
  const auto end = all_of<events::AgentEnd>(out.events).at(0);
  // Input is summed over the turns: 30 + 50 = 80. Output is 12 + 8 = 20: the count in
  // `message_delta` replaces the 1 from `message_start`, as adding them would give 22.
  EXPECT_EQ(end.usage.prompt_tokens, 80u);
  EXPECT_EQ(end.usage.completion_tokens, 20u);
}

TEST_F(EndToEndTest, OpenAiStreamingRun) {
  // Only the chunk that opens the call has its id and name. The later ones are tied to it by index
  // 0, and their fragments `{"command":` and `"echo wire-ok"}` form the arguments when joined. The
  // finish reason comes with an empty delta, then the usage, then the [DONE] mark.
  const std::string first = openai_delta(R"({"role":"assistant","content":""})") +
                            openai_delta(R"({"content":"Listing files."})") +
                            openai_delta(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"bash","arguments":""}}]})") +
                            openai_delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"command\":"}}]})") +
                            openai_delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"echo wire-ok\"}"}}]})") +
                            openai_delta("{}", R"("tool_calls")") + openai_usage(30, 12) + "data: [DONE]\n\n";
  const std::string second = openai_delta(R"({"role":"assistant","content":"The command printed "})") +
                             openai_delta(R"({"content":"wire-ok."})") + openai_delta("{}", R"("stop")") +
                             openai_usage(50, 8) + "data: [DONE]\n\n";
  server.enqueue(Reply::sse({first}));
  server.enqueue(Reply::sse({second}));
  auto client =
      std::make_shared<llm::OpenAiClient>(llm::OpenAiClient("sk-test", "gpt-test").with_base_url(server.url()));
  config.tools = exec->registry()->definitions();
  AgentLoop loop(client, exec, tools::ToolContext(ws.path()), config);
  auto out = run_on(loop, "list the files");
  expect_tool_round_trip(out, "call_1");
  EXPECT_EQ(server.request(0).path(), "/v1/chat/completions");
  // Both turns count: 30 + 12 + 50 + 8 = 100.
  EXPECT_EQ(out.result->usage.total_tokens, 100u);
}

// Notes every call it gets, in the order of the calls.
class RecordingTool : public SimpleTool {
 public:
  // One log is shared by several tools, so the order of calls across different tools is kept as
  // well. The mutex guards `calls` against tools that run at the same time.
  struct Log {
    std::mutex mu;
    std::vector<std::pair<std::string, Value>> calls;
  };
  RecordingTool(std::string name, std::shared_ptr<Log> log) : SimpleTool(std::move(name)), log_(std::move(log)) {}
  platform::Async<tools::ToolOutput> execute(const Value& args, const tools::ToolContext&) const override {
    // The coroutine has no co_await, so the lock is never held across a suspension.
    std::lock_guard lk(log_->mu);
    log_->calls.emplace_back(name(), args);
    // The arguments are echoed so that each result in the next request can be matched to its own
    // call.
    co_return tools::ToolOutput::ok("got " + json::dump(args));
  }

 private:
  std::shared_ptr<Log> log_;
};

// Each shape as the first answer of a run (and, after its calls, a plain
// final answer): the run's text, what the tools received, the events and the
// request that answers the calls.
TEST_F(EndToEndTest, OpenAiStreamShapesInOneTurn) {
  auto received = std::make_shared<RecordingTool::Log>();
  exec->register_dynamic_tool(std::make_shared<RecordingTool>("lookup", received));
  exec->register_dynamic_tool(std::make_shared<RecordingTool>("ping", received));
  // The definitions are read after both tools are registered; taken earlier, the list would lack
  // them.
  config.tools = exec->registry()->definitions();
  const std::string final_answer = openai_delta(R"({"role":"assistant","content":"Done."})") +
                                   openai_delta("{}", R"("stop")") + openai_usage(9, 1) + "data: [DONE]\n\n";
  for (const auto& shape : testing::openai_stream_shapes()) {
    SCOPED_TRACE(shape.name);
    // The tools are registered once for all shapes and keep writing to this log, so the calls of
    // the previous shape must go first.
    received->calls.clear();
    // A server per shape keeps request indexes at 0 and 1 and leaves no unused reply for the next
    // shape.
    HttpServer shape_server;
    // A shape that is not an event stream is one plain JSON body, held in its first piece.
    shape_server.enqueue(shape.event_stream ? Reply::sse(shape.pieces) : Reply::json(200, shape.pieces.at(0)));
    // Queued even for shapes without calls. There it must stay unused, which the request count of
    // 1 confirms.
    shape_server.enqueue(Reply::sse({final_answer}));
    auto client = std::make_shared<llm::OpenAiClient>(llm::OpenAiClient("sk-test", "m").with_base_url(shape_server.url()));
    AgentLoop loop(client, exec, tools::ToolContext(ws.path()), config);
    auto out = run_on(loop, "go");
    ASSERT_TRUE(out.result) << *out.error;
    const bool tools_ran = !shape.calls.empty();

    // The model's answer stands as sent: no continuation is asked for.
    EXPECT_EQ(out.result->text, tools_ran ? "Done." : shape.text);
    EXPECT_EQ(shape_server.request_count(), tools_ran ? 2u : 1u);
    // Message 0 is the user's prompt, so the model's first reply is message 1.
    const llm::Message& first_reply = out.result->messages.at(1);
    EXPECT_EQ(first_reply.text(), shape.text);

    std::vector<std::pair<std::string, Value>> expected;
    for (const auto& c : shape.calls) expected.emplace_back(c.name, c.args);
    // Compares names, parsed arguments and order in one step; a call that was dropped, doubled or
    // swapped fails here.
    EXPECT_EQ(received->calls, expected);

    std::vector<std::string> ids;
    for (const auto& end : all_of<events::ToolEnd>(out.events)) {
      EXPECT_EQ(end.exit_code, 0) << end.output;
      ids.push_back(end.id);
    }
    // The loops below index `shape.calls` by position in `ids`, so the sizes must agree first.
    ASSERT_EQ(ids.size(), shape.calls.size());
    std::vector<std::string> starts;
    for (const auto& start : all_of<events::ToolStart>(out.events)) starts.push_back(start.id);
    // One start per call, with the id its end and result carry; a whole answer announces none.
    EXPECT_EQ(starts, shape.event_stream ? ids : std::vector<std::string>{});
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Some shapes send a call without an id. The run then has to make one up, and it must be of
      // the expected form and differ from the ids before it.
      if (shape.calls[i].id) {
        EXPECT_EQ(ids[i], *shape.calls[i].id);
      } else {
        EXPECT_TRUE(testing::made_up_call_id(ids[i])) << ids[i];
      }
      for (std::size_t j = 0; j < i; ++j) EXPECT_NE(ids[i], ids[j]);
    }
    std::string text;
    for (const auto& d : all_of<events::TextDelta>(out.events)) text += d.text;
    // Only a streamed answer yields text deltas, so a whole JSON reply adds nothing here. The
    // final answer is always streamed and adds "Done." when it was asked for.
    EXPECT_EQ(text, (shape.event_stream ? shape.text : "") + (tools_ran ? "Done." : ""));
    // Without calls there was no second request to look at.
    if (!tools_ran) continue;

    // The next request: the calls under their ids, each answered under the same id.
    const Value next = json::from_str<Value>(shape_server.request(1).body);
    const Value& messages = next["messages"];
    // The system prompt, the user's prompt and the assistant's reply come first, then one message
    // per call: two calls make five messages.
    ASSERT_EQ(messages.size(), 3 + ids.size());
    const Value& reply = messages[2];
    EXPECT_EQ(reply["role"], "assistant");
    EXPECT_EQ(reply["content"], shape.text);
    ASSERT_EQ(reply["tool_calls"].size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const Value& call = reply["tool_calls"][i];
      EXPECT_EQ(call["id"], ids[i]);
      EXPECT_EQ(call["function"]["name"], shape.calls[i].name);
      // On the wire the arguments are a string that holds JSON. Parsing it back compares values,
      // so spacing and key order do not matter.
      EXPECT_EQ(json::from_str<Value>(call["function"]["arguments"].get<std::string>()), shape.calls[i].args);
      const Value& result = messages[3 + i];
      EXPECT_EQ(result["role"], "tool");
      EXPECT_EQ(result["tool_call_id"], ids[i]);
      EXPECT_EQ(result["content"], "got " + json::dump(shape.calls[i].args));
    }
  }
}

// A tool-using turn with extended thinking: the thinking block, as streamed,
// then the call.
std::string anthropic_thinking_tool_stream() {
  // Block 0 gets its thinking in two deltas and its signature in a third, of another type; block 1
  // is the bash call. The client has to gather text and signature into one block for the block to
  // be sent back.
  return anthropic_events({
      {"message_start",
       R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],)"
       R"("model":"claude-test","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":30,"output_tokens":1}}})"},
      {"content_block_start",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"The user wants "}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"a listing.\n"}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQBCkgIARAB/sig=="}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
      {"content_block_start",
       R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_1","name":"bash","input":{}}})"},
      {"content_block_delta",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"command\": \"echo wire-ok\"}"}})"},
      {"content_block_stop", R"({"type":"content_block_stop","index":1})"},
      {"message_delta",
       R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":12}})"},
      {"message_stop", R"({"type":"message_stop"})"},
  });
}

std::shared_ptr<llm::AnthropicClient> thinking_client(const HttpServer& server) {
  auto client = std::make_shared<llm::AnthropicClient>(
      llm::AnthropicClient("sk-test", "claude-test").with_base_url(server.url()));
  // Turns extended thinking on; the value goes out as `budget_tokens` in the request's `thinking`
  // object.
  client->thinking_budget = 2048;
  return client;
}

// With thinking on, the Anthropic API wants the thinking block returned with its signature when a
// tool result follows, so losing or changing it would break the second request.
TEST_F(EndToEndTest, AnthropicThinkingGoesBackWithItsToolCall) {
  server.enqueue(Reply::sse({anthropic_thinking_tool_stream()}));
  server.enqueue(Reply::sse({anthropic_text_stream()}));
  config.tools = exec->registry()->definitions();
  AgentLoop loop(thinking_client(server), exec, tools::ToolContext(ws.path()), config);
  auto out = run_on(loop, "list the files");
  ASSERT_TRUE(out.result) << *out.error;
  EXPECT_EQ(out.result->text, "The command printed wire-ok.");
  std::string text;
  for (const auto& d : all_of<events::TextDelta>(out.events)) text += d.text;
  EXPECT_EQ(text, "The command printed wire-ok.");  // the reasoning is no text delta

  ASSERT_EQ(server.request_count(), 2u);
  const Value second = json::from_str<Value>(server.request(1).body);
  EXPECT_EQ(second["thinking"]["budget_tokens"], 2048);
  // Anthropic takes the system prompt outside `messages`, so the list starts with the user's
  // prompt and the reply is at 1, not at 2 as in the OpenAI requests.
  const Value& reply = second["messages"][1];
  EXPECT_EQ(reply["role"], "assistant");
  ASSERT_EQ(reply["content"].size(), 2u);
  // The dump is compared as text, with keys in alphabetical order. The two deltas must be joined
  // exactly, trailing line break included, and the signature must be unchanged.
  EXPECT_EQ(json::dump(reply["content"][0]),
            R"({"signature":"EqQBCkgIARAB/sig==","thinking":"The user wants a listing.\n","type":"thinking"})");
  EXPECT_EQ(reply["content"][1]["type"], "tool_use");
  EXPECT_EQ(reply["content"][1]["id"], "toolu_1");
  EXPECT_EQ(second["messages"][2]["content"][0]["type"], "tool_result");
}

TEST_F(EndToEndTest, AnthropicWholeReplyRedactedThinkingGoesBack) {
  // Both replies are whole JSON bodies, to match the run below, which has no event listener.
  server.enqueue(Reply::json(
      200, R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-test","content":[)"
           R"({"type":"redacted_thinking","data":"EmwKAhgBEgy3va3pzix/LafPsn4a"},)"
           R"({"type":"tool_use","id":"toolu_9","name":"bash","input":{"command":"echo wire-ok"}}],)"
           R"("stop_reason":"tool_use","usage":{"input_tokens":10,"output_tokens":5}})"));
  server.enqueue(Reply::json(
      200, R"({"id":"msg_2","type":"message","role":"assistant","model":"claude-test","content":[)"
           R"({"type":"text","text":"Done."}],"stop_reason":"end_turn","usage":{"input_tokens":10,"output_tokens":5}})"));
  config.tools = exec->registry()->definitions();
  AgentLoop loop(thinking_client(server), exec, tools::ToolContext(ws.path()), config);
  auto out = run_on(loop, "list the files", false);
  ASSERT_TRUE(out.result) << *out.error;
  EXPECT_EQ(out.result->text, "Done.");
  ASSERT_EQ(server.request_count(), 2u);
  const Value second = json::from_str<Value>(server.request(1).body);
  // A redacted block carries only opaque data, which must go back as it came and stay ahead of the
  // call it belongs to.
  EXPECT_EQ(json::dump(second["messages"][1]["content"]),
            R"([{"data":"EmwKAhgBEgy3va3pzix/LafPsn4a","type":"redacted_thinking"},)"
            R"({"id":"toolu_9","input":{"command":"echo wire-ok"},"name":"bash","type":"tool_use"}])");
}

TEST_F(EndToEndTest, ProviderErrorsEndTheRunOnceTheRetryPolicyGaveUp) {
  // Without a listener: the client's policy makes its one attempt, and the
  // circuit breaker does not ask again what the policy gave up on.
  auto client = std::make_shared<llm::AnthropicClient>(
      llm::AnthropicClient("sk-test", "claude-test").with_base_url(server.url()));
  // No retries still means one attempt, which is the "after 1 attempts" in the expected text.
  client->retry_config.max_retries = 0;
  const std::string busy = R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})";
  // Three replies are queued though one should be used: an unwanted second attempt would get the
  // same 503 and show up in the request count.
  for (int i = 0; i < 3; ++i) server.enqueue(Reply::json(503, busy));
  AgentLoop loop(client, exec, tools::ToolContext(ws.path()), config);
  auto out = run_on(loop, "hi", false);
  // The provider's own answer is in the text the caller sees.
  EXPECT_EQ(out.error, "LLM call failed: LLM API request failed after 1 attempts. Last status: 503 Service "
                       "Unavailable Body: " + busy);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(EndToEndTest, ARequestTheProviderRefusesEndsTheRunAtOnce) {
  // The retry policy is left at its default here, so the single request shows that a 400 ends the
  // run because of its status and not because retries were off.
  auto client = std::make_shared<llm::AnthropicClient>(
      llm::AnthropicClient("sk-test", "claude-test").with_base_url(server.url()));
  const std::string bad = R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})";
  server.enqueue(Reply::json(400, bad));
  AgentLoop loop(client, exec, tools::ToolContext(ws.path()), config);
  auto out = run_on(loop, "hi", false);
  // The expected text is built from the server's URL, as the message names the full endpoint along
  // with the status and the provider's body.
  EXPECT_EQ(out.error,
            "LLM call failed: Anthropic API error at " + server.url() + "/v1/messages (400 Bad Request): " + bad);
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace zuv::agent::test
