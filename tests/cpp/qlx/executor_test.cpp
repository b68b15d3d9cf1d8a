// The QLX hook executor against a real stdio harness: what each hook event
// becomes on the wire, how decisions become hook outcomes, and failing open.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/harness/py_harness.hpp"
#include "platform/runtime.hpp"
#include "harness/src/error.hpp"
#include "harness/src/transport/stdio.hpp"
#include "platform/json/json.hpp"
#include "qlx/qlx.hpp"
#include "support/log_capture.hpp"

namespace zuv::qlx {
namespace {

using namespace std::chrono_literals;
using hooks::HookEvent;
using hooks::HookResult;
using platform::log::Level;
using zuv::testing::LogCapture;
using zuv::testing::PyHarness;

// Answers blocking events from ANSWERS, keyed by the payload's tool or prompt
// ("silent": no answer at all); anything else is allowed.
std::string harness_body(const std::string& answers_json) {
  // The JSON is pasted into a raw Python literal, so its backslashes reach json.loads unchanged,
  // but it must not contain three single quotes in a row. Messages without an id are dropped
  // before any lookup, and the handshake is answered before a payload is read. The strings
  // "silent" and "exit" act instead of replying; an object is merged into the reply, so an entry
  // can supply either a result or an error.
  return "ANSWERS = json.loads(r'''" + answers_json + R"PY(''')
def handle(msg):
    if 'id' not in msg:
        return
    if msg['method'] == 'qlx/handshake':
        return respond(msg['id'], HANDSHAKE)
    p = msg['params']['payload']
    a = ANSWERS.get(p.get('tool') or p.get('prompt'), {"result": {"decision": "allow"}})
    if a == "silent":
        return
    if a == "exit":
        sys.exit(0)
    reply = {"jsonrpc": "2.0", "id": msg['id']}
    reply.update(a)
    out(json.dumps(reply) + "\n")
)PY";
}

// The timeout given to the transport is also the limit a silent decision runs into, and it appears
// in the logged message, so a test that checks that text sets its own.
std::shared_ptr<QlxHookExecutor> executor_for(const PyHarness& h, std::chrono::milliseconds timeout = 2s) {
  auto transport = zuv_qlx::transport::stdio::StdioTransport::spawn(h.program(), h.args(), timeout);
  // ASSERT_TRUE cannot be used here, since it returns without a value and this function returns
  // one.
  EXPECT_TRUE(h.wait_ready());
  return platform::block_on(QlxHookExecutor::create(zuv_qlx::QlxClient(std::move(transport))));
}

// The tool name selects the harness's answer; the remaining fields are fixed and reappear in the
// expected wire payloads.
HookEvent pre_tool(std::string tool) {
  return hooks::PreToolUseEvent{"hook-session", std::move(tool), Value{{"cmd", "ls"}}, "/work", {"read", "grep"}};
}
HookEvent pre_prompt(std::string prompt, std::optional<std::string> system = std::nullopt) {
  return hooks::PrePromptEvent{"hook-session", std::move(prompt), std::move(system), 3};
}

TEST(QlxHookExecutor, DecisionsBecomeHookOutcomes) {
  PyHarness h(harness_body(R"({
    "blocked": {"result": {"decision": "block", "reason": "not allowed"}},
    "escalated": {"result": {"decision": "escalate", "reason": "ask a human", "escalation_target": "ops"}},
    "deferred": {"result": {"decision": "defer", "retry_after_ms": 2500, "reason": "busy"}},
    "deferred-quietly": {"result": {"decision": "defer", "retry_after_ms": 10}},
    "rewritten": {"result": {"decision": "allow", "modified_payload": {"cmd": "pwd"}, "metadata": {"m": 1}}},
    "modified": {"result": {"decision": "modify", "modified_payload": null}},
    "empty-reason": {"result": {"decision": "block", "reason": ""}},
    "refused": {"error": {"code": -32000, "message": "harness broke"}},
    "garbage": {"result": {"decision": "maybe"}}
  })"));
  auto ex = executor_for(h);
  struct Case {
    HookEvent event;
    HookResult expected;
  };
  // Block and escalate both end as Block with the reason, and the escalation target is not passed
  // on. Defer keeps only its delay. A modified payload of JSON null still counts as given, so
  // Continue{Value(nullptr)} differs from a plain Continue{}. The error reply and the unknown
  // decision "maybe" both let the run continue. The last event has no tool, so the harness looks
  // up its prompt, "blocked".
  const Case cases[] = {
      {pre_tool("blocked"), HookResult::Block{"not allowed"}},
      {pre_tool("escalated"), HookResult::Block{"ask a human"}},
      {pre_tool("deferred"), HookResult::Retry{2500}},
      {pre_tool("deferred-quietly"), HookResult::Retry{10}},
      {pre_tool("rewritten"), HookResult::Continue{Value{{"cmd", "pwd"}}}},
      {pre_tool("modified"), HookResult::Continue{Value(nullptr)}},
      {pre_tool("empty-reason"), HookResult::Block{""}},
      {pre_tool("anything"), HookResult::Continue{}},
      {pre_prompt("refused"), HookResult::Continue{}},
      {pre_prompt("garbage"), HookResult::Continue{}},
      {hooks::GenerateStartEvent{"s", "blocked", "sys", "p", "m", {"t"}}, HookResult::Block{"not allowed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::block_on(ex->fire(c.event)), c.expected) << c.event.to_json();
}

TEST(QlxHookExecutor, LogsDecisionsDefersAndFailures) {
  PyHarness h(harness_body(R"({
    "deferred": {"result": {"decision": "defer", "retry_after_ms": 2500, "reason": "busy"}},
    "deferred-quietly": {"result": {"decision": "defer", "retry_after_ms": 10}},
    "refused": {"error": {"code": -32000, "message": "harness broke"}}
  })"));
  auto ex = executor_for(h);
  // Created after the handshake, so that the exact comparisons below see only what the fires log.
  LogCapture logs;
  platform::block_on(ex->fire(pre_tool("deferred")));
  // A defer with a reason is logged twice, once as the decision and once as the bare reason;
  // without a reason, as below, the second message is left out.
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 "QLX decision: Defer { retry_after_ms: 2500, reason: Some(\"busy\") }",
                                 "QLX defer: busy"}));
  logs.clear();
  platform::block_on(ex->fire(pre_tool("deferred-quietly")));
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"QLX decision: Defer { retry_after_ms: 10, reason: None }"}));
  logs.clear();
  platform::block_on(ex->fire(pre_prompt("refused")));
  ASSERT_EQ(logs.at(Level::Warn).size(), 1u);
  // The harness's message arrives wrapped by each layer it passed through, and the ending tells
  // the reader that the event was allowed.
  EXPECT_EQ(logs.at(Level::Warn)[0].message,
            "QLX error: Protocol error: Event failed: harness broke, allowing by default");
  logs.clear();
  platform::block_on(ex->fire(hooks::GenerateEndEvent{}));
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Event GenerateEnd not mapped to QLX, allowing"}));
  // An unmapped event is normal, so its single message stays at Debug and does not show up as a
  // warning.
  EXPECT_EQ(logs.at(Level::Debug).size(), 1u);
}

TEST(QlxHookExecutor, EachKindReachesTheHarnessAsItsQlxEvent) {
  PyHarness h(harness_body("{}"));
  auto ex = executor_for(h);
  const auto& client = ex->client();
  struct Case {
    HookEvent event;
    const char* event_type;
    bool request;
    const char* payload;
  };
  // The request flag says whether the message must carry an id, that is, whether the harness is
  // asked for a decision. Payloads are compared as dumped text with sorted keys, so an added or
  // dropped field fails. GenerateStart, for instance, sends only its prompt and session, and
  // SessionEnd loses its 100 and 4. The usage {1, 2, 3} maps to prompt, completion and total
  // tokens in that order.
  const Case cases[] = {
      {pre_tool("bash"), "pre_action", true,
       R"({"arguments":{"cmd":"ls"},"recent_tools":["read","grep"],"tool":"bash","working_directory":"/work"})"},
      {hooks::PostToolUseEvent{"s", "bash", Value{{"cmd", "ls"}}, {true, "out", std::nullopt, 12}}, "post_action", false,
       R"({"arguments":{"cmd":"ls"},"result":{"duration_ms":12,"exit_code":null,"output":"out","success":true},"tool":"bash"})"},
      {hooks::PostToolUseEvent{"s", "bash", Value(nullptr), {false, "", -2, 0}}, "post_action", false,
       R"({"arguments":null,"result":{"duration_ms":0,"exit_code":-2,"output":"","success":false},"tool":"bash"})"},
      {hooks::GenerateStartEvent{"gen-session", "hi", "sys", "anthropic", "m", {"read"}}, "pre_prompt", true,
       R"({"prompt":"hi","session_id":"gen-session"})"},
      {hooks::SessionStartEvent{"ss", std::nullopt, "openai", "gpt"}, "session_start", false,
       R"({"model_name":"gpt","model_provider":"openai","session_id":"ss","system_prompt":null})"},
      {hooks::SessionEndEvent{"se", 100, 4, 77}, "session_end", false, R"({"duration_ms":77,"session_id":"se"})"},
      {pre_prompt("p", std::nullopt), "pre_prompt", true, R"({"message_count":3,"prompt":"p","system_prompt":null})"},
      {hooks::PostResponseEvent{"s", "done", 2, {1, 2, 3}, 9}, "post_action", false,
       R"({"duration_ms":9,"response_text":"done","tool_calls_count":2,"usage":{"completion_tokens":2,"prompt_tokens":1,"total_tokens":3}})"},
      {hooks::OnErrorEvent{"s", hooks::ErrorType::PermissionDenied, "denied", Value{{"tool", "rm"}}}, "error", false,
       R"({"context":{"tool":"rm"},"error_message":"denied","error_type":"PermissionDenied"})"},
  };
  std::size_t expected_lines = 1;  // the handshake
  for (const auto& c : cases) {
    EXPECT_EQ(platform::block_on(ex->fire(c.event)), HookResult::Continue{});
    ++expected_lines;
    // For an event without a reply, fire() can return before the line is written, so the test
    // waits for it. Each event adds exactly one line, which makes the last line the one for this
    // case.
    ASSERT_TRUE(h.wait_for_lines(expected_lines)) << c.event_type;
    Value msg = json::parse(h.lines().back());
    EXPECT_EQ(msg.contains("id"), c.request) << c.payload;
    const Value& p = msg["params"];
    EXPECT_EQ(p["event_type"], c.event_type);
    EXPECT_EQ(json::dump(p["payload"]), c.payload);
    // The outer session id is the client's own. The event's id, such as "gen-session", travels
    // only inside those payloads that have a field for it.
    EXPECT_EQ(p["session_id"], client.session_id());
    EXPECT_EQ(p["agent_id"], client.agent_id());
    EXPECT_EQ(p["depth"], 0);
    EXPECT_FALSE(p.contains("context") || p.contains("metadata"));
  }
  // Not sent at all.
  platform::block_on(ex->fire(hooks::GenerateEndEvent{}));
  platform::block_on(ex->fire(hooks::SkillLoadEvent{"skill", {}, std::nullopt, std::nullopt, 0}));
  platform::block_on(ex->fire(hooks::SkillUnloadEvent{"skill", {}, 0}));
  // Unsent events leave nothing to wait for, so a blocking event is fired after them. With the
  // handshake and nine cases its line is number 11, and a stray line would push the total past
  // that.
  platform::block_on(ex->fire(pre_tool("marker")));
  ASSERT_TRUE(h.wait_for_lines(expected_lines + 1));
  EXPECT_EQ(json::parse(h.lines().back())["params"]["payload"]["tool"], "marker");
  EXPECT_EQ(h.lines().size(), expected_lines + 1);
}

TEST(QlxHookExecutor, SilenceAndALostHarnessLetTheRunContinue) {
  PyHarness h(harness_body(R"({"quiet": "silent", "leave": "exit"})"));
  // Three seconds gives the 3000ms in the message below and leaves a wide margin over the 1500ms
  // bound on the background event.
  auto ex = executor_for(h, 3s);
  LogCapture logs(Level::Warn);
  EXPECT_EQ(platform::block_on(ex->fire(pre_tool("quiet"))), HookResult::Continue{});
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"QLX error: Timeout after 3000ms, allowing by default"}));
  // The harness exits instead of replying, so this decision is lost while it is being waited for.
  EXPECT_EQ(platform::block_on(ex->fire(pre_tool("leave"))), HookResult::Continue{});
  // The harness is gone now: blocking events fail at the write, background ones in their task.
  ASSERT_TRUE(zuv::testing::eventually([&] {
    // Polls because the first calls after the exit may fail in another way than at the write. Each
    // attempt must itself return Continue for the poll to succeed.
    return platform::block_on(ex->fire(pre_tool("again"))) == HookResult::Continue{} &&
           logs.contains(Level::Warn, "QLX error: IO error: ");
  }));
  auto started = std::chrono::steady_clock::now();
  // A session end needs no decision: fire() returns at once and the write fails later in its own
  // task, which is why the log is polled afterwards.
  EXPECT_EQ(platform::block_on(ex->fire(hooks::SessionEndEvent{"s", 0, 0, 1})), HookResult::Continue{});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << "waited as long as a blocking event";
  EXPECT_TRUE(zuv::testing::eventually([&] { return logs.contains(Level::Warn, "QLX fire-and-forget error: IO error: "); }));
}

// The log has no sink a program sees: each failure also goes to standard
// error, once per text, naming the harness by its command line.
TEST(QlxHookExecutor, FailuresReachStandardErrorOnceNamingTheHarness) {
  PyHarness h(harness_body(R"({"leave": "exit"})"));
  // Given a transport instead of a ready client, the executor knows the command line that its
  // messages name. This call also starts the harness, so waiting for readiness comes after it.
  auto ex = platform::block_on(QlxHookExecutor::create(h.transport()));
  ASSERT_TRUE(h.wait_ready());
  // Rebuilds that name: the program, then each argument after one blank.
  std::string name = h.program();
  for (const auto& a : h.args()) name += " " + a;
  LogCapture logs(Level::Warn);
  ::testing::internal::CaptureStderr();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::block_on(ex->fire(pre_tool("leave"))), HookResult::Continue{});
  // The harness exited while the decision waited: it failed at once, not at the ten-second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Fired twice with the same event so that a failure with the same text has the chance to be
  // printed again.
  EXPECT_EQ(platform::block_on(ex->fire(pre_tool("again"))), HookResult::Continue{});
  EXPECT_EQ(platform::block_on(ex->fire(pre_tool("again"))), HookResult::Continue{});
  (void)platform::block_on(ex->fire(hooks::SessionEndEvent{"s", 0, 0, 1}));
  // Standard error is written before the log.
  EXPECT_TRUE(zuv::testing::eventually([&] { return logs.contains(Level::Warn, "QLX error: Connection closed"); }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string closed =
      "zuv-code: QLX harness " + name + ": QLX error: Connection closed, allowing by default (reported once)\n";
  EXPECT_NE(err.find(closed), std::string::npos) << err;
  // The calls after the exit fail alike: on the closed pipe (an IO error) or
  // on the ended output, whichever the transport meets first. Each line names
  // the harness, and no failure is told twice.
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("zuv-code: ", 0) == 0) lines.push_back(line);
  for (const auto& line : lines) EXPECT_EQ(line.rfind("zuv-code: QLX harness " + name + ": ", 0), 0u) << line;
  // A set drops repeats, so equal sizes mean that no line was printed twice.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size()) << err;
}

TEST(QlxHookExecutor, ConcurrentFiresEachGetTheirOwnDecision) {
  PyHarness h(harness_body(R"({"t0": {"result": {"decision": "block", "reason": "t0"}},
                               "t1": {"result": {"decision": "block", "reason": "t1"}},
                               "t2": {"result": {"decision": "block", "reason": "t2"}},
                               "t3": {"result": {"decision": "block", "reason": "t3"}}})"));
  auto ex = executor_for(h);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while earlier threads are already
  // running.
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      std::string name = "t" + std::to_string(i);
      for (int n = 0; n < 5; ++n) {
        // The reason equals the thread's own tool name, so an answer delivered to the wrong caller
        // shows up as a mismatch.
        EXPECT_EQ(platform::block_on(ex->fire(pre_tool(name))), HookResult::Block{name});
        // Mixes messages without an id among the pending requests on the same pipe.
        platform::block_on(ex->fire(hooks::PostToolUseEvent{"s", name, Value(nullptr), {}}));
      }
    });
  for (auto& t : threads) t.join();
  // Four threads times five rounds times two events gives 40 lines, plus the handshake. The wait
  // is needed because the last background writes may still be under way after the join.
  EXPECT_TRUE(h.wait_for_lines(1 + 40));
}

TEST(QlxHookExecutor, CreationNeedsASuccessfulHandshake) {
  PyHarness refusing("def handle(msg):\n    fail(msg['id'], 1, 'no agents today')\n");
  try {
    executor_for(refusing);
    // Reached only if creation succeeds despite the refusal.
    FAIL();
  } catch (const zuv_qlx::QlxError& e) {
    EXPECT_EQ(e.message(), "Protocol error: Handshake failed: no agents today");
  }
  PyHarness wrong("def handle(msg):\n    respond(msg['id'], {'protocol_version': '2.0'})\n");
  // Here the harness does reply with a result, so it is the content of the handshake that is
  // rejected.
  EXPECT_THROW(executor_for(wrong), zuv_qlx::QlxError);
  EXPECT_THROW(platform::block_on(QlxHookExecutor::create(zuv_qlx::Transport{zuv_qlx::Transport::UnixSocket{"/x"}})), zuv_qlx::QlxError);

  PyHarness fine(harness_body("{}"));
  auto ex = platform::block_on(QlxHookExecutor::create(fine.transport()));
  std::smatch m;
  std::string dbg = ex->debug();
  // The id is matched by form only, 36 characters of hex digits and hyphens, because its value is
  // not known beforehand. The capture is then compared with the client's ids.
  ASSERT_TRUE(std::regex_match(dbg, m, std::regex(R"re(QlxHookExecutor \{ agent_id: "([0-9a-f-]{36})", depth: 0, idle_threshold_ms: 10000 \})re")))
      << dbg;
  // The executor's agent id is separate from both ids the client sends on the wire, so it cannot
  // be used to find this client's messages.
  EXPECT_NE(m[1].str(), ex->client().agent_id());
  EXPECT_NE(m[1].str(), ex->client().session_id());
  // One handshake, nothing else.
  ASSERT_TRUE(fine.wait_for_lines(1));
  EXPECT_EQ(json::parse(fine.lines()[0])["method"], "qlx/handshake");
}

}  // namespace
}  // namespace zuv::qlx
