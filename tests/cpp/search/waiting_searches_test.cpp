// Many searches waiting at once on a slow result page hold no thread each:
// the page server (a child process) keeps every page until all of them have
// been asked for, and the process's threads are counted meanwhile.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/subprocess.hpp"
#include "search/engines/duckduckgo.hpp"
#include "search/search.hpp"
#include "support/proc_status.hpp"
#include "support/temp_workspace.hpp"

using namespace zuv_search;

namespace {

// Result pages in the engine's shape, one hit named after the query. A page
// is sent once /release was asked for; /held answers once `n` pages wait. A
// thread per request, on 127.0.0.1; the port is the first line of its output.
constexpr const char* kPageServer = R"PY(
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse
cond = threading.Condition()
state = {"held": 0, "released": False}
PAGE = ('<div class="result"><h2 class="result__title"><a class="result__a" href="https://hit.example/{0}">{0}</a>'
        '</h2><a class="result__snippet">about {0}</a></div>')

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def do_GET(self):
        url = urlparse(self.path)
        args = parse_qs(url.query)
        with cond:
            if url.path == "/html/":
                state["held"] += 1
                cond.notify_all()
                cond.wait_for(lambda: state["released"])
                text = PAGE.format(args["q"][0])
            elif url.path == "/held":
                cond.wait_for(lambda: state["held"] >= int(args["n"][0]))
                text = str(state["held"])
            else:
                state["released"] = True
                cond.notify_all()
                text = "released"
        body = text.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

class Server(ThreadingHTTPServer):
    request_queue_size = 512
    daemon_threads = True

server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// The engine with a time limit longer than the test: the pages come only
// once the test lets them.
class PatientDuckDuckGo : public DuckDuckGoParser {
 public:
  EngineConfig default_config() const override {
    EngineConfig c = DuckDuckGoParser::default_config();
    c.timeout = 600;
    return c;
  }
};

std::string get(const std::string& url) {
  zuv::platform::http::Request req;
  req.url = url;
  return zuv::platform::block_on(zuv::platform::http::Client().send_async(req)).body;
}

}  // namespace

TEST(WaitingSearches, ManySearchesWaitOnASlowPageWithoutAThreadEach) {
  constexpr int kSearches = 200;
  zuv::testing::TempWorkspace dir("zuv-search-waiting");
  zuv::platform::SubprocessOptions opts;
  opts.program = "/usr/bin/python3";
  opts.args = {"-u", dir.write("pages.py", kPageServer).string()};
  opts.inherit_stderr = true;
  auto server = zuv::platform::Subprocess::spawn(opts);  // killed when the test ends
  zuv::platform::LineReader out(server.take_stdout());
  std::string port;
  ASSERT_EQ(out.next_line(port), zuv::platform::LineReader::Status::Line);
  const std::string base = "http://127.0.0.1:" + port;

  auto engine = std::make_shared<HtmlEngine>(std::make_shared<PatientDuckDuckGo>(), nullptr, base);
  std::vector<std::unique_ptr<Search>> searches;
  std::vector<zuv::platform::Task<SearchResults>> waiting;
  for (int i = 0; i < kSearches; ++i) {
    searches.push_back(std::make_unique<Search>());
    searches.back()->add_engine(engine);
    waiting.push_back(zuv::platform::spawn(searches.back()->search(SearchQuery(fmt::format("query-{}", i)))));
  }
  // Answered once every search's page is asked for.
  EXPECT_EQ(get(fmt::format("{}/held?n={}", base, kSearches)), std::to_string(kSearches));
  const long threads = zuv::testing::thread_count();
  RecordProperty("threads", static_cast<int>(threads));
  EXPECT_LE(threads, zuv::testing::thread_bound()) << kSearches << " searches waiting";

  EXPECT_EQ(get(base + "/release"), "released");
  for (int i = 0; i < kSearches; ++i) {
    SearchResults r = waiting[i].join();
    EXPECT_TRUE(r.errors.empty()) << r.errors.front().second;
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].url, fmt::format("https://hit.example/query-{}", i));
  }
}
