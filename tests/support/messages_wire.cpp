/*
 * Builds fixed assistant answers around a caller's model name and text. The stream form sends the
 * text as a single delta between the opening and closing events, and the body form holds the same
 * answer as one object. Both end with the same stop reason and token counts, so a test can expect
 * equal results from either.
 */
#include "support/messages_wire.hpp"

#include "platform/json/json.hpp"

namespace zuv::testing {

namespace {

// The blank line ends the event. `data` must be a single line, because a line break inside it
// would start a new field.
std::string sse(const std::string& name, const std::string& data) { return "event: " + name + "\ndata: " + data + "\n\n"; }

}  // namespace

// `model` is pasted between quotes unescaped, so it must not contain quotes or backslashes. `text`
// goes through the JSON writer, which adds the quotes and escapes. Output tokens start at 1 and
// message_delta raises them to 3, the number the body form reports.
std::string messages_text_stream(const std::string& model, const std::string& text) {
  return sse("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
                              R"("content":[],"model":")" + model +
                                  R"(","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":4,"output_tokens":1}}})") +
         sse("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
         sse("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
                                        json::to_string(Value(text)) + "}}") +
         sse("content_block_stop", R"({"type":"content_block_stop","index":0})") +
         sse("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                              R"("usage":{"output_tokens":3}})") +
         sse("message_stop", R"({"type":"message_stop"})");
}

std::string messages_text_body(const std::string& model, const std::string& text) {
  return json::to_string(Value{{"id", "msg_1"},
                               {"type", "message"},
                               {"role", "assistant"},
                               {"model", model},
                               {"content", Value::array({Value{{"type", "text"}, {"text", text}}})},
                               {"stop_reason", "end_turn"},
                               {"stop_sequence", nullptr},
                               {"usage", Value{{"input_tokens", 4}, {"output_tokens", 3}}}});
}

}  // namespace zuv::testing
