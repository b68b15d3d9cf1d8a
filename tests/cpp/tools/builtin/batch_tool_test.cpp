// The batch tool through a real executor: answer order, concurrency, the
// executor's checks on each call, and every kind of failure.
#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "support/temp_workspace.hpp"
#include "tools/builtin/batch.hpp"
#include "tools/builtin/builtin.hpp"
#include "tools/builtin/glob.hpp"
#include "tools/builtin/internal/ls.hpp"
#include "tools/executor.hpp"

using namespace zuv::tools;
using zuv::Value;
using zuv::testing::TempWorkspace;

namespace {

// Throws what it is told to: a zuv::Error or a plain std::runtime_error.
class ThrowingTool : public Tool {
 public:
  std::string name() const override { return "thrower"; }
  std::string description() const override { return "throws"; }
  Value parameters() const override { return Value::object(); }
  // With no "plain" argument the zuv::Error is thrown, so an empty argument object is enough to
  // get it; {"plain": true} picks the std::runtime_error. Batch treats the two differently: the
  // first becomes a section of the answer, the second ends the whole call.
  zuv::platform::Async<ToolOutput> execute(const Value& arguments, const ToolContext&) const override {
    if (arguments.value("plain", false)) throw std::runtime_error("plain failure");
    throw zuv::Error("tool broke", zuv::Error("inner cause"));
    co_return ToolOutput{};  // a coroutine: what it throws comes out of the await
  }
};

// Registers the batch tool in the same executor that its calls go back through, so each inner call
// is looked up and checked like a direct one. Tests either go through batch(), which yields an
// exit code and output text, or build a BatchTool themselves to see its raw ToolOutput and what it
// throws.
class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    exec = new_with_command_env_opt(ws.str(), nullptr);
    // The function from checked_execute_of does not keep the executor alive, so the registry
    // holding this tool makes no ownership cycle; exec stays the owner and must outlive the calls.
    exec->registry()->register_builtin(std::make_shared<builtin::BatchTool>(builtin::checked_execute_of(exec)));
    exec->registry()->register_builtin(std::make_shared<builtin::LsTool>());
    exec->registry()->register_builtin(std::make_shared<builtin::GlobTool>());
    exec->registry()->register_builtin(std::make_shared<ThrowingTool>());
  }

  ToolResult batch(Value invocations) {
    return zuv::platform::block_on(exec->execute_with_context("batch", {{"invocations", std::move(invocations)}}, ctx));
  }
  // Always sets both keys; a test that needs one missing builds the Value by hand.
  static Value call(std::string tool, Value args) { return Value{{"tool", std::move(tool)}, {"args", std::move(args)}}; }

  // Must be declared before ctx, whose initializer reads ws.path().
  TempWorkspace ws;
  ToolContext ctx{ws.path()};
  std::shared_ptr<ToolExecutor> exec;
};

}  // namespace

TEST_F(Batch, AnswersInInputOrder) {
  ws.write("a.txt", "alpha\n");
  ws.write("b.txt", "beta\n");
  // The expected text comes from running the tool directly, so the test pins only what batch adds:
  // a header numbered from 1 and one "\n" after each output.
  auto one = zuv::platform::block_on(exec->execute("read", {{"file_path", "a.txt"}})).output;
  auto two = zuv::platform::block_on(exec->execute("read", {{"file_path", "b.txt"}})).output;
  auto r = batch(Value::array({call("read", {{"file_path", "a.txt"}}), call("read", {{"file_path", "b.txt"}})}));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.output, "--- [1: read] ---\n" + one + "\n--- [2: read] ---\n" + two + "\n");

  // The slow first call still comes first.
  r = batch(Value::array({call("bash", {{"command", "sleep 1; echo first"}}), call("bash", {{"command", "echo second"}})}));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_LT(r.output.find("first"), r.output.find("second"));
  EXPECT_TRUE(r.output.starts_with("--- [1: bash] ---\n")) << r.output;
}

TEST_F(Batch, CallsRunAtTheSameTime) {
  Value calls = Value::array();
  for (int i = 0; i < 10; ++i) calls.push_back(call("bash", {{"command", "sleep 1; echo " + std::to_string(i)}}));
  auto started = std::chrono::steady_clock::now();
  auto r = batch(calls);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // One after another the ten sleeps would take 10 s, and even three at a time would need four
  // rounds, 4 s. Staying below that means at least four ran together.
  EXPECT_LT(took, std::chrono::seconds(4));
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(r.output.find(fmt::format("--- [{}: bash] ---\n", i + 1)), std::string::npos);
  }
}

TEST_F(Batch, FailedCallsShowInTheirSections) {
  // In order: no tool name, an unknown tool, a good call, no "args", and "Batch" with a capital.
  // The ban on nesting matches the exact name, so the last one is merely an unknown tool and does
  // not stop the others.
  auto r = batch(Value::array({Value{{"args", Value::object()}}, call("nope", Value::object()), call("ls", {{"path", "."}}),
                               Value{{"tool", "glob"}}, Value{{"tool", "Batch"}}}));
  // The ls call succeeds, yet failures beside it still make the whole batch exit with 1.
  EXPECT_EQ(r.exit_code, 1);
  auto ls = zuv::platform::block_on(exec->execute("ls", {{"path", "."}})).output;
  EXPECT_EQ(r.output,
            "--- [1: ] ---\nERROR: tool name is required\n\n"
            "--- [2: nope] ---\nERROR: Unknown tool: nope\n\n"
            "--- [3: ls] ---\n" + ls + "\n"
            "--- [4: glob] ---\nERROR: pattern parameter is required\n\n"  // no "args": an empty object
            "--- [5: Batch] ---\nERROR: Unknown tool: Batch\n\n");

  // The executor's checks apply to every call, and a tool's error is shown by its message.
  r = batch(Value::array({call("ls", {{"path", "/"}}), call("thrower", Value::object())}));
  // Only the outer message is shown; the "inner cause" wrapped in the thrown error does not
  // appear.
  EXPECT_EQ(r.output, "--- [1: ls] ---\nERROR: Workspace boundary violation: tool 'ls' path '/' escapes workspace '" +
                          ws.str() + "'\n\n--- [2: thrower] ---\nERROR: tool broke\n\n");
}

TEST_F(Batch, MalformedRequestsAndNesting) {
  builtin::BatchTool tool(builtin::checked_execute_of(exec));
  auto r = zuv::platform::block_on(tool.execute({{"invocations", Value::object()}}, ctx));
  EXPECT_FALSE(r.success);
  // An object in place of the array gets the same answer as a missing parameter, while an empty
  // array has a message of its own.
  EXPECT_EQ(r.content, "invocations parameter is required");
  EXPECT_EQ(zuv::platform::block_on(tool.execute(Value::object(), ctx)).content, "invocations parameter is required");
  EXPECT_EQ(zuv::platform::block_on(tool.execute({{"invocations", Value::array()}}, ctx)).content, "invocations array must not be empty");

  // A nested batch anywhere stops the whole call before anything runs.
  r = zuv::platform::block_on(tool.execute({{"invocations", Value::array({call("bash", {{"command", "touch ran"}}), call("batch", Value::object())})}},
                   ctx));
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.content, "nested batch calls are not allowed");
  // The touch is listed ahead of the nested batch, so checking each call only as it starts would
  // have left this file behind.
  EXPECT_FALSE(ws.exists("ran"));
}

TEST_F(Batch, AbnormalEndsAndAGoneExecutor) {
  builtin::BatchTool tool(builtin::checked_execute_of(exec));
  try {
    // An exception that is not a zuv::Error does not become an "ERROR:" section: it leaves execute
    // as a zuv::Error with the original text after "task panicked: ".
    zuv::platform::block_on(tool.execute({{"invocations", Value::array({call("thrower", {{"plain", true}})})}}, ctx));
    FAIL() << "no error";
  } catch (const zuv::Error& e) {
    EXPECT_EQ(e.message(), "task panicked: plain failure");
  }

  // The only shared_ptr to this executor is a temporary that dies at the end of the statement, so
  // the executor is already destroyed when the call runs. That is reported in the call's section,
  // not thrown.
  builtin::BatchTool orphan(builtin::checked_execute_of(new_with_command_env_opt(ws.str(), nullptr)));
  auto r = zuv::platform::block_on(orphan.execute({{"invocations", Value::array({call("ls", Value::object())})}}, ctx));
  EXPECT_EQ(r.content, "--- [1: ls] ---\nERROR: tool executor is gone\n\n");
}

TEST_F(Batch, DescriptionAndSchema) {
  builtin::BatchTool tool(builtin::checked_execute_of(exec));
  EXPECT_EQ(tool.description().size(), 244u);
  auto p = tool.parameters();
  // Compares the serialized text, so the wording counts as well as the structure; keys stand in
  // alphabetical order at every level. "minItems" of 1 agrees with execute refusing an empty
  // array.
  EXPECT_EQ(p.dump(),
            R"({"additionalProperties":false,"examples":[{"invocations":[{"args":{"file_path":"README.md"},"tool":"read"},)"
            R"({"args":{"pattern":"**/*.rs"},"tool":"glob"}]}],"properties":{"invocations":{"description":"List of tool )"
            R"(calls to execute in parallel","items":{"additionalProperties":false,"properties":{"args":{"description":)"
            R"("Required. Arguments to pass to the tool as a JSON object.","type":"object"},"tool":{"description":)"
            R"("Required. Name of the tool to call.","type":"string"}},"required":["tool","args"],"type":"object"},)"
            R"("minItems":1,"type":"array"}},"required":["invocations"],"type":"object"})");
}
