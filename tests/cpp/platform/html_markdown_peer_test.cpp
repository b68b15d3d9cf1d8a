// The Markdown of pages rendered back to HTML by Markdown renderers (cmark for
// CommonMark, cmark-gfm for its tables): no page text comes out as markup,
// code nested in code stays one span, and the rows of data tables stay rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "doc_pages.hpp"
#include "html_fixture_pages.hpp"
#include "html_lines.hpp"
#include "platform/html.hpp"
#include "platform/html_render.hpp"
#include "support/peers.hpp"
#include "support/temp_workspace.hpp"

namespace html = zuv::platform::html;
namespace fixtures = zuv::testing::fixture_pages;

// Named, so that the helpers stay apart from other tests' in a unity build.
namespace md_peer {
namespace {

std::optional<std::string> missing(const std::string& program) {
  if (std::system((program + " --version >/dev/null 2>&1").c_str()) == 0) return std::nullopt;
  return program + " is not installed; scripts/install installs it";
}

// `program` (with `args`) over `markdown`; raw HTML is let through, so that
// any that the Markdown holds shows.
std::string render_back(const std::string& program, const std::string& args, const std::string& markdown) {
  zuv::testing::TempWorkspace ws("zuv-md");
  const std::string in = ws.write("in.md", markdown).string();
  const std::string cmd = program + " --unsafe " + args + " " + in + " > " + (ws / "out.html").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return ws.read("out.html");
}

std::string cmark(const std::string& markdown) { return render_back("cmark", "", markdown); }
std::string gfm(const std::string& markdown) { return render_back("cmark-gfm", "-e table", markdown); }

// Tags in the renderer's HTML that Markdown syntax does not make: raw HTML
// that came through from the Markdown, that is page text read as markup.
std::vector<std::string> live_tags(const std::string& out) {
  static const std::set<std::string> made = {"p",  "code", "em", "strong", "a",  "img", "pre", "h1", "h2",
                                             "h3", "h4",   "h5", "h6",     "ul", "ol",  "li",  "blockquote",
                                             "hr", "br",   "table", "thead", "tbody", "tr", "th", "td", "del"};
  std::vector<std::string> found;
  for (std::size_t i = out.find('<'); i != std::string::npos; i = out.find('<', i + 1)) {
    std::size_t j = i + 1;
    if (j < out.size() && out[j] == '/') ++j;
    std::size_t end = j;
    while (end < out.size() && (std::isalnum(static_cast<unsigned char>(out[end])) || out[end] == '-')) ++end;
    std::string name = out.substr(j, end - j);
    if (!made.count(name)) found.push_back(out.substr(i, std::min<std::size_t>(30, out.size() - i)));
  }
  return found;
}

std::vector<std::string> texts(const html::Document& doc, const char* selector) {
  std::vector<std::string> out;
  for (const auto& e : doc.select(html::Selector::parse(selector))) out.push_back(e.text());
  return out;
}

// The rows of a table of the renderer's HTML, each the texts of its cells.
using Rows = std::vector<std::vector<std::string>>;
Rows rows_of(const html::Element& table) {
  Rows rows;
  for (const auto& tr : table.select(html::Selector::parse("tr"))) {
    std::vector<std::string> cells;
    for (const auto& cell : tr.select(html::Selector::parse("td, th"))) cells.push_back(cell.text());
    rows.push_back(std::move(cells));
  }
  return rows;
}

// True when the text holds a line of nothing but blanks and no-break spaces.
bool has_blank_cell_line(const std::string& text) {
  for (const auto& line : zuv::testing::html_lines::lines_of(text)) {
    std::string rest = line;
    for (std::size_t p; (p = rest.find("\u00a0")) != std::string::npos;) rest.erase(p, 2);
    if (!line.empty() && rest.find_first_not_of(' ') == std::string::npos) return true;
  }
  return false;
}

}  // namespace
}  // namespace md_peer

using md_peer::cmark;
using md_peer::gfm;
using md_peer::has_blank_cell_line;
using md_peer::live_tags;
using md_peer::missing;
using md_peer::rows_of;
using md_peer::Rows;

TEST(HtmlMarkdownPeer, PageTextNeverComesOutAsMarkup) {
  ZUV_REQUIRE_PEER(missing("cmark"));
  struct Case {
    const char* what;
    std::string html;
    std::vector<std::string> codes;  // the text of every code span, as the renderer reads it
    std::vector<std::string> links;  // every link's address
    std::string text;                // the rendered page's text, when the case checks it
  };
  const std::vector<Case> cases = {
      {"code in emphasis in code",
       "<p><code>run <em><code>&lt;script&gt;alert(1)&lt;/script&gt;</code></em></code></p>",
       {"run <script>alert(1)</script>"}, {}, ""},
      {"backticks in code", "<p><code>a``b</code> <code>`tick</code> <tt>x`</tt> <code> `</code></p>",
       {"a``b", "`tick", "x`", "`"}, {}, ""},
      {"keys, samples, links and spans inside code",
       "<p><kbd><kbd>Ctrl</kbd>+<kbd>&lt;</kbd></kbd> <samp>&lt;b&gt;<i>*x*</i> [y]</samp> "
       "<code>x <a href=\"/y\"><span>&lt;z&gt;</span></a><br>w</code></p>",
       {"Ctrl+<", "<b>*x* [y]", "x <z> w"}, {}, ""},
      {"code right after code",
       "<p><code>sparrow.grid.</code><code><span>Grid</span></code>(<em>rows</em>) <code>a</code> <code>b</code></p>"
       "<p><code>c</code></p><p><code>d</code></p>",
       {"sparrow.grid.Grid", "a", "b", "c", "d"}, {}, "sparrow.grid.Grid(rows) a b\nc\nd"},
      {"a code element that is one link",
       "<p><code> <a href=\"/ref#id\">&lt;id&gt;</a> </code>!</p>", {"<id>"}, {"/ref#id"}, "<id> !"},
      {"tags, autolinks, comments, entities and processing instructions as text",
       "<p>&lt;document-id&gt; &lt;https://x.example/&gt; &lt;!-- c --&gt; &amp;copy; &amp;#60; &lt;/p&gt; "
       "&lt;?php ?&gt; &lt;![CDATA[x]]&gt;</p>",
       {}, {}, "<document-id> <https://x.example/> <!-- c --> &copy; &#60; </p> <?php ?> <![CDATA[x]]>"},
      {"addresses that would end their link early",
       "<p><a href=\"a b)<script>x</script>\">t</a> <a href=\"q?a=1&amp;lt;b&gt;\">u</a> "
       "<img src=\"i(1).png&lt;x&gt;\" alt=\"i\"></p>",
       {}, {"a%20b)%3Cscript%3Ex%3C/script%3E", "q?a=1&lt;b%3E"}, ""},
  };
  for (const auto& c : cases) {
    const std::string md = html::to_markdown(c.html);
    const std::string out = cmark(md);
    EXPECT_EQ(live_tags(out), std::vector<std::string>{}) << c.what << "\n" << md << "\n" << out;
    auto doc = html::Document::parse(out);
    EXPECT_EQ(md_peer::texts(doc, "code"), c.codes) << c.what << "\n" << md;
    std::vector<std::string> links;
    for (const auto& a : doc.select(html::Selector::parse("a"))) links.emplace_back(a.attr("href").value_or(""));
    EXPECT_EQ(links, c.links) << c.what << "\n" << md;
    if (!c.text.empty()) {
      std::string text = doc.root().text();
      while (!text.empty() && text.back() == '\n') text.pop_back();
      EXPECT_EQ(text, c.text) << c.what << "\n" << md;
    }
  }

  // Whole documentation pages: nothing of theirs is live either.
  for (const std::string* page : {&zuv::testing::doc_pages::kApiReference, &zuv::testing::doc_pages::kManualChapter,
                                  &zuv::testing::doc_pages::kPythonModule, &fixtures::kTexinfoIndex,
                                  &fixtures::kOptionsTable}) {
    const std::string md = html::to_markdown(*page);
    EXPECT_EQ(live_tags(cmark(md)), std::vector<std::string>{}) << md;
  }

  // An API page whose code nests code: each code element is one span.
  const std::string md = html::to_markdown(fixtures::kNestedCode);
  const std::string out = cmark(md);
  EXPECT_EQ(live_tags(out), std::vector<std::string>{}) << md << "\n" << out;
  auto doc = html::Document::parse(out);
  EXPECT_EQ(md_peer::texts(doc, "code"), (std::vector<std::string>{"GET /v2/documents/<document-id>", "run <script>alert(1)</script>",
                                                          "<document-id>", "id <raw>"}))
      << md;
  EXPECT_EQ(md_peer::texts(doc, "a code"), std::vector<std::string>{"<document-id>"}) << md;
}

TEST(HtmlMarkdownPeer, DataTablesKeepEachRowOnItsLine) {
  ZUV_REQUIRE_PEER(missing("cmark"));
  ZUV_REQUIRE_PEER(missing("cmark-gfm"));
  const std::string nbsp = "\u00a0";

  // A texinfo index: rule rows between the letters are left out, every entry
  // stands on one row with its section, the header cells stay in theirs.
  const std::string index_md = html::to_markdown(fixtures::kTexinfoIndex);
  EXPECT_EQ(live_tags(cmark(index_md)), std::vector<std::string>{}) << index_md;
  auto index = html::Document::parse(gfm(index_md));
  auto tables = index.select(html::Selector::parse("table"));
  ASSERT_EQ(tables.size(), 2u) << index_md;
  EXPECT_EQ(rows_of(tables[1]), (Rows{{"", "Index Entry", nbsp, "Section"},
                                      {"A", "", "", ""},
                                      {"", "abbreviations:", nbsp, "Options"},
                                      {"", "autosave, interval:", nbsp, "Autosave"},
                                      {"C", "", "", ""},
                                      {"", "~/.wrenrc:", nbsp, "Files"},
                                      {"", "columns, --columns=n:", nbsp, "Display options"}}))
      << index_md;
  auto md_lines = zuv::testing::html_lines::lines_of(index_md);
  EXPECT_NE(std::find(md_lines.begin(), md_lines.end(),
                      "|  | [`~/.wrenrc`](Files.html#index-_007e_002f_002ewrenrc): | " + nbsp + " | [Files](Files.html) |"),
            md_lines.end())
      << index_md;
  EXPECT_FALSE(has_blank_cell_line(index_md)) << index_md;

  const std::string index_text = html::to_text(fixtures::kTexinfoIndex, 120);
  const std::string rows_text = " | Index Entry | " + nbsp + " | Section\nA |  |  |\n | abbreviations: | " + nbsp +
                                " | Options\n | autosave, interval: | " + nbsp + " | Autosave\nC |  |  |\n | ~/.wrenrc: | " +
                                nbsp + " | Files\n | columns, --columns=n: | " + nbsp + " | Display options\n";
  EXPECT_NE(index_text.find("\n" + rows_text), std::string::npos) << index_text;
  EXPECT_FALSE(has_blank_cell_line(index_text)) << index_text;

  // One cell of two paragraphs: that row is rendered as blocks, the rows
  // around it stay rows.
  const std::string options_md = html::to_markdown(fixtures::kOptionsTable);
  EXPECT_EQ(options_md,
            "## Options\n\n| Option | Default | Meaning |\n| --- | --- | --- |\n| `--depth` | 3 | How deep to descend. |\n\n"
            "`--follow`\n\noff\n\nFollow symbolic links.\n\nA link that loops is reported once.\n\n"
            "| `--quiet` | off | Print nothing but errors. |\n| --- | --- | --- |\n");
  auto options = html::Document::parse(gfm(options_md));
  tables = options.select(html::Selector::parse("table"));
  ASSERT_EQ(tables.size(), 2u) << options_md;
  EXPECT_EQ(rows_of(tables[0]), (Rows{{"Option", "Default", "Meaning"}, {"--depth", "3", "How deep to descend."}}));
  EXPECT_EQ(rows_of(tables[1]), (Rows{{"--quiet", "off", "Print nothing but errors."}}));
  EXPECT_EQ(html::to_text(fixtures::kOptionsTable, 120),
            "Options\n\nOption | Default | Meaning\n--depth | 3 | How deep to descend.\n\n--follow\n\noff\n\n"
            "Follow symbolic links.\n\nA link that loops is reported once.\n\n--quiet | off | Print nothing but errors.\n");
}
