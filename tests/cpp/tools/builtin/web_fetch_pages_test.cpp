// "web_fetch" on documentation pages served over loopback: code laid out in
// tables keeps its lines and plain text keeps to its width.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "cpp/platform/doc_pages.hpp"
#include "cpp/search/proxy_env.hpp"
#include "platform/runtime.hpp"
#include "support/http_server.hpp"
#include "tools/builtin/internal/web_fetch.hpp"

using zuv::Value;
using zuv::testing::HttpServer;
using zuv::testing::RecordedRequest;
using zuv::testing::Reply;
namespace pages = zuv::testing::doc_pages;

TEST(WebFetchPages, CodeInLayoutTablesKeepsItsLinesAndTextItsWidth) {
  zuv::testing::ProxyEnv env;
  const std::map<std::string, const std::string*> served = {
      {"/api.html", &pages::kApiReference}, {"/manual.html", &pages::kManualChapter}, {"/module.html", &pages::kPythonModule}};
  HttpServer server;
  server.set_handler([&](const RecordedRequest& r) {
    auto it = served.find(r.path());
    if (it == served.end()) return Reply::status(404, "");
    return Reply::status(200, *it->second, {{"Content-Type", "text/html; charset=utf-8"}});
  });
  auto fetch = [&](const std::string& path, const char* format) {
    auto out = zuv::platform::block_on(zuv::tools::builtin::WebFetchTool().execute(Value{{"url", server.url() + path}, {"format", format}},
                                                           zuv::tools::ToolContext(std::filesystem::temp_directory_path())));
    EXPECT_TRUE(out.success) << out.content;
    return out.content;
  };
  // The module page is laid out in a table around its whole text.
  const std::string session = ">>> for row in g:\n...     if any(row):\n...         print(row)\n...\n";
  EXPECT_NE(fetch("/module.html", "markdown").find("```\n>>> from sparrow.grid import Grid\n>>> g = Grid(2, 3, fill=0)\n" +
                                                   session),
            std::string::npos);
  EXPECT_NE(fetch("/module.html", "text").find(session), std::string::npos);
  // The listing: line numbers, then the code, each block whole.
  std::string api = fetch("/api.html", "markdown");
  EXPECT_NE(api.find("```\n1\n2\n3\n4\n5\n```\n\n```\nQuillBuffer *buffer = quill_buffer_new ();\n"), std::string::npos)
      << api;
  for (const char* path : {"/api.html", "/manual.html", "/module.html"}) {
    std::string text = fetch(path, "text");
    std::size_t start = 0, longest = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::size_t cols = 0;
      for (std::size_t i = start; i < end; ++i) cols += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
      longest = std::max(longest, cols);
      start = end + 1;
    }
    EXPECT_LE(longest, 120u) << path;
    EXPECT_GT(longest, 100u) << path;  // the pages' long paragraphs and cells do fill lines
  }
}
