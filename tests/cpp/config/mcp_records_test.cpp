// JSON-RPC messages and MCP records: exact bytes written, strict reading.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/server_config.hpp"
#include "mcp/types.hpp"
#include "platform/json/json.hpp"

using namespace zuv;
using namespace zuv::mcp;

TEST(McpJsonRpc, WritesCompactMessagesInFieldOrderWithSortedParams) {
  // A request without parameters leaves out `params` altogether instead of writing null.
  EXPECT_EQ(write_request(JsonRpcRequest::make(1, "tools/list")), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  Value params = Value::object();
  params["b"] = 1;
  params["a"] = Value{{"z", 1}, {"y", nullptr}};
  // The envelope follows the order of the record, `jsonrpc` first, while everything inside the
  // parameters is sorted by key. A null inside them is kept.
  EXPECT_EQ(write_request(JsonRpcRequest::make(7, "m", params)),
            R"({"jsonrpc":"2.0","id":7,"method":"m","params":{"a":{"y":null,"z":1},"b":1}})");
  // A notification carries no `id` member, which is what marks it as needing no answer.
  EXPECT_EQ(write_notification(JsonRpcNotification::make("notifications/initialized")),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

TEST(McpJsonRpc, ReadsResponsesStrictly) {
  struct Case {
    const char* text;
    bool ok;
    // Empty both for a missing id and for a null one. The rows with `ok` false never reach the
    // comparison, so their values here have no meaning.
    std::optional<std::uint64_t> id;
    // A null result counts as no result, but `false` is a real one.
    bool has_result;
  };
  // The strict side: an id must be an unsigned 64-bit integer, so a string, -1 and 1.5 are
  // refused. An error needs a message and a code within 32 signed bits, which 2147483648 exceeds
  // by one. The lenient side: names that do not match, such as `ID`, are skipped, and spaces or a
  // carriage return may follow the message.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0"})", true, std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":"1"})", false, {}, false},
      {R"({"jsonrpc":"2.0","id":null})", true, std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":-1})", false, {}, false},
      {R"({"jsonrpc":"2.0","id":1.5})", false, {}, false},
      {R"({"jsonrpc":"2.0","id":18446744073709551615})", true, 18446744073709551615ULL, false},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", true, 1, false},
      {R"({"jsonrpc":"2.0","id":1,"result":false})", true, 1, true},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", false, {}, false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":2147483648,"message":"m"}})", false, {}, false},
      {R"({"jsonrpc":"2.0","ID":1})", true, std::nullopt, false},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", true, 3, false},
      {R"({"jsonrpc":"2.0","id":1,"id":1})", false, {}, false},
      {R"({"jsonrpc":"2.0","id":1} x)", false, {}, false},
      {"{\"jsonrpc\":\"2.0\",\"id\":2}  \r", true, 2, false},
      {R"({"id":1})", false, {}, false},
      {R"([1])", false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (!c.ok) {
      // Rows that must fail end here, since there is no response to compare.
      EXPECT_THROW(read_response(c.text), json::JsonError);
      continue;
    }
    auto r = read_response(c.text);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.result.has_value(), c.has_result);
  }
  auto e = read_response(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"nope","data":null}})");
  ASSERT_TRUE(e.error);
  EXPECT_EQ(e.error->code, -32601);
  // A null `data` is read as absent, so a caller cannot tell the two apart.
  EXPECT_FALSE(e.error->data);
  try {
    read_response(R"({"jsonrpc":"2.0","id":1,"id":2})");
  } catch (const json::JsonError& err) {
    // The table shows that a repeated id is refused. This looks at the reason, so that a failure
    // from some other cause would not pass for it.
    EXPECT_NE(std::string(err.what()).find("duplicate field `id`"), std::string::npos) << err.what();
  }
}

// A message that names a method is never a reply: with an id it is the
// server's own request, answered by the client; without one a notification.
TEST(McpJsonRpc, TellsServerRequestsFromRepliesAndAnswersThem) {
  struct Case {
    const char* text;
    const char* answer;  // for a server request; "" for a notification; nullptr for a response
  };
  // The id of a server request may be a string, and the presence of `method` decides even when a
  // `result` stands beside it. `ping` gets an empty result, and the other methods get -32601. With
  // a null id the message is a notification, the same as with none.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", R"({"id":3,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":"r-1","method":"roots/list","params":{}})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":"r-1","jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":0,"method":"sampling/createMessage","result":{}})",
       R"({"error":{"code":-32601,"message":"Method not found"},"id":0,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","id":null})", ""},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", nullptr},
      {R"({"jsonrpc":"2.0","id":3})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto message = read_incoming(c.text);
    // The pointer is tested before it is dereferenced, since null stands for a response and an
    // empty string for a notification.
    if (!c.answer) {
      // A fatal check, because std::get on the wrong alternative would throw.
      ASSERT_TRUE(std::holds_alternative<JsonRpcResponse>(message));
      EXPECT_EQ(std::get<JsonRpcResponse>(message).id, 3u);
    } else if (!*c.answer) {
      EXPECT_TRUE(std::holds_alternative<JsonRpcNotification>(message));
    } else {
      ASSERT_TRUE(std::holds_alternative<JsonRpcServerRequest>(message));
      // The answer repeats the id with its JSON type, so `"r-1"` stays a string and 0 a number.
      // Unlike a request, the answer is written with sorted keys, so `id` precedes `jsonrpc`.
      EXPECT_EQ(write_answer(std::get<JsonRpcServerRequest>(message)), c.answer);
    }
  }
  // A string id is refused in a response, though a server request may carry one: replies are
  // matched to this client's own numeric ids. A message without `jsonrpc` is refused even when it
  // names a method.
  for (const char* bad : {R"({"jsonrpc":"2.0","id":"3","result":{}})", R"({"jsonrpc":"2.0","id":-1,"result":1})",
                          R"({"id":1,"method":"ping"})", R"([1])", R"({"jsonrpc":"2.0","id":1,"id":2})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(read_incoming(bad), json::JsonError);
  }
}

TEST(McpJsonRpc, TypesServerNotifications) {
  // Reads the envelope and then types it by method and parameters. The variant is returned by
  // value, so it outlives the temporary notification it came from.
  auto typed = [](const char* text) { return McpNotification::from_json_rpc(read_notification(text)).value; };
  auto p = typed(R"({"jsonrpc":"1.0","method":"notifications/progress","params":{"progressToken":7,"progress":3}})");
  ASSERT_TRUE(std::holds_alternative<McpNotification::Progress>(p));
  // The token arrives as a number where a string is looked for, so it falls back to empty while
  // the progress beside it is still read. The version `1.0` is not refused either.
  EXPECT_EQ(std::get<McpNotification::Progress>(p).progress_token, "");
  EXPECT_EQ(std::get<McpNotification::Progress>(p).progress, 3.0);
  EXPECT_FALSE(std::get<McpNotification::Progress>(p).total);
  auto arr = typed(R"({"jsonrpc":"2.0","method":"notifications/progress","params":[1]})");
  // Parameters that are an array hold no named members, so the notification keeps its type and its
  // fields take their defaults.
  EXPECT_EQ(std::get<McpNotification::Progress>(arr).progress, 0.0);
  auto m = typed(R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})");
  ASSERT_TRUE(std::holds_alternative<McpNotification::Message>(m));
  EXPECT_EQ(std::get<McpNotification::Message>(m).level, "info");
  EXPECT_TRUE(std::get<McpNotification::Message>(m).data.is_null());
  // Null parameters make a message Unknown, whereas the empty object above gives a Message with
  // defaults. The list-changed notification below has no need of its parameters and accepts even a
  // number.
  EXPECT_TRUE(std::holds_alternative<McpNotification::Unknown>(
      typed(R"({"jsonrpc":"2.0","method":"notifications/message","params":null})")));
  EXPECT_TRUE(std::holds_alternative<McpNotification::ToolsListChanged>(
      typed(R"({"jsonrpc":"2.0","id":4,"method":"notifications/tools/list_changed","params":5})")));
  // Method names are matched with their case, so a capital letter is enough to make the
  // notification Unknown.
  EXPECT_TRUE(std::holds_alternative<McpNotification::Unknown>(
      typed(R"({"jsonrpc":"2.0","method":"notifications/Tools/list_changed"})")));
  EXPECT_THROW(read_notification(R"({"method":"x"})"), json::JsonError);
}

TEST(McpHandshake, InitializeParamsAndResult) {
  InitializeParams params{kProtocolVersion, {}, {"c", "1"}};
  // Capabilities that are not set are left out, which leaves an empty object. The keys are sorted
  // because the record goes through a Value first.
  EXPECT_EQ(json::to_string(json::to_value(params)),
            R"({"capabilities":{},"clientInfo":{"name":"c","version":"1"},"protocolVersion":"2024-11-05"})");
  ClientCapabilities caps{RootsCapability{true}, SamplingCapability{}};
  // An empty capability object still says that the capability exists, so `sampling` is written as
  // `{}` and not dropped.
  EXPECT_EQ(json::to_string(json::to_value(caps)), R"({"roots":{"listChanged":true},"sampling":{}})");

  auto ok = json::from_str<InitializeResult>(
      R"({"protocolVersion":"x","capabilities":{"tools":{},"resources":{"subscribe":true},"logging":{"a":1},"prompts":null,"extra":1},"serverInfo":{"name":"n","version":"v"},"more":2})");
  // `tools` is an empty object, so the capability is present although its flag is false. Presence
  // and flag have to be tested separately.
  ASSERT_TRUE(ok.capabilities.tools);
  EXPECT_FALSE(ok.capabilities.tools->listChanged);
  EXPECT_TRUE(ok.capabilities.resources->subscribe);
  EXPECT_FALSE(ok.capabilities.resources->listChanged);
  EXPECT_TRUE(ok.capabilities.logging);
  // Null for a whole capability means that it is absent. This does not extend to the flags inside,
  // as a null `listChanged` in the list below is an error.
  EXPECT_FALSE(ok.capabilities.prompts);
  // Each text differs from a valid one in a single respect: no serverInfo, no version in it, null
  // capabilities, a numeric protocol version, a null flag, and a boolean where an object belongs.
  for (const char* bad : {
           R"({"protocolVersion":"x","capabilities":{}})",
           R"({"protocolVersion":"x","capabilities":{},"serverInfo":{"name":"n"}})",
           R"({"protocolVersion":"x","capabilities":null,"serverInfo":{"name":"n","version":"v"}})",
           R"({"protocolVersion":1,"capabilities":{},"serverInfo":{"name":"n","version":"v"}})",
           R"({"protocolVersion":"x","capabilities":{"tools":{"listChanged":null}},"serverInfo":{"name":"n","version":"v"}})",
           R"({"protocolVersion":"x","capabilities":{"tools":true},"serverInfo":{"name":"n","version":"v"}})",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(json::from_str<InitializeResult>(bad), json::JsonError);
  }
}

TEST(McpToolRecords, ReadsToolListsAndCallResults) {
  auto list = json::from_str<ListToolsResult>(
      R"({"tools":[{"name":"a","description":null,"inputSchema":null,"title":"t"},{"name":"b","description":"","inputSchema":{"type":"object"}}],"nextCursor":"c"})");
  ASSERT_EQ(list.tools.size(), 2u);
  // A null description is absent, while the empty one of the second tool is kept as an empty
  // string.
  EXPECT_FALSE(list.tools[0].description);
  EXPECT_TRUE(list.tools[0].inputSchema.is_null());
  EXPECT_EQ(list.tools[1].description, "");
  EXPECT_EQ(list.nextCursor, "c");
  // A tool without a schema is kept (the wrapper offers it as taking an object).
  auto bare = json::from_str<ListToolsResult>(R"({"tools":[{"name":"a"}]})");
  ASSERT_EQ(bare.tools.size(), 1u);
  EXPECT_TRUE(bare.tools[0].inputSchema.is_null());
  EXPECT_FALSE(bare.nextCursor);

  auto result = json::from_str<CallToolResult>(
      R"({"content":[{"type":"text","text":"t"},{"mimeType":"image/png","type":"image","data":"AA"},{"type":"resource","resource":{"uri":"u","text":"x","blob":"b"}}],"structuredContent":{}})");
  // A result that does not mention `isError` counts as a success. A null there is an error, as the
  // table below shows.
  EXPECT_FALSE(result.isError);
  ASSERT_EQ(result.content.size(), 3u);
  // The `type` of this item is its second member, so the kind is found wherever the tag stands in
  // the object.
  EXPECT_EQ(std::get<ToolContent::Image>(result.content[1].value).mimeType, "image/png");
  const auto& res = std::get<ToolContent::Resource>(result.content[2].value).resource;
  EXPECT_EQ(res.text, "x");
  EXPECT_EQ(res.blob, "b");

  struct Bad {
    const char* text;
    const char* message;
  };
  // The messages are fragments, because the full text may carry more, such as the position in the
  // input.
  const Bad bad[] = {
      {R"({"tools":[{"name":"a","inputSchema":{}}],"nextCursor":7})", "invalid type"},
      {R"({})", "missing field `tools`"},
      {R"({"content":[],"isError":null})", "invalid type"},
      {R"({"content":[],"isError":"yes"})", "invalid type"},
      {R"({"content":[{"type":7}]})", "invalid type"},
      {R"({"content":[{"text":"no tag"}]})", "missing field `type`"},
      {R"({"content":[{"type":"image","data":"x"}]})", "missing field `mimeType`"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    try {
      // Picks the record to read from the text itself: a mention of `tools`, or the bare `{}`,
      // goes to the tool list and the rest to the call result. A new row has to fit this rule.
      if (std::string_view(b.text).find("tools") != std::string_view::npos || std::string_view(b.text) == "{}")
        json::from_str<ListToolsResult>(b.text);
      else
        json::from_str<CallToolResult>(b.text);
      // Does not end the test, so the remaining rows are still tried after a read that wrongly
      // succeeds.
      ADD_FAILURE() << "read succeeded";
    } catch (const json::JsonError& e) {
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
    }
  }

  // Absent arguments and null arguments are different messages: an empty optional omits the
  // member, while one that holds a null value writes it.
  EXPECT_EQ(json::to_string(json::to_value(CallToolParams{"t", std::nullopt})), R"({"name":"t"})");
  EXPECT_EQ(json::to_string(json::to_value(CallToolParams{"t", Value(nullptr)})), R"({"arguments":null,"name":"t"})");
}

// A content item of a kind this client does not read (a newer server's)
// stands as one line of text in its place; the items around it are kept.
TEST(McpToolRecords, ContentOfAnUnknownKindBecomesALineInItsPlace) {
  struct Case {
    const char* item;
    const char* line;
  };
  // A resource link is shown by name and uri. A name that is not a string, like the 7 here, is
  // passed over and the uri stands alone, and without a uri the link falls back to the general
  // form, the kind followed by `content`.
  const Case cases[] = {
      {R"({"type":"resource_link","uri":"demo://r/1","name":"Blob 1","mimeType":"x/y","description":"d"})",
       "[resource_link: Blob 1 (demo://r/1)]"},
      {R"({"name":7,"type":"resource_link","uri":"demo://r/2"})", "[resource_link: demo://r/2]"},
      {R"({"type":"resource_link","name":"no uri"})", "[resource_link content]"},
      {R"({"type":"audio","data":"AAAA","mimeType":"audio/wav"})", "[audio content]"},
      {R"({"data":{"nested":[1]},"type":"widget"})", "[widget content]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // The item is placed between a text and an image, so a reader that dropped it, or lost its
    // place after nested data, would show up in the count or in the neighbours.
    const std::string text =
        std::string(R"({"content":[{"type":"text","text":"before"},)") + c.item +
        R"(,{"type":"image","data":"AA","mimeType":"image/png"}],"isError":true})";
    // From JSON text and from a value (what the transports hand over).
    for (const auto& result : {json::from_str<CallToolResult>(text), json::from_value<CallToolResult>(json::parse(text))}) {
      ASSERT_EQ(result.content.size(), 3u);
      EXPECT_EQ(std::get<ToolContent::Text>(result.content[0].value).text, "before");
      // The line arrives as ordinary text content, so code that handles text needs no case for
      // unknown kinds.
      ASSERT_TRUE(std::holds_alternative<ToolContent::Text>(result.content[1].value));
      EXPECT_EQ(std::get<ToolContent::Text>(result.content[1].value).text, c.line);
      EXPECT_EQ(std::get<ToolContent::Image>(result.content[2].value).mimeType, "image/png");
      EXPECT_TRUE(result.isError);
    }
  }
}

// Server entries written in the configuration file: a stdio entry with an env
// block, an HTTP entry with a headers block (names kept as written) and OAuth
// as an object value (snake-case keys), and OAuth written as a nested block,
// whose converted keys leave the entry without OAuth.
TEST(McpServerConfigHcl, EntriesFromTheConfigurationFile) {
  auto c = config::CodeConfig::from_hcl(R"(
mcp_servers {
  name = "local"
  transport = "stdio"
  command = "/usr/bin/node"
  args = ["server.js", "--root", "/tmp"]
  env {
    API_TOKEN_NAME = "v"
  }
}
mcp_servers {
  name = "remote"
  transport = "streamable-http"
  url = "https://mcp.example.test/mcp"
  headers {
    X_Api_Key = "k"
  }
  tool_timeout_secs = 5
  oauth = {
    auth_url = "https://auth.example.test/authorize"
    token_url = "https://auth.example.test/token"
    client_id = "cid"
    client_secret = "secret"
    scopes = ["read", "write"]
    redirect_uri = "http://127.0.0.1/cb"
  }
}
mcp_servers {
  name = "block"
  transport = "http"
  url = "http://127.0.0.1:1"
  enabled = false
  oauth {
    auth_url = "a"
    token_url = "t"
    client_id = "c"
    redirect_uri = "r"
  }
}
)");
  ASSERT_EQ(c.mcp_servers.size(), 3u);
  const auto& local = c.mcp_servers[0];
  // The whole transport is compared at once, so the order of the arguments is checked along with
  // the command.
  EXPECT_EQ(std::get<McpTransportConfig::Stdio>(local.transport.value),
            (McpTransportConfig::Stdio{"/usr/bin/node", {"server.js", "--root", "/tmp"}}));
  // The name in the env block keeps its capitals and underscores. Camel-casing it would set a
  // different variable for the server.
  EXPECT_EQ(local.env, (std::map<std::string, std::string>{{"API_TOKEN_NAME", "v"}}));
  // This entry gives neither `enabled` nor a timeout, so the two checks show the defaults: on, and
  // 60 seconds.
  EXPECT_TRUE(local.enabled);
  EXPECT_EQ(local.tool_timeout_secs, 60u);

  const auto& remote = c.mcp_servers[1];
  const auto& sh = std::get<McpTransportConfig::StreamableHttp>(remote.transport.value);
  // The headers belong to the HTTP transport, whereas the env map above is a member of the server
  // entry itself.
  EXPECT_EQ(sh.headers, (std::map<std::string, std::string>{{"X_Api_Key", "k"}}));
  EXPECT_EQ(remote.tool_timeout_secs, 5u);
  ASSERT_TRUE(remote.oauth);
  // As an object value, `oauth` keeps its snake-case keys, and those are the names its record
  // reads.
  EXPECT_EQ(remote.oauth->token_url, "https://auth.example.test/token");
  EXPECT_EQ(remote.oauth->client_secret, "secret");
  EXPECT_EQ(remote.oauth->scopes, (std::vector<std::string>{"read", "write"}));
  // No token was configured, and the field stays empty instead of failing as a missing one.
  EXPECT_FALSE(remote.oauth->access_token);

  EXPECT_FALSE(c.mcp_servers[2].enabled);
  // The entry is still read and counted among the three, although its nested `oauth` block gives
  // no OAuth settings.
  EXPECT_FALSE(c.mcp_servers[2].oauth);
}
