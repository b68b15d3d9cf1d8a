// The HTML layer: selector matching over parsed pages, selector errors,
// element text, and the Markdown and plain-text renderings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/html.hpp"
#include "platform/html_render.hpp"
#include "platform/text.hpp"

namespace html = zuv::platform::html;

namespace {

// The line feeds and indents matter, because element text keeps them in collapsed or literal form
// as the expectations below spell out. The class "boxed", the upper-case tag and the empty
// data-mdurl are there for single selector cases.
const char* kPage = R"(<html><body>
<div id="top" class="box main" data-type="web">
  <h3 class="t"><a href="https://a.example/x" data-mdurl="">A &amp; B</a></h3>
  <p class="snippet-description">one <em>two</em></p>
</div>
<div class="box" data-type="news"><a href="/rel">rel</a><span class="boxed">no</span></div>
<section><p class="main">outside</p><a href="http://b.example">b</a></section>
<CUSTOM-TAG class="x">custom</CUSTOM-TAG>
</body></html>)";

// Parses the page anew on each call and copies the texts out, so nothing returned depends on the
// document.
std::vector<std::string> texts(const std::string& selector) {
  auto doc = html::Document::parse(kPage);
  std::vector<std::string> out;
  for (const auto& e : doc.select(html::Selector::parse(selector))) out.push_back(e.text());
  return out;
}

}  // namespace

TEST(HtmlSelector, MatchesTheSupportedForms) {
  struct Case {
    std::string selector;
    std::vector<std::string> want;
  };
  // The expected lists also fix order and number: a group gives its matches in document order, not
  // in the order of its parts. An empty prefix in ^= matches nothing, although every string starts
  // with it. Tag names match in either case. The second box reads "relno" because no whitespace
  // stands between its link and its span.
  const std::vector<Case> cases = {
      {"h3 a", {"A & B"}},
      {"div.box.main p", {"one two"}},
      {"div.main", {"\n  A & B\n  one two\n"}},
      {"p.main", {"outside"}},
      {".box", {"\n  A & B\n  one two\n", "relno"}},
      {"[data-type=\"news\"] a", {"rel"}},
      {"div[data-type='web'] em", {"two"}},
      {"a[href^=\"http\"]", {"A & B", "b"}},
      {"a[href^=http]", {"A & B", "b"}},
      {"a[data-mdurl]", {"A & B"}},
      {"a[href^=\"\"]", {}},
      {"#top em", {"two"}},
      {"section a, h3 a", {"A & B", "b"}},  // document order, each once
      {"DIV.box SPAN", {"no"}},
      {".boxed, .box .boxed", {"no"}},
      {"custom-tag.x", {"custom"}},
      {"body * em", {"two"}},
      {".nothing", {}},
      {"span.box", {}},  // "boxed" is not the class "box"
  };
  for (const auto& c : cases) EXPECT_EQ(texts(c.selector), c.want) << c.selector;
}

TEST(HtmlSelector, RejectsWhatItDoesNotSupport) {
  // Covers combinators, pseudo-classes and operators outside the supported set, as well as input
  // that breaks off: an empty selector, a trailing comma, an unclosed bracket or quote.
  for (const char* bad : {"", "div >", "a > b", "p + p", "a:hover", ".", "[href", "[href~=x]", "a,", "a[x=\"y]",
                          "!x"}) {
    EXPECT_THROW(html::Selector::parse(bad), html::SelectorError) << bad;
  }
  try {
    html::Selector::parse("div > a");
    // Reached only if parse returns; without it a selector accepted by mistake would pass the
    // test.
    FAIL();
  } catch (const html::SelectorError& e) {
    // The position counts from zero: in "div > a" the letters take 0 to 2 and the space 3, so ">"
    // is at 4.
    EXPECT_EQ(std::string(e.what()), "unsupported combinator '>' at position 4");
  }
}

TEST(HtmlElement, AttributesSelectFirstAndScope) {
  auto doc = html::Document::parse(kPage);
  auto boxes = doc.select(html::Selector::parse(".box"));
  // Fatal, because both boxes are indexed below.
  ASSERT_EQ(boxes.size(), 2u);
  auto link = boxes[0].select_first(html::Selector::parse("a"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->tag(), "a");
  // The fallback "?" keeps a missing attribute apart from one that is present with an empty value.
  EXPECT_EQ(link->attr("href").value_or("?"), "https://a.example/x");
  EXPECT_EQ(link->attr("data-mdurl").value_or("?"), "");  // present but empty
  EXPECT_FALSE(link->attr("title"));
  // Element::select looks only below the element, yet matches the chain
  // against ancestors outside it.
  EXPECT_EQ(boxes[1].select(html::Selector::parse("body a")).size(), 1u);
  // The page's only em is in the first box, so a search that left the second box would find it.
  EXPECT_FALSE(boxes[1].select_first(html::Selector::parse("em")));
  // An element is not among its own matches: the first box has the class but contains no other
  // element with it.
  EXPECT_TRUE(boxes[0].select(html::Selector::parse(".box")).empty());
}

TEST(HtmlElement, DeepNestingDoesNotExhaustTheStack) {
  // The div tags are left open, so the parser has to close all 1500 of them at the end of the
  // input.
  std::string deep;
  for (int i = 0; i < 1500; ++i) deep += "<div>";
  deep += "<p class=\"deep\">bottom</p>";
  auto doc = html::Document::parse(deep);
  auto hits = doc.select(html::Selector::parse("p.deep"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].text(), "bottom");
  // Both renderers walk the same deep tree, so they are held to the same limit as parsing,
  // selecting and reading text.
  EXPECT_NE(html::to_markdown(deep).find("bottom"), std::string::npos);
  EXPECT_NE(html::to_text(deep, 120).find("bottom"), std::string::npos);
}

TEST(HtmlMarkdown, RendersTheCommonStructures) {
  struct Case {
    std::string html;
    std::string want;
  };
  // A numbered list counts on from its start attribute, 3 then 4. A row shorter than the header is
  // filled up with an empty cell. A link without an address, or with a javascript: one, leaves
  // just its text. Empty emphasis leaves no marks behind, and an empty page gives an empty string
  // without a line feed.
  const std::vector<Case> cases = {
      {"<h1>Title</h1><p>Some  <b>bold</b>\n and <i>it</i>.</p>", "# Title\n\nSome **bold** and *it*.\n"},
      {"<h3>A<br>B</h3>", "### A B\n"},
      {"<p><a href=\"https://x.example/\">link <code>c</code></a> <a>bare</a> <a href=\"javascript:go()\">js</a></p>",
       "[link `c`](https://x.example/) bare js\n"},
      {"<p><img src=\"/i.png\" alt=\" an  image \"> after</p>", "![an image](/i.png) after\n"},
      {"<ul><li>one</li><li>two<ul><li>inner</li></ul></li></ul><p>next</p>", "- one\n- two\n  - inner\n\nnext\n"},
      {"<ol start=\"3\"><li>c</li><li>d</li></ol>", "3. c\n4. d\n"},
      {"<blockquote><p>q1</p><p>q2</p></blockquote>", "> q1\n>\n> q2\n"},
      {"<pre><code>int x;\n  y();\n</code></pre>", "```\nint x;\n  y();\n```\n"},
      {"<table><tr><th>h1</th><th>h|2</th></tr><tr><td>a</td></tr></table>",
       "| h1 | h\\|2 |\n| --- | --- |\n| a |  |\n"},
      {"<p>x</p><hr><p>y</p>", "x\n\n---\n\ny\n"},
      {"<p>line<br>break</p>", "line  \nbreak\n"},
      {"<b> </b><em></em><p>only</p>", "only\n"},
      {"<head><title>t</title><style>p{}</style></head><script>var a;</script><p>body &lt;ok&gt;</p>",
       "body \\<ok\\>\n"},  // text that reads as a tag is escaped
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(html::to_markdown(c.html), c.want) << c.html;
}

TEST(HtmlText, PlainAndWrapped) {
  // The image has no alt text, so it leaves no trace in the plain text.
  EXPECT_EQ(html::to_text("<h2>Head</h2><p>A <a href=\"https://x\">link</a> and <b>bold</b>.</p><img src=x>"
                          "<ul><li>i</li></ul>",
                          120),
            "Head\n\nA link and bold.\n\n* i\n");
  std::string words;
  // Each word has five letters, so five of them with their spaces fill 29 of the 30 columns and
  // the paragraph takes 8 lines. With an indent of two only four fit, which gives the quotation 10
  // lines.
  for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i % 10) + " ";
  std::string text = html::to_text("<p>" + words + "</p><blockquote>" + words + "</blockquote>", 30);
  std::size_t start = 0;
  int lines = 0;
  // Relies on the text ending in a line feed, so that the last step puts start at the size and
  // ends the loop.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    EXPECT_LE(line.size(), 30u) << line;
    // The count is the index of the current line: 0 to 7 are the paragraph, 8 is blank and the
    // quotation starts at 9, so lines past 12 lie well inside it.
    if (!line.empty() && lines > 12) {
      EXPECT_EQ(line.substr(0, 2), "  ") << line;  // quoted lines keep their indent
    }
    ++lines;
    start = end + 1;
  }
  EXPECT_GT(lines, 15);
  // Width 0 leaves lines whole; a word longer than the width stands alone.
  EXPECT_EQ(html::to_text("<p>" + words + "</p>", 0), words.substr(0, words.size() - 1) + "\n");
  // The long word is neither cut nor joined with its short neighbours, although it exceeds the
  // width of 10.
  EXPECT_EQ(html::to_text("<p>ab " + std::string(50, 'x') + " cd</p>", 10), "ab\n" + std::string(50, 'x') + "\ncd\n");
}

// Every numeric character reference out of range reads as U+FFFD, however
// many digits it has (gumbo alone wraps them at 2^32); those in range read
// as the HTML standard says, and the text stays valid UTF-8.
TEST(HtmlCharacterReferences, OutOfRangeReadsAsTheReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string ref, want;
  };
  // 4294967363 is 2^32 + 67, and hexadecimal 100000043 is the same number, so a 32-bit wrap would
  // read both as "C". 1114111 is the last code point and 1114112 the first value past it. Leading
  // zeros do not make a number too large, and a reference without digits stays as written. In the
  // cases without a semicolon, the next character must not be a digit of the number's base, hence
  // the "g" after a hexadecimal one.
  const std::vector<Case> cases = {
      {"&#11111111111;", fffd}, {"&#4294967363;", fffd}, {"&#x100000043;", fffd}, {"&#X1000000000043;", fffd},
      {"&#x110000;", fffd}, {"&#1114112;", fffd}, {"&#4294967295;", fffd}, {"&#2147483648;", fffd},
      {"&#99999999999999999999999999", fffd},  // no semicolon
      {"&#99999999999x", fffd + "x"}, {"&#x1111111111g", fffd + "g"},
      {"&#xD800;", fffd}, {"&#xDFFF;", fffd}, {"&#0;", fffd}, {"&#x80;", "€"}, {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"&#0000000000067;", "C"}, {"&#1114111;", "\xF4\x8F\xBF\xBF"}, {"&#x;", "&#x;"}, {"&#;", "&#;"},
  };
  for (const auto& c : cases) {
    const std::string page = "<p>a" + c.ref + "b</p>";
    auto doc = html::Document::parse(page);
    std::string text = doc.root().text();
    EXPECT_EQ(text, "a" + c.want + "b") << c.ref;
    // A surrogate written out as three bytes would look plausible but is not valid UTF-8.
    EXPECT_TRUE(zuv::platform::is_valid_utf8(text)) << c.ref;
    std::string md = html::to_markdown(page);
    EXPECT_TRUE(zuv::platform::is_valid_utf8(md)) << c.ref;
    EXPECT_TRUE(zuv::platform::is_valid_utf8(html::to_text(page, 120))) << c.ref;
  }
  // In an attribute too, and with several in one text.
  auto doc = html::Document::parse("<a title=\"&#4294967363;\" href=\"x\">&#4294967363;&#65;&#11111111111;</a>");
  auto a = doc.root().select_first(html::Selector::parse("a"));
  EXPECT_EQ(a->attr("title").value_or(""), fffd);
  // Three references in a row, the middle one in range, show that replacing one does not disturb
  // its neighbours.
  EXPECT_EQ(a->text(), fffd + "A" + fffd);
}

// With the page's address, links and images are written absolute: against
// the first <base href> (itself taken against the address), else the address.
TEST(HtmlMarkdown, LinksAndImagesResolveAgainstTheBase) {
  struct Case {
    std::string html, page_url, want;
  };
  // One address for each way of resolving: beside the page, one directory up, from the root with
  // spaces around it, and a bare fragment inside code.
  const std::string links = "<p><a href=\"guide.html\">guide</a> <img src=\"../img/p.png\" alt=\"p\"> "
                            "<a href=\"  /abs?q=1#f \">abs</a> <code><a href=\"#s\">c</a></code></p>";
  const std::vector<Case> cases = {
      {links, "http://h/dir/page",
       "[guide](http://h/dir/guide.html) ![p](http://h/img/p.png) [abs](http://h/abs?q=1#f) "
       "[`c`](http://h/dir/page#s)\n"},
      {"<head><base href=\"/docs/v2/\"></head>" + links, "http://h/dir/page",
       "[guide](http://h/docs/v2/guide.html) ![p](http://h/docs/img/p.png) [abs](http://h/abs?q=1#f) "
       "[`c`](http://h/docs/v2/#s)\n"},
      // The first base with an href counts; one without is passed over.
      {"<base target=_top><base href=\"https://cdn.example/a/\"><base href=\"/b/\"><a href=x>x</a>",
       "http://h/dir/page", "[x](https://cdn.example/a/x)\n"},
      // Addresses of their own, and line breaks inside an address.
      {"<a href=\"mailto:who@example.org\">m</a> <a href=\"//other.example/p\">o</a> <a href=\"a\nb\tc.html\">n</a>",
       "https://h/d/", "[m](mailto:who@example.org) [o](https://other.example/p) [n](https://h/d/abc.html)\n"},
      // Without the address, as the page has them.
      {links, "", "[guide](guide.html) ![p](../img/p.png) [abs](/abs?q=1#f) [`c`](#s)\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(html::to_markdown(c.html, c.page_url), c.want) << c.html;
}
