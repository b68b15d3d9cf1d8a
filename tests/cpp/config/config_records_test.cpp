// Reading the configuration records from the JSON that the HCL conversion
// produces: defaults, aliases, positional forms and every error text.
#include <gtest/gtest.h>

#include <string>

#include "config/config.hpp"
#include "platform/json/json.hpp"

namespace zuv::config {
namespace {

// Parses to a Value first and converts that, so the messages carry no text position and are
// compared whole, unlike those from from_str.
std::string read_err(const char* json_text) {
  try {
    json::from_value<CodeConfig>(Value::parse(json_text));
  } catch (const json::JsonError& e) {
    return e.message();
  }
  return "<no error>";
}

// Lets a JsonError escape, which fails the calling test; use it only for input that must be
// accepted.
CodeConfig read(const char* json_text) { return json::from_value<CodeConfig>(Value::parse(json_text)); }

TEST(CodeConfigJson, EmptyObjectHasEveryDefault) {
  CodeConfig c = read("{}");
  EXPECT_FALSE(c.default_model);
  EXPECT_TRUE(c.providers.empty());
  EXPECT_EQ(c.storage_backend, StorageBackend::File);
  // For optional members || asks whether a value is present, not what it is, so one check covers
  // several of them.
  EXPECT_FALSE(c.sessions_dir || c.storage_url || c.max_tool_rounds || c.thinking_budget);
  EXPECT_FALSE(c.memory || c.queue || c.search || c.agentic_search || c.agentic_parse || c.document_parser);
  EXPECT_TRUE(c.skill_dirs.empty() && c.agent_dirs.empty() && c.mcp_servers.empty());
}

TEST(CodeConfigJson, KeysAliasesAndNestedDefaults) {
  // Mixes the camelCase keys with the snake_case aliases that some fields have. Key matching is
  // case-sensitive and unknown keys are skipped without an error, so "DefaultModel" and
  // "sessions_dir" must leave no trace in the result.
  CodeConfig c = read(R"({
    "default_model": "anthropic/claude", "skill_dirs": ["/s"], "agentDirs": ["/a"],
    "max_tool_rounds": 7, "thinkingBudget": 4000, "sessionsDir": "/tmp/s", "storageBackend": {"custom": null},
    "DefaultModel": "ignored", "sessions_dir": "ignored: no alias",
    "providers": [{"name": "p", "apiKey": "k", "headers": {"X-A": "1"},
                   "models": [{"id": "m"}, {"id": "m2", "limit": {"output": 8192}, "cost": {"input": 3, "cacheRead": 0.5},
                               "modalities": {"input": ["text", "image"]}, "toolCall": false}]}],
    "search": {"engine": {"ddg": {}}, "health": {}},
    "agenticSearch": {}, "agentic_parse": {}, "documentParser": {"ocr": {}, "cache": {"directory": "/c"}}
  })");
  EXPECT_EQ(c.default_model, "anthropic/claude");
  EXPECT_EQ(c.skill_dirs, std::vector<std::filesystem::path>{"/s"});
  EXPECT_EQ(c.agent_dirs, std::vector<std::filesystem::path>{"/a"});
  EXPECT_EQ(c.max_tool_rounds, 7u);
  EXPECT_EQ(c.thinking_budget, 4000u);
  EXPECT_EQ(c.sessions_dir, std::filesystem::path("/tmp/s"));
  // The backend was given as {"custom": null}: a variant without data may be written as a one-key
  // object holding null as well as a plain string.
  EXPECT_EQ(c.storage_backend, StorageBackend::Custom);
  ASSERT_EQ(c.providers.size(), 1u);
  // This model gives nothing but its id, so the checks on it show the defaults. Tool calls and
  // temperature start out true, reasoning and attachment false.
  const auto& m = c.providers[0].models[0];
  EXPECT_TRUE(m.tool_call && m.temperature);
  EXPECT_FALSE(m.reasoning || m.attachment);
  EXPECT_EQ(m.limit.output, 0u);
  EXPECT_EQ(m.name, "");
  const auto& m2 = c.providers[0].models[1];
  EXPECT_EQ(m2.limit.output, 8192u);
  // Only input and cacheRead were given, as 3 and 0.5; the prices left out become zero.
  EXPECT_EQ(m2.cost, (ModelCost{3.0, 0.0, 0.5, 0.0}));
  EXPECT_EQ(m2.modalities.input, (std::vector<std::string>{"text", "image"}));
  EXPECT_FALSE(m2.tool_call);
  ASSERT_TRUE(c.search);
  EXPECT_EQ(c.search->timeout, 10u);
  // An empty object is not the same as a missing key. "health": {} switches the section on and
  // fills it with 3 and 60, and the same holds for the engine, agentic and parser sections below,
  // whereas the missing sections in the test above stay unset.
  EXPECT_EQ(c.search->health, (SearchHealthConfig{3, 60}));
  EXPECT_EQ(c.search->engine.at("ddg"), (SearchEngineConfig{true, 1.0, std::nullopt, std::nullopt}));
  EXPECT_EQ(c.agentic_search, (AgenticSearchConfig{true, "fast", 10, 2}));
  EXPECT_EQ(c.agentic_parse, (AgenticParseConfig{true, "auto", 8000}));
  ASSERT_TRUE(c.document_parser);
  EXPECT_EQ(c.document_parser->max_file_size_mb, 50u);
  EXPECT_EQ(c.document_parser->ocr->max_images, 8u);
  EXPECT_EQ(c.document_parser->ocr->dpi, 144u);
  EXPECT_EQ(c.document_parser->cache->directory, std::filesystem::path("/c"));
}

// The expected texts are exact, so a change of wording in the JSON layer shows up here. Null is
// accepted for an optional field such as defaultModel but refused for a list such as providers,
// although both may be left out. A key and its alias count as the same field, and the error names
// the camelCase key whichever comes first.
TEST(CodeConfigJson, ErrorTexts) {
  // In the array form the reported length is the position of the first element that cannot be left
  // out, counted from zero. For "[]" the first three fields fall back to defaults and the fourth
  // does not, so the text says 3, not 0. Adding a null as fourth element is enough, since the
  // later ones have defaults again. An engine given as [true,1] likewise fails at 2 and passes
  // with a third element. Too many elements are reported with the full count, 17 for 16 fields.
  struct Case {
    const char* in;
    // Rows that must be accepted hold the marker that read_err returns when nothing was thrown.
    const char* err;
  } cases[] = {
      {R"({"defaultModel":"a/b","default_model":"c/d"})", "duplicate field `defaultModel`"},
      {R"({"default_model":"c/d","defaultModel":"a/b"})", "duplicate field `defaultModel`"},
      {R"({"defaultModel":null})", "<no error>"},
      {R"({"providers":null})", "invalid type: null, expected a sequence"},
      {R"({"skill_dirs":null})", "invalid type: null, expected a sequence"},
      {R"({"skillDirs":[3]})", "invalid type: integer `3`, expected path string"},
      {R"({"providers":[{"apiKey":"k"}]})", "missing field `name`"},
      {R"({"providers":[{"name":"p","models":[{"name":"x"}]}]})", "missing field `id`"},
      {R"({"providers":[{"name":"p","models":[{"id":"m","limit":{"output":4294967296}}]}]})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"providers":[{"name":"p","headers":{"a":1}}]})", "invalid type: integer `1`, expected a string"},
      {R"({"providers":["p"]})", "invalid type: string \"p\", expected struct ProviderConfig"},
      {R"({"maxToolRounds":-3})", "invalid value: integer `-3`, expected usize"},
      {R"({"maxToolRounds":"50"})", "invalid type: string \"50\", expected usize"},
      {R"({"storageBackend":"Memory"})", "unknown variant `Memory`, expected one of `memory`, `file`, `custom`"},
      {R"({"storageBackend":{"custom":{}}})", "invalid type: map, expected unit"},
      {R"({"search":{"timeout":1.5}})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"search":{"engine":{"g":{"weight":"x"}}}})", "invalid type: string \"x\", expected f64"},
      {R"({"memory":5})", "invalid type: integer `5`, expected struct MemoryConfig"},
      {R"({"queue":"q"})", "invalid type: string \"q\", expected struct SessionQueueConfig"},
      {R"({"mcpServers":{}})", "invalid type: map, expected a sequence"},
      {"[]", "invalid length 3, expected struct CodeConfig with 16 elements"},
      {R"([null,[],"file"])", "invalid length 3, expected struct CodeConfig with 16 elements"},
      {R"([null,[],"file",null])", "<no error>"},
      {R"([null,[],"file",null,null,[],[],null,null,null,null,null,null,null,null,[],1])",
       "invalid length 17, expected fewer elements in array"},
      {R"({"providers":[[]]})", "invalid length 0, expected struct ProviderConfig with 6 elements"},
      {R"({"providers":[["p",null,null,{},null,[[]]]]})", "invalid length 0, expected struct ModelConfig with 15 elements"},
      {R"({"search":{"engine":{"g":[true,1]}}})", "invalid length 2, expected struct SearchEngineConfig with 4 elements"},
      {R"({"search":{"engine":{"g":[true,1,null]}}})", "<no error>"},
      {R"({"search":{"health":[]}})", "<no error>"},
  };
  // The input is added to the failure output because all rows share this one check.
  for (const auto& c : cases) EXPECT_EQ(read_err(c.in), c.err) << c.in;
}

// Only a repeated key within one object is an error. Providers or models with equal names or ids
// are not merged, so both models "m" remain and the second is still the one named "2".
TEST(CodeConfigJson, DuplicateProvidersAndModelsAreKeptInOrder) {
  CodeConfig c = read(R"({"providers":[{"name":"p","models":[{"id":"m","name":"1"},{"id":"m","name":"2"}]},{"name":"p"}]})");
  ASSERT_EQ(c.providers.size(), 2u);
  EXPECT_EQ(c.providers[0].models[1].name, "2");
}

// ---- carried records ----

TEST(SessionQueueConfigJson, DefaultsDifferFromAbsentKeys) {
  using queue::SessionQueueConfig;
  // The values for missing keys are not those of a default-constructed struct. Reading "{}" gives
  // a control limit of 4, while the constructed object written out below shows 2. Code that builds
  // the struct directly therefore starts from other limits than code that reads it.
  auto q = json::from_str<SessionQueueConfig>("{}");
  EXPECT_EQ(q.control_max_concurrency, 4u);
  EXPECT_EQ(q.query_max_concurrency, 12u);
  EXPECT_EQ(q.execute_max_concurrency, 4u);
  EXPECT_EQ(q.generate_max_concurrency, 2u);
  EXPECT_NE(q, SessionQueueConfig{});
  // Every position has a default here, so an empty array is accepted, unlike for CodeConfig.
  EXPECT_EQ(json::from_str<SessionQueueConfig>("[]"), q);
  // This struct has no snake_case alias for the key, so the 9 is skipped as unknown and the
  // default 4 stays.
  EXPECT_EQ(json::from_str<SessionQueueConfig>(R"({"control_max_concurrency":9})").control_max_concurrency, 4u);

  // Starts from the constructed defaults and sets a member of each harder kind, such as maps keyed
  // by an enum, a nested optional struct and a path, so that the round trip covers them.
  SessionQueueConfig full;
  full.lane_handlers[queue::SessionLane::Execute] = {queue::TaskHandlerMode::External, 500};
  full.lane_timeouts[queue::SessionLane::Query] = 30;
  full.retry_policy = queue::RetryPolicyConfig{"exponential", 3, 100, std::nullopt};
  full.storage_path = "/q";
  full.dlq_max_size = 10;
  std::string text = json::to_string_pretty(full);
  EXPECT_EQ(json::from_str<SessionQueueConfig>(text), full);
  // The 40 characters end right after "query" and fix the two-space indent, the order of the first
  // two keys and the constructed limit of 2.
  EXPECT_EQ(text.substr(0, 40), "{\n  \"controlMaxConcurrency\": 2,\n  \"query");
  // Lane names and modes are written as their variant names, and timeout_ms keeps its underscore
  // although the keys around it are camelCase.
  EXPECT_NE(text.find("\"laneHandlers\": {\n    \"Execute\": {\n      \"mode\": \"External\",\n      \"timeout_ms\": 500"),
            std::string::npos);
  EXPECT_NE(text.find("\"rateLimit\": null"), std::string::npos);
  // Going through a Value loses the declared order: the keys come out sorted, with strategy last
  // although it is the first member of the struct.
  EXPECT_EQ(json::dump(json::to_value(full)["retryPolicy"]),
            R"({"fixedDelayMs":null,"initialDelayMs":100,"maxRetries":3,"strategy":"exponential"})");

  // The byte 0xff never occurs in valid UTF-8. Writing such a path must throw instead of producing
  // broken JSON text.
  full.storage_path = std::filesystem::path("/q\xff");
  try {
    json::to_string(full);
    FAIL();
  } catch (const json::JsonError& e) {
    EXPECT_EQ(e.message(), "path contains invalid UTF-8 characters");
  }
}

TEST(SessionQueueConfigJson, ErrorTexts) {
  auto err = [](const char* in) {
    try {
      json::from_str<queue::SessionQueueConfig>(in);
    } catch (const json::JsonError& e) {
      std::string m = e.message();
      return m.substr(0, m.rfind(" at line "));
    }
    // All returns of a lambda must deduce the same type, so the literal is wrapped in std::string
    // to match substr.
    return std::string("<no error>");
  };
  // Names must match in case, so the lane "control" and the mode "external" are refused. A
  // misspelt key gives a less direct error: timeoutMs is skipped as unknown, and then timeout_ms
  // is reported missing. The last row has 17 elements for 16 fields; the text reader meets the
  // extra one where it wants the closing bracket and reports trailing characters.
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {R"({"enableDlq":null})", "invalid type: null, expected a boolean"},
      {R"({"dlqMaxSize":null})", "<no error>"},
      {R"({"controlMaxConcurrency":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"controlMaxConcurrency":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"({"laneHandlers":{"control":{"mode":"Internal","timeout_ms":1}}})",
       "unknown variant `control`, expected one of `Control`, `Query`, `Execute`, `Generate`"},
      {R"({"laneHandlers":{"Control":{"mode":"External","timeoutMs":1}}})", "missing field `timeout_ms`"},
      {R"({"laneHandlers":{"Control":{"mode":"external","timeout_ms":1}}})",
       "unknown variant `external`, expected one of `Internal`, `External`, `Hybrid`"},
      {R"({"laneHandlers":{"Control":{"mode":{"Hybrid":null},"timeout_ms":1}}})", "<no error>"},
      {R"({"laneHandlers":{"Control":["Hybrid"]}})", "invalid length 1, expected struct LaneHandlerConfig with 2 elements"},
      {R"({"retryPolicy":{}})", "missing field `strategy`"},
      {R"({"retryPolicy":[]})", "invalid length 0, expected struct RetryPolicyConfig with 4 elements"},
      {R"({"rateLimit":[]})", "invalid length 0, expected struct RateLimitConfig with 2 elements"},
      {R"({"priorityBoost":{"deadlineMs":5}})", "missing field `strategy`"},
      {R"({"laneTimeouts":{"Query":"x"}})", "invalid type: string \"x\", expected u64"},
      {R"({"enableDlq":true,"enableDlq":false})", "duplicate field `enableDlq`"},
      {"[1,2,3,4,{},false,null,false,false,null,null,null,null,null,null,{},7]", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.in), c.err) << c.in;
  // Only the strategy is required; the retry count, the initial delay and the fixed delay fall
  // back to 3, 100 and unset.
  auto rp = json::from_str<queue::RetryPolicyConfig>(R"({"strategy":"fixed"})");
  EXPECT_EQ(rp, (queue::RetryPolicyConfig{"fixed", 3, 100, std::nullopt}));
  try {
    // The same 17 elements as in the last row above, but already parsed, so the number of elements
    // is known and the message states it.
    json::from_value<queue::SessionQueueConfig>(Value::parse("[1,2,3,4,{},false,null,false,false,null,null,null,null,null,null,{},7]"));
    FAIL();
  } catch (const json::JsonError& e) {
    EXPECT_EQ(e.message(), "invalid length 17, expected fewer elements in array");
  }
}

TEST(MemoryConfigJson, DefaultsAndForms) {
  auto m = json::from_value<memory::MemoryConfig>(Value::object());
  EXPECT_EQ(m.relevance.decay_days, 30.0f);
  EXPECT_EQ(m.relevance.importance_weight, 0.7f);
  EXPECT_EQ(m.max_short_term, 100u);
  EXPECT_EQ(m.max_working, 10u);
  EXPECT_FALSE(m.prune_policy);
  EXPECT_EQ(m.prune_interval_secs, 3600u);
  // An empty prunePolicy object turns pruning on with its own defaults, while null, like a missing
  // key, leaves it unset. The integer 7 is accepted for the float decayDays.
  auto p = json::from_value<memory::MemoryConfig>(Value::parse(R"({"prunePolicy":{},"relevance":{"decayDays":7}})"));
  ASSERT_TRUE(p.prune_policy);
  EXPECT_EQ(p.prune_policy->max_age_days, 90u);
  EXPECT_EQ(p.prune_policy->min_importance_to_keep, 0.5f);
  EXPECT_EQ(p.prune_policy->max_items, 0u);
  EXPECT_EQ(p.relevance.decay_days, 7.0f);
  EXPECT_FALSE(json::from_value<memory::MemoryConfig>(Value::parse(R"({"prunePolicy":null})")).prune_policy);
  // Elements are matched by position, relevance first and then max_short_term. The fields after
  // the second take their defaults, so a short array is fine here.
  auto arr = json::from_value<memory::MemoryConfig>(Value::parse(R"([{}, 5])"));
  EXPECT_EQ(arr.max_short_term, 5u);
  // Read through CodeConfig, errors from the nested record come out unchanged, with no mention of
  // the enclosing key.
  EXPECT_EQ(read_err(R"({"memory":[{},1,2,null,3,4]})"), "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(read_err(R"({"memory":{"maxWorking":-1}})"), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(read_err(R"({"memory":{"relevance":{"recencyWeight":"x"}}})"), "invalid type: string \"x\", expected f32");
  EXPECT_EQ(read_err(R"({"memory":{"prunePolicy":{"maxAgeDays":4294967296}}})"),
            "invalid value: integer `4294967296`, expected u32");
}

TEST(McpServerConfigJson, EntryReader) {
  using mcp::McpTransportConfig;
  auto one = [](const char* entry) { return mcp::read_mcp_server_config(Value::parse(entry)); };
  auto err = [](const char* entry) {
    try {
      mcp::read_mcp_server_config(Value::parse(entry));
    } catch (const json::JsonError& e) {
      return e.message();
    }
    return std::string("<no error>");
  };

  // In the flat form the transport is a string and its settings sit beside it. Optional members of
  // the wrong type do not fail the entry but fall back to their defaults: the string "-y" gives no
  // args, and the string "false" leaves the server enabled.
  auto fs = one(R"({"name":"fs","transport":"stdio","command":"npx","args":"-y","enabled":"false","env":{"A":"1","B":2}})");
  EXPECT_EQ(fs.transport.value.index(), 0u);
  EXPECT_TRUE(std::get<McpTransportConfig::Stdio>(fs.transport.value).args.empty());
  EXPECT_TRUE(fs.enabled);
  // One value that is not a string discards the whole map, including the valid "A".
  EXPECT_TRUE(fs.env.empty());
  EXPECT_EQ(fs.tool_timeout_secs, 60u);

  // The spelling streamable_http with an underscore works only as a plain string; inside a
  // transport object it is an unknown variant, as the error table shows.
  auto http = one(R"({"name":"h","transport":"streamable_http","url":"u","headers":{"a":"b"},"enabled":false,
                      "toolTimeoutSecs":30,"description":"ignored","type":"ignored"})");
  EXPECT_EQ(std::get<McpTransportConfig::StreamableHttp>(http.transport.value).headers.at("a"), "b");
  EXPECT_FALSE(http.enabled);
  EXPECT_EQ(http.tool_timeout_secs, 30u);

  // In the object form the transport is chosen by its own "type" key and carries its settings
  // inside. A timeout of 0 is kept as given and not replaced by the default 60.
  auto obj = one(R"({"name":"o","transport":{"type":"stdio","command":"c","args":["x"]},"tool_timeout_secs":0})");
  EXPECT_EQ(std::get<McpTransportConfig::Stdio>(obj.transport.value).args, std::vector<std::string>{"x"});
  EXPECT_EQ(obj.tool_timeout_secs, 0u);

  // The snake_case key wins whenever it is present, even with an unusable value: "30" as a string
  // gives the default 60, and the valid camelCase 30 beside it is not consulted. Negative and
  // fractional numbers also give 60.
  struct Timeout {
    const char* members;
    std::uint64_t secs;
  } timeouts[] = {{R"("tool_timeout_secs":"30","toolTimeoutSecs":30)", 60}, {R"("toolTimeoutSecs":-5)", 60},
                  {R"("toolTimeoutSecs":2.5)", 60}, {R"("toolTimeoutSecs":30)", 30}};
  for (const auto& t : timeouts) {
    std::string e = std::string(R"({"name":"t","transport":"http","url":"u",)") + t.members + "}";
    EXPECT_EQ(mcp::read_mcp_server_config(Value::parse(e)).tool_timeout_secs, t.secs) << t.members;
  }

  auto oauth_ok = one(R"({"name":"a","transport":"http","url":"u",
      "oauth":{"auth_url":"a","token_url":"t","client_id":"c","redirect_uri":"r"}})");
  ASSERT_TRUE(oauth_ok.oauth);
  EXPECT_TRUE(oauth_ok.oauth->scopes.empty());
  EXPECT_FALSE(oauth_ok.oauth->client_secret || oauth_ok.oauth->access_token);
  // The OAuth block knows only snake_case keys. With camelCase ones it does not parse, and the
  // entry is still read, just without OAuth and without an error.
  EXPECT_FALSE(one(R"({"name":"a","transport":"http","url":"u","oauth":{"authUrl":"a","tokenUrl":"t","clientId":"c","redirectUri":"r"}})").oauth);

  // The checks run in a fixed order: transport, then its settings, then the name. So {} reports
  // the transport, and an http entry with neither url nor name reports the url. A required member
  // of the wrong type counts as missing in the flat form, as with "command":5, whereas the object
  // form is strict and names the wrong type, as with "args":"x".
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {R"("fs")", "invalid type: string \"fs\", expected a map"},
      {"3", "invalid type: integer `3`, expected a map"},
      {R"({"name":"x","transport":{"type":"streamable_http","url":"u"}})",
       "unknown variant `streamable_http`, expected one of `stdio`, `http`, `streamable-http`"},
      {R"({"name":"x","transport":"ws"})", "unknown variant `ws`, expected one of `stdio`, `http`, `streamable-http`"},
      {R"({"name":"x","transport":3})", "transport must be a string or object"},
      {R"({})", "missing field `transport`"},
      {R"({"transport":"http"})", "missing field `url`"},
      {R"({"transport":"stdio","command":5,"name":"x"})", "missing field `command`"},
      {R"({"transport":"http","url":"u","name":5})", "missing field `name`"},
      {R"({"name":"x","transport":{"url":"u"}})", "missing field `type`"},
      {R"({"name":"x","transport":{"type":"stdio","command":"c","args":"x"}})", "invalid type: string \"x\", expected a sequence"},
      {R"({"name":"x","transport":{"type":"http","url":"u","headers":{"a":null}}})", "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.in), c.err) << c.in;

  // in a configuration the first bad entry fails the whole read
  EXPECT_EQ(read_err(R"({"mcp_servers":[{"name":"a","transport":"stdio","command":"c"},{"name":"b"}]})"),
            "missing field `transport`");
  // The camelCase key is used here and the alias mcp_servers above; both lead to the same entry
  // reader, and the entries keep their order.
  CodeConfig c = read(R"({"mcpServers":[{"name":"a","transport":"stdio","command":"c"},{"name":"b","transport":"http","url":"u"}]})");
  ASSERT_EQ(c.mcp_servers.size(), 2u);
  EXPECT_EQ(c.mcp_servers[1].name, "b");
  // the written form reads back
  EXPECT_EQ(json::from_str<mcp::McpServerConfig>(json::to_string(c.mcp_servers[1])), c.mcp_servers[1]);
}

TEST(McpServerConfigJson, OAuthAndTokenReplies) {
  EXPECT_EQ(json::from_str<mcp::TokenResponse>(R"({"access_token":"t","token_type":"bearer","scope":"x"})").access_token, "t");
  // Takes a callable because the cases differ in target type and in reading from text or from a
  // Value. Messages from a Value have no position suffix and pass through uncut.
  auto err = [](auto parse) {
    try {
      parse();
    } catch (const json::JsonError& e) {
      std::string m = e.message();
      return m.substr(0, m.rfind(" at line "));
    }
    return std::string("<no error>");
  };
  EXPECT_EQ(err([] { json::from_str<mcp::TokenResponse>(R"({"access_token":"t"})"); }), "missing field `token_type`");
  EXPECT_EQ(err([] { json::from_str<mcp::TokenResponse>(R"({"access_token":"t","token_type":"b","expires_in":-1})"); }),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(err([] { json::from_str<mcp::TokenResponse>(R"(["t","b",null])"); }),
            "invalid length 3, expected struct TokenResponse with 4 elements");
  // The last field may be null but not absent in the array form: six elements fail, seven with a
  // closing null pass, and eight are too many.
  EXPECT_EQ(err([] { json::from_value<mcp::OAuthConfig>(Value::parse(R"(["a","t","c",null,[],"r"])")); }),
            "invalid length 6, expected struct OAuthConfig with 7 elements");
  EXPECT_EQ(err([] { json::from_value<mcp::OAuthConfig>(Value::parse(R"(["a","t","c",null,[],"r",null,1])")); }),
            "invalid length 8, expected fewer elements in array");
  EXPECT_EQ(err([] { json::from_value<mcp::OAuthConfig>(Value::parse(R"(["a","t","c",null,[],"r",null])")); }),
            "<no error>");
}

}  // namespace
}  // namespace zuv::config
