/*
 * Parses HTML with gumbo and finds elements in the resulting tree by CSS selectors. Numeric
 * references that are too large are rewritten before gumbo sees the text, and the rewritten text
 * is kept beside the tree, which points into it. A selector is compiled once into alternatives,
 * each a left-to-right list of compounds. Matching tests the last compound on the element itself
 * and then climbs its parents for the rest. Elements are bare node pointers, so a search copies
 * nothing out of the tree.
 */
#include "platform/html.hpp"

#include <gumbo.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

#include "platform/internal/gumbo_walk.hpp"

namespace zuv::platform::html {

namespace {

using detail::is_element;
using detail::walk;

const GumboNode* node_of(const void* p) { return static_cast<const GumboNode*>(p); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// -1 marks the end of the digits, so without `hex` a letter ends them: "&#65a" stops at the "a".
int digit_value(char c, bool hex) {
  if (c >= '0' && c <= '9') return c - '0';
  if (!hex) return -1;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// gumbo reads a numeric character reference into 32 bits: one above U+10FFFF
// wraps, into range ("&#4294967363;" reads as "C") or out of UTF-8. Each such
// reference gets the smallest number out of range in its place, which gumbo
// reads as U+FFFD, as the HTML standard has every reference out of range
// read. nullopt when the text holds none. (Text that gumbo reads raw, a
// script say, is rewritten alike.)
std::optional<std::string> without_wrapping_references(std::string_view html) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  for (std::size_t at = html.find("&#"); at != std::string_view::npos; at = html.find("&#", at)) {
    std::size_t i = at + 2;
    const bool hex = i < html.size() && (html[i] == 'x' || html[i] == 'X');
    if (hex) ++i;
    const std::size_t digits = i;
    std::uint32_t value = 0;
    bool over = false;
    for (int d; i < html.size() && (d = digit_value(html[i], hex)) >= 0; ++i) {
      // The remaining digits are still consumed, so that the whole run is replaced, but no longer
      // multiplied in. The value before each step is thus at most 0x10FFFF, and times 16 that fits
      // 32 bits. For "&#4294967363;" `over` is set at 4294967, the seventh digit.
      if (over) continue;
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      over = value > 0x10FFFF;
    }
    if (over) {
      // The copy is made at the first hit only; text without one costs no allocation.
      if (!out) out.emplace().reserve(html.size());
      // The kept part runs through "&#" or "&#x", so the new number must be in the same base: hex
      // 110000 and decimal 1114112 are both 0x10FFFF + 1. A ";" after the digits stays in the text
      // and is copied later.
      out->append(html.substr(copied, digits - copied)).append(hex ? "110000" : "1114112");
      copied = i;
    }
    at = i;
  }
  if (out) out->append(html.substr(copied));
  return out;
}

std::string tag_name(const GumboNode* n) {
  const GumboElement& el = n->v.element;
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  // A copy, because gumbo_tag_from_original_text narrows the piece in place from the whole tag,
  // "<My-Tag a=1>", to its name, "My-Tag".
  GumboStringPiece piece = el.original_tag;
  gumbo_tag_from_original_text(&piece);
  std::string out(piece.data ? piece.data : "", piece.data ? piece.length : 0);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Names are compared exactly, so callers pass them in lower case. The value returned belongs to
// the tree; nullptr means the attribute is absent, while a present empty one gives "".
const char* attr_value(const GumboNode* n, std::string_view name) {
  const GumboVector& attrs = n->v.element.attributes;
  for (unsigned i = 0; i < attrs.length; ++i) {
    auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
    if (std::string_view(a->name) == name) return a->value;
  }
  return nullptr;
}

// Element descendants in document order; f returns false to stop.
template <class F>
void for_each_descendant(const GumboNode* root, F&& f) {
  walk(root, [&](const GumboNode* n, bool& stop) {
    if (!is_element(n)) return false;
    stop = !f(n);
    return !stop;
  });
}

// ---- selector parsing ----------------------------------------------------------

bool ident_char(unsigned char c) {
  // Bytes from 0x80 up count, so UTF-8 names pass byte by byte. The parameter is unsigned because
  // a plain char may be negative there.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c >= 0x80;
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

// One step of a selector, such as `a.ext[href^="http"]`. Everything that is set must hold on the
// same element; a part left empty asks for nothing.
struct Selector::Compound {
  std::string tag;  // empty: any
  std::string id;
  std::vector<std::string> classes;
  struct Attr {
    enum Op { Exists, Equals, Prefix } op;
    std::string name;
    std::string value;
  };
  std::vector<Attr> attrs;

  bool matches(const GumboNode* n) const {
    if (!tag.empty() && tag_name(n) != tag) return false;
    if (!id.empty()) {
      const char* v = attr_value(n, "id");
      if (!v || id != v) return false;
    }
    if (!classes.empty()) {
      const char* cls = attr_value(n, "class");
      if (!cls) return false;
      for (const auto& want : classes) {
        std::string_view list(cls);
        bool found = false;
        std::size_t i = 0;
        while (i < list.size() && !found) {
          while (i < list.size() && space(list[i])) ++i;
          std::size_t j = i;
          while (j < list.size() && !space(list[j])) ++j;
          // Whole words are compared: class="btn primary" has "btn" but not "bt". `j > i` rules
          // out the empty word that trailing blanks leave.
          found = j > i && list.substr(i, j - i) == want;
          i = j;
        }
        if (!found) return false;
      }
    }
    for (const auto& a : attrs) {
      const char* v = attr_value(n, a.name);
      if (!v) return false;
      if (a.op == Attr::Equals && a.value != v) return false;
      // An empty prefix matches nothing, as in CSS; strncmp over zero bytes would call every value
      // equal.
      if (a.op == Attr::Prefix && (a.value.empty() || std::strncmp(v, a.value.c_str(), a.value.size()) != 0))
        return false;
    }
    return true;
  }
};

namespace {

class SelectorParser {
 public:
  explicit SelectorParser(std::string_view s) : s_(s) {}

  // After each comma another selector must follow, so "a," and empty text both throw. The result
  // therefore has at least one alternative, and each alternative at least one compound, which
  // Selector::matches relies on.
  std::vector<Selector::Complex> parse() {
    std::vector<Selector::Complex> out;
    for (;;) {
      out.push_back(complex());
      skip_space();
      if (at_end()) break;
      if (s_[i_] != ',') fail_here();
      ++i_;
    }
    return out;
  }

 private:
  Selector::Complex complex() {
    Selector::Complex parts;
    skip_space();
    parts.push_back(compound());
    for (;;) {
      std::size_t before = i_;
      skip_space();
      if (at_end() || s_[i_] == ',') break;
      // Blanks are the descendant combinator, so two compounds need some between them: "a*" fails
      // here at position 1. Trailing blanks, as in "a ", have already left the loop above.
      if (i_ == before) fail_here();
      if (s_[i_] == '>' || s_[i_] == '+' || s_[i_] == '~')
        throw SelectorError(fmt::format("unsupported combinator '{}' at position {}", s_[i_], i_));
      parts.push_back(compound());
    }
    return parts;
  }

  Selector::Compound compound() {
    Selector::Compound c;
    bool any = false;
    if (!at_end() && s_[i_] == '*') {
      ++i_;
      // "*" leaves the tag empty, which matches any element; `any` records that something was
      // read, so that it differs from a missing compound.
      any = true;
    } else if (!at_end() && ident_char(static_cast<unsigned char>(s_[i_]))) {
      c.tag = ident();
      // tag_name gives lower case, so "DIV" has to be folded to match.
      for (char& ch : c.tag) ch = ascii_lower(ch);
      any = true;
    }
    while (!at_end()) {
      char ch = s_[i_];
      if (ch == '.') {
        ++i_;
        c.classes.push_back(ident());
      } else if (ch == '#') {
        ++i_;
        c.id = ident();
      } else if (ch == '[') {
        ++i_;
        c.attrs.push_back(attribute());
      } else if (ch == ':') {
        throw SelectorError(fmt::format("unsupported pseudo-class at position {}", i_));
      } else {
        break;
      }
      any = true;
    }
    if (!any) {
      if (at_end()) throw SelectorError("expected a selector, found the end of the text");
      fail_here();
    }
    return c;
  }

  // Entered just past the "["; leaves `i_` just past the "]".
  Selector::Compound::Attr attribute() {
    using Attr = Selector::Compound::Attr;
    skip_space();
    Attr a{Attr::Exists, ident(), {}};
    // Only the name is folded; the value keeps its case and is compared exactly.
    for (char& ch : a.name) ch = ascii_lower(ch);
    skip_space();
    if (at_end()) throw SelectorError("unterminated attribute selector");
    if (s_[i_] == '=') {
      a.op = Attr::Equals;
      ++i_;
    } else if (s_.substr(i_, 2) == "^=") {
      a.op = Attr::Prefix;
      i_ += 2;
    } else if (s_[i_] != ']') {
      throw SelectorError(fmt::format("unsupported attribute operator at position {}", i_));
    }
    if (a.op != Attr::Exists) {
      skip_space();
      if (at_end()) throw SelectorError("unterminated attribute selector");
      a.value = (s_[i_] == '"' || s_[i_] == '\'') ? quoted() : ident();
      skip_space();
    }
    if (at_end() || s_[i_] != ']') throw SelectorError("unterminated attribute selector");
    ++i_;
    return a;
  }

  // Never returns an empty name: it throws instead. A backslash takes the next byte as it stands,
  // so `a\.b` is the one name "a.b" and not a tag with a class.
  std::string ident() {
    std::string out;
    while (!at_end()) {
      char ch = s_[i_];
      if (ch == '\\' && i_ + 1 < s_.size()) {
        out += s_[i_ + 1];
        i_ += 2;
      } else if (ident_char(static_cast<unsigned char>(ch))) {
        out += ch;
        ++i_;
      } else {
        break;
      }
    }
    if (out.empty()) {
      if (at_end()) throw SelectorError("expected a name, found the end of the text");
      fail_here();
    }
    return out;
  }

  // Entered on the opening quote, which also decides the closing one. Unlike ident() it may return
  // an empty string, so `[alt=""]` finds a present but empty attribute.
  std::string quoted() {
    char q = s_[i_++];
    std::string out;
    while (!at_end() && s_[i_] != q) {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
      out += s_[i_++];
    }
    if (at_end()) throw SelectorError("unterminated string");
    ++i_;
    return out;
  }

  void skip_space() {
    while (!at_end() && space(s_[i_])) ++i_;
  }
  bool at_end() const { return i_ >= s_.size(); }
  // Reads the current character, so callers must have ruled out the end of the text first.
  [[noreturn]] void fail_here() const {
    throw SelectorError(fmt::format("unexpected character '{}' at position {}", s_[i_], i_));
  }

  // A view of the caller's text, needed only while parsing: the compounds hold their own strings.
  std::string_view s_;
  std::size_t i_ = 0;
};

// Does the chain parts[0..k] match with parts[k] on `n`? Descendant steps try
// every ancestor, back-tracking as CSS requires.
bool match_complex(const Selector::Complex& parts, std::size_t k, const GumboNode* n) {
  if (!parts[k].matches(n)) return false;
  if (k == 0) return true;
  // For "ul a" on an <a> inside <li> inside <ul>: "a" holds at k = 1, then "ul" is tried at k = 0
  // on the <li>, which fails, and on the <ul>, which holds. The climb ends at the document node,
  // which is no element.
  for (const GumboNode* p = n->parent; p && is_element(p); p = p->parent)
    if (match_complex(parts, k - 1, p)) return true;
  return false;
}

}  // namespace

// ---- public API ----------------------------------------------------------------

std::string Element::tag() const { return tag_name(node_of(node_)); }

std::optional<std::string_view> Element::attr(std::string_view name) const {
  const char* v = attr_value(node_of(node_), name);
  if (!v) return std::nullopt;
  // The view points into the tree and ends with the document.
  return std::string_view(v);
}

std::string Element::text() const {
  std::string out;
  walk(node_of(node_), [&](const GumboNode* n, bool&) {
    // gumbo gives blank-only text a node type of its own; without it "<b>a</b> <b>b</b>" would
    // read "ab". Comments add nothing.
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_CDATA || n->type == GUMBO_NODE_WHITESPACE)
      out += n->v.text.text;
    return true;
  });
  return out;
}

std::vector<Element> Element::select(const Selector& selector) const {
  std::vector<Element> out;
  for_each_descendant(node_of(node_), [&](const GumboNode* n) {
    if (selector.matches(Element(n))) out.push_back(Element(n));
    // Going on after a match lets matches nested inside it be found too.
    return true;
  });
  return out;
}

std::optional<Element> Element::select_first(const Selector& selector) const {
  std::optional<Element> out;
  for_each_descendant(node_of(node_), [&](const GumboNode* n) {
    if (!selector.matches(Element(n))) return true;
    out = Element(n);
    return false;
  });
  return out;
}

Document Document::parse(std::string_view html) {
  Document d;
  if (auto rewritten = without_wrapping_references(html)) {
    // Held on the heap so that moving the Document leaves the bytes where they are; a short string
    // stored inline would move with it and leave the tree pointing at the old place.
    d.source_ = std::make_unique<const std::string>(std::move(*rewritten));
    html = *d.source_;
  }
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  if (!out) throw Error("HTML parser ran out of memory");
  d.out_.reset(out);
  return d;
}

// Uses the same options as parse(), so memory goes back to the allocator it came from. The
// const_cast undoes the const that `out_` adds to gumbo's pointer.
void Document::Destroy::operator()(const void* out) const noexcept {
  gumbo_destroy_output(&kGumboDefaultOptions, static_cast<GumboOutput*>(const_cast<void*>(out)));
}

Element Document::root() const { return Element(static_cast<const GumboOutput*>(out_.get())->root); }

std::vector<Element> Document::select(const Selector& selector) const {
  Element r = root();
  std::vector<Element> out;
  // Element::select leaves out its own element, so the root is tested here; putting it first keeps
  // document order.
  if (selector.matches(r)) out.push_back(r);
  auto rest = r.select(selector);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Selector Selector::parse(std::string_view text) {
  Selector s;
  // Shared and const: copies of a selector use one compiled list.
  s.alternatives_ = std::make_shared<const std::vector<Complex>>(SelectorParser(text).parse());
  return s;
}

// Needs a selector made by parse(); a default-constructed one has no list to read. One matching
// alternative is enough.
bool Selector::matches(const Element& element) const {
  const GumboNode* n = node_of(element.node_);
  for (const auto& c : *alternatives_)
    if (match_complex(c, c.size() - 1, n)) return true;
  return false;
}

}  // namespace zuv::platform::html
