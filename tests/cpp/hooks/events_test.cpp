/*
 * Checks how hook events are turned into JSON. A table pairs events with their kind and the exact
 * text expected, and one test walks it, comparing the output byte by byte and then parsing the
 * expected text to tie event_type to json_name. The remaining tests cover what the table leaves
 * out: the other error types, debug names, invalid UTF-8, session id lookup and the usage writer
 * called directly.
 */
#include "hooks/events.hpp"

#include <gtest/gtest.h>

#include "platform/json/writer.hpp"

namespace zuv::hooks {
namespace {

// The json member is the complete expected output, so a change in field order or spacing fails the
// case even if the JSON means the same.
struct JsonCase {
  const char* label;
  HookEvent event;
  HookEventType type;
  std::string json;
};

std::vector<JsonCase> json_cases() {
  std::vector<JsonCase> cases;
  // The args are given as timeout, command but expected as command, timeout: keys inside a Value
  // come out sorted, while the event's own fields keep a fixed order.
  cases.push_back({"pre_tool_use",
                   PreToolUseEvent{"s1", "bash", Value{{"timeout", 5}, {"command", "ls"}}, "/w", {"read", "grep"}},
                   HookEventType::PreToolUse,
                   R"({"event_type":"pre_tool_use","payload":{"session_id":"s1","tool":"bash",)"
                   R"("args":{"command":"ls","timeout":5},"working_directory":"/w","recent_tools":["read","grep"]}})"});
  // An absent optional is written as null; the key is not left out.
  cases.push_back({"post_tool_use without exit code",
                   PostToolUseEvent{"s1", "read", Value{{"file_path", "a.txt"}}, {true, "text", std::nullopt, 12}},
                   HookEventType::PostToolUse,
                   R"({"event_type":"post_tool_use","payload":{"session_id":"s1","tool":"read",)"
                   R"("args":{"file_path":"a.txt"},"result":{"success":true,"output":"text","exit_code":null,)"
                   R"("duration_ms":12}}})"});
  cases.push_back({"post_tool_use with negative exit code",
                   PostToolUseEvent{"s1", "bash", Value::object(), {false, "", -1, 0}}, HookEventType::PostToolUse,
                   R"({"event_type":"post_tool_use","payload":{"session_id":"s1","tool":"bash","args":{},)"
                   R"("result":{"success":false,"output":"","exit_code":-1,"duration_ms":0}}})"});
  cases.push_back({"generate_start without system prompt",
                   GenerateStartEvent{"s2", "hi", std::nullopt, "anthropic", "m1", {"read"}},
                   HookEventType::GenerateStart,
                   R"({"event_type":"generate_start","payload":{"session_id":"s2","prompt":"hi",)"
                   R"("system_prompt":null,"model_provider":"anthropic","model_name":"m1","available_tools":["read"]}})"});
  // An empty list must be written as [], and negative token counts pass through unchanged.
  cases.push_back({"generate_end without tool calls",
                   GenerateEndEvent{"s2", "hi", "hello", {}, {-3, 4, 1}, 99}, HookEventType::GenerateEnd,
                   R"({"event_type":"generate_end","payload":{"session_id":"s2","prompt":"hi","response_text":"hello",)"
                   R"("tool_calls":[],"usage":{"prompt_tokens":-3,"completion_tokens":4,"total_tokens":1},)"
                   R"("duration_ms":99}})"});
  // Args of nullptr stand for a JSON null, in contrast to the empty object used for the negative
  // exit code.
  cases.push_back({"generate_end with tool calls",
                   GenerateEndEvent{"s2", "p", "r", {{"read", Value{{"path", "x"}}}, {"ls", nullptr}}, {1, 2, 3}, 0},
                   HookEventType::GenerateEnd,
                   R"({"event_type":"generate_end","payload":{"session_id":"s2","prompt":"p","response_text":"r",)"
                   R"("tool_calls":[{"name":"read","args":{"path":"x"}},{"name":"ls","args":null}],)"
                   R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"duration_ms":0}})"});
  cases.push_back({"session_start", SessionStartEvent{"s3", std::string("sys"), "openai", "m2"},
                   HookEventType::SessionStart,
                   R"({"event_type":"session_start","payload":{"session_id":"s3","system_prompt":"sys",)"
                   R"("model_provider":"openai","model_name":"m2"}})"});
  // Uses the limits of the integer types. The smallest 32-bit int is spelled as -2147483647 - 1
  // because 2147483648 does not fit an int literal. The duration is the largest unsigned 64-bit
  // value, which would come out as -1 if it were written as signed.
  cases.push_back({"session_end", SessionEndEvent{"s3", -2147483647 - 1, 7, 18446744073709551615ull},
                   HookEventType::SessionEnd,
                   R"({"event_type":"session_end","payload":{"session_id":"s3","total_tokens":-2147483648,)"
                   R"("total_tool_calls":7,"duration_ms":18446744073709551615}})"});
  // Sets one optional and leaves the other empty, so a mix-up of version and description would
  // show.
  cases.push_back({"skill_load", SkillLoadEvent{"review", {"read", "grep"}, std::string("1.0"), std::nullopt, -5},
                   HookEventType::SkillLoad,
                   R"({"event_type":"skill_load","payload":{"skill_name":"review","tool_names":["read","grep"],)"
                   R"("version":"1.0","description":null,"loaded_at":-5}})"});
  cases.push_back({"skill_unload", SkillUnloadEvent{"review", {}, 40}, HookEventType::SkillUnload,
                   R"({"event_type":"skill_unload","payload":{"skill_name":"review","tool_names":[],)"
                   R"("duration_ms":40}})"});
  cases.push_back({"pre_prompt with escapes", PrePromptEvent{"s4", "say \"hi\"\n\ttab\x01", std::nullopt, 3},
                   HookEventType::PrePrompt,
                   R"({"event_type":"pre_prompt","payload":{"session_id":"s4","prompt":"say \"hi\"\n\ttab\u0001",)"
                   R"("system_prompt":null,"message_count":3}})"});
  cases.push_back({"post_response", PostResponseEvent{"s5", "done \xc3\xa9", 2, {10, 20, 30}, 5},
                   HookEventType::PostResponse,
                   R"({"event_type":"post_response","payload":{"session_id":"s5","response_text":"done )"
                   "\xc3\xa9"
                   R"(","tool_calls_count":2,"usage":{"prompt_tokens":10,"completion_tokens":20,"total_tokens":30},)"
                   R"("duration_ms":5}})"});
  cases.push_back({"on_error with null context",
                   OnErrorEvent{"s6", ErrorType::PermissionDenied, "denied", nullptr}, HookEventType::OnError,
                   R"({"event_type":"on_error","payload":{"session_id":"s6","error_type":"permission_denied",)"
                   R"("error_message":"denied","context":null}})"});
  return cases;
}

TEST(HookEventJson, EveryKindWritesCompactJsonInFieldOrder) {
  for (const auto& c : json_cases()) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.event.event_type(), c.type);
    // Compares text and not parsed values, because parsing would lose the field order.
    EXPECT_EQ(c.event.to_json(), c.json);
    // The text is valid JSON whose event_type names the kind.
    auto parsed = Value::parse(c.json);
    EXPECT_EQ(parsed["event_type"], json_name(c.type));
  }
}

TEST(HookEventJson, AllErrorTypesAndEventTypeNames) {
  const std::pair<ErrorType, const char*> errors[] = {{ErrorType::ToolFailure, "tool_failure"},
                                                      {ErrorType::LlmFailure, "llm_failure"},
                                                      {ErrorType::PermissionDenied, "permission_denied"},
                                                      {ErrorType::Timeout, "timeout"},
                                                      {ErrorType::Other, "other"}};
  for (auto [type, text] : errors) {
    HookEvent e = OnErrorEvent{"s", type, "m", Value{{"k", 1}}};
    // Goes through the parser to reach one field, so this test does not depend on the layout of
    // the rest.
    EXPECT_EQ(Value::parse(e.to_json())["payload"]["error_type"], text);
  }
  // debug_name gives C strings, so the contents must be compared and not the pointers.
  EXPECT_STREQ(debug_name(ErrorType::LlmFailure), "LlmFailure");
  EXPECT_STREQ(debug_name(HookEventType::PreToolUse), "PreToolUse");
  EXPECT_STREQ(debug_name(HookEventType::OnError), "OnError");
  EXPECT_STREQ(debug_name(HookEventType::SkillUnload), "SkillUnload");
}

TEST(HookEventJson, InvalidUtf8IsReplacedRatherThanFailing) {
  // The byte 0xff never occurs in valid UTF-8. It is expected to come out as U+FFFD, the bytes ef
  // bf bd. The space after \xff matters: a hex escape takes in every hex digit that follows, and b
  // is one.
  HookEvent e = PrePromptEvent{"s", "bad \xff byte", std::nullopt, 0};
  std::string json = e.to_json();
  EXPECT_NE(json.find("bad \xef\xbf\xbd byte"), std::string::npos);
}

TEST(HookEvent, SessionIdAndUsageJson) {
  HookEvent skill = SkillLoadEvent{"s", {}, std::nullopt, std::nullopt, 0};
  // Skill events carry no session, which session_id reports as a null pointer, so callers must
  // check it before use.
  EXPECT_EQ(skill.session_id(), nullptr);
  HookEvent pre = PreToolUseEvent{"abc", "read", Value{{"path", "a"}}, "/", {}};
  // ASSERT ends the test on null, so the dereference below is not reached.
  ASSERT_NE(pre.session_id(), nullptr);
  EXPECT_EQ(*pre.session_id(), "abc");
  std::string text;
  json::Writer w(text);
  // The total of 3 is not the sum of 1 and -2, which shows that the writer copies the given value
  // and does not compute it.
  write_json(w, TokenUsageInfo{1, -2, 3});
  EXPECT_EQ(text, R"({"prompt_tokens":1,"completion_tokens":-2,"total_tokens":3})");
}

}  // namespace
}  // namespace zuv::hooks
