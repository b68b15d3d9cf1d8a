// Rendering of HTML as Markdown and as plain text where pages put blocks in
// tables, nest tables, write long cells or show text that looks like markup;
// and three documentation pages in the shapes that generators give them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doc_pages.hpp"
#include "html_lines.hpp"
#include "platform/html.hpp"
#include "platform/html_render.hpp"

namespace html = zuv::platform::html;
namespace pages = zuv::testing::doc_pages;

namespace {

using zuv::testing::html_lines::lines_of;

// Width of a line in code points, which these tests take as columns. A wide or a combining
// character therefore counts as one as well.
std::size_t columns(const std::string& s) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so only the first byte of a character adds
  // one: a no-break space is the two bytes C2 A0 and counts once.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The text of every <pre> of the page, without its final line feeds.
std::vector<std::string> pre_bodies(const std::string& page) {
  // A block that holds nothing but line feeds still gives an entry, an empty string, so there is
  // one entry per block.
  std::vector<std::string> out;
  auto doc = html::Document::parse(page);
  for (const auto& pre : doc.select(html::Selector::parse("pre"))) {
    // The searches that use these bodies put their own line feed after them, so the trailing ones
    // have to go. The emptiness test comes first because back() on an empty string is undefined.
    std::string body = pre.text();
    while (!body.empty() && body.back() == '\n') body.pop_back();
    out.push_back(body);
  }
  return out;
}

// Markdown lines outside fenced blocks with their code spans taken out.
std::vector<std::string> prose_lines(const std::string& md) {
  // Code keeps its angle brackets verbatim, so it has to be taken out before the remaining ones
  // can be judged. Backslashes stay in the result, since the caller looks for them in front of
  // each bracket.
  std::vector<std::string> out;
  bool fenced = false;
  for (const auto& line : lines_of(md)) {
    // Three backticks at the start of a line flip the state, so opening and closing fences of any
    // length are treated alike. This relies on fences starting in the first column and on no code
    // line starting that way.
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    std::string prose;
    // Starts anew on each line, so an unpaired backtick cannot hide the lines after it.
    bool code = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // A backtick after a backslash is text of the page rather than the edge of a span, so it
      // goes to the prose like other characters.
      bool escaped = i > 0 && line[i - 1] == '\\';
      if (line[i] == '`' && !escaped) {
        code = !code;
        continue;
      }
      if (!code) prose += line[i];
    }
    out.push_back(prose);
  }
  return out;
}

}  // namespace

// Both renderings are compared whole, blank lines and the final line feed included, so a change in
// the spacing between blocks shows up here as well as a change in the marks.
TEST(HtmlRenderTables, ShapesAgainstTheirRenderings) {
  struct Case {
    const char* what;
    // The two outputs differ by design: list items start with "- " in Markdown and "* " in plain
    // text, and escapes, fences and the row of dashes belong to Markdown alone.
    std::string html, markdown, text;
  };
  // The indents of four and eight spaces would be lost if the whitespace of a table cell were
  // collapsed around the block.
  const std::string code = "def f(x):\n    if x:\n        return 1";
  // A row stays a table row while its cells hold inline text or a single paragraph; a list, a
  // heading, code or several paragraphs in a cell turn the row into blocks in document order. Rows
  // after such a row start a new table, which is why the "c" row gets its own row of dashes.
  // Escapes depend on the place: "1." is escaped where it opens a paragraph, but not in
  // mid-sentence or in a data cell. The last fence has five backticks because the body holds a run
  // of four.
  const std::vector<Case> cases = {
      {"code and paragraphs in a one-cell layout table",
       "<table><tr><td><p>Example:</p><pre>" + code + "</pre><p>After.</p></td></tr></table>",
       "Example:\n\n```\n" + code + "\n```\n\nAfter.\n", "Example:\n\n" + code + "\n\nAfter.\n"},
      {"heading and list beside code, two cells",
       "<p>Before</p><table><tr><td><h3>Usage</h3><ul><li>one</li><li>two</li></ul></td>"
       "<td><pre>  indented\nline</pre></td></tr></table><p>After</p>",
       "Before\n\n### Usage\n\n- one\n- two\n\n```\n  indented\nline\n```\n\nAfter\n",
       "Before\n\nUsage\n\n* one\n* two\n\n  indented\nline\n\nAfter\n"},
      {"a side cell and a cell of paragraphs",
       "<table><tr><td>side</td><td><p>a</p><p>b <b>c</b></p></td></tr></table>", "side\n\na\n\nb **c**\n",
       "side\n\na\n\nb c\n"},
      {"a field name and a list, in document order",
       "<table><tr><th>Parameters:</th><td><ul><li><b>x</b> - first</li><li>y</li></ul></td></tr></table>",
       "Parameters:\n\n- **x** - first\n- y\n", "Parameters:\n\n* x - first\n* y\n"},
      {"a data table, one paragraph per cell, stays a table",
       "<table><tr><th>k</th><th>v</th></tr><tr><td><p>x</p></td><td>y <code>z</code><br>w</td></tr></table>",
       "| k | v |\n| --- | --- |\n| x | y `z` w |\n", "k | v\nx | y z w\n"},
      {"list markers and marks in data cells stay as they are, but for emphasis",
       "<table><tr><td>-</td><td>1.</td><td>a*b</td><td>#</td></tr></table>",
       "| - | 1. | a\\*b | # |\n| --- | --- | --- | --- |\n", "- | 1. | a*b | #\n"},
      {"nested tables: the innermost table stays a table, | escaped once",
       "<table><tr><td>a|1</td><td><table><tr><td>b|2</td><td><table><tr><td>c|3</td><td><code>d|4</code></td>"
       "</tr></table></td></tr></table></td></tr></table>",
       "a|1\n\nb|2\n\n| c\\|3 | `d\\|4` |\n| --- | --- |\n", "a|1\n\nb|2\n\nc|3 | d|4\n"},
      {"rows judged one by one: a rule row left out, a row of blocks between rows, the caption first",
       "<table><caption>Sizes</caption><tr><th>k</th><th>v</th></tr><tr><td colspan=2><hr></td></tr>"
       "<tr><td>a</td><td>1</td></tr><tr><td>b</td><td><pre>2\n3</pre></td></tr><tr><td>c</td><td>&nbsp;</td></tr>"
       "</table>",
       "Sizes\n\n| k | v |\n| --- | --- |\n| a | 1 |\n\nb\n\n```\n2\n3\n```\n\n| c | \u00a0 |\n| --- | --- |\n",
       "Sizes\n\nk | v\na | 1\n\nb\n\n2\n3\n\nc | \u00a0\n"},
      {"text that looks like a tag",
       "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>", "\\<script\\>alert(1)\\</script\\>\n",
       "<script>alert(1)</script>\n"},
      {"text that looks like emphasis, links, code and entities",
       "<p>*not em* _x_ snake_case __init__ [a](b) ![i](j) &amp;lt; a\\*b `tick` ~~s~~ C:\\dir x&amp;y</p>",
       "\\*not em\\* \\_x\\_ snake_case \\_\\_init\\_\\_ \\[a\\](b) !\\[i\\](j) \\&lt; a\\\\\\*b \\`tick\\` \\~\\~s\\~\\~ "
       "C:\\dir x&y\n",
       "*not em* _x_ snake_case __init__ [a](b) ![i](j) &lt; a\\*b `tick` ~~s~~ C:\\dir x&y\n"},
      {"text that would start a list, a heading, a quote or a rule",
       "<p>1. first</p><p>2) second</p><p>- dash</p><p>+</p><p># hash</p><p>&gt; quote</p><p>===</p>"
       "<p>--- x</p><ul><li>3. in a list</li></ul><p>a<br>- after a break</p><p>2024. year 1. mid</p>",
       "1\\. first\n\n2\\) second\n\n\\- dash\n\n\\+\n\n\\# hash\n\n\\> quote\n\n\\===\n\n\\--- x\n\n- 3\\. in a list\n\n"
       "a  \n\\- after a break\n\n2024\\. year 1. mid\n",
       "1. first\n\n2) second\n\n- dash\n\n+\n\n# hash\n\n> quote\n\n===\n\n--- x\n\n* 3. in a list\n\na\n- after a break\n"
       "\n2024. year 1. mid\n"},
      {"marks in headings, links and image descriptions",
       "<h2>Use *args</h2><p><a href=\"/x\">[1] &lt;x&gt;</a> <img src=\"n.png\" alt=\"[Note]\"></p>",
       "## Use \\*args\n\n[\\[1\\] \\<x\\>](/x) ![\\[Note\\]](n.png)\n", "Use *args\n\n[1] <x>\n"},
      {"code spans and blocks stay verbatim",
       "<p><code>&lt;b&gt; *x* [y]</code> and <kbd>_k_</kbd></p><pre>&lt;i&gt; *z*\n1. x\n# y</pre>",
       "`<b> *x* [y]` and `_k_`\n\n```\n<i> *z*\n1. x\n# y\n```\n", "<b> *x* [y] and _k_\n\n<i> *z*\n1. x\n# y\n"},
      {"a block holding fences gets a longer fence", "<pre>```\nx\n  ````</pre>", "`````\n```\nx\n  ````\n`````\n",
       "```\nx\n  ````\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(html::to_markdown(c.html), c.markdown) << c.what;
    // The expected lines are all shorter than 120 columns, so wrapping plays no part in these
    // cases.
    EXPECT_EQ(html::to_text(c.html, 120), c.text) << c.what;
  }
}

TEST(HtmlRenderTables, LongCellsWrapInTextAndStayOneRowInMarkdown) {
  // Sixty words come to 410 characters with the spaces between them, so a row holding them needs
  // several lines of 120.
  std::string words;
  for (int i = 1; i <= 60; ++i) words += "word" + std::to_string(i) + " ";
  words.pop_back();
  // The same words stand in a plain table and in a table inside a list item, where the item's
  // indent also counts towards the width.
  const std::string page = "<table><tr><th>Name</th><th>Meaning</th></tr><tr><td><code>fill</code></td><td><p>" +
                           words + "</p></td></tr></table>"
                           "<ul><li><table><tr><td>k</td><td>" + words + "</td></tr></table></li></ul>";
  std::string text = html::to_text(page, 120);
  auto lines = lines_of(text);
  // Undoes the wrapping: indents are cut off and lines joined by one space, so the result can be
  // compared with the source words.
  std::string joined;
  for (const auto& line : lines) {
    EXPECT_LE(columns(line), 120u) << line;
    if (!joined.empty() && !line.empty()) joined += ' ';
    // A line without text must give an empty piece; passing npos to substr would throw.
    joined += line.substr(line.find_first_not_of(' ') == std::string::npos ? line.size() : line.find_first_not_of(' '));
  }
  // Nothing lost: the words come in order, a row's lines go on indented.
  EXPECT_EQ(joined, "Name | Meaning fill | " + words + " * k | " + words);
  // Fatal, because the checks below index the first three lines.
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "Name | Meaning");
  EXPECT_EQ(lines[1].rfind("fill | word1 word2 ", 0), 0u);
  // A continued row is indented by two spaces, which tells it from the start of a new row.
  EXPECT_EQ(lines[2].rfind("  word", 0), 0u);
  // Markdown lines are not wrapped: the row stays one line.
  EXPECT_NE(html::to_markdown(page).find("| `fill` | " + words + " |\n"), std::string::npos);
}

TEST(HtmlRenderPages, DocumentationPagesKeepCodeTablesAndWidth) {
  struct Page {
    const char* name;
    // A reference, so whatever it is bound to has to outlive the vector of pages.
    const std::string& html;
    std::vector<std::string> markdown_lines;  // each must be a whole line of the Markdown
  };
  const std::vector<Page> pages = {
      {"api reference",
       pages::kApiReference,
       {"## Functions", "### quill_buffer_insert\u00a0()", "#### Parameters",
        "| [QuillBuffer](quill-QuillBuffer.html#QuillBuffer-struct)\u00a0\\* | "
        "[quill_buffer_new](quill-QuillBuffer.html#quill-buffer-new)\u00a0() |",
        "| buffer | a [QuillBuffer](#QuillBuffer-struct) | \u00a0 |", "| len | length of *`text`* in bytes, or -1 | \u00a0 |",
        "Milliseconds of inactivity that end an undo step.", "Default value: 800"}},
      {"manual chapter",
       pages::kManualChapter,
       {"# Chapter 3. Configuration", "## Reloading", "| Option | Type | Default | Meaning |",
        "| `flush_every` | seconds | 10 | How often counters are written to disk |",
        "| `pipe\\|mode` | text | - | Either `line` or `block` |", "Settings given on the command line win over the file.",
        "3. Send `SIGHUP`."}},
      {"python module",
       pages::kPythonModule,
       {"# `sparrow.grid` — Grids of cells[¶](#module-sparrow.grid)", "- [sparrow.grid](grid.html)", "Parameters:",
        "- **rows** (*int*) – number of rows, at least 1", "| `FIXED` | Refuses writes |",
        "| Raises: | [`ValueError`](exceptions.html#ValueError) – when a size is below 1 |"}},
  };
  for (const auto& page : pages) {
    const std::string md = html::to_markdown(page.html);
    const std::string text = html::to_text(page.html, 120);
    auto md_lines = lines_of(md);
    // Looks for whole lines wherever they stand, so the order of the wanted lines is not checked.
    for (const auto& want : page.markdown_lines)
      EXPECT_NE(std::find(md_lines.begin(), md_lines.end(), want), md_lines.end()) << page.name << ": " << want << "\n" << md;
    // Every code block keeps its lines and their indentation, fenced in Markdown.
    auto bodies = pre_bodies(page.html);
    // Without this, a page that yields no code blocks would pass the loop below unchecked.
    EXPECT_FALSE(bodies.empty()) << page.name;
    for (const auto& body : bodies) {
      // Both searches need the block to start in the first column, and the plain-text one needs
      // something before it, so a page may not open with its code. The closing fence must have
      // exactly three backticks.
      EXPECT_NE(md.find("```\n" + body + "\n```\n"), std::string::npos) << page.name << ":\n" << body << "\n" << md;
      EXPECT_NE(text.find("\n" + body + "\n"), std::string::npos) << page.name << ":\n" << body << "\n" << text;
    }
    // Plain text: no line over 120 columns (the pages' code lines are shorter).
    for (const auto& line : lines_of(text)) EXPECT_LE(columns(line), 120u) << page.name << ": " << line;
    // Markdown: a "|" is escaped once, and no "<" or ">" of the text is left bare.
    EXPECT_EQ(md.find("\\\\|"), std::string::npos) << page.name;
    for (const auto& line : prose_lines(md)) {
      // A bracket in the first column fails too, having nothing before it. Pages used here must
      // therefore not render to block quotes, whose lines start with a bare ">".
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '<' || line[i] == '>') {
          EXPECT_TRUE(i > 0 && line[i - 1] == '\\') << page.name << ": " << line;
        }
      }
    }
  }
  // The pages' own prose that looks like markup comes out as text.
  std::string python = html::to_markdown(pages::kPythonModule);
  // Asterisks, angle brackets and square brackets are escaped in the middle of a sentence, as they
  // could pair up there.
  EXPECT_NE(python.find("Pass \\*args to the constructor, or \\*\\*kwargs for named axes; a cell written as \\<row, col\\> "
                        "is read with \\[row\\]\\[col\\]."),
            std::string::npos)
      << python;
  std::string manual = html::to_markdown(pages::kManualChapter);
  // A "#" inside a line stays bare, since it makes a heading only at the start, while the lone
  // asterisk is escaped.
  EXPECT_NE(manual.find("lines starting with # are comments and \\* marks a value"), std::string::npos) << manual;
  EXPECT_NE(html::to_markdown(pages::kApiReference).find("not bytes \\<see below\\>."), std::string::npos);
}
