// The stdio transport against real child processes: a Python harness that
// records every line and answers, misbehaves or stays silent.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "support/harness/py_harness.hpp"
#include "harness/src/error.hpp"
#include "harness/src/transport/stdio.hpp"
#include "platform/runtime.hpp"
#include "support/log_capture.hpp"

namespace zuv_qlx::transport::stdio {
namespace {

using namespace std::chrono_literals;
using protocol::QlxNotification;
using protocol::QlxRequest;
using zuv::testing::eventually;
using zuv::testing::PyHarness;
using zuv::Value;
using zuv::platform::block_on;

// Waits for the harness to be ready before handing out the transport, so that a short limit such
// as 800ms is not spent while the Python interpreter starts.
std::shared_ptr<StdioTransport> start(const PyHarness& h, std::chrono::milliseconds timeout = kResponseTimeout) {
  auto t = StdioTransport::spawn(h.program(), h.args(), timeout);
  EXPECT_TRUE(h.wait_ready());
  return t;
}

// Runs f and hands back the kind of the QlxError it throws. When f returns normally, the failure
// is recorded and Other is returned, because FAIL() cannot be used in a function with a result. An
// exception of another type passes through to the test framework.
QlxErrorKind kind_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const QlxError& e) {
    return e.variant();
  }
  ADD_FAILURE() << "no QlxError";
  return QlxErrorKind::Other;
}

// A process that has exited and been reaped has no /proc entry; a zombie still has one.
bool reaped(int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(StdioTransport, WritesOneCompactLinePerMessageAndMatchesResponsesById) {
  PyHarness h(R"PY(
def handle(msg):
    if 'id' in msg:
        respond(msg['id'], {"echo": msg['params']})
)PY");
  auto t = start(h);
  // The keys are given as b, a but expected on the wire as a, b: the line written below has its
  // object keys sorted.
  auto req = QlxRequest::make("qlx/event", Value{{"b", 1}, {"a", "x y"}});
  auto resp = block_on(t->send_request(req));
  EXPECT_EQ(resp.id, req.id);
  EXPECT_EQ((*resp.result)["echo"]["a"], "x y");
  block_on(t->send_notification(QlxNotification::make("qlx/event", Value{{"n", 1}})));
  // A notification has no answer to wait for, since the harness replies just to messages with an
  // id. Reading the lines without this wait could miss the second one.
  ASSERT_TRUE(h.wait_for_lines(2));
  auto lines = h.lines();
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":")" + req.id + R"(","method":"qlx/event","params":{"a":"x y","b":1}})" "\n");
  EXPECT_EQ(lines[1], "{\"jsonrpc\":\"2.0\",\"method\":\"qlx/event\",\"params\":{\"n\":1}}\n");
  // An answered request must leave the table of waiting requests, and a notification must not
  // enter it.
  EXPECT_EQ(t->pending_count(), 0u);
}

TEST(StdioTransport, SkipsLinesThatAreNotResponsesForItsRequests) {
  // The noise covers a blank line, text that is not JSON, a message with a method and no id, a
  // numeric id and a string id nobody waits for. The real answer then comes twice: the first copy
  // completes the request, and the second finds nothing waiting under that id.
  PyHarness h(R"PY(
def handle(msg):
    out("\n")
    out("not json at all\n")
    out(json.dumps({"jsonrpc": "2.0", "method": "note", "params": {}}) + "\n")
    out(json.dumps({"jsonrpc": "2.0", "id": 7, "result": 1}) + "\n")
    out(json.dumps({"jsonrpc": "2.0", "id": "someone-else", "result": 1}) + "\n")
    respond(msg['id'], "first")
    respond(msg['id'], "again")
)PY");
  auto t = start(h);
  EXPECT_EQ(*block_on(t->send_request(QlxRequest::make("m", Value::object()))).result, "first");
  // By now the "again" of the first request may have been read as well. Getting "first" here shows
  // that a leftover answer is not handed to the next request.
  EXPECT_EQ(*block_on(t->send_request(QlxRequest::make("m", Value::object()))).result, "first");
}

TEST(StdioTransport, ConcurrentRequestsAnsweredInReverseOrderEachGetTheirOwn) {
  PyHarness h(R"PY(
held = []
def handle(msg):
    held.append(msg)
    if len(held) == 2:
        for m in reversed(held):
            respond(m['id'], m['params']['n'])
)PY");
  auto t = start(h);
  // block_on holds its calling thread until the answer is there, and the harness answers nothing
  // before it has two messages. Sending both requests from one thread in turn would leave the
  // first without an answer.
  auto a = std::thread([&] { EXPECT_EQ(*block_on(t->send_request(QlxRequest::make("m", Value{{"n", 1}}))).result, 1); });
  auto b = std::thread([&] { EXPECT_EQ(*block_on(t->send_request(QlxRequest::make("m", Value{{"n", 2}}))).result, 2); });
  a.join();
  b.join();
}

TEST(StdioTransport, SilenceTimesOutAndTheLateAnswerIsDropped) {
  // The harness keeps the id of a silent request and answers it when the next message comes, ahead
  // of that message's own answer. The late line therefore reaches the transport while another
  // request is waiting.
  PyHarness h(R"PY(
late = []
def handle(msg):
    if msg['params'].get('silent'):
        late.append(msg['id'])
        return
    for i in late:
        respond(i, "late")
    late.clear()
    respond(msg['id'], "on time")
)PY");
  auto t = start(h, 800ms);
  try {
    block_on(t->send_request(QlxRequest::make("m", Value{{"silent", true}})));
    FAIL() << "no time-out";
  } catch (const QlxError& e) {
    EXPECT_EQ(e.variant(), QlxErrorKind::Timeout);
    EXPECT_EQ(e.message(), "Timeout after 800ms");
  }
  // The time-out itself must remove the entry, as no answer has come that could do so.
  EXPECT_EQ(t->pending_count(), 0u);
  EXPECT_EQ(*block_on(t->send_request(QlxRequest::make("m", Value::object()))).result, "on time");
}

TEST(StdioTransport, DefaultTimeLimitIsTenSeconds) {
  PyHarness h("def handle(msg):\n    pass\n");
  // Spawned without start(), which would pass a limit explicitly; leaving the argument out is what
  // puts the default to the test.
  auto t = StdioTransport::spawn(h.program(), h.args());
  auto started = std::chrono::steady_clock::now();
  try {
    block_on(t->send_request(QlxRequest::make("m", Value::object())));
    FAIL();
  } catch (const QlxError& e) {
    EXPECT_EQ(e.message(), "Timeout after 10000ms");
  }
  // The clock starts before the send, so the full limit lies within the measured span. The bound
  // is 100ms below ten seconds to leave some tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9900ms);
}

TEST(StdioTransport, LastLineWithoutNewlineIsDelivered) {
  // Closing descriptor 1 gives the reader an end of file while an unterminated line is still in
  // its hands. That rest has to be treated as a line, or the request would fail although its
  // answer was sent.
  PyHarness h(R"PY(
def handle(msg):
    out(json.dumps({"jsonrpc": "2.0", "id": msg['id'], "result": "end"}))
    os.close(1)
)PY");
  auto t = start(h);
  EXPECT_EQ(*block_on(t->send_request(QlxRequest::make("m", Value::object()))).result, "end");
}

// A line that is not UTF-8 is skipped with a warning; the reader goes on, so
// the answer right after it and every later one still arrive.
TEST(StdioTransport, InvalidUtf8LineIsSkippedAndReadingGoesOn) {
  // The bad line carries the id of the waiting request, so accepting it in any repaired form would
  // complete the request with something other than "ok". It goes through sys.stdout.buffer because
  // the text layer would encode the characters instead of sending the raw bytes.
  PyHarness h(R"PY(
def handle(msg):
    if msg['params'].get('bad'):
        sys.stdout.buffer.write(b'{"jsonrpc":"2.0","id":"' + msg['id'].encode() + b'","result":"\xff\xfe"}\n')
        sys.stdout.flush()
    respond(msg['id'], "ok")
)PY");
  // Created before the transport, so the capture covers everything logged while the reader runs.
  zuv::testing::LogCapture logs;
  auto t = start(h);
  EXPECT_EQ(*block_on(t->send_request(QlxRequest::make("m", Value::object()))).result, "ok");
  EXPECT_EQ(*block_on(t->send_request(QlxRequest::make("m", Value{{"bad", true}}))).result, "ok");
  EXPECT_EQ(*block_on(t->send_request(QlxRequest::make("m", Value::object()))).result, "ok");
  EXPECT_TRUE(logs.contains(zuv::platform::log::Level::Warn, "Skipped a harness output line that is not valid UTF-8"));
}

TEST(StdioTransport, MissingProgramFailsToSpawn) {
  try {
    StdioTransport::spawn("/nonexistent/harness-program", {});
    FAIL();
  } catch (const QlxError& e) {
    EXPECT_EQ(e.variant(), QlxErrorKind::Transport);
    // rfind with position 0 can match at the very start alone, which makes this a prefix test. The
    // text after the prefix is left open.
    EXPECT_EQ(e.message().rfind("Transport error: Failed to spawn process: ", 0), 0u) << e.message();
  }
}

TEST(StdioTransport, ChildThatExitsIsReapedAndLaterWritesFail) {
  PyHarness h(R"PY(
def handle(msg):
    respond(msg['id'], os.getpid())
    sys.exit(0)
)PY");
  auto t = start(h, 800ms);
  auto pid = block_on(t->send_request(QlxRequest::make("m", Value::object()))).result->get<int>();
  // The pid the harness reports equals the one the transport knows, so the reaped() check below
  // looks at the right process.
  EXPECT_EQ(pid, t->child_pid());
  // The wait also orders the test: once the child is gone, the sends that follow meet a broken
  // pipe and not a process still on its way out.
  EXPECT_TRUE(eventually([&] { return reaped(pid); })) << "zombie left behind";
  EXPECT_EQ(kind_of([&] { block_on(t->send_notification(QlxNotification::make("m", Value::object()))); }), QlxErrorKind::Io);
  EXPECT_EQ(kind_of([&] { block_on(t->send_request(QlxRequest::make("m", Value::object()))); }), QlxErrorKind::Io);
  // A request whose write failed must not stay behind as waiting.
  EXPECT_EQ(t->pending_count(), 0u);
}

// Once the child's output is over nothing can answer: a request that waits
// fails at once, not at its time limit, and so does each one sent later,
// whether the child exited or only closed its output and reads on.
TEST(StdioTransport, RequestsFailAtOnceWhenTheOutputEnds) {
  struct Case {
    const char* what;
    const char* body;
  };
  // The second body checks whether the output is already closed, because it runs again for the
  // second request and closing twice would raise an error and end the child.
  const Case cases[] = {
      {"exits without answering", "def handle(msg):\n    sys.exit(0)\n"},
      {"closes its output and reads on",
       "def handle(msg):\n    if not sys.stdout.closed:\n        sys.stdout.close(); os.close(1)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PyHarness h(c.body);
    auto t = start(h);  // the ten-second limit
    for (int i = 0; i < 2; ++i) {
      auto started = std::chrono::steady_clock::now();
      const auto kind = kind_of([&] { block_on(t->send_request(QlxRequest::make("m", Value::object()))); });
      // Five seconds is half the limit in force, so a request that merely timed out cannot pass.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
      // The first waits when the output ends; a later one fails at its write
      // to a child that exited, or at once for one that reads on.
      if (i == 0 || std::string_view(c.what).starts_with("closes")) {
        EXPECT_EQ(kind, QlxErrorKind::ConnectionClosed);
      } else {
        EXPECT_TRUE(kind == QlxErrorKind::Io || kind == QlxErrorKind::ConnectionClosed);
      }
    }
    EXPECT_EQ(t->pending_count(), 0u);
  }
}

TEST(StdioTransport, CloseKeepsTheChildAndDroppingEndsItsInputAndReapsIt) {
  PyHarness h("def handle(msg):\n    respond(msg['id'], os.getpid())\n");
  auto t = start(h);
  int pid = t->child_pid();
  block_on(t->close());
  // The same pid answering after close() shows that the child was neither ended nor replaced.
  EXPECT_EQ(block_on(t->send_request(QlxRequest::make("m", Value::object()))).result->get<int>(), pid);
  EXPECT_FALSE(reaped(pid));
  t.reset();
  EXPECT_TRUE(eventually([&] { return reaped(pid); }));
}

TEST(StdioTransport, HarnessWritesToTheHostsStandardError) {
  PyHarness h("def handle(msg):\n    sys.stderr.write('harness says hi\\n'); sys.stderr.flush()\n    respond(msg['id'], 1)\n");
  ::testing::internal::CaptureStderr();
  {
    // The capture has to begin before the spawn, since the child inherits whatever descriptor 2 is
    // at that moment. The harness flushes its text before it answers, so once the request returns
    // the text is there to be found.
    auto t = start(h);
    block_on(t->send_request(QlxRequest::make("m", Value::object())));
  }
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("harness says hi"), std::string::npos);
}

}  // namespace
}  // namespace zuv_qlx::transport::stdio
