// Tool-call handling in a turn: the gates, confirmation, the parallel write
// batch, memory and the reports of every call.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "agent_fixture.hpp"
#include "agent_memory/agent_memory.hpp"
#include "memory/file_store.hpp"
#include "agent_memory/config.hpp"
#include "security/provider.hpp"
#include "skills/skills.hpp"
#include "support/log_capture.hpp"
#include "test_tools.hpp"
#include "tools/builtin/batch.hpp"

namespace zuv::agent::test {
namespace {

using hooks::HookEventType;
using permissions::PermissionDecision;
using testing::ScriptedConfirmation;

// The text of the tool result answering call `id` in the conversation.
std::optional<std::string> result_text(const AgentResult& r, const std::string& id) {
  // Messages are searched in order and the first result with readable text wins. The answer is
  // nullopt both when no result carries this id and when the result has neither text nor a leading
  // text block.
  for (const auto& m : r.messages)
    for (const auto& b : m.content)
      if (auto* tr = b.as_tool_result(); tr && tr->tool_use_id == id) {
        if (auto* t = tr->content.as_text()) return *t;
        // A result that carries attachments holds blocks instead of plain text; its words are read
        // from the first block. The empty check must come first, since front() on an empty list is
        // undefined.
        if (auto* blocks = tr->content.as_blocks(); blocks && !blocks->empty())
          if (auto* first = blocks->front().as_text()) return first->text;
      }
  return std::nullopt;
}

// The pointer leads into r.messages, so it is valid only while that result lives; a test that
// assigns a new run to the same variable must look it up again. Null when no result has the id.
const llm::ContentBlock::ToolResult* result_block(const AgentResult& r, const std::string& id) {
  for (const auto& m : r.messages)
    for (const auto& b : m.content)
      if (auto* tr = b.as_tool_result(); tr && tr->tool_use_id == id) return tr;
  return nullptr;
}

// Adds one echo tool to the loop fixture. The tests steer a run by changing config and
// permissions, queueing model answers and then calling run; the counter in echo tells whether a
// call got through the gates.
class ToolCallTest : public LoopTest {
 protected:
  std::shared_ptr<EchoTool> echo = std::make_shared<EchoTool>();
  // Members are initialised before this body runs, so echo already exists here. The executor and
  // the fixture share the one object, which is why the tests can read its call count afterwards.
  ToolCallTest() { exec->register_dynamic_tool(echo); }

  // One answer with the calls, then a final text.
  void script(const std::vector<Call>& calls) {
    // The order matters: the first model call receives the tool calls, and the second, made once
    // their results are in the conversation, receives the closing text. A run that stops early
    // leaves the second answer in the queue.
    llm->push(tool_calls(calls));
    llm->push(ScriptedAnswer::text("finished"));
  }
};

// The count over the answers goes 1, 2, back to 0 at "ok", then 1, 2, 3. Two failures in a row are
// tolerated and the third ends the run, so five malformed calls are needed here to reach the
// limit.
TEST_F(ToolCallTest, MalformedArgumentsAreCountedInARowAndEndTheRun) {
  // Arguments that could not be parsed arrive as an object with this one key. Its text comes back
  // to the model behind "Error: ", as the first ToolEnd below shows.
  const Value bad = {{"__parse_error", "Malformed tool arguments: eof. Raw input: {"}};
  llm->push(tool_calls({{"m1", "echo", bad}}));
  llm->push(tool_calls({{"m2", "echo", bad}}));
  llm->push(tool_calls({{"ok", "echo", {{"x", 1}}}}));  // resets the count
  llm->push(tool_calls({{"m3", "echo", bad}}));
  llm->push(tool_calls({{"m4", "echo", bad}}));
  // The valid call stands behind the malformed one in the same answer, to show that giving up also
  // drops the rest of that answer.
  llm->push(tool_calls({{"m5", "echo", bad}, {"later", "echo", {{"y", 2}}}}));
  llm->push(ScriptedAnswer::text("unreached"));
  auto out = run("go");
  EXPECT_EQ(out.error,
            "LLM produced malformed tool arguments 3 time(s) in a row (max_parse_retries=2); giving up");
  // Six of the seven queued answers are used: m1, m2, ok, m3, m4 and m5. The final text stays in
  // the queue.
  EXPECT_EQ(llm->call_count(), 6u);
  auto ends = all_of<events::ToolEnd>(out.events);
  ASSERT_EQ(ends.size(), 6u);  // m5 still gets its result; "later" is never handled
  EXPECT_EQ(ends[0].output, "Error: Malformed tool arguments: eof. Raw input: {");
  EXPECT_EQ(ends[0].exit_code, 1);
  EXPECT_FALSE(ends[0].metadata.has_value());
  EXPECT_EQ(ends.back().id, "m5");
  // Only "ok" reached the tool. Malformed calls are answered without running it, and "later" came
  // after the end of the run.
  EXPECT_EQ(echo->calls.load(), 1);
  EXPECT_EQ(all_of<events::Error>(out.events).back().message, *out.error);
}

// With no checker to allow a call and nobody to ask, the call is refused. The run itself still
// succeeds, because the refusal goes to the model as an error result and the next answer closes
// the run.
TEST_F(ToolCallTest, WithoutCheckerAndConfirmationEveryCallIsRefused) {
  config.permission_checker = nullptr;
  script({{"t1", "echo", {{"a", 1}}}});
  auto out = run("go");
  // The streamed part is evaluated only when the assertion fails, so the error is dereferenced
  // only when there is no result.
  ASSERT_TRUE(out.result) << *out.error;
  EXPECT_EQ(result_text(*out.result, "t1"),
            "Tool 'echo' requires confirmation but no HITL confirmation manager is configured. Configure a "
            "confirmation policy to enable tool execution.");
  EXPECT_EQ(echo->calls.load(), 0);
  // A refused call counts as a tool call too, although the tool never ran.
  EXPECT_EQ(out.result->tool_calls_count, 1u);
  EXPECT_EQ(result_block(*out.result, "t1")->is_error, true);
}

TEST_F(ToolCallTest, DenyRule) {
  permissions->set("bash", PermissionDecision::Deny);
  script({{"t1", "bash", {{"command", "echo hi"}}}});
  auto out = run("go");
  ASSERT_TRUE(out.result);
  // The model is told which tool is blocked, while the event below carries a differently worded
  // reason. Both texts are fixed here, so changing one does not change the other.
  EXPECT_EQ(result_text(*out.result, "t1"), "Permission denied: Tool 'bash' is blocked by permission policy.");
  auto denied = all_of<events::PermissionDenied>(out.events);
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].reason, "Blocked by deny rule in permission policy");
  EXPECT_EQ(denied[0].args, (Value{{"command", "echo hi"}}));
  // A call denied by the permission policy still gets a ToolEnd with exit code 1. Calls stopped by
  // a hook or by the skill gate get none, as the tests for those show.
  auto ends = all_of<events::ToolEnd>(out.events);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].exit_code, 1);
}

// Block is the one hook answer that stops a call. It is tried first, then the other three answers
// each have to let the call run unchanged.
TEST_F(ToolCallTest, PreToolUseHookBlocksOnlyWithBlock) {
  auto hooks = std::make_shared<testing::RecordingHooks>();
  config.hook_executor = hooks;
  hooks->answer(HookEventType::PreToolUse, hooks::HookResult::Block{"nope"});
  script({{"t1", "bash", {{"command", "echo hi"}}}});
  auto out = run("go", true, {}, std::nullopt, "s1");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(result_text(*out.result, "t1"), "Tool 'bash' blocked by hook: nope");
  EXPECT_EQ(all_of<events::PermissionDenied>(out.events).at(0).reason, "nope");
  // The block is reported through PermissionDenied alone; a listener that pairs each tool_start
  // with a ToolEnd would wait in vain here.
  EXPECT_TRUE(all_of<events::ToolEnd>(out.events).empty());
  const auto pre = hooks->payloads<hooks::PreToolUseEvent>().at(0);
  EXPECT_EQ(pre.session_id, "s1");
  EXPECT_EQ(pre.working_directory, ws.str());

  // The Continue answer carries a replacement for the arguments, yet the echo below still shows
  // {"a":1}: this hook can stop a call but not rewrite it.
  for (hooks::HookResult r : {hooks::HookResult(hooks::HookResult::Retry{10}), hooks::HookResult(hooks::HookResult::Skip{}),
                              hooks::HookResult(hooks::HookResult::Continue{Value{{"args", 1}}})}) {
    hooks->answer(HookEventType::PreToolUse, r);
    // The tool and its counter live through all three rounds, so each round compares with the
    // count just before it, not with a fixed number.
    const int before = echo->calls.load();
    script({{"t2", "echo", {{"a", 1}}}});
    out = run("go");
    ASSERT_TRUE(out.result);
    EXPECT_EQ(echo->calls.load(), before + 1);
    EXPECT_EQ(result_text(*out.result, "t2"), "echo: {\"a\":1}");
  }
}

// Takes one asked call through three endings: approved, rejected, and a channel that closes. The
// same manager object stays in config throughout, so setting its mode is enough to change the next
// run.
TEST_F(ToolCallTest, ConfirmationAnswers) {
  auto hitl = std::make_shared<ScriptedConfirmation>();
  hitl->current.default_timeout_ms = 30000;
  config.confirmation_manager = hitl;
  permissions->set("echo", PermissionDecision::Ask);

  // Approved: the call runs.
  script({{"t1", "echo", {{"a", 1}}}});
  auto out = run("go");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(result_text(*out.result, "t1"), "echo: {\"a\":1}");
  // The turn ends before confirmation is requested: the calls are handled only once the model's
  // whole answer is in. That is why tool_start stands before turn_end and tool_end after it.
  EXPECT_EQ(out.types(), (std::vector<std::string>{"agent_start", "turn_start", "tool_start", "tool_input_delta",
                                                   "turn_end", "confirmation_required", "confirmation_received",
                                                   "tool_end", "turn_start", "text_delta", "turn_end",
                                                   "agent_end"}));
  // The manager's own default timeout is passed on in the event, so a listener can show how long
  // the question stays open.
  EXPECT_EQ(all_of<events::ConfirmationRequired>(out.events).at(0).timeout_ms, 30000u);

  // Rejected without a reason.
  hitl->mode = ScriptedConfirmation::Mode::Reject;
  script({{"t2", "echo", {{"a", 2}}}});
  out = run("go");
  EXPECT_EQ(result_text(*out.result, "t2"),
            "Tool 'echo' execution was REJECTED by the user. Reason: No reason provided. DO NOT retry this tool call "
            "unless the user explicitly asks you to.");
  auto received = all_of<events::ConfirmationReceived>(out.events).at(0);
  EXPECT_FALSE(received.approved);
  // The event leaves the missing reason empty; the words "No reason provided" are put only into
  // the text for the model.
  EXPECT_FALSE(received.reason.has_value());

  // The answer channel closes unanswered.
  hitl->mode = ScriptedConfirmation::Mode::Close;
  script({{"t3", "echo", {{"a", 3}}}});
  out = run("go");
  EXPECT_EQ(result_text(*out.result, "t3"), "Tool 'echo' confirmation failed: confirmation channel closed");
  // A closed channel is reported with the same event as a timeout. Only the result text tells the
  // two apart.
  EXPECT_EQ(all_of<events::ConfirmationTimeout>(out.events).at(0).action_taken, "rejected");
  // Only the approved call ran; the count covers all three runs of this test.
  EXPECT_EQ(echo->calls.load(), 1);
}

// The manager never answers, so each call waits out its full timeout. What happens then depends on
// timeout_action: first the call is rejected, then, with AutoApprove, it runs.
TEST_F(ToolCallTest, ConfirmationTimeOuts) {
  auto hitl = std::make_shared<ScriptedConfirmation>();
  hitl->mode = ScriptedConfirmation::Mode::Silent;
  // Kept short because both runs below really wait this long. The number also appears in the
  // rejection text as "50ms".
  hitl->current.default_timeout_ms = 50;
  config.confirmation_manager = hitl;
  permissions->set("echo", PermissionDecision::Ask);

  script({{"t1", "echo", {{"a", 1}}}});
  auto out = run("go");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(result_text(*out.result, "t1"),
            "Tool 'echo' execution was REJECTED: user confirmation timed out after 50ms. DO NOT retry this tool call "
            "\xE2\x80\x94 the user did not approve it. Inform the user that the operation requires their approval and "
            "ask them to try again.");
  EXPECT_EQ(all_of<events::ConfirmationTimeout>(out.events).at(0).action_taken, "rejected");
  // The manager is asked to check its timeouts once for each question that ran out: one here, and
  // two in total after the second run.
  EXPECT_EQ(hitl->timeout_checks.load(), 1);
  EXPECT_EQ(echo->calls.load(), 0);

  // The action is read again for the next question, so changing it on the shared manager takes
  // effect without a new configuration.
  hitl->current.timeout_action = hitl::TimeoutAction::AutoApprove;
  script({{"t2", "echo", {{"a", 2}}}});
  out = run("go");
  EXPECT_EQ(result_text(*out.result, "t2"), "echo: {\"a\":2}");
  EXPECT_EQ(all_of<events::ConfirmationTimeout>(out.events).at(0).action_taken, "auto_approved");
  EXPECT_EQ(hitl->timeout_checks.load(), 2);
}

// The policy says Ask, but the manager answers that no question is needed. The call then runs at
// once, with a ToolEnd and a post hook, but without an entry in the recent-tools list.
TEST_F(ToolCallTest, NoConfirmationNeededTakesTheShortWay) {
  auto hitl = std::make_shared<ScriptedConfirmation>();
  hitl->needs_confirmation = false;
  config.confirmation_manager = hitl;
  auto hooks = std::make_shared<testing::RecordingHooks>();
  config.hook_executor = hooks;
  permissions->set("echo", PermissionDecision::Ask);
  // Two turns are needed: what the first call left behind can only be seen in the hook event of
  // the second.
  llm->push(tool_calls({{"t1", "echo", {{"a", 1}}}}));
  llm->push(tool_calls({{"t2", "echo", {{"a", 2}}}}));
  llm->push(ScriptedAnswer::text("finished"));
  auto out = run("go");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(result_text(*out.result, "t2"), "echo: {\"a\":2}");
  // An empty list proves that the manager was not merely quick to approve; no question was put to
  // it at all.
  EXPECT_TRUE(hitl->requested.empty());
  EXPECT_EQ(all_of<events::ToolEnd>(out.events).size(), 2u);
  // No recent-tools entry was made for the first call.
  auto pre = hooks->events_of(HookEventType::PreToolUse);
  ASSERT_EQ(pre.size(), 2u);
  EXPECT_TRUE(pre[1].get<hooks::PreToolUseEvent>()->recent_tools.empty());
  // Post hooks may still be under way when the run returns, so the test waits for both instead of
  // reading the list at once.
  EXPECT_TRUE(hooks->wait_for(HookEventType::PostToolUse, 2, std::chrono::seconds(10)));
}

TEST_F(ToolCallTest, SkillGate) {
  auto registry = skills_allowing("read(*), echo(src/*)");
  config.skill_registry = registry;
  script({{"t1", "echo", {{"a", 1}}}});
  auto out = run("go");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(result_text(*out.result, "t1"), "Tool 'echo' is not allowed by any active skill.");
  EXPECT_EQ(all_of<events::PermissionDenied>(out.events).at(0).reason,
            "Tool 'echo' is not allowed by any active skill.");
  // As with a hook block, the refusal shows up as PermissionDenied and a result in the
  // conversation, without a ToolEnd.
  EXPECT_TRUE(all_of<events::ToolEnd>(out.events).empty());

  // A skill without an allowed-tools entry lets every tool through.
  auto open = std::make_shared<skills::Skill>();
  open->name = "open";
  // Added to the registry that config already holds. The restricting skill stays registered, so
  // this shows that one skill without a list is enough to open the gate.
  registry->register_unchecked(open);
  script({{"t2", "echo", {{"a", 1}}}});
  out = run("go");
  EXPECT_EQ(result_text(*out.result, "t2"), "echo: {\"a\":1}");
}

TEST_F(ToolCallTest, BatchIsDecidedByItsStrictestInnerCall) {
  // The executor offers "batch" among its built-ins; add it where it does not yet.
  if (!exec->registry()->get("batch"))
    exec->registry()->register_builtin(
        std::make_shared<tools::builtin::BatchTool>(tools::builtin::checked_execute_of(exec)));
  permissions->set("bash", PermissionDecision::Deny);
  // Two inner calls, one allowed and one not. The harmless echo stands first, so a batch that
  // checked its calls only while running them would already have counted it.
  const Value batch = {{"invocations",
                        {{{"tool", "echo"}, {"args", {{"a", 1}}}}, {{"tool", "bash"}, {"args", {{"command", "ls"}}}}}}};
  script({{"b1", "batch", batch}});
  auto out = run("go");
  ASSERT_TRUE(out.result);
  // The refusal names the inner tool that caused it, not "batch", so the model can tell which call
  // to leave out.
  EXPECT_EQ(result_text(*out.result, "b1"), "Permission denied: Tool 'bash' is blocked by permission policy.");
  EXPECT_EQ(echo->calls.load(), 0);

  // The skill gate applies to each inner tool.
  permissions->set("bash", PermissionDecision::Allow);
  auto registry = skills::SkillRegistry::create();
  auto skill = std::make_shared<skills::Skill>();
  skill->name = "s";
  // The list allows the batch tool itself and echo but leaves out bash. Being allowed to call
  // batch must not carry over to the tools inside it.
  skill->allowed_tools = "batch(*), echo(*)";
  registry->register_unchecked(skill);
  config.skill_registry = registry;
  script({{"b2", "batch", batch}});
  out = run("go");
  EXPECT_EQ(result_text(*out.result, "b2"), "Tool 'bash' is not allowed by any active skill.");

  // Allowed throughout: the batch runs its calls.
  skill->allowed_tools = "batch(*), echo(*), bash(*)";
  script({{"b3", "batch", batch}});
  out = run("go");
  auto text = result_text(*out.result, "b3");
  ASSERT_TRUE(text);
  // The batch joins the outputs of its calls into one text, so the echo is searched for inside it
  // and nothing is assumed about what the shell command printed.
  EXPECT_NE(text->find("echo: {\"a\":1}"), std::string::npos) << *text;
  // One call over three runs: the two refused batches ran nothing, not even the part that was
  // allowed.
  EXPECT_EQ(echo->calls.load(), 1);
}

// Each write waits inside the tool until the other has entered it. Run one after the other, the
// first would give up after 20 seconds and answer "alone", so "together" proves that both
// overlapped.
TEST_F(ToolCallTest, ParallelWriteBatchRunsConcurrently) {
  auto writer = std::make_shared<BarrierTool>("write_file", 2, std::chrono::seconds(20));
  exec->register_dynamic_tool(writer);
  // Must exist before the run starts, or the line announcing the parallel batch would be missed.
  testing::LogCapture logs;
  script({{"w1", "write_file", {{"path", "a.txt"}}}, {"w2", "write_file", {{"path", "b.txt"}}}});
  auto out = run("go");
  ASSERT_TRUE(out.result);
  EXPECT_EQ(result_text(*out.result, "w1"), "together a.txt");
  EXPECT_EQ(result_text(*out.result, "w2"), "together b.txt");
  EXPECT_TRUE(logs.contains("Parallel write batch: executing 2 independent file writes concurrently"));
  auto ends = all_of<events::ToolEnd>(out.events);
  ASSERT_EQ(ends.size(), 2u);
  // The writes may finish in either order, but the first report is for the first call the model
  // made.
  EXPECT_EQ(ends[0].id, "w1");
  EXPECT_EQ(out.result->tool_calls_count, 2u);
}

// Two reasons keep writes apart: the same target path, and a permission decision other than Allow.
// Here waiting in vain is the expected outcome, hence the short patience of 200 ms.
TEST_F(ToolCallTest, WritesThatCannotBatchRunOneByOne) {
  auto writer = std::make_shared<BarrierTool>("write_file", 2, std::chrono::milliseconds(200));
  exec->register_dynamic_tool(writer);
  script({{"w1", "write_file", {{"path", "a.txt"}}}, {"w2", "write_file", {{"path", "a.txt"}}}});
  auto out = run("go");
  // Only the first write is checked. The tool never lowers its count of calls inside, so the
  // second write finds 2 and answers "together" although it ran alone.
  EXPECT_EQ(result_text(*out.result, "w1"), "alone a.txt");

  // A permission checker that does not allow them.
  auto writer2 = std::make_shared<BarrierTool>("edit_file", 2, std::chrono::milliseconds(200));
  // A new tool object, because the counter of the first one already stands at 2 and would make
  // even a lone call answer "together".
  exec->register_dynamic_tool(writer2);
  permissions->set("edit_file", PermissionDecision::Ask);
  auto hitl = std::make_shared<ScriptedConfirmation>();
  // Lets both edits run without a question. Their paths differ, so the Ask decision is the only
  // thing left that can keep them from running in parallel.
  hitl->needs_confirmation = false;
  config.confirmation_manager = hitl;
  script({{"e1", "edit_file", {{"path", "x.txt"}}}, {"e2", "edit_file", {{"path", "y.txt"}}}});
  out = run("go");
  EXPECT_EQ(result_text(*out.result, "e1"), "alone x.txt");
}

// One answer makes five calls with five different endings: metadata, a reported failure, an image,
// a thrown error and an unknown tool. None of them stops the others or the run.
TEST_F(ToolCallTest, FinishingReportsOutcomesMetadataAndImages) {
  auto hooks = std::make_shared<testing::RecordingHooks>();
  config.hook_executor = hooks;
  script({{"t1", "echo", {{"meta", {{"k", "v"}}}}},
          {"t2", "echo", {{"fail", true}}},
          {"t3", "echo", {{"image", true}}},
          {"t4", "echo", {{"throw", "connection refused by peer"}}},
          {"t5", "nosuch", Value::object()}});
  auto out = run("go", true, {}, std::nullopt, "s9");
  ASSERT_TRUE(out.result);
  auto ends = all_of<events::ToolEnd>(out.events);
  ASSERT_EQ(ends.size(), 5u);
  EXPECT_EQ(ends[0].metadata, (Value{{"k", "v"}}));
  EXPECT_EQ(ends[1].exit_code, 1);
  // The thrown error is judged by its words: "connection refused" counts as passing trouble, so a
  // hint that a retry may help is added for the model.
  EXPECT_EQ(ends[3].output,
            "Tool execution error: connection refused by peer [transient \xE2\x80\x94 you may retry this tool call]");
  EXPECT_EQ(ends[4].output, "Unknown tool: nosuch");
  EXPECT_EQ(ends[4].exit_code, 1);

  const auto* img = result_block(*out.result, "t3");
  ASSERT_TRUE(img && img->content.as_blocks());
  // Two blocks: the tool's text first, then the image. A result without attachments stays plain
  // text.
  EXPECT_EQ(img->content.as_blocks()->size(), 2u);
  EXPECT_EQ(result_block(*out.result, "t2")->is_error, true);
  EXPECT_EQ(result_block(*out.result, "t1")->is_error, false);

  ASSERT_TRUE(hooks->wait_for(HookEventType::PostToolUse, 5, std::chrono::seconds(10)));
  // Keyed by output because post hooks may arrive in any order. The five outputs differ, so no
  // entry replaces another.
  std::map<std::string, hooks::ToolResultData> by_output;
  for (const auto& e : hooks->events_of(HookEventType::PostToolUse)) {
    const auto* p = e.get<hooks::PostToolUseEvent>();
    EXPECT_EQ(p->session_id, "s9");
    by_output[p->result.output] = p->result;
  }
  EXPECT_EQ(by_output.at("Unknown tool: nosuch").exit_code, 1);
  EXPECT_FALSE(by_output.at("Unknown tool: nosuch").success);
  EXPECT_EQ(by_output.at("echo: {\"meta\":{\"k\":\"v\"}}").exit_code, 0);
}

// Ten calls with i from 0 to 9 fill the list, and the hook event of an eleventh shows it. Eight
// entries are kept, so those for 0 and 1 have dropped out and 2 is the oldest.
TEST_F(ToolCallTest, RecentToolsKeepTheLastEight) {
  auto hooks = std::make_shared<testing::RecordingHooks>();
  config.hook_executor = hooks;
  for (int i = 0; i < 10; ++i)
    llm->push(tool_calls({{"t" + std::to_string(i), "echo", {{"i", i}, {"fail", i == 9}}}}));
  llm->push(tool_calls({{"last", "echo", {{"i", 10}}}}));
  llm->push(ScriptedAnswer::text("finished"));
  auto out = run("go");
  ASSERT_TRUE(out.result);
  auto pre = hooks->events_of(HookEventType::PreToolUse);
  ASSERT_EQ(pre.size(), 11u);
  // The event is sent before its own call runs, so the list ends with i = 9 and not with the call
  // being announced. The reference leads into pre, which must stay alive.
  const auto& recent = pre.back().get<hooks::PreToolUseEvent>()->recent_tools;
  ASSERT_EQ(recent.size(), 8u);
  // An entry is the tool name, its arguments as JSON with the keys in sorted order, and the
  // outcome.
  EXPECT_EQ(recent.front(), "echo:{\"fail\":false,\"i\":2} => ok");
  EXPECT_EQ(recent.back(), "echo:{\"fail\":true,\"i\":9} => error");
}

TEST_F(ToolCallTest, MemoryOfOutcomes) {
  testing::TempWorkspace mem_dir("zuv-mem");
  auto store = zuv_memory::FileMemoryStore::open(mem_dir.path());
  config.memory = memory::AgentMemory::with_config(store, memory::MemoryConfig{});
  permissions->set("bash", PermissionDecision::Deny);
  // One call that works and one that is denied. The denial is remembered as a failure although the
  // tool never ran.
  script({{"t1", "echo", {{"a", 1}}}, {"t2", "bash", {{"command", "ls"}}}});
  auto out = run("remember this");
  ASSERT_TRUE(out.result);
  auto stored = all_of<events::MemoryStored>(out.events);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].memory_type, "success");
  // The first tag repeats the outcome and the second names the tool, so memories can be found by
  // either.
  EXPECT_EQ(stored[0].tags, (std::vector<std::string>{"success", "echo"}));
  EXPECT_FLOAT_EQ(stored[0].importance, 0.8f);
  EXPECT_EQ(stored[1].memory_type, "failure");
  EXPECT_EQ(stored[1].tags, (std::vector<std::string>{"failure", "bash"}));
  EXPECT_EQ(stored[0].memory_id.size(), 36u);
  auto items = config.memory->get_short_term();
  ASSERT_EQ(items.size(), 2u);
  // The remembered text joins the user's prompt, the tool and its output. A failure has the error
  // in place of the result and names the tools as attempted.
  EXPECT_EQ(items[0].content, "Success: remember this\nTools: echo\nResult: echo: {\"a\":1}");
  EXPECT_EQ(items[1].content,
            "Failure: remember this\nError: Permission denied: Tool 'bash' is blocked by permission policy.\n"
            "Attempted tools: bash");

  // A store that fails: a warning, no event, and the run goes on.
  config.memory = memory::AgentMemory::with_config(std::make_shared<testing::FailingMemoryStore>(),
                                                   memory::MemoryConfig{});
  testing::LogCapture logs;
  script({{"t3", "echo", {{"a", 3}}}});
  out = run("again");
  ASSERT_TRUE(out.result);
  EXPECT_TRUE(all_of<events::MemoryStored>(out.events).empty());
  EXPECT_TRUE(logs.contains(platform::log::Level::Warn, "Failed to store memory after tool execution: disk full"));
}

// The prompt is copied into each memory next to the tool's output, so it must pass through the
// same redaction. One success and one failure are stored, because the two texts are built
// differently.
TEST_F(ToolCallTest, MemoryKeepsThePromptAsRedactedAsTheOutput) {
  testing::TempWorkspace mem_dir("zuv-mem");
  auto store = zuv_memory::FileMemoryStore::open(mem_dir.path());
  config.memory = memory::AgentMemory::with_config(store, memory::MemoryConfig{});
  // The provider is the only difference from the plain memory test; there the prompt was stored as
  // it was typed.
  config.security_provider = std::make_shared<security::DefaultSecurityProvider>();
  permissions->set("bash", PermissionDecision::Deny);
  script({{"t1", "echo", {{"a", 1}}}, {"t2", "bash", {{"command", "ls"}}}});
  auto out = run("mail ann@example.com, ssn 123-45-6789");
  ASSERT_TRUE(out.result) << *out.error;

  const std::string redacted = "mail [REDACTED:EMAIL], ssn [REDACTED:SSN]";
  // Read back from disk: what a later session would recall.
  auto reopened = zuv_memory::FileMemoryStore::open(mem_dir.path());
  auto items = reopened->get_recent(10);
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    // The prompt is kept twice, as metadata and inside the content, and both copies must hold the
    // redacted form.
    EXPECT_EQ(item.metadata.at("prompt"), redacted) << item.content;
    EXPECT_NE(item.content.find(redacted), std::string::npos) << item.content;
  }
  // Looks at the raw bytes of every regular file under the store, so a copy in a file that
  // get_recent does not show would be found as well.
  for (const auto& e : std::filesystem::recursive_directory_iterator(mem_dir.path())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("123-45-6789"), std::string::npos) << e.path();
    EXPECT_EQ(text.find("ann@example.com"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace zuv::agent::test
