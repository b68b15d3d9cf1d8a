// Many searches waiting at once on a slow result page hold no thread each:
// the page server (a child process) keeps every page until all of them have
// been asked for, and the process's threads are counted meanwhile.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "fixtures.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "search/engines/duckduckgo.hpp"
#include "search/search.hpp"
#include "support/proc_status.hpp"
#include "support/py_http_server.hpp"
#include "support/temp_workspace.hpp"

using namespace zuv_search;
namespace fixtures = zuv::testing::fixtures;

namespace {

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
  return zuv::platform::block_on(zuv::platform::http::Client().send(req)).body;
}

}  // namespace

TEST(WaitingSearches, ManySearchesWaitOnASlowPageWithoutAThreadEach) {
  constexpr int kSearches = 200;
  zuv::testing::TempWorkspace dir("zuv-search-waiting");
  zuv::testing::PyHttpServer server(dir.path(), fixtures::kSlowDuckDuckGo, {"hold"});
  const std::string& base = server.url();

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
