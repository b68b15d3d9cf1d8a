/*
 * Builds a table of server answers, pairing the pieces of each body with the result a reader must
 * get from them. The helpers in `shapes` nest: calls() puts a tool-call list into delta(), delta()
 * fills in chunk(), and data() frames the JSON as an event. They paste their arguments in without
 * escaping, so callers must pass finished JSON. openai_stream_shapes() joins their output into
 * whole bodies and builds a new vector on every call.
 */
#pragma once
// Answers of OpenAI-compatible servers in the shapes hosted and self-hosted
// servers are known to send them, byte for byte, with what each must come to:
// the answer's text, its reasoning and its tool calls. Shared by the tests of
// the client's stream reader and of a whole agent turn.
//
// The calls are to two tools: "lookup" with one string parameter "q", and
// "ping" without parameters.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace zuv::testing {

// `args` holds the parsed arguments, not the string they travel in, so a call sent with "" or "{}"
// is expected as an empty object.
struct ShapeCall {
  std::string name;
  Value args;
  std::optional<std::string> id;  // none: the server gave none, so one is made up
};

struct StreamShape {
  std::string name;
  // Piece boundaries matter in the shapes that cut a body in the middle of a line, character or
  // escape. Joined in order, the pieces give the full body.
  std::vector<std::string> pieces;  // the body, one write each
  bool event_stream = true;         // false: a plain JSON answer (no text events)
  std::string text;
  std::optional<std::string> reasoning;
  std::vector<ShapeCall> calls;
};

// A made-up call id: "call_" and 24 letters or digits.
inline bool made_up_call_id(std::string_view id) {
  // 29 is the 5 characters of "call_" plus the 24 that follow. The size is checked first, so the
  // loop sees exactly 24.
  if (id.size() != 29 || !id.starts_with("call_")) return false;
  for (char c : id.substr(5))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

namespace shapes {

// `choices` may be empty, which gives "choices":[]. `extra` lands right behind the closing
// bracket, so it must be empty or begin with a comma.
inline std::string chunk(const std::string& choices, const std::string& extra = "") {
  return R"({"id":"chatcmpl-s","object":"chat.completion.chunk","created":1,"model":"m","choices":[)" + choices + "]" +
         extra + "}";
}
// `finish` is raw JSON: a string value brings its own quotes, as in R"("stop")", while the default
// is the literal null.
inline std::string delta(const std::string& d, const std::string& finish = "null") {
  return chunk(R"({"index":0,"delta":)" + d + R"(,"logprobs":null,"finish_reason":)" + finish + "}");
}
inline std::string data(const std::string& json) { return "data: " + json + "\n\n"; }
inline std::string calls(const std::string& list) { return data(delta(R"({"tool_calls":)" + list + "}")); }
// Usage travels in a chunk with no choices. With the default of 3 completion tokens the total is 5
// + 3 = 8.
inline std::string usage(int completion = 3) {
  return data(chunk("", R"(,"usage":{"prompt_tokens":5,"completion_tokens":)" + std::to_string(completion) +
                            R"(,"total_tokens":)" + std::to_string(5 + completion) + "}}"));
}
inline const std::string kDone = "data: [DONE]\n\n";

// Each part is a JSON string with its quotes, such as R"("Hello, ")". The first delta carries the
// role and empty content, which must add nothing to the text.
inline std::string text_stream(const std::vector<std::string>& parts) {
  std::string out = data(delta(R"({"role":"assistant","content":""})"));
  for (const auto& p : parts) out += data(delta(R"({"content":)" + p + "}"));
  return out + data(delta("{}", R"("stop")")) + usage() + kDone;
}

// One call to lookup {"q":"x"} with the id call_abc, after some text; `finish`
// is the last chunk's finish_reason member (or nothing).
inline std::string one_call_stream(const std::string& finish_member = R"(,"finish_reason":"tool_calls")") {
  // The arguments arrive as "", then {"q": and then "x"}, which join to {"q":"x"}. Only the first
  // fragment has the id and name; the later ones refer to the call by index. `finish_member`
  // includes its leading comma, so passing "" leaves the member out and the JSON stays valid.
  return data(delta(R"({"role":"assistant","content":""})")) + data(delta(R"({"content":"Checking."})")) +
         calls(R"([{"index":0,"id":"call_abc","type":"function","function":{"name":"lookup","arguments":""}}])") +
         calls(R"([{"index":0,"function":{"arguments":"{\"q\":"}}])") +
         calls(R"([{"index":0,"function":{"arguments":"\"x\"}"}}])") +
         data(chunk(R"({"index":0,"delta":{})" + finish_member + "}")) + usage() + kDone;
}

// Only real line feeds change. An escaped \n inside the JSON is a backslash and a letter, so it
// stays as it is.
inline std::string with_crlf(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// The body cut right after the first byte of each marker's first occurrence.
inline std::vector<std::string> cut_after_first_byte(const std::string& body, const std::vector<std::string>& markers) {
  std::vector<std::size_t> cuts;
  for (const auto& m : markers) {
    const std::size_t at = body.find(m);
    // Throwing on an unknown marker stops a shape from silently losing the cut it is meant to
    // test.
    if (at == std::string::npos) throw std::logic_error("no " + m + " to cut in");
    cuts.push_back(at + 1);
  }
  // Markers may be given in any order, but unique() drops only neighbouring duplicates and the
  // loop below needs rising positions. For the body "abcd" and the markers "c" and "ab", the cuts
  // 3 and 1 become 1 and 3, giving "a", "bc" and "d".
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());  // an empty write would end a chunked body
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t at : cuts) {
    out.push_back(body.substr(from, at - from));
    from = at;
  }
  // The rest after the last cut is a piece too, so n distinct cuts give n + 1 pieces. With no
  // markers the whole body is one piece.
  out.push_back(body.substr(from));
  return out;
}

}  // namespace shapes

// Each entry isolates one habit of a server, and its name says which. To add a streamed shape, use
// `add`; the plain JSON answers at the end are pushed directly because `add` sets event_stream to
// true.
inline std::vector<StreamShape> openai_stream_shapes() {
  using namespace shapes;
  const Value q_x{{"q", "x"}};
  const ShapeCall lookup_x{"lookup", q_x, "call_abc"};
  const std::string done_text = "Hello, all done.";
  std::vector<StreamShape> out;
  auto add = [&](std::string name, std::vector<std::string> pieces, std::string text, std::vector<ShapeCall> calls = {},
                 std::optional<std::string> reasoning = std::nullopt) {
    out.push_back(StreamShape{std::move(name), std::move(pieces), true, std::move(text), std::move(reasoning),
                              std::move(calls)});
  };

  // ---- what servers send and is read well ----
  add("documented text", {text_stream({R"("Hello, ")", R"("all done.")"})}, done_text);
  add("documented call", {one_call_stream()}, "Checking.", {lookup_x});
  // Both the first chunk and the usage chunk have an empty choices list, so a reader must not take
  // the first choice for granted.
  add("choices [] first and last",
      {data(chunk("", R"(,"prompt_filter_results":[{"prompt_index":0,"content_filter_results":{}}])")) +
       text_stream({R"("Hello, all done.")"})},
      done_text);
  {
    // Every chunk here carries a usage member, so its presence cannot be taken as a sign that the
    // answer is over.
    std::string s;
    for (const auto& d : {R"({"role":"assistant","content":"Checking."})",
                          R"({"tool_calls":[{"index":0,"id":"call_abc","function":{"name":"lookup","arguments":"{\"q\":\"x\"}"}}]})"})
      s += data(chunk(std::string(R"({"index":0,"delta":)") + d + "}",
                      R"(,"usage":{"prompt_tokens":5,"completion_tokens":1,"total_tokens":6})"));
    // A null usage must be accepted as well, between chunks that carry real numbers.
    s += data(chunk(R"({"index":0,"delta":{},"finish_reason":"tool_calls"})", R"(,"usage":null)"));
    add("usage in every chunk", {s + usage() + kDone}, "Checking.", {lookup_x});
  }
  // Null content counts as no text, both in the first chunk and after text has arrived, and an
  // empty delta changes nothing.
  add("delta {} and null content",
      {data(delta(R"({"role":"assistant","content":null})")) + data(delta("{}")) +
       data(delta(R"({"content":"Hello, all done."})")) + data(delta(R"({"content":null})")) +
       data(delta("{}", R"("stop")")) + kDone},
      done_text);
  // This and the next three entries send the same complete call and vary only the finish reason.
  // The expected call is the same each time, so it must not depend on "tool_calls" being reported.
  add("tool turn finishing with stop", {one_call_stream(R"(,"finish_reason":"stop")")}, "Checking.", {lookup_x});
  add("tool turn finishing with null", {one_call_stream(R"(,"finish_reason":null)")}, "Checking.", {lookup_x});
  add("tool turn without finish_reason", {one_call_stream("")}, "Checking.", {lookup_x});
  add("tool turn finishing with length", {one_call_stream(R"(,"finish_reason":"length")")}, "Checking.", {lookup_x});
  add("whole call in one chunk",
      {calls(R"([{"index":0,"id":"call_w","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"w\"}"}}])") +
       data(delta("{}", R"("tool_calls")")) + kDone},
      "", {{"lookup", Value{{"q", "w"}}, "call_w"}});
  // Ids are expected back exactly as sent, even without the "call_" prefix that made_up_call_id()
  // looks for.
  add("9-character ids",
      {calls(R"([{"index":0,"id":"D681PevKs","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"a\"}"}}])") +
       calls(R"([{"index":1,"id":"Xq3bT9sLm","type":"function","function":{"name":"ping","arguments":"{}"}}])") +
       data(delta("{}", R"("tool_calls")")) + kDone},
      "", {{"lookup", Value{{"q", "a"}}, "D681PevKs"}, {"ping", Value::object(), "Xq3bT9sLm"}});
  // Fragments must be joined by index, not by arrival. Index 0 gets "", {"q":"zero and "}, while
  // index 1 gets {"q": and "one"} in between.
  add("interleaved calls",
      {calls(R"([{"index":0,"id":"call_i0","type":"function","function":{"name":"lookup","arguments":""}}])") +
       calls(R"([{"index":1,"id":"call_i1","type":"function","function":{"name":"lookup","arguments":"{\"q\":"}}])") +
       calls(R"([{"index":0,"function":{"arguments":"{\"q\":\"zero"}}])") +
       calls(R"([{"index":1,"function":{"arguments":"\"one\"}"}}])") +
       calls(R"([{"index":0,"function":{"arguments":"\"}"}}])") + data(delta("{}", R"("tool_calls")")) + kDone},
      "", {{"lookup", Value{{"q", "zero"}}, "call_i0"}, {"lookup", Value{{"q", "one"}}, "call_i1"}});
  // The two reasoning deltas join to "Think more." and stay apart from the answer's text.
  add("reasoning_content deltas",
      {data(delta(R"({"role":"assistant","content":null,"reasoning_content":"Think "})")) +
       data(delta(R"({"reasoning_content":"more."})")) + data(delta(R"({"content":"Hello, all done."})")) +
       data(delta("{}", R"("stop")")) + kDone},
      done_text, {}, "Think more.");
  // A line that starts with a colon is a comment in an event stream, even when nothing follows the
  // colon.
  add("keep-alive comments",
      {": keep-alive\n\n" + data(delta(R"({"content":"Hello, "})")) + ": OPENROUTER PROCESSING\n\n" +
       data(delta(R"({"content":"all done."})")) + ":\n\n" + data(delta("{}", R"("stop")")) + kDone},
      done_text);
  // The event and id lines belong to the same event as the data line after them, and the text must
  // come out as if they were absent.
  add("event and id lines",
      {"event: message\nid: 1\n" + data(delta(R"({"content":"Hello, all done."})")) + "event: message\nid: 2\n" +
       data(delta("{}", R"("stop")")) + "event: done\n" + kDone},
      done_text);
  {
    std::string s = one_call_stream();
    std::string no_space;
    // Copies the stream while replacing each "data: " with "data:", skipping the 6 characters it
    // matched. After the last match, the remaining "[DONE]" and its line ends are copied by the
    // npos branch. The payloads do not contain "data: " themselves, so only the framing changes.
    for (std::size_t at = 0; at < s.size();) {
      const std::size_t hit = s.find("data: ", at);
      if (hit == std::string::npos) {
        no_space += s.substr(at);
        break;
      }
      no_space += s.substr(at, hit - at) + "data:";
      at = hit + 6;
    }
    add("data: without a space", {no_space}, "Checking.", {lookup_x});
  }
  add("CRLF line ends", {with_crlf(one_call_stream())}, "Checking.", {lookup_x});
  {
    const std::string s = with_crlf(text_stream({R"("Hello, all done.")"}));
    // The match covers CR LF CR LF, so adding 3 lands on the last LF. The first piece ends in CR
    // and the second begins with LF, and a reader that takes a CR as a line end must not count
    // that LF as another one.
    const std::size_t blank_lf = s.find("\r\n\r\n") + 3;  // between the CR and LF of the first blank line
    add("CRLF cut between CR and LF", {s.substr(0, blank_lf), s.substr(blank_lf)}, done_text);
  }
  // The body simply ends after the usage chunk, so the end of input has to complete the answer.
  add("no [DONE] after a text", {data(delta(R"({"content":"Hello, all done."})")) + data(delta("{}", R"("stop")")) + usage()},
      done_text);
  {
    std::string s = one_call_stream();
    // Removes the 14 characters of kDone from the end, which leaves the usage chunk last.
    add("no [DONE] after a call", {s.substr(0, s.size() - kDone.size())}, "Checking.", {lookup_x});
  }
  {
    // Cut inside "ü" and "☃", and inside the escapes \" \\ and \u00fc, of the text and of the arguments.
    const std::string s = data(delta("{\"content\":\"Gr\xC3\xBC\xC3\x9F" "e \xE2\x98\x83 \\\"q\\\" a\\\\b \\u00fc.\"}")) +
                          calls(R"([{"index":0,"id":"call_u","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"\\u00fc\\\\\u2603\"}"}}])") +
                          data(delta("{}", R"("tool_calls")")) + kDone;
    add("bytes split inside characters and escapes",
        shapes::cut_after_first_byte(s, {"\xC3\xBC", "\xE2\x98\x83", "\\\"q", "\\\\b", "\\u00fc.", "\\\\u00fc\\\\\\\\",
                                         "\\u2603"}),
        "Gr\xC3\xBC\xC3\x9F" "e \xE2\x98\x83 \"q\" a\\b \xC3\xBC.",
        {{"lookup", Value{{"q", "\xC3\xBC\\\xE2\x98\x83"}}, "call_u"}});
  }
  // Empty arguments are not valid JSON, yet the call is expected with an empty object.
  add("a no-parameter tool with empty arguments",
      {calls(R"([{"index":0,"id":"call_p","type":"function","function":{"name":"ping","arguments":""}}])") +
       data(delta("{}", R"("tool_calls")")) + kDone},
      "", {{"ping", Value::object(), "call_p"}});

  // ---- what was lost or mismatched before ----
  add("thinking in the content",
      {text_stream({R"("<think>I should greet.")", R"("</think>")", R"("Hello, all done.")"})},
      "<think>I should greet.</think>Hello, all done.");
  // With neither an index nor a second call, the single list entry is the whole call.
  add("whole call without index",
      {data(delta(R"({"role":"assistant","content":"Checking."})")) +
       calls(R"([{"id":"call_n","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"x\"}"}}])") +
       data(delta("{}", R"("tool_calls")")) + kDone},
      "Checking.", {{"lookup", q_x, "call_n"}});
  // Without an index, only the new id shows that the second entry begins another call.
  add("two whole calls without index",
      {calls(R"([{"id":"call_n1","type":"function","function":{"name":"lookup","arguments":"{\"q\":\"1\"}"}}])") +
       calls(R"([{"id":"call_n2","type":"function","function":{"name":"ping","arguments":"{}"}}])") +
       data(delta("{}", R"("tool_calls")")) + kDone},
      "", {{"lookup", Value{{"q", "1"}}, "call_n1"}, {"ping", Value::object(), "call_n2"}});
  // The later fragments have no index, id or name, so they must continue the call opened last: "",
  // {"q": and "f"} join to {"q":"f"}.
  add("fragments without index",
      {calls(R"([{"id":"call_f","type":"function","function":{"name":"lookup","arguments":""}}])") +
       calls(R"([{"function":{"arguments":"{\"q\":"}}])") + calls(R"([{"function":{"arguments":"\"f\"}"}}])") +
       data(delta("{}", R"("tool_calls")")) + kDone},
      "", {{"lookup", Value{{"q", "f"}}, "call_f"}});
  // The two entries share one chunk, and only their places in the list separate them. std::nullopt
  // tells the test to expect a made-up id for each.
  add("two calls without index or id in one list",
      {calls(R"([{"type":"function","function":{"name":"lookup","arguments":"{\"q\":\"1\"}"}},)"
             R"({"type":"function","function":{"name":"ping","arguments":"{}"}}])") +
       data(delta("{}", R"("tool_calls")")) + kDone},
      "", {{"lookup", Value{{"q", "1"}}, std::nullopt}, {"ping", Value::object(), std::nullopt}});
  // The arguments come as a JSON object instead of a string holding JSON, and must give the same
  // kind of value.
  add("arguments as an object",
      {calls(R"([{"index":0,"id":"call_o","type":"function","function":{"name":"lookup","arguments":{"q":"o"}}}])") +
       data(delta("{}", R"("tool_calls")")) + kDone},
      "", {{"lookup", Value{{"q", "o"}}, "call_o"}});
  // Here the index alone separates the calls. The fragment that completes index 0 has no id
  // either, so a missing id must not start a new call.
  add("two calls without ids",
      {calls(R"([{"index":0,"type":"function","function":{"name":"lookup","arguments":""}}])") +
       calls(R"([{"index":0,"function":{"arguments":"{\"q\":\"x\"}"}}])") +
       calls(R"([{"index":1,"type":"function","function":{"name":"ping","arguments":""}}])") +
       data(delta("{}", R"("tool_calls")")) + kDone},
      "", {{"lookup", q_x, std::nullopt}, {"ping", Value::object(), std::nullopt}});
  {
    std::string s;
    // The parts join to {"q":"x"}. Each is pasted inside a JSON string, so its quotes are written
    // as \". All five fragments repeat the id and name, which must neither open another call nor
    // be appended to the name.
    for (const char* part : {"", "{\\\"q\\\"", ":", "\\\"x\\\"", "}"})
      s += calls(std::string(R"([{"index":0,"id":"call_r","type":"function","function":{"name":"lookup","arguments":")") +
                 part + "\"}}]");
    add("id and name on every fragment", {s + data(delta("{}", R"("tool_calls")")) + kDone}, "",
        {{"lookup", q_x, "call_r"}});
  }
  // The body is one JSON object, not events, and its content is a list of parts whose texts join
  // to the expected answer.
  out.push_back(StreamShape{
      "plain answer with content parts",
      {R"({"id":"chatcmpl-p","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":)"
       R"({"role":"assistant","content":[{"type":"text","text":"Hello, "},{"type":"text","text":"all done."}]},)"
       R"("finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})"},
      false, done_text, std::nullopt, {}});
  // Combines three differences from the streamed calls: the call sits in `message` instead of a
  // delta, it has no id, and its arguments are an object. Null content comes to empty text.
  out.push_back(StreamShape{
      "plain answer with a call without id and object arguments",
      {R"({"id":"chatcmpl-p","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":)"
       R"({"role":"assistant","content":null,"tool_calls":[{"type":"function","function":{"name":"lookup",)"
       R"("arguments":{"q":"p"}}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})"},
      false, "", std::nullopt, {{"lookup", Value{{"q", "p"}}, std::nullopt}}});
  return out;
}

}  // namespace zuv::testing
