#pragma once
// A loopback HTTP server in a Python child process, for tests and benchmarks
// whose peer must not share their process: its threads (one per request)
// would count among the process's own. The script given defines
// `class Handler(Quiet)`, a BaseHTTPRequestHandler that speaks HTTP/1.1, logs
// nothing and has reply(code, body=b"", content_type=None); json, sys,
// threading, time, parse_qs and urlparse are imported. For tests of many
// requests waiting at once, `gate` holds requests until the test lets them
// go: gate.hold() waits until gate.release(), and gate.held(n) waits until n
// requests are held and returns their count. The server listens on 127.0.0.1
// with an ephemeral port and is killed when the object goes. Header-only:
// the benchmarks link no test support library.
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/subprocess.hpp"

namespace zuv::testing {

class PyHttpServer {
 public:
  // Writes the script into `dir` and starts it with `args` after the script's
  // path (sys.argv[1:]); throws std::runtime_error when it does not start.
  PyHttpServer(const std::filesystem::path& dir, std::string_view handler, std::vector<std::string> args = {}) {
    const auto script = dir / "http_server.py";
    std::ofstream(script) << kPrelude << handler << kServe;
    platform::SubprocessOptions opts;
    opts.program = "/usr/bin/python3";
    opts.args = {"-u", script.string()};
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    opts.inherit_stderr = true;
    process_.emplace(platform::Subprocess::spawn(opts));
    platform::LineReader out(process_->take_stdout());
    std::string port;
    if (out.next_line(port) != platform::LineReader::Status::Line) throw std::runtime_error("the server did not start");
    url_ = "http://127.0.0.1:" + port;
  }

  // "http://127.0.0.1:PORT"
  const std::string& url() const { return url_; }

 private:
  static constexpr std::string_view kPrelude = R"PY(import json, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

class Quiet(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def reply(self, code, body=b"", content_type=None):
        self.send_response(code)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

class Gate:
    def __init__(self):
        self.cond = threading.Condition()
        self.holding = 0
        self.released = False
    def hold(self):
        with self.cond:
            self.holding += 1
            self.cond.notify_all()
            self.cond.wait_for(lambda: self.released)
    def held(self, n):
        with self.cond:
            self.cond.wait_for(lambda: self.holding >= n)
            return self.holding
    def release(self):
        with self.cond:
            self.released = True
            self.cond.notify_all()

gate = Gate()
)PY";
  static constexpr std::string_view kServe = R"PY(
class Server(ThreadingHTTPServer):
    request_queue_size = 1024
    daemon_threads = True

server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

  std::optional<platform::Subprocess> process_;
  std::string url_;
};

}  // namespace zuv::testing
