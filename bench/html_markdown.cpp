// HTML to Markdown and HTML to text of a generated 1 MB page, in MB/s.
// bench/html_markdown.sh compares the text form with Debian's html2text.
//
//   ZUV_HTML_BENCH_PAGE  when set, the page is also written to this file
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/html_render.hpp"

namespace {

// A page shaped like documentation: headings, paragraphs with links and
// emphasis, nested lists, a table and code blocks, repeated to 1 MB.
const std::string& page() {
  static const std::string html = [] {
    std::string s = "<!DOCTYPE html><html><head><title>Bench</title><style>p{margin:0}</style>"
                    "<script>var x = 1;</script></head><body><nav><a href=\"/\">Home</a> | <a href=\"/docs\">Docs</a></nav>";
    unsigned seed = 7;
    auto word = [&] {
      static const char* words[] = {"agent", "session", "tool",   "search", "engine", "result", "page",
                                    "fetch", "markdown", "query", "the",    "of",     "and",    "with"};
      seed = seed * 1103515245u + 12345u;
      return std::string(words[(seed >> 16) % 14]);
    };
    for (int section = 0; s.size() < 1024 * 1024; ++section) {
      s += "<section><h2 id=\"s" + std::to_string(section) + "\">Section " + std::to_string(section) + "</h2>";
      for (int p = 0; p < 4; ++p) {
        s += "<p>";
        for (int w = 0; w < 60; ++w) {
          if (w % 17 == 5) s += "<a href=\"https://example.com/" + word() + "\">" + word() + " " + word() + "</a> ";
          else if (w % 13 == 3) s += "<strong>" + word() + "</strong> ";
          else if (w % 11 == 7) s += "<code>" + word() + "()</code> ";
          else s += word() + " ";
        }
        s += "&amp; more.</p>\n";
      }
      s += "<ul><li>" + word() + " item<ul><li>nested " + word() + "</li></ul></li><li>" + word() + "</li></ul>";
      s += "<table><tr><th>Name</th><th>Value</th></tr><tr><td>" + word() + "</td><td>" + word() +
           "</td></tr></table>";
      s += "<pre><code>for (auto&amp; x : xs) {\n  use(x);\n}</code></pre></section>\n";
    }
    s += "</body></html>";
    if (const char* out = std::getenv("ZUV_HTML_BENCH_PAGE")) std::ofstream(out, std::ios::binary) << s;
    return s;
  }();
  return html;
}

void BM_HtmlToMarkdown(benchmark::State& state) {
  const std::string& html = page();
  for (auto _ : state) {
    auto md = zuv::platform::html::to_markdown(html);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
  state.counters["page_bytes"] = static_cast<double>(html.size());
}
BENCHMARK(BM_HtmlToMarkdown)->Unit(benchmark::kMillisecond);

void BM_HtmlToText(benchmark::State& state) {
  const std::string& html = page();
  for (auto _ : state) {
    auto text = zuv::platform::html::to_text(html, 120);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HtmlToText)->Unit(benchmark::kMillisecond);

}  // namespace
