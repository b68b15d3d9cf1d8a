// The session file format: the writer's exact text and the strict reader.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "session/data.hpp"
#include "llm/request_body.hpp"

namespace zuv::conversation {
namespace {

// Must be kept in step with kSampleText, which is the exact text expected for this record. Fields
// not set here, such as the total cost and the thinking options, show how their defaults are
// written.
SessionData sample() {
  SessionData d;
  d.id = "s-1";
  d.config.name = "demo";
  d.config.workspace = "/work/ws";
  d.config.max_context_length = 200000;
  d.state = SessionState::Active;
  // The two bytes C3 A9 are written as they stand, as the character é, while the quotes and the
  // line break are escaped.
  d.messages.push_back(llm::Message::user("h\xC3\xA9llo \"q\"\n"));
  // One half is exact in binary, so the float prints as 0.5 with no stray digits.
  d.context_usage = {12, 200000, 0.5f, 1};
  d.total_usage.prompt_tokens = 10;
  d.total_usage.completion_tokens = 2;
  d.total_usage.total_tokens = 12;
  d.model_name = "gpt-4o";
  d.tool_names = {"read", "bash"};
  d.created_at = 1700000000;
  d.updated_at = 1700000100;
  // The key is set so that the tests can show it does not reach the file.
  d.llm_config = LlmConfigData{"openai", "gpt-4o", "sk-secret", std::nullopt};
  return d;
}

// A raw string, so the \" and \n inside it are two characters each, just as JSON escapes them.
// Unset fields differ in treatment: system_prompt and base_url are written as null, while
// parent_id and the API key have no entry at all.
constexpr const char* kSampleText = R"({
  "id": "s-1",
  "config": {
    "name": "demo",
    "workspace": "/work/ws",
    "system_prompt": null,
    "max_context_length": 200000,
    "auto_compact": false,
    "auto_compact_threshold": 0.8,
    "storage_type": "file",
    "planning_mode": "Auto",
    "goal_tracking": false
  },
  "state": "Active",
  "messages": [
    {
      "role": "user",
      "content": [
        {
          "type": "text",
          "text": "héllo \"q\"\n"
        }
      ]
    }
  ],
  "context_usage": {
    "used_tokens": 12,
    "max_tokens": 200000,
    "percent": 0.5,
    "turns": 1
  },
  "total_usage": {
    "prompt_tokens": 10,
    "completion_tokens": 2,
    "total_tokens": 12,
    "cache_read_tokens": null,
    "cache_write_tokens": null
  },
  "total_cost": 0.0,
  "model_name": "gpt-4o",
  "cost_records": [],
  "tool_names": [
    "read",
    "bash"
  ],
  "thinking_enabled": false,
  "thinking_budget": null,
  "created_at": 1700000000,
  "updated_at": 1700000100,
  "llm_config": {
    "provider": "openai",
    "model": "gpt-4o",
    "base_url": null
  },
  "tasks": []
})";

std::string sample_text() { return kSampleText; }

// The smallest record the reader accepts.
constexpr const char* kMinimal =
    R"({"id":"s","config":{"name":"n","workspace":"/w","max_context_length":1,"auto_compact":false},)"
    R"("state":"Active","messages":[],"context_usage":{"used_tokens":0,"max_tokens":0,"percent":0,"turns":0},)"
    R"("total_usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0},"tool_names":[],)"
    R"("thinking_enabled":false,"created_at":-1,"updated_at":2})";

// Replaces the first match only. A phrase that is not found is reported, since otherwise the case
// would go on to test the unchanged record and could pass for the wrong reason.
std::string minimal_with(const std::string& from, const std::string& to) {
  std::string t = kMinimal;
  auto pos = t.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) t.replace(pos, from.size(), to);
  return t;
}

// The text returned on success starts like none of the expected messages, so a record wrongly
// accepted fails the comparison. Exceptions of other types pass through and fail the test.
std::string read_error(const std::string& text) {
  try {
    from_json(text);
  } catch (const json::JsonError& e) {
    return e.message();
  }
  return "(read succeeded)";
}

TEST(SessionFile, WrittenTextIsExact) {
  const std::string text = to_json_pretty(sample());
  EXPECT_EQ(text, sample_text());
  // Holds even if the expected text were edited to match a writer that leaks the key.
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
}

TEST(SessionFile, ReadBackWritesTheSameBytes) {
  SessionData back = from_json(sample_text());
  ASSERT_TRUE(back.llm_config);
  EXPECT_FALSE(back.llm_config->api_key);  // it was never written
  EXPECT_EQ(back.messages, sample().messages);
  // The key lost on the way makes the two records differ in memory, so the round trip is judged by
  // the bytes written.
  EXPECT_EQ(to_json_pretty(back), sample_text());

  // an api_key in the file stays in memory but is not written again
  std::string with_key = sample_text();
  // 16 is the length of the text replaced: ten for the quoted name, two for the colon and space,
  // four for null.
  with_key.replace(with_key.find("\"base_url\": null"), 16, "\"api_key\": \"k1\", \"base_url\": \"https://b\"");
  SessionData keyed = from_json(with_key);
  EXPECT_EQ(keyed.llm_config->api_key, "k1");
  std::string rewritten = to_json_pretty(keyed);
  EXPECT_EQ(rewritten.find("k1"), std::string::npos);
  // Model and base_url stand on neighbouring lines, which shows that nothing was written in the
  // key's place, not even a null.
  EXPECT_NE(rewritten.find("\"model\": \"gpt-4o\",\n    \"base_url\": \"https://b\"\n  }"), std::string::npos);
}

TEST(SessionFile, AbsentAndNullKeysReadTheDefaults) {
  SessionData d = from_json(kMinimal);
  EXPECT_EQ(d.total_cost, 0.0);
  EXPECT_TRUE(d.cost_records.empty());
  EXPECT_TRUE(d.tasks.empty());
  EXPECT_FALSE(d.model_name || d.thinking_budget || d.llm_config || d.parent_id);
  // Times are signed: a value before the epoch is read as it stands.
  EXPECT_EQ(d.created_at, -1);
  // The threshold is a float, and 0.8 has no exact binary form, so it is compared with a
  // tolerance.
  EXPECT_FLOAT_EQ(d.config.auto_compact_threshold, 0.8f);
  EXPECT_EQ(d.config.storage_type, config::StorageBackend::File);
  EXPECT_EQ(d.config.planning_mode, prompts::PlanningMode::Auto);
  EXPECT_FALSE(d.config.goal_tracking);
  EXPECT_FALSE(d.config.system_prompt);

  // For these optional fields null means the same as absent. That is not so for every field with a
  // default: a null total_cost is refused in ReaderErrors.
  SessionData nulls = from_json(minimal_with(
      R"("tool_names":[])",
      R"("tool_names":[],"model_name":null,"thinking_budget":null,"llm_config":null,"parent_id":null)"));
  EXPECT_FALSE(nulls.model_name || nulls.thinking_budget || nulls.llm_config || nulls.parent_id);

  // absent system_prompt is written back as null, absent queue_config stays absent
  std::string text = to_json_pretty(d);
  EXPECT_NE(text.find("\"system_prompt\": null"), std::string::npos);
  EXPECT_EQ(text.find("queue_config"), std::string::npos);
  // An empty array stays on one line even in the indented form.
  EXPECT_NE(text.find("\"messages\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"tool_names\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"cost_records\": [],"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\"tasks\": []\n}"));
}

TEST(SessionFile, TodosAliasAndKeyOrder) {
  const std::string step = R"({"id":"1","content":"Write tests","status":"pending"})";
  SessionData d = from_json(minimal_with(R"("tool_names":[])", R"("tool_names":[],"todos":[)" + step + "]"));
  ASSERT_EQ(d.tasks.size(), 1u);
  EXPECT_EQ(d.tasks[0].content, "Write tests");
  std::string text = to_json_pretty(d);
  EXPECT_NE(text.find("\"tasks\": [\n    {\n      \"id\": \"1\""), std::string::npos);
  EXPECT_EQ(text.find("todos"), std::string::npos);

  // keys in another order read the same record
  std::string reordered =
      R"({"updated_at":2,"created_at":-1,"thinking_enabled":false,"tool_names":[],)"
      R"("total_usage":{"total_tokens":0,"completion_tokens":0,"prompt_tokens":0},)"
      R"("context_usage":{"turns":0,"percent":0,"max_tokens":0,"used_tokens":0},"messages":[],"state":"Active",)"
      R"("config":{"auto_compact":false,"max_context_length":1,"workspace":"/w","name":"n"},"id":"s"})";
  // Both records go through the writer, which puts the keys in its own fixed order, so equal text
  // means equal content whatever the input order.
  EXPECT_EQ(to_json_pretty(from_json(reordered)), to_json_pretty(from_json(kMinimal)));
}

TEST(SessionFile, ReaderErrors) {
  // Each text is the minimal record with one thing changed, or a whole input of the wrong shape.
  // Only the start of the message is given, as the end carries the position.
  struct Case {
    std::string text;
    std::string message_start;
  } cases[] = {
      {minimal_with(R"("id":"s",)", ""), "missing field `id`"},
      {minimal_with(R"("config":{"name":"n","workspace":"/w","max_context_length":1,"auto_compact":false},)"
                    R"("state":"Active",)",
                    ""),
       "missing field `config`"},
      {minimal_with(R"("tool_names":[])", R"("tool_names":[],"tasks":[],"todos":[])"), "duplicate field `tasks`"},
      {minimal_with(R"("id":"s")", R"("id":"s","id":"t")"), "duplicate field `id`"},
      {minimal_with(R"("state":"Active")", R"("state":"Running")"),
       "unknown variant `Running`, expected one of `Unknown`, `Active`, `Paused`, `Completed`, `Error`"},
      {minimal_with(R"("state":"Active")", R"("state":"active")"), "unknown variant `active`"},
      {minimal_with(R"("created_at":-1)", R"("created_at":1.5)"), "invalid type: floating point `1.5`"},
      {minimal_with(R"("created_at":-1)", R"("created_at":"1")"), "invalid type: string \"1\""},
      {minimal_with(R"("max_context_length":1)", R"("max_context_length":4294967296)"),
       "invalid value: integer `4294967296`"},
      {minimal_with(R"("used_tokens":0)", R"("used_tokens":-1)"), "invalid value: integer `-1`"},
      {minimal_with(R"(,"auto_compact":false)", ""), "missing field `auto_compact`"},
      {minimal_with(R"("config":{"name":"n","workspace":"/w","max_context_length":1,"auto_compact":false})",
                    R"("config":"x")"),
       "invalid type: string \"x\", expected struct SessionConfig"},
      {minimal_with(R"("context_usage":{"used_tokens":0,"max_tokens":0,"percent":0,"turns":0})",
                    R"("context_usage":7)"),
       "invalid type: integer `7`, expected struct ContextUsage"},
      {minimal_with(R"("tool_names":[])", R"("tool_names":[],"llm_config":{"provider":"p"})"),
       "missing field `model`"},
      {minimal_with(R"("tool_names":[])", R"("tool_names":[],"llm_config":[])"), "invalid length 0"},
      {minimal_with(R"("tool_names":[])", R"("tool_names":[],"total_cost":null)"), "invalid type: null"},
      {minimal_with(R"("id":"s")", R"("id":null)"), "invalid type: null"},
      {minimal_with(R"("thinking_enabled":false)", R"("thinking_enabled":0)"), "invalid type: integer `0`"},
      {R"(["x"])", "invalid length 1, expected struct SessionData with 17 elements"},
      {"5", "invalid type: integer `5`, expected struct SessionData"},
      {std::string(kMinimal) + " x", "trailing characters"},
      {minimal_with(R"("tool_names":[])", R"("tool_names":[],"extra":{"a":[1,2,)"), "expected value"},
  };
  for (const auto& c : cases) {
    std::string msg = read_error(c.text);
    EXPECT_TRUE(msg.starts_with(c.message_start)) << "got: " << msg << "\nwanted: " << c.message_start;
    // Whether the fault is in the syntax or in a field's type, the message must say where it is.
    EXPECT_NE(msg.find(" at line "), std::string::npos) << msg;
  }
}

TEST(SessionFile, UnknownKeysAreSkippedAndWhiteSpaceMayFollow) {
  SessionData d = from_json(minimal_with(R"("tool_names":[])", R"("tool_names":["a"],"extra":{"x":[[1],[2,{}]]})"));
  EXPECT_EQ(d.tool_names, std::vector<std::string>{"a"});
  EXPECT_NO_THROW(from_json(std::string(kMinimal) + "\n"));
  // All four JSON white space characters are allowed on both sides of the record; anything else
  // after it is the "trailing characters" error.
  EXPECT_NO_THROW(from_json(" \t\r\n" + std::string(kMinimal) + "\r\n "));
  // a limit of 4294967295 fits
  EXPECT_EQ(from_json(minimal_with(R"("max_context_length":1)", R"("max_context_length":4294967295)"))
                .config.max_context_length,
            4294967295u);
}

// A record whose one tool input nests arrays `levels` deep: the record itself
// adds five levels (record, messages, message, content, block).
SessionData nested(int levels) {
  // Starts from one empty array and wraps it levels - 1 times: with levels 3 the loop runs twice
  // and gives [[[]]].
  Value v = Value::array();
  for (int i = 1; i < levels; ++i) v = Value::array({v});
  SessionData d = sample();
  d.messages = {llm::Message{"assistant", {llm::ContentBlock::tool_use("t1", "bash", v)}, std::nullopt}};
  return d;
}

TEST(SessionFile, EverySavedRecordReadsBack) {
  // the deepest record the reader takes is saved and read back
  SessionData deepest = nested(kMaxSessionDepth - 5);
  // The arrays and the five levels around them come to exactly kMaxSessionDepth.
  const std::string text = to_json_pretty(deepest);
  EXPECT_EQ(from_json(text).messages, deepest.messages);

  // one level more: the reader would refuse it, so saving refuses it first
  SessionData deeper = nested(kMaxSessionDepth - 4);
  try {
    to_json_pretty(deeper);
    ADD_FAILURE() << "a record the reader refuses was written";
  } catch (const json::JsonError& e) {
    EXPECT_EQ(e.message(), "recursion limit exceeded");
  }
  // The general JSON writer sets no such limit, so it can produce the text that the session writer
  // refuses. Reading that text shows that both sides draw the line at the same depth.
  EXPECT_TRUE(read_error(json::to_string_pretty(deeper)).starts_with("recursion limit exceeded"));

  // brackets inside strings do not count as nesting
  SessionData brackets = sample();
  // An escaped quote and backslash stand between the two runs. A depth count that took the quote
  // for the end of the string would go on to count the braces.
  brackets.messages = {llm::Message::user(std::string(300, '[') + "\"\\" + std::string(300, '{'))};
  EXPECT_EQ(from_json(to_json_pretty(brackets)).messages, brackets.messages);

  SessionData nan = sample();
  // JSON has no form for NaN. Saving throws rather than put null there, which the reader would
  // refuse for total_cost.
  nan.total_cost = std::nan("");
  EXPECT_THROW(to_json_pretty(nan), json::JsonError);
}

// The text written from a record and its messages held apart, or the error.
std::string parts_text(const SessionData& whole, llm::detail::MessageTexts& texts) {
  // Works on a copy, since the overload with separate messages refuses a record that still has its
  // own. The messages are then taken from the untouched original.
  SessionData head = whole;
  head.messages.clear();
  try {
    return to_json_pretty(head, whole.messages, texts);
  } catch (const json::JsonError& e) {
    // Errors become text with the same prefix as in whole_text, so one comparison covers success
    // and failure alike.
    return "error: " + e.message();
  }
}

// What a whole record writes, or the error.
std::string whole_text(const SessionData& whole) {
  try {
    return to_json_pretty(whole);
  } catch (const json::JsonError& e) {
    return "error: " + e.message();
  }
}

TEST(SessionFile, MessagesHeldApartWriteTheSameBytes) {
  using llm::ContentBlock;
  using llm::Message;
  // The length is given because the data has a zero byte in ninth place; without it the string
  // would end after eight.
  const llm::Attachment png{std::string("\x89PNG\r\n\x1a\n\0\xff", 10), "image/png"};
  // The numbers are ones a writer easily gets wrong: negative zero, the smallest positive double,
  // the largest unsigned and the lowest signed 64-bit integer. The changes further down reach into
  // this message by position, so the order of its blocks and of "list" matters.
  Message tool_use{"assistant",
                   {ContentBlock::text("let me look"),
                    ContentBlock::tool_use("t1", "bash",
                                           Value{{"command", "ls -la"},
                                                 {"n", -0.0},
                                                 {"big", 1e300},
                                                 {"tiny", 5e-324},
                                                 {"u", std::numeric_limits<std::uint64_t>::max()},
                                                 {"i", std::numeric_limits<std::int64_t>::min()},
                                                 {"empty", Value::object()},
                                                 {"list", Value::array({1, 0.1, nullptr, true, "x"})}})},
                   std::nullopt};
  // Covers the error flag as true, false and absent, and content given as text and as an empty
  // list of blocks.
  Message results{"user",
                  {ContentBlock::tool_result("t1", llm::ToolResultContentField::text("boom"), true),
                   ContentBlock::tool_result("t2", llm::ToolResultContentField::blocks({}), false),
                   ContentBlock::tool_result("t3", llm::ToolResultContentField::text("ok"), std::nullopt)},
                  std::nullopt};
  // Has reasoning text beside its thinking blocks, an empty text block, and U+2028, which JSON
  // allows unescaped in a string.
  Message thinking{"assistant",
                   {ContentBlock::thinking("hmm \u2028 \"quoted\"", "sig=="), ContentBlock::redacted_thinking("opaque"),
                    ContentBlock::text("")},
                   std::string("reasoning \t tab")};
  auto with = [](std::vector<Message> messages) {
    SessionData d = sample();
    d.messages = std::move(messages);
    return d;
  };
  SessionData no_tasks_or_config = sample();
  no_tasks_or_config.messages.clear();
  no_tasks_or_config.llm_config.reset();
  no_tasks_or_config.model_name.reset();
  SessionData nan = sample();
  // Puts the bad number in the record rather than in a message, so the error must come from the
  // part written without the messages.
  nan.context_usage.percent = std::numeric_limits<float>::infinity();

  const std::vector<std::pair<const char*, SessionData>> cases = {
      {"sample", sample()},
      {"empty history", with({})},
      {"bare record", no_tasks_or_config},
      {"one empty message", with({Message{"user", {}, std::nullopt}})},
      {"text", with({Message::user("hi"), Message::user("hi"), Message::user("second")})},
      {"tool use and results", with({Message::user("run it"), tool_use, results})},
      {"images", with({Message::user_with_attachments("see", {png, png}),
                       Message::tool_result_with_images("t9", "shot", {png}, true),
                       Message::tool_result_with_images("t9", "none", {}, false)})},
      {"thinking", with({thinking})},
      {"unicode and bad UTF-8",
       with({Message::user("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \x01\x1f\x7f"),
             Message::user("bad \xC3 \xFF\xFE \xED\xA0\x80 \xF0\x9F\x98 end"), Message::user(std::string("nul\0in", 6))})},
      {"line breaks and brackets", with({Message::user("a\nb\r\n[{\"\\"), Message::user(std::string(300, '['))})},
      {"at the depth limit", nested(kMaxSessionDepth - 5)},
      {"one past the depth limit", nested(kMaxSessionDepth - 4)},
      {"non-finite percent", nan},
  };
  llm::detail::MessageTexts texts;  // shared by every case, as by the saves of one session
  // The second round can draw on texts kept from the first, and the bytes must not depend on that.
  // The case with "hi" twice also has two equal messages within one save.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [name, whole] : cases) {
      SCOPED_TRACE(std::string(name) + (round ? " (kept texts)" : ""));
      const std::string text = parts_text(whole, texts);
      EXPECT_EQ(text, whole_text(whole));
      // A refused record has no text to read back; that both ways give the same error was checked
      // just above.
      if (text.starts_with("error: ")) continue;
      EXPECT_EQ(text, json::to_string_pretty(whole));
      // Compares texts rather than records: once the invalid UTF-8 has been written, reading and
      // writing again must change nothing more.
      EXPECT_EQ(json::to_string_pretty(from_json(text)), text);  // loads back equal
    }
  }
  // Texts kept from earlier saves must not let a record that is too deep slip past the limit.
  EXPECT_EQ(parts_text(nested(kMaxSessionDepth - 4), texts), "error: recursion limit exceeded");

  // A message changed in place between saves is written afresh, however slight the change.
  std::vector<std::function<void(Message&)>> changes = {
      [](Message& m) { m.content[0].value = ContentBlock::Text{"let me lool"}; },
      [](Message& m) { std::get<ContentBlock::ToolUse>(m.content[1].value).input["n"] = 0.0; },
      [](Message& m) { std::get<ContentBlock::ToolUse>(m.content[1].value).input["list"][1] = 0.10000000000000002; },
      [](Message& m) { m.reasoning_content = ""; },
      [](Message& m) { m.role = "user"; },
      [](Message& m) { m.content.pop_back(); },
  };
  // Message 1 is the tool use that the changes index into. They pile up on this one record, and
  // dropping a block comes last because earlier changes need block 1.
  SessionData live = with({Message::user("run it"), tool_use, results});
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE("change " + std::to_string(i));
    // Saves the current state first, so that a text for the unchanged message is on hand and could
    // wrongly be used again.
    ASSERT_EQ(parts_text(live, texts), json::to_string_pretty(live));
    changes[i](live.messages[1]);
    // Two changes are easy to miss: -0.0 to 0.0 compares equal with ==, and 0.10000000000000002 is
    // the next double after 0.1. An absent reasoning_content made empty must show as well.
    EXPECT_EQ(parts_text(live, texts), json::to_string_pretty(live));
  }
  // Texts no recent save used are let go.
  for (int i = 0; i < 3; ++i) parts_text(with({Message::user("only")}), texts);
  // After three saves of a single message, the many texts from the cases above must not all still
  // be held.
  EXPECT_LE(texts.size(), 65u);

  SessionData own_messages = sample();
  // With messages in the record and a separate list as well, it would be unclear which to write.
  // This is a caller's mistake, so it has its own exception type, apart from JsonError.
  EXPECT_THROW(to_json_pretty(own_messages, {}, texts), std::invalid_argument);
}

TEST(SessionFile, ToolNamesFromDefinitions) {
  std::vector<llm::ToolDefinition> defs = {{"read", "r", Value::object()}, {"mcp__fs__ls", "l", Value::object()}};
  EXPECT_EQ(SessionData::tool_names_from_definitions(defs), (std::vector<std::string>{"read", "mcp__fs__ls"}));
}

}  // namespace
}  // namespace zuv::conversation
