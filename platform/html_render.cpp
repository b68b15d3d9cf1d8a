#include "platform/html_render.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/html.hpp"
#include "platform/internal/gumbo_walk.hpp"
#include "platform/url.hpp"

namespace zuv::platform::html {

namespace {

using detail::is_element;
using detail::walk;

// Deeper than this, a subtree is written as its bare text so the recursion
// stays bounded on pathological pages.
constexpr int kMaxDepth = 200;

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

const char* attr_of(const GumboNode* n, const char* name) {
  GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
  return a ? a->value : nullptr;
}

// Text nodes below `root`, in order, a <br> as a line feed.
template <class F>
void for_each_text(const GumboNode* root, F&& f) {
  walk(root, [&](const GumboNode* n, bool&) {
    if (is_element(n)) {
      if (n->v.element.tag != GUMBO_TAG_BR) return true;
      f(std::string_view("\n"));
    } else if (n->type != GUMBO_NODE_COMMENT) {
      f(std::string_view(n->v.text.text));
    }
    return false;
  });
}

// Elements whose content is never rendered.
bool skipped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_NOSCRIPT:
    case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_SVG: case GUMBO_TAG_IFRAME: case GUMBO_TAG_OBJECT:
    case GUMBO_TAG_EMBED: case GUMBO_TAG_CANVAS: case GUMBO_TAG_SELECT: case GUMBO_TAG_TEXTAREA:
      return true;
    default:
      return false;
  }
}

// True when the cell holds what only renders as blocks: preformatted text,
// a heading, a list, a quote, a rule, a table, or more than one paragraph.
bool holds_blocks(const GumboNode* cell) {
  int paragraphs = 0;
  bool blocks = false;
  walk(cell, [&](const GumboNode* n, bool& stop) {
    if (!is_element(n) || skipped(n->v.element.tag)) return false;
    switch (n->v.element.tag) {
      case GUMBO_TAG_PRE:
      case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
      case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
      case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_DL: case GUMBO_TAG_BLOCKQUOTE:
      case GUMBO_TAG_HR: case GUMBO_TAG_TABLE:
        blocks = true;
        break;
      case GUMBO_TAG_P:
        blocks = ++paragraphs > 1;
        break;
      default:
        break;
    }
    stop = blocks;
    return true;
  });
  return blocks;
}

struct TableRow {
  const GumboNode* tr;
  std::vector<const GumboNode*> cells;
};

// The rows of a table (through thead, tbody and tfoot) with their cells, in
// order.
void table_rows(const GumboNode* n, std::vector<TableRow>& rows) {
  const GumboVector& kids = n->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    auto* k = static_cast<const GumboNode*>(kids.data[i]);
    if (!is_element(k)) continue;
    switch (k->v.element.tag) {
      case GUMBO_TAG_THEAD: case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT:
        table_rows(k, rows);
        break;
      case GUMBO_TAG_TR: {
        TableRow row{k, {}};
        const GumboVector& cells = k->v.element.children;
        for (unsigned c = 0; c < cells.length; ++c) {
          auto* cell = static_cast<const GumboNode*>(cells.data[c]);
          if (is_element(cell) && (cell->v.element.tag == GUMBO_TAG_TD || cell->v.element.tag == GUMBO_TAG_TH))
            row.cells.push_back(cell);
        }
        rows.push_back(std::move(row));
        break;
      }
      default:
        break;
    }
  }
}

// A row that only draws a line across the table: rules and nothing else.
bool is_separator(const TableRow& row) {
  bool rule = false, other = false;
  walk(row.tr, [&](const GumboNode* n, bool& stop) {
    if (is_element(n)) {
      GumboTag tag = n->v.element.tag;
      rule = rule || tag == GUMBO_TAG_HR;
      other = tag == GUMBO_TAG_IMG;
    } else {
      other = n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA;
    }
    stop = other;
    return true;
  });
  return rule && !other;
}

// A code fence longer than any run of backticks that opens a line of
// `body`, so that no line of it closes the block early.
std::string fence_for(std::string_view body) {
  std::size_t longest = 0;
  for (std::size_t i = 0; i < body.size();) {
    std::size_t start = body.find_first_not_of(' ', i);
    if (start == std::string_view::npos) break;
    std::size_t run = 0;
    while (start + run < body.size() && body[start + run] == '`') ++run;
    if (start - i <= 3) longest = std::max(longest, run);
    std::size_t nl = body.find('\n', start);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

// The address a link goes to, or nullptr for none worth writing.
const char* link_target(const GumboNode* a) {
  const char* href = attr_of(a, "href");
  if (!href || !*href || std::string_view(href).substr(0, 11) == "javascript:") return nullptr;
  return href;
}

// The link of a code element whose only content is that link.
const GumboNode* sole_link(const GumboNode* code) {
  const GumboNode* link = nullptr;
  const GumboVector& kids = code->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    auto* k = static_cast<const GumboNode*>(kids.data[i]);
    if (k->type == GUMBO_NODE_WHITESPACE || k->type == GUMBO_NODE_COMMENT) continue;
    if (link || !is_element(k) || k->v.element.tag != GUMBO_TAG_A || !link_target(k)) return nullptr;
    link = k;
  }
  return link;
}

bool ascii_punct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// Letters and digits, and every byte of a non-ASCII character.
bool word_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True when `s` begins like the rest of a character reference ("amp;",
// "#60;", "#x3C;").
bool starts_entity(std::string_view s) {
  std::size_t i = !s.empty() && s[0] == '#' ? 1 : 0;
  std::size_t start = i;
  while (i < s.size() && word_char(s[i]) && !(s[i] & 0x80)) ++i;
  return i > start && i < s.size() && s[i] == ';';
}

// Page text written so that Markdown reads it as the same text: marks that
// would open emphasis, code, a link, a tag or an entity are escaped, and at
// the start of a line (`line_start`) so is what would begin a list, a
// heading, a quote or a rule.
void append_escaped(std::string& out, std::string_view w, bool line_start) {
  if (line_start && !w.empty()) {
    char c = w[0];
    if ((c == '-' || c == '+' || c == '=' || c == '#') && w.find_first_not_of(c) == std::string_view::npos) {
      out += '\\';
    } else if (w.size() >= 2 && w.size() <= 10 && (w.back() == '.' || w.back() == ')') &&
               w.substr(0, w.size() - 1).find_first_not_of("0123456789") == std::string_view::npos) {
      out.append(w.substr(0, w.size() - 1));
      out += '\\';
      out += w.back();
      return;
    }
  }
  for (std::size_t i = 0; i < w.size(); ++i) {
    char c = w[i];
    bool escape = false;
    switch (c) {
      case '*': case '`': case '[': case ']': case '<': case '>': case '~':
        escape = true;
        break;
      case '_':
        escape = i == 0 || i + 1 == w.size() || !word_char(w[i - 1]) || !word_char(w[i + 1]);
        break;
      case '\\':
        escape = i + 1 == w.size() || ascii_punct(w[i + 1]);
        break;
      case '&':
        escape = starts_entity(w.substr(i + 1));
        break;
      default:
        break;
    }
    if (escape) out += '\\';
    out += c;
  }
}

// A link or image address as a Markdown destination that ends where the
// address ends: blanks, controls and angle brackets percent-encoded,
// parentheses and what would read as an escape or an entity escaped.
void append_destination(std::string& out, std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < url.size(); ++i) {
    auto u = static_cast<unsigned char>(url[i]);
    if (u <= 0x20 || u == 0x7F || u == '<' || u == '>') {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
      continue;
    }
    if (u == '&' && starts_entity(url.substr(i + 1))) {
      out += "&amp;";  // entities are read before escapes here
      continue;
    }
    if (u == '(' || u == ')' || (u == '\\' && i + 1 < url.size() && ascii_punct(url[i + 1]))) out += '\\';
    out += url[i];
  }
}

// An attribute's URL as the page means it: ASCII white space and controls
// around it dropped, tabs and line feeds inside it too (the URL standard's
// reading).
std::string url_text(std::string_view url) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string out;
  out.reserve(url.size());
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// The base of a page's relative links: its first <base href>, itself taken
// against the page's address, else that address.
std::string base_of(const GumboOutput* doc, std::string_view page_url) {
  std::string base(page_url);
  walk(doc->root, [&](const GumboNode* n, bool& stop) {
    if (!is_element(n) || n->v.element.tag != GUMBO_TAG_BASE) return true;
    if (const char* href = attr_of(n, "href")) {
      base = resolve_url(page_url, url_text(href));
      stop = true;
    }
    return false;
  });
  return base;
}

class Renderer {
 public:
  // `base`: what link and image addresses are taken against; empty: they
  // are written as the page has them.
  Renderer(bool markdown, std::size_t width, std::string base = {})
      : md_(markdown), width_(width), base_(std::move(base)) {}

  void render_children(const GumboNode* n, int depth) {
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) render(static_cast<const GumboNode*>(kids.data[i]), depth + 1);
  }

  std::string finish() {
    while (!out_.empty() && html_space(out_.back())) out_.pop_back();
    if (!out_.empty()) out_ += '\n';
    return std::move(out_);
  }

 private:
  struct Segment {
    std::string first, rest;
    bool used = false;
  };

  void render(const GumboNode* n, int depth) {
    switch (n->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_CDATA:
        text(n->v.text.text);
        return;
      case GUMBO_NODE_WHITESPACE:
        space_ = true;
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        break;
      default:
        return;
    }
    if (skipped(n->v.element.tag)) return;
    if (depth > kMaxDepth) {
      for_each_text(n, [&](std::string_view t) { text(t); });
      return;
    }
    element(n, depth);
  }

  void element(const GumboNode* n, int depth) {
    switch (n->v.element.tag) {
      case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
      case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
        heading(n, depth);
        return;
      case GUMBO_TAG_P:
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:  // a cell of a table rendered as blocks
        block_of(n, depth, 2);
        return;
      case GUMBO_TAG_BR:
        hard_break();
        return;
      case GUMBO_TAG_HR:
        block(2);
        begin();
        out_ += md_ ? "---" : "----------------------------------------";
        block(2);
        return;
      case GUMBO_TAG_PRE:
        pre(n);
        return;
      case GUMBO_TAG_BLOCKQUOTE:
        block(2);
        prefixes_.push_back(md_ ? Segment{"> ", "> "} : Segment{"  ", "  "});
        render_children(n, depth);
        prefixes_.pop_back();
        block(2);
        return;
      case GUMBO_TAG_UL:
      case GUMBO_TAG_OL:
        list(n, depth);
        return;
      case GUMBO_TAG_LI:
        list_item(n, depth);
        return;
      case GUMBO_TAG_TABLE:
        table(n, depth);
        return;
      case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER:
      case GUMBO_TAG_FOOTER: case GUMBO_TAG_NAV: case GUMBO_TAG_MAIN: case GUMBO_TAG_ASIDE:
      case GUMBO_TAG_FORM: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION:
      case GUMBO_TAG_ADDRESS: case GUMBO_TAG_DETAILS: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_DL:
      case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_CAPTION: case GUMBO_TAG_TR:
      case GUMBO_TAG_CENTER: case GUMBO_TAG_LEGEND:
        block_of(n, depth, 1);
        return;
      case GUMBO_TAG_STRONG: case GUMBO_TAG_B:
        wrap_inline(n, depth, "**", "**");
        return;
      case GUMBO_TAG_EM: case GUMBO_TAG_I:
        wrap_inline(n, depth, "*", "*");
        return;
      case GUMBO_TAG_DEL: case GUMBO_TAG_S: case GUMBO_TAG_STRIKE:
        wrap_inline(n, depth, "~~", "~~");
        return;
      case GUMBO_TAG_CODE: case GUMBO_TAG_KBD: case GUMBO_TAG_SAMP: case GUMBO_TAG_TT:
        if (!md_ || holds_blocks(n)) {
          render_children(n, depth);
        } else {
          code_span(n);
        }
        return;
      case GUMBO_TAG_A:
        link(n, depth);
        return;
      case GUMBO_TAG_IMG:
        image(n);
        return;
      default:
        render_children(n, depth);
        return;
    }
  }

  // An element whose content stands apart from what is around it, by one
  // line break or a blank line (`lines` 1 or 2).
  void block_of(const GumboNode* n, int depth, int lines) {
    block(lines);
    render_children(n, depth);
    block(lines);
  }

  void heading(const GumboNode* n, int depth) {
    block(2);
    std::size_t before = pending_.size();
    if (md_) open_inline(std::string(static_cast<std::size_t>(n->v.element.tag - GUMBO_TAG_H1 + 1), '#') + " ");
    ++heading_;
    render_children(n, depth);
    --heading_;
    if (pending_.size() > before) pending_.resize(before);
    block(2);
  }

  void list(const GumboNode* n, int depth) {
    block(lists_.empty() ? 2 : 1);
    long start = 1;
    if (const char* s = attr_of(n, "start")) start = std::strtol(s, nullptr, 10);
    lists_.push_back({n->v.element.tag == GUMBO_TAG_OL, start});
    render_children(n, depth);
    lists_.pop_back();
    block(lists_.empty() ? 2 : 1);
  }

  void list_item(const GumboNode* n, int depth) {
    block(1);
    std::string marker = md_ ? "- " : "* ";
    if (!lists_.empty() && lists_.back().ordered) marker = std::to_string(lists_.back().next++) + ". ";
    prefixes_.push_back({marker, std::string(marker.size(), ' ')});
    render_children(n, depth);
    prefixes_.pop_back();
    block(1);
  }

  void link(const GumboNode* n, int depth) {
    const char* href = link_target(n);
    if (!md_ || !href) {
      render_children(n, depth);
      return;
    }
    std::string close = "](";
    append_destination(close, target(href));
    wrap_inline(n, depth, "[", close + ")");
  }

  void image(const GumboNode* n) {
    const char* src = attr_of(n, "src");
    if (!md_ || !src || !*src) return;
    const char* alt = attr_of(n, "alt");
    begin_word();
    out_ += "![";
    if (alt) append_escaped(out_, collapse(alt), false);
    out_ += "](";
    append_destination(out_, target(src));
    out_ += ')';
    line_has_text_ = true;
  }

  // Emphasis and links: the opening mark waits in `pending_` until text
  // arrives, so an element without text leaves no empty marks behind.
  void wrap_inline(const GumboNode* n, int depth, const std::string& open, const std::string& close) {
    if (!md_) {
      render_children(n, depth);
      return;
    }
    std::size_t before = pending_.size();
    open_inline(open);
    render_children(n, depth);
    if (pending_.size() > before) {
      pending_.resize(before);
    } else {
      out_ += close;
    }
  }

  void open_inline(const std::string& mark) { pending_ += mark; }

  // Inline code as one code span holding the element's whole text: marks of
  // the elements inside it would end the span early or show as text, and
  // whatever then stood outside the span would be read as Markdown. A code
  // element that is one link becomes a link around the span.
  void code_span(const GumboNode* n) {
    const GumboNode* link = sole_link(n);
    std::string body;
    walk(n, [&](const GumboNode* k, bool&) {
      if (is_element(k)) {
        if (k->v.element.tag == GUMBO_TAG_BR) body += ' ';
        return !skipped(k->v.element.tag);
      }
      if (k->type != GUMBO_NODE_COMMENT) body += k->v.text.text;
      return false;
    });
    bool lead = !body.empty() && html_space(body.front());
    bool trail = !body.empty() && html_space(body.back());
    std::string content = collapse(body);
    space_ = space_ || lead;
    if (content.empty()) return;
    // Code right after code (a class name after its module) would make one
    // run of backticks of the two fences: the spans become one.
    if (!link && !space_ && !breaks_ && pending_.empty() && out_.size() == code_end_) {
      col_ -= columns(std::string_view(out_).substr(code_start_));
      out_.resize(code_start_);
      content.insert(0, code_text_);
    } else {
      begin_word();
    }
    std::size_t longest = 0, run = 0;
    for (char c : content) {
      run = c == '`' ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    std::string fence(longest + 1, '`');
    // A span that begins or ends with a backtick is padded: one space on
    // each side is not part of its content.
    bool pad = content.front() == '`' || content.back() == '`';
    std::string span = fence + (pad ? " " : "") + content + (pad ? " " : "") + fence;
    if (link) {
      out_ += '[';
      out_ += span;
      out_ += "](";
      append_destination(out_, target(link_target(link)));
      out_ += ')';
    } else {
      code_start_ = out_.size();
      out_ += span;
      code_end_ = out_.size();
      code_text_ = std::move(content);
    }
    col_ += columns(span);
    line_has_text_ = true;
    space_ = trail;
  }

  std::string target(const char* url) const {
    return base_.empty() ? url_text(url) : resolve_url(base_, url_text(url));
  }

  void text(std::string_view t) {
    std::size_t i = 0;
    while (i < t.size()) {
      if (html_space(t[i])) {
        space_ = true;
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < t.size() && !html_space(t[j])) ++j;
      word(t.substr(i, j - i));
      i = j;
    }
  }

  void word(std::string_view w) {
    std::size_t len = columns(w);
    if (width_ && line_has_text_ && !breaks_ && !at_line_start_ && col_ + (space_ ? 1 : 0) + len > width_) {
      out_ += '\n';
      at_line_start_ = true;
      space_ = false;
    }
    // A word that opens a line's content, with no mark before it.
    bool line_start = (breaks_ || at_line_start_) && pending_.empty() && !cell_;
    begin_word();
    if (md_) {
      append_escaped(out_, w, line_start);
    } else {
      out_ += w;
    }
    col_ += len;
    line_has_text_ = true;
  }

  // Writes what must come before a word: pending breaks, the line prefix, a
  // collapsed space and waiting opening marks.
  void begin_word() {
    bool fresh = breaks_ || at_line_start_;
    begin();
    if (space_ && !fresh && line_has_text_) {
      out_ += ' ';
      ++col_;
    }
    space_ = false;
    if (!pending_.empty()) {
      out_ += pending_;
      col_ += pending_.size();
      pending_.clear();
    }
  }

  void begin() {
    if (breaks_) {
      if (!out_.empty()) {
        if (!at_line_start_) out_ += '\n';
        for (int i = 1; i < breaks_; ++i) {
          blank_prefix();
          out_ += '\n';
        }
      }
      at_line_start_ = true;
      breaks_ = 0;
    }
    if (at_line_start_) {
      col_ = 0;
      for (auto& s : prefixes_) {
        const std::string& p = s.used ? s.rest : s.first;
        s.used = true;
        out_ += p;
        col_ += p.size();
      }
      at_line_start_ = false;
      line_has_text_ = false;
      space_ = false;
    }
  }

  void blank_prefix() {
    std::size_t start = out_.size();
    for (const auto& s : prefixes_) out_ += s.rest;
    while (out_.size() > start && out_.back() == ' ') out_.pop_back();
  }

  void block(int n) {
    if (out_.empty() && prefixes_.empty()) return;
    breaks_ = std::max(breaks_, n);
    space_ = false;
  }

  void hard_break() {
    if (heading_) {
      space_ = true;
      return;
    }
    if (breaks_) return;
    begin();
    if (md_ && line_has_text_) out_ += "  ";
    out_ += '\n';
    at_line_start_ = true;
    space_ = false;
  }

  void pre(const GumboNode* n) {
    std::string body;
    for_each_text(n, [&](std::string_view t) { body += t; });
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    block(2);
    begin();
    std::string fence = md_ ? fence_for(body) : std::string();
    if (md_) {
      out_ += fence;
      newline_in_block();
    }
    std::size_t i = 0;
    while (i <= body.size()) {
      std::size_t j = body.find('\n', i);
      if (j == std::string::npos) j = body.size();
      if (j > i) out_.append(body, i, j - i);
      if (j >= body.size()) break;
      newline_in_block();
      i = j + 1;
    }
    if (md_) {
      newline_in_block();
      out_ += fence;
    }
    block(2);
  }

  void newline_in_block() {
    out_ += '\n';
    at_line_start_ = true;
    begin();
  }

  // The caption comes first; then each row is judged on its own. A row of
  // rules alone separates and is left out; a row whose cells hold blocks is
  // page layout, its cells rendered one after the other as the blocks they
  // hold; the rows between such rows hold inline content: a pipe table in
  // Markdown, in plain text rows of cells joined by " | ", where a row wider
  // than the line goes on over indented lines.
  void table(const GumboNode* n, int depth) {
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      auto* k = static_cast<const GumboNode*>(kids.data[i]);
      if (is_element(k) && k->v.element.tag == GUMBO_TAG_CAPTION) render(k, depth + 1);
    }
    std::vector<TableRow> rows;
    table_rows(n, rows);
    std::vector<std::vector<std::string>> run;
    std::size_t cols = 0;
    for (const auto& r : rows) {
      if (is_separator(r)) continue;
      if (std::any_of(r.cells.begin(), r.cells.end(), holds_blocks)) {
        table_run(run, cols);
        block(2);
        render(r.tr, depth + 1);
        block(2);
        continue;
      }
      std::vector<std::string> row;
      row.reserve(r.cells.size());
      for (const GumboNode* cell : r.cells) row.push_back(cell_text(cell));
      cols = std::max(cols, row.size());
      run.push_back(std::move(row));
    }
    table_run(run, cols);
  }

  // Writes the rows gathered so far as one table and starts anew.
  void table_run(std::vector<std::vector<std::string>>& rows, std::size_t& cols) {
    if (!rows.empty() && cols > 0) write_table(rows, cols);
    rows.clear();
    cols = 0;
  }

  void write_table(const std::vector<std::vector<std::string>>& rows, std::size_t cols) {
    block(2);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      begin();
      std::string line = md_ ? "|" : "";
      for (std::size_t c = 0; c < cols; ++c) {
        const std::string cell = c < rows[r].size() ? rows[r][c] : std::string();
        if (md_) {
          line += ' ' + cell + " |";
        } else {
          if (c) line += " | ";
          line += cell;
        }
      }
      if (!md_) while (!line.empty() && line.back() == ' ') line.pop_back();
      if (!md_ && width_ && col_ + columns(line) > width_) {
        prefixes_.push_back(Segment{"", "  ", true});
        text(line);
        prefixes_.pop_back();
      } else {
        out_ += line;
      }
      if (md_ && r == 0) {
        newline_in_block();
        std::string sep = "|";
        for (std::size_t c = 0; c < cols; ++c) sep += " --- |";
        out_ += sep;
      }
      if (r + 1 < rows.size()) {
        out_ += '\n';
        at_line_start_ = true;
      }
    }
    block(2);
  }

  // A cell's content on one line; in Markdown with its "|" escaped.
  std::string cell_text(const GumboNode* cell) {
    Renderer sub(md_, 0);
    sub.cell_ = true;
    sub.render_children(cell, kMaxDepth / 2);
    std::string s = sub.finish();
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
      if (c == '\n') {  // a line break in the cell, a hard one with its two spaces
        while (!out.empty() && out.back() == ' ') out.pop_back();
        if (!out.empty()) out += ' ';
      } else if (c == '|' && md_) {
        out += "\\|";
      } else {
        out += c;
      }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

  static std::string collapse(std::string_view s) {
    std::string out;
    bool sp = false;
    for (char c : s) {
      if (html_space(c)) {
        sp = !out.empty();
        continue;
      }
      if (sp) out += ' ';
      sp = false;
      out += c;
    }
    return out;
  }

  struct List {
    bool ordered;
    long next;
  };

  bool md_;
  std::size_t width_;
  std::string base_;
  std::string out_;
  std::vector<Segment> prefixes_;
  std::vector<List> lists_;
  std::string pending_;  // opening marks waiting for their first word
  int breaks_ = 0;       // line feeds owed before the next content
  int heading_ = 0;
  bool cell_ = false;  // renders a pipe table's cell: no block syntax to guard against
  // The last code span written: where it starts and ends in `out_`, and its text.
  std::size_t code_start_ = std::string::npos, code_end_ = std::string::npos;
  std::string code_text_;
  std::size_t col_ = 0;
  bool at_line_start_ = true;
  bool line_has_text_ = false;
  bool space_ = false;
};

std::string render(std::string_view html, bool markdown, std::size_t width, std::string_view page_url = {}) {
  Document doc = Document::parse(html);
  auto* out = static_cast<const GumboOutput*>(doc.gumbo_output());
  Renderer r(markdown, width, page_url.empty() ? std::string() : base_of(out, page_url));
  r.render_children(out->root, 0);
  return r.finish();
}

}  // namespace

std::string to_markdown(std::string_view html, std::string_view page_url) { return render(html, true, 0, page_url); }

std::string to_text(std::string_view html, std::size_t width) { return render(html, false, width); }

}  // namespace zuv::platform::html
