// The "task" and "parallel_task" tools: reading their arguments (object and
// array forms and the reader's errors), their schemas, and the texts they
// answer with over a scripted model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/runtime.hpp"
#include "subagent/subagent.hpp"
#include "subagent/internal/task_tools.hpp"
#include "support/llm/scripted_llm.hpp"
#include "support/temp_workspace.hpp"
#include "scripted_children.hpp"
#include "tools/registry.hpp"

namespace zuv::subagent {
namespace {

using testing::RecordedLlmCall;
using testing::ScriptedAnswer;
using testing::ScriptedLlmClient;
using testing::TempWorkspace;

TEST(TaskParamsReading, ObjectAndArrayFormsAndTheirErrors) {
  struct Case {
    const char* json;
    const char* error;  // empty: accepted
  };
  // In the array form the position names the field. Three elements fail because the fifth,
  // `max_steps`, must be there, even if null, while a missing fourth, `background`, would be
  // filled in: hence "invalid length 4". A missing sixth, `permissive`, is accepted. In the object
  // form `max_steps` may be absent, and an unknown field is skipped with all that it holds.
  const std::vector<Case> cases = {
      {R"({"agent":"explore","description":"d","prompt":"p"})", ""},
      {R"({"agent":"explore","description":"d","prompt":"p","colour":[1,{"x":2}]})", ""},
      {R"({"agent":"explore","description":"d","prompt":"p","max_steps":null})", ""},
      {R"({"agent":"explore","description":"d"})", "missing field `prompt`"},
      {R"({"prompt":"p"})", "missing field `agent`"},
      {R"({"agent":"a","description":"d","prompt":"p","max_steps":-1})", "invalid value: integer `-1`"},
      {R"({"agent":"a","description":"d","prompt":"p","max_steps":1.5})", "invalid type: floating point `1.5`"},
      {R"({"agent":5,"description":"d","prompt":"p"})", "invalid type: integer `5`, expected a string"},
      {R"({"agent":"a","description":"d","prompt":"p","background":"yes"})", "invalid type: string \"yes\""},
      {R"(["explore","d","p"])", "invalid length 4, expected struct TaskParams with 6 elements"},
      {R"(["explore","d","p",false,null])", ""},
      {R"(["explore","d","p",false,null,true,7])", "invalid length 7, expected fewer elements in array"},
      {R"("explore")", "expected struct TaskParams"},
      {"null", "expected struct TaskParams"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Value v = json::from_str<Value>(c.json);
    // Made a string first, since comparing two `const char*` would compare addresses and not
    // texts.
    if (std::string(c.error).empty()) {
      EXPECT_NO_THROW(json::from_value<TaskParams>(v));
      continue;
    }
    try {
      json::from_value<TaskParams>(v);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& e) {
      // Only a part of the message is looked for, so the reader may say more around it.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // By position, `true` is `background` and 4 is `max_steps`. The sixth element is left out, so
  // `permissive` takes its default, false.
  auto p = json::from_value<TaskParams>(json::from_str<Value>(R"(["explore","d","p",true,4])"));
  EXPECT_TRUE(p.background);
  EXPECT_EQ(p.max_steps, 4u);
  EXPECT_FALSE(p.permissive);
}

class TaskToolsTest : public ::testing::Test {
 protected:
  TempWorkspace ws{"zuv-task-tools"};
  std::shared_ptr<ScriptedLlmClient> llm = std::make_shared<ScriptedLlmClient>();
  // Members are initialised in the order of their declaration: the executor needs `ws` and `llm`
  // above it, and both tools below need the executor. Moving one of them would hand on something
  // not yet built.
  std::shared_ptr<TaskExecutor> executor =
      std::make_shared<TaskExecutor>(std::make_shared<AgentRegistry>(), llm, ws.str(), nullptr);
  TaskTool task{executor};
  ParallelTaskTool parallel{executor};
  tools::ToolContext ctx{ws.path()};

  // The message and the cause's message of the error `run` throws.
  template <class F>
  std::pair<std::string, std::string> error_of(F run) {
    try {
      run();
    } catch (const Error& e) {
      // An error without a cause gives an empty second string, so a test can tell a wrapped error
      // from a bare one.
      return {e.message(), e.cause() ? e.cause()->message() : ""};
    }
    // Equals none of the expected messages, so a call that does not throw fails the comparison
    // that follows.
    return {"no error", ""};
  }
};

TEST_F(TaskToolsTest, NamesDescriptionsAndSchemas) {
  EXPECT_EQ(task.name(), "task");
  EXPECT_EQ(task.description(),
            "Delegate a task to a specialized subagent. Built-in agents: explore (read-only codebase search), general "
            "(full access multi-step), plan (read-only planning). Custom agents from agent_dirs are also available.");
  EXPECT_EQ(parallel.name(), "parallel_task");
  EXPECT_EQ(parallel.description().rfind("Execute multiple subagent tasks in parallel. All tasks run concurrently and "
                                         "results are returned when all complete. Built-in agents:",
                                         0),
            0u);

  Value schema = task.parameters();
  // A second call must give an equal schema, so reading it may not change it.
  EXPECT_EQ(schema, task.parameters());
  std::vector<std::string> keys;
  for (auto it = schema.begin(); it != schema.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"additionalProperties", "examples", "properties", "required", "type"}));
  EXPECT_EQ(schema["required"], json::from_str<Value>(R"(["agent","description","prompt"])"));
  EXPECT_EQ(schema["properties"]["background"]["default"], false);
  // The schema states no default because there is no single one: without `max_steps` the agent's
  // own limit applies, or else 20.
  EXPECT_FALSE(schema["properties"]["max_steps"].contains("default"));
  EXPECT_EQ(schema["properties"]["max_steps"]["type"], "integer");
  EXPECT_EQ(schema["examples"].size(), 2u);
  EXPECT_EQ(schema["examples"][1]["max_steps"], 6);

  Value ps = parallel.parameters();
  EXPECT_EQ(ps["properties"]["tasks"]["minItems"], 1);
  // The schema shows three fields for each task, but the reader takes the rest of `TaskParams`
  // too, as the array element in `AnswerTexts` shows.
  EXPECT_EQ(ps["properties"]["tasks"]["items"]["properties"].size(), 3u);
  EXPECT_EQ(ps["examples"][0]["tasks"].size(), 2u);
}

TEST_F(TaskToolsTest, ArgumentErrorsAreWrappedWithTheReadersCause) {
  auto [message, cause] = error_of([&] {
    platform::block_on(task.execute(json::from_str<Value>(R"({"agent":"explore","description":"d"})"), ctx));
  });
  EXPECT_EQ(message, "Invalid task parameters");
  EXPECT_NE(cause.find("missing field `prompt`"), std::string::npos);

  std::tie(message, cause) = error_of([&] { platform::block_on(parallel.execute(Value::object(), ctx)); });
  EXPECT_EQ(message, "Invalid parallel task parameters");
  EXPECT_NE(cause.find("missing field `tasks`"), std::string::npos);

  // An array is the positional form of the same struct, so an empty one fails for its length and
  // not, like the empty object above, for a missing field.
  std::tie(message, cause) = error_of([&] { platform::block_on(parallel.execute(Value::array(), ctx)); });
  EXPECT_NE(cause.find("invalid length 0, expected struct ParallelTaskParams with 1 element"), std::string::npos)
      << cause;

  // One bad element fails the whole call before any run starts.
  std::tie(message, cause) = error_of([&] {
    platform::block_on(parallel.execute(json::from_str<Value>(R"({"tasks":[{"agent":"general","description":"d","prompt":"p"},)"
                                           R"({"agent":"general","description":"d"}]})"),
                     ctx));
  });
  EXPECT_EQ(message, "Invalid parallel task parameters");
  // The first element is valid by itself. That the model was never asked shows that the whole list
  // is read before any task starts.
  EXPECT_EQ(llm->call_count(), 0u);

  std::tie(message, cause) = error_of([&] {
    platform::block_on(task.execute(json::from_str<Value>(R"({"agent":"nope","description":"d","prompt":"p"})"), ctx));
  });
  // The arguments are well formed, so this error comes from the executor and arrives as it is,
  // without the "Invalid task parameters" wrapping.
  EXPECT_EQ(message, "Unknown agent type: 'nope'");
  std::tie(message, cause) = error_of([&] {
    // Even in the background the unknown agent is an error of the call and not an answer that
    // carries a task id.
    platform::block_on(task.execute(json::from_str<Value>(R"({"agent":"nope","description":"d","prompt":"p","background":true})"), ctx));
  });
  EXPECT_EQ(message, "Unknown agent type: 'nope'");
}

TEST_F(TaskToolsTest, AnswerTexts) {
  // Every child answers with the text of its prompt.
  test::answer_intent_calls(*llm);
  // A child whose prompt meets no rule answers "fallback", which none of the expected texts
  // contains, so a wrong match shows up in the comparison.
  llm->set_default(ScriptedAnswer::text("fallback"));
  for (const char* prompt : {"alpha", "beta"})
    llm->when([p = std::string(prompt)](const RecordedLlmCall& c) { return test::turn_of(c, p); },
              ScriptedAnswer::text(std::string("answer ") + prompt));
  llm->when([](const RecordedLlmCall& c) { return test::turn_of(c, "failing"); },
            ScriptedAnswer::failure("model down"));

  auto out = platform::block_on([&] {
    return platform::block_on(task.execute(json::from_str<Value>(R"({"agent":"general","description":"d","prompt":"alpha"})"), ctx));
  });
  EXPECT_TRUE(out.success);
  EXPECT_EQ(out.content, "answer alpha");

  out = platform::block_on([&] {
    return platform::block_on(task.execute(json::from_str<Value>(R"({"agent":"general","description":"d","prompt":"failing"})"), ctx));
  });
  // A child that ran and failed gives an answer marked as failed and does not throw, unlike an
  // unknown agent, which never gets as far as a run.
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.content.rfind("Task failed: ", 0), 0u) << out.content;

  out = platform::block_on([&] {
    return platform::block_on(task.execute(
        json::from_str<Value>(R"({"agent":"general","description":"d","prompt":"alpha","background":true})"), ctx));
  });
  // Success here means that the task was started; it says nothing about how the child ends.
  EXPECT_TRUE(out.success);
  ASSERT_EQ(out.content.rfind("Task started in background. Task ID: task-", 0), 0u);
  // The fixed words plus the 41 characters of the id: nothing may follow the id.
  EXPECT_EQ(out.content.size(), std::string("Task started in background. Task ID: ").size() + 41);

  // The reader accepts an empty list although the schema asks for at least one item, so the tool
  // itself has to turn it down, with a failed answer and not an error.
  out = platform::block_on([&] { return platform::block_on(parallel.execute(json::from_str<Value>(R"({"tasks":[]})"), ctx)); });
  EXPECT_FALSE(out.success);
  EXPECT_EQ(out.content, "No tasks provided");

  out = platform::block_on([&] {
    // The third task is in array form with `background` set to true. Its answer still stands in
    // the text below, so the tool waits for every task and the flag has no effect here.
    return platform::block_on(parallel.execute(json::from_str<Value>(R"({"tasks":[
        {"agent":"general","description":"a","prompt":"alpha"},
        {"agent":"nope","description":"n","prompt":"x"},
        ["general","b","beta",true,null]]})"),
                            ctx));
  });
  // The call succeeds although the second task failed. Failures show only in the text, as [ERR] on
  // the task's own line, so a caller has to read it.
  EXPECT_TRUE(out.success);
  // Tasks are numbered from 1 in the order given, and each block ends with a blank line, the last
  // one too.
  EXPECT_EQ(out.content,
            "Executed 3 tasks in parallel:\n\n"
            "--- Task 1 (general) [OK] ---\nanswer alpha\n\n"
            "--- Task 2 (nope) [ERR] ---\nTask failed: Unknown agent type: 'nope'\n\n"
            "--- Task 3 (general) [OK] ---\nanswer beta\n\n");
}

TEST_F(TaskToolsTest, RegisteredTogetherInASessionRegistry) {
  tools::ToolRegistry registry(ws.path());
  // One call must register both tools. No task is run, so the model needs no script.
  register_task_with_mcp(registry, llm, std::make_shared<AgentRegistry>(), ws.str(), nullptr, nullptr);
  EXPECT_TRUE(registry.get("task"));
  EXPECT_TRUE(registry.get("parallel_task"));
}

}  // namespace
}  // namespace zuv::subagent
