/*
 * Builds a Python script from a prelude, the test's handler and a read loop, and supplies the
 * command that runs it. Script and test meet in the workspace's files: the script appends to the
 * log and creates a marker beside it, and the waits here poll those files.
 */
#include "support/harness/py_harness.hpp"

#include <fstream>
#include <sstream>
#include <thread>

namespace zuv::testing {

namespace {
// The log is unbuffered, so a line is in the file before its handler runs and a test that saw the
// reply also finds the request. The marker is created only after the log is open.
constexpr std::string_view kPrelude = R"PY(import sys, json, os, time
LOG = open(sys.argv[1], 'ab', buffering=0)
open(sys.argv[1] + '.ready', 'w').close()
def out(text):
    sys.stdout.write(text)
    sys.stdout.flush()
def respond(id, result):
    out(json.dumps({"jsonrpc": "2.0", "id": id, "result": result}) + "\n")
def fail(id, code, message):
    out(json.dumps({"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}) + "\n")
HANDSHAKE = {"protocol_version": "2.0", "harness_info": {"name": "test-harness", "version": "1", "capabilities": []}}
)PY";

// An empty read means that stdin was closed; a blank line would still hold its newline.
constexpr std::string_view kLoop = R"PY(
while True:
    line = sys.stdin.buffer.readline()
    if not line:
        break
    LOG.write(line)
    handle(json.loads(line))
)PY";
}  // namespace

PyHarness::PyHarness(std::string_view body) {
  script_ = ws_.write("harness.py", std::string(kPrelude) + std::string(body) + std::string(kLoop));
  log_ = ws_ / "received.log";
  // Creates the log empty, so it exists before Python has started.
  std::ofstream(log_).flush();
}

zuv_qlx::Transport PyHarness::transport() const { return {zuv_qlx::Transport::Stdio{program(), args()}}; }

std::vector<std::string> PyHarness::lines() const {
  std::ifstream in(log_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<std::string> out;
  std::size_t start = 0;
  // A last line without its newline is left out until the rest arrives: "a\nb" gives just "a\n".
  for (std::size_t nl = all.find('\n'); nl != std::string::npos; nl = all.find('\n', start)) {
    out.push_back(all.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  return out;
}

bool PyHarness::wait_ready(std::chrono::milliseconds timeout) const {
  std::filesystem::path ready = log_.string() + ".ready";
  return eventually([&] { return std::filesystem::exists(ready); }, timeout);
}

bool PyHarness::wait_for_lines(std::size_t n, std::chrono::milliseconds timeout) const {
  return eventually([&] { return lines().size() >= n; }, timeout);
}

}  // namespace zuv::testing
