// The client over a real stdio harness: what it sends and how it judges answers.
#include <gtest/gtest.h>

#include "support/harness/py_harness.hpp"
#include "harness/src/client.hpp"
#include "harness/src/error.hpp"
#include "harness/src/transport/stdio.hpp"
#include "platform/json/json.hpp"
#include "platform/runtime.hpp"

namespace zuv_qlx {
namespace {

using namespace std::chrono_literals;
using protocol::EventType;
using zuv::Value;
using zuv::platform::block_on;
using zuv::testing::PyHarness;

// Answers by the payload's "answer" member: a result, an error, both, or none.
constexpr std::string_view kScripted = R"PY(
def handle(msg):
    if 'id' not in msg:
        return
    if msg['method'] == 'qlx/handshake':
        return respond(msg['id'], HANDSHAKE)
    p = msg['params']
    a = (p.get('payload') or {}).get('answer') if msg['method'] == 'qlx/event' else p['events'][0]['payload']['answer']
    reply = {"jsonrpc": "2.0", "id": msg['id']}
    reply.update(a)
    out(json.dumps(reply) + "\n")
)PY";

// Starts a fresh harness process from the same script and moves the transport into the client,
// which then owns it. The ready check is an EXPECT, so a harness that never becomes ready is
// recorded as a failure and the client is still returned.
QlxClient open(const PyHarness& h) {
  auto t = transport::stdio::StdioTransport::spawn(h.program(), h.args(), 2s);
  EXPECT_TRUE(h.wait_ready());
  return QlxClient(std::move(t));
}

using zuv::testing::error_of;

TEST(QlxClient, HandshakeAndEventsCarryTheClientsIds) {
  PyHarness h(kScripted);
  QlxClient c = open(h);
  auto hs = block_on(c.handshake());
  EXPECT_EQ(hs.harness_info.name, "test-harness");
  // The script merges the "answer" member into its reply, so this payload comes back as a result
  // of {"decision":"allow"}. Each test thus picks the harness's answer from the sending side.
  auto d = block_on(c.send_event(EventType::PreAction, Value{{"answer", {{"result", {{"decision", "allow"}}}}}}));
  EXPECT_TRUE(d.get<protocol::Decision::Allow>());
  // An ASSERT, because lines[0] and lines[1] are indexed below. The two lines are the handshake
  // and the event.
  ASSERT_TRUE(h.wait_for_lines(2));
  auto lines = h.lines();

  Value hello = zuv::json::parse(lines[0]);
  EXPECT_EQ(hello["method"], "qlx/handshake");
  // The params are compared as exact text with sorted keys. The two ids differ per client, so they
  // are spliced in from its accessors.
  std::string params = zuv::json::dump(hello["params"]);
  EXPECT_EQ(params, R"({"agent_id":")" + c.agent_id() +
                        R"(","agent_info":{"capabilities":["pre_action","post_action","pre_prompt","query","batch"],)"
                        R"("framework":"zuv-qlx","version":"2.1.0"},"protocol_version":"2.0","session_id":")" +
                        c.session_id() + R"("})");
  // The line itself carries the params in the same order.
  EXPECT_NE(lines[0].find(params), std::string::npos);

  Value ev = zuv::json::parse(lines[1]);
  EXPECT_EQ(ev["method"], "qlx/event");
  // Comparing the full key list also shows that nothing else is sent: an event without context or
  // metadata has just these six members.
  std::vector<std::string> keys;
  for (auto& [k, v] : ev["params"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "depth", "event_type", "payload", "session_id", "timestamp"}));
  EXPECT_EQ(ev["params"]["session_id"], c.session_id());
  EXPECT_EQ(ev["params"]["agent_id"], c.agent_id());
  EXPECT_EQ(ev["params"]["depth"], 0);
  EXPECT_EQ(ev["params"]["event_type"], "pre_action");

  // A second client on the same PyHarness gets new ids, so they belong to the client and not to
  // the harness script.
  QlxClient other = open(h);
  EXPECT_NE(other.session_id(), c.session_id());
  EXPECT_NE(other.agent_id(), c.agent_id());
  EXPECT_NE(c.agent_id(), c.session_id());
}

TEST(QlxClient, JudgesAnswers) {
  PyHarness h(kScripted);
  QlxClient c = open(h);
  // Returns a closure instead of sending, since error_of has to make the call itself to catch the
  // error. The answer is captured by value because the parameter is gone by the time the closure
  // runs.
  auto send = [&](Value answer) { return [&c, answer] { block_on(c.send_event(EventType::PrePrompt, Value{{"answer", answer}})); }; };

  // A null result is judged like an absent one. The empty object on the next check adds nothing to
  // the reply, which then holds only "jsonrpc" and "id".
  EXPECT_EQ(error_of(send({{"result", nullptr}})).message(), "Protocol error: Missing result");
  EXPECT_EQ(error_of(send(Value::object())).message(), "Protocol error: Missing result");
  // With both members present the error wins, even though the result alone would be a valid allow.
  EXPECT_EQ(error_of(send({{"result", {{"decision", "allow"}}}, {"error", {{"code", 1}, {"message", "nope"}}}}))
                .message(),
            "Protocol error: Event failed: nope");
  // The envelope is fine here and only the decision inside it lacks a field, so the kind is
  // Serialization and not Protocol.
  auto bad = error_of(send({{"result", {{"decision", "block"}}}}));
  EXPECT_EQ(bad.variant(), QlxErrorKind::Serialization);
  EXPECT_EQ(bad.message(), "Serialization error: missing field `reason`");

  // Only blocking types wait: this harness never answers a notification.
  for (auto type : {EventType::PostAction, EventType::SessionStart, EventType::Heartbeat})
    EXPECT_TRUE(block_on(c.send_event(type, Value::object())).get<protocol::Decision::Allow>());
}

TEST(QlxClient, HandshakeAndBatchFailures) {
  PyHarness h(R"PY(
def handle(msg):
    if msg['method'] == 'qlx/handshake':
        return fail(msg['id'], -32000, "go away")
    if msg['params']['events']:
        return respond(msg['id'], {"decisions": [{"decision": "allow"}]})
    fail(msg['id'], 1, "empty")
)PY");
  // The handshake is refused first and the batches go out on the same client afterwards, so
  // sending does not depend on a successful handshake.
  QlxClient c = open(h);
  EXPECT_EQ(error_of([&] { block_on(c.handshake()); }).message(), "Protocol error: Handshake failed: go away");
  protocol::QlxEvent e;
  e.event_type = EventType::Query;
  // Three events are answered by one decision, and the client hands that back as it came: it does
  // not match the counts.
  auto answer = block_on(c.send_batch({e, e, e}));
  EXPECT_EQ(answer.decisions.size(), 1u);
  // An empty batch still goes over the wire, as the text "empty" comes from the last line of the
  // script.
  EXPECT_EQ(error_of([&] { block_on(c.send_batch({})); }).message(), "Protocol error: Batch failed: empty");
}

TEST(QlxClient, UnixSocketIsRefused) {
  // The path needs no listening socket: the expected error is about the kind of transport, not
  // about a failed connect.
  auto e = error_of([] { block_on(QlxClient::open({Transport::UnixSocket{"/tmp/x.sock"}})); });
  EXPECT_EQ(e.variant(), QlxErrorKind::CapabilityNotSupported);
  EXPECT_EQ(e.message(), "Capability not supported: Unix socket transport not yet implemented");
}

}  // namespace
}  // namespace zuv_qlx
