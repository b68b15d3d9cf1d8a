#pragma once
// A stdio harness for the tests: a Python script (run with /usr/bin/python3)
// that appends every line it reads, byte for byte, to a log file and passes
// the parsed message to the test's own `handle(msg)`. Helpers in the script:
// out(text) writes raw text, respond(id, result), fail(id, code, message).
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <functional>

#include "harness/src/client.hpp"
#include "harness/src/error.hpp"
#include "support/temp_workspace.hpp"

namespace zuv::testing {

class PyHarness {
 public:
  // `body` defines handle(msg) (and any state it needs) at top level.
  explicit PyHarness(std::string_view body);

  zuv_qlx::Transport transport() const;
  std::string program() const { return "/usr/bin/python3"; }
  std::vector<std::string> args() const { return {script_.string(), log_.string()}; }

  // The lines the harness has read so far, each with its "\n".
  std::vector<std::string> lines() const;
  // True once the script runs (Python's start-up is slow on a loaded machine).
  bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_for_lines(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::string dir() const { return ws_.str(); }

 private:
  TempWorkspace ws_{"zuv-qlx"};
  std::filesystem::path script_, log_;
};

// The harness's standard answer to "qlx/handshake".
inline constexpr std::string_view kHandshakeResult =
    R"({"protocol_version": "2.0", "harness_info": {"name": "test-harness", "version": "1", "capabilities": []}})";

// A handle(msg) for many requests waiting at once, by the "tool" of the
// event's payload: each "hold" is answered (block, reason "released") only
// once a "release" comes (allow), and a "held" (allow) once
// payload.arguments.n holds are waiting. The handshake gets its answer;
// every message must be a request.
inline constexpr std::string_view kHoldingHarness = R"PY(
held, barriers = [], []
def handle(msg):
    if msg['method'] == 'qlx/handshake':
        return respond(msg['id'], HANDSHAKE)
    p = msg['params']['payload']
    if p['tool'] == 'hold':
        held.append(msg['id'])
    elif p['tool'] == 'held':
        barriers.append((msg['id'], p['arguments']['n']))
    else:
        for i in held:
            respond(i, {"decision": "block", "reason": "released"})
        held.clear()
        respond(msg['id'], {"decision": "allow"})
    for b in list(barriers):
        if len(held) >= b[1]:
            respond(b[0], {"decision": "allow"})
            barriers.remove(b)
)PY";

// Polls until pred holds or the timeout passes.
template <class P>
bool eventually(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The QlxError that f throws (a test failure when it throws none).
inline zuv_qlx::QlxError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const zuv_qlx::QlxError& e) {
    return e;
  }
  ADD_FAILURE() << "no QlxError";
  return zuv_qlx::QlxError::other("none");
}

}  // namespace zuv::testing
