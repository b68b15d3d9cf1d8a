// Tool records and context, and the schema conventions every built-in follows.
#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "support/temp_workspace.hpp"
#include "tools/builtin/internal/bash.hpp"
#include "tools/builtin/internal/edit.hpp"
#include "tools/builtin/internal/read.hpp"
#include "tools/builtin/internal/write.hpp"
#include "tools/tools.hpp"

using namespace zuv::tools;
using zuv::Value;
using zuv::testing::TempWorkspace;

// Checks the value types that tools return, the context they run in, and the schema rules shared
// by the read, write, edit and bash tools. Context tests use a temporary workspace to pin how
// paths resolve and which errors come back, then show that a copied context still reaches the same
// channels and environment. The schema test walks each tool through the Tool interface, so a tool
// added to its list gets the same checks.
TEST(ToolOutput, ConstructorsAndMetadata) {
  auto ok = ToolOutput::ok("done");
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.content, "done");
  EXPECT_FALSE(ok.metadata);
  EXPECT_TRUE(ok.images.empty());
  // A second with_metadata replaces the first value instead of merging with it: the result is
  // {"b":2}, with no "a" left.
  auto err = ToolOutput::error("bad").with_metadata(Value{{"a", 1}}).with_metadata(Value{{"b", 2}});
  EXPECT_FALSE(err.success);
  EXPECT_EQ(err.content, "bad");
  EXPECT_EQ(*err.metadata, (Value{{"b", 2}}));

  auto r = ToolResult::error("x", "msg");
  EXPECT_EQ(r.name, "x");
  EXPECT_EQ(r.output, "msg");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(r.metadata);
}

TEST(ToolContext, CanonicalWorkspaceAndResolution) {
  TempWorkspace ws;
  ws.write("a.txt", "x");
  ws.mkdir("sub");
  // sub has to exist for "sub/.." to resolve on disk. Path equality compares element by element,
  // so the next check passes only if the constructor has collapsed the path to the workspace root.
  ToolContext ctx(ws.path() / "sub" / "..");
  EXPECT_EQ(ctx.workspace, ws.path());
  EXPECT_FALSE(ctx.session_id || ctx.event_tx || ctx.agent_event_tx || ctx.search_config || ctx.sandbox ||
               ctx.command_env || ctx.cancel);
  EXPECT_EQ(ctx.resolve_path("a.txt"), ws / "a.txt");
  // Resolving for a write accepts a file that does not exist yet, as long as its parent directory
  // does.
  EXPECT_EQ(ctx.resolve_path_for_write("new.txt"), ws / "new.txt");
  try {
    ctx.resolve_path("../");
    // FAIL records the failure and returns from the test; it does not throw, so the catch below
    // can't swallow it.
    FAIL() << "expected an escape";
  } catch (const zuv::Error& e) {
    EXPECT_EQ(e.message(), "Path escapes workspace: ../");
  }
  try {
    // Here the parent no/such is absent, so the call throws, and the message quotes the path as
    // the caller wrote it.
    ctx.resolve_path_for_write("no/such/x");
    FAIL() << "expected a failure";
  } catch (const zuv::Error& e) {
    EXPECT_EQ(e.message(), "Invalid path or parent directory doesn't exist: no/such/x");
  }

  // A workspace that can't be resolved does not make the constructor throw. The path is kept as
  // spelled, with its "..", and is not shortened to /no/such/x.
  ToolContext missing("/no/such/dir/../x");
  EXPECT_EQ(missing.workspace, std::filesystem::path("/no/such/dir/../x"));
}

TEST(ToolContext, CopiesShareSendersAndHandles) {
  ToolContext ctx("/tmp");
  auto [tx, rx] = zuv::platform::channel<ToolStreamEvent>(4);
  ctx.event_tx = tx;
  ctx.command_env = std::make_shared<const CommandEnv>(CommandEnv{{"A", "1"}});
  // The context is moved through the call and assigned back, so event_tx and command_env, set
  // earlier, must survive the trip for the checks below to hold.
  ctx = std::move(ctx).with_agent_event_tx(AgentEventSender(8));
  // Subscribed through the original before the copy is made, so an event sent through the copy
  // arrives here only if both share one channel.
  auto events = ctx.agent_event_tx->subscribe();
  ToolContext copy = ctx;
  // Compares addresses, not contents: the copy must point at the same environment object.
  EXPECT_EQ(copy.command_env.get(), ctx.command_env.get());
  ASSERT_TRUE(copy.event_tx->send(ToolStreamEvent{"line\n"}));
  EXPECT_EQ(rx.recv()->text, "line\n");
  EXPECT_EQ(copy.agent_event_tx->send(nullptr), 1u);
  // The event sent was a null pointer, so has_value tells that something arrived, not that the
  // payload is set. The deadline keeps a lost event from blocking the test for more than five
  // seconds.
  EXPECT_TRUE(events.recv(zuv::platform::deadline_after(std::chrono::seconds(5))).has_value());
}

TEST(BuiltinSchemas, FollowTheConventions) {
  std::vector<std::shared_ptr<Tool>> tools = {std::make_shared<builtin::ReadTool>(),
                                              std::make_shared<builtin::WriteTool>(),
                                              std::make_shared<builtin::EditTool>(),
                                              std::make_shared<builtin::BashTool>()};
  for (const auto& t : tools) {
    Value s = t->parameters();
    SCOPED_TRACE(t->name());
    EXPECT_EQ(s["type"], "object");
    EXPECT_EQ(s["additionalProperties"], false);
    // Asserted, not just expected, because the loops below search and iterate these arrays.
    ASSERT_TRUE(s["required"].is_array());
    ASSERT_TRUE(s["examples"].is_array());
    EXPECT_FALSE(s["examples"].empty());
    for (const auto& [key, prop] : s["properties"].items()) {
      const std::string d = prop["description"];
      bool required = std::find(s["required"].begin(), s["required"].end(), key) != s["required"].end();
      // rfind with position 0 can match only at the start, which makes it a prefix test. For the
      // read tool, file_path is in "required" and must open with "Required.", while limit is not
      // and must open with "Optional.".
      EXPECT_EQ(d.rfind(required ? "Required." : "Optional.", 0), 0u) << key;
    }
    for (const auto& ex : s["examples"]) {
      // An example may leave out optional fields but must carry each required one, so
      // {"file_path":"src/main.rs"} is enough for read.
      for (const auto& req : s["required"]) EXPECT_TRUE(ex.contains(req.get<std::string>()));
    }
  }
  // Keys come out in ascending order, nested objects included.
  EXPECT_EQ(builtin::ReadTool().parameters().dump(),
            R"({"additionalProperties":false,"examples":[{"file_path":"src/main.rs"},)"
            R"({"file_path":"src/main.rs","limit":80,"offset":40}],"properties":{"file_path":{"description":)"
            R"("Required. Path to the file to read, absolute or relative to the workspace. Always provide this )"
            R"(exact field name: 'file_path'.","type":"string"},"limit":{"description":"Optional. Maximum number )"
            R"(of lines to read. Default: 2000.","type":"integer"},"offset":{"description":"Optional. Line number )"
            R"(to start reading from. 0-indexed. Default: 0.","type":"integer"}},"required":["file_path"],)"
            R"("type":"object"})");
}
