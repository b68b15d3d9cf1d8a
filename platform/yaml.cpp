#include "platform/yaml.hpp"

#include <libfyaml.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace zuv::yaml {

namespace {

[[noreturn]] void fail_at(std::string_view what, Mark at) {
  throw ParseError(fmt::format("{} at line {}, column {}", what, at.line, at.column));
}

// A place counted from 0 in the text, as a place in the file that holds the
// text from `start` on.
Mark place(int line, int column, Mark start) {
  return line == 0 ? Mark{start.line, start.column + column} : Mark{start.line + line, column + 1};
}

// The parser would take bytes that are not UTF-8 for the end of the text.
void check_utf8(std::string_view text, Mark start) {
  if (platform::is_valid_utf8(text)) return;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x80) continue;
    std::size_t len = 2;
    while (len <= 4 && !platform::is_valid_utf8(text.substr(i, len))) ++len;
    if (len > 4) {
      const Mark at = place_of(text, i);
      fail_at("invalid UTF-8", place(at.line - 1, at.column - 1, start));
    }
    i += len - 1;
  }
}

std::string text_of(fy_token* t) {
  std::size_t len = 0;
  const char* s = t ? fy_token_get_text(t, &len) : nullptr;
  return s ? std::string(s, len) : std::string();
}

Node::Style style_of(fy_token* value) {
  switch (fy_token_scalar_style(value)) {
    case FYSS_SINGLE_QUOTED: return Node::Style::SingleQuoted;
    case FYSS_DOUBLE_QUOTED: return Node::Style::DoubleQuoted;
    case FYSS_LITERAL: return Node::Style::Literal;
    case FYSS_FOLDED: return Node::Style::Folded;
    default: return Node::Style::Plain;
  }
}

// The parser and its diagnostics, which are collected rather than printed:
// the first error becomes the ParseError.
class Parser {
 public:
  Parser(std::string_view text, Mark start) : text_(text), start_(start) {
    check_utf8(text, start);
    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    dcfg.fp = nullptr;
    dcfg.colorize = dcfg.show_source = dcfg.show_position = dcfg.show_type = dcfg.show_module = false;
    // Some refusals are only printed, never collected: their text is kept.
    dcfg.user = &printed_;
    dcfg.output_fn = [](fy_diag*, void* user, const char* buf, std::size_t len) {
      static_cast<std::string*>(user)->append(buf, len);
    };
    diag_ = fy_diag_create(&dcfg);
    if (!diag_) throw Error("cannot create the YAML reader");
    fy_diag_set_collect_errors(diag_, true);
    fy_parse_cfg cfg{};
    cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
    cfg.diag = diag_;
    parser_ = fy_parser_create(&cfg);
    if (!parser_ || fy_parser_set_string(parser_, text.data(), text.size()) != 0) {
      destroy();
      throw Error("cannot create the YAML reader");
    }
  }
  ~Parser() { destroy(); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event, or null after the end of the stream. A parser that
  // stops before the stream's end has met an error, whether or not it
  // flagged one (it does not for bytes that are not UTF-8).
  fy_event* next() {
    if (event_) fy_parser_event_free(parser_, event_);
    event_ = nullptr;
    if (ended_) return nullptr;
    event_ = fy_parser_parse(parser_);
    if (!event_ || fy_diag_got_error(diag_)) fail();
    ended_ = event_->type == FYET_STREAM_END;
    if (const fy_mark* m = fy_event_end_mark(event_)) read_up_to_ = std::max(read_up_to_, m->input_pos);
    return event_;
  }

 private:
  [[noreturn]] void fail() {
    void* it = nullptr;
    fy_diag_error* e = fy_diag_errors_iterate(diag_, &it);
    if (e && e->line > 0)
      fail_at(e->msg ? e->msg : "invalid YAML", place(e->line - 1, e->column - 1, start_));  // counted from 1
    // No place given: the refusal is of what follows the last event read,
    // past blanks and comments.
    std::string_view what = platform::trim(e && e->msg ? std::string_view(e->msg) : std::string_view(printed_));
    if (what.empty()) what = "invalid YAML";
    if (const auto nl = what.find('\n'); nl != std::string_view::npos) what = platform::trim(what.substr(0, nl));
    fail_at(what, next_place());
  }

 public:
  // Where the text goes on after the last event read, past blanks and comments.
  Mark next_place() const {
    const Mark at = place_of(text_, next_token(read_up_to_));
    return place(at.line - 1, at.column - 1, start_);
  }

 private:

  // The offset of the first character at or after `from` that is neither a
  // blank, a line end nor part of a comment (the text's end when there is none).
  std::size_t next_token(std::size_t from) const {
    std::size_t i = std::min(from, text_.size());
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i;
      } else if (c == '#' && (i == 0 || std::strchr(" \t\r\n", text_[i - 1]))) {
        while (i < text_.size() && text_[i] != '\n') ++i;
      } else {
        break;
      }
    }
    return i;
  }

  void destroy() {
    if (event_) fy_parser_event_free(parser_, event_);
    event_ = nullptr;
    if (parser_) fy_parser_destroy(parser_);
    parser_ = nullptr;
    if (diag_) fy_diag_destroy(diag_);
    diag_ = nullptr;
  }

  std::string_view text_;
  Mark start_;
  std::string printed_;          // what the diagnostics printed
  std::size_t read_up_to_ = 0;   // the end of the last event read
  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
  fy_event* event_ = nullptr;
  bool ended_ = false;
};

bool same(const Node& a, const Node& b);

bool same_entries(const Node& a, const Node& b) {
  if (a.entries.size() != b.entries.size()) return false;
  for (std::size_t i = 0; i < a.entries.size(); ++i)
    if (!same(*a.entries[i].first, *b.entries[i].first) || !same(*a.entries[i].second, *b.entries[i].second))
      return false;
  return true;
}

// Keys are told apart by their content: the readers match keys by text, so
// `a` and `"a"` are one key to them.
bool same(const Node& a, const Node& b) {
  if (&a == &b) return true;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Node::Kind::Scalar: return a.text == b.text;
    case Node::Kind::Sequence:
      if (a.items.size() != b.items.size()) return false;
      for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same(*a.items[i], *b.items[i])) return false;
      return true;
    case Node::Kind::Mapping: return same_entries(a, b);
  }
  return false;
}

// Builds the documents from the parser's events.
class Builder {
 public:
  explicit Builder(Mark start) : start_(start) {}

  std::vector<NodePtr> run(std::string_view text) {
    Parser parser(text, start_);
    parser_ = &parser;
    while (fy_event* e = parser.next()) {
      switch (e->type) {
        case FYET_DOCUMENT_START: anchors_.clear(); break;
        case FYET_DOCUMENT_END: docs_.push_back(std::move(root_)); break;
        case FYET_SCALAR: scalar(e); break;
        case FYET_ALIAS: alias(e); break;
        case FYET_SEQUENCE_START: open(e, Node::Kind::Sequence); break;
        case FYET_MAPPING_START: open(e, Node::Kind::Mapping); break;
        case FYET_SEQUENCE_END:
        case FYET_MAPPING_END: close(); break;
        default: break;
      }
    }
    return std::move(docs_);
  }

 private:
  struct Open {
    std::shared_ptr<Node> node;
    std::string anchor;
    NodePtr key;  // a mapping's key waiting for its value
    std::unordered_set<std::string_view> scalar_keys;
  };

  // An event without a mark of its own (an empty key) stands where the text
  // goes on after the last event read.
  Mark mark_of(fy_event* e) const {
    const fy_mark* m = fy_event_start_mark(e);
    return m ? place(m->line, m->column, start_) : parser_->next_place();
  }

  std::shared_ptr<Node> start(fy_event* e, Node::Kind kind) const {
    auto n = std::make_shared<Node>();
    n->kind = kind;
    n->mark = mark_of(e);
    if (fy_token* tag = fy_event_get_tag_token(e)) n->tag = text_of(tag);
    return n;
  }

  void scalar(fy_event* e) {
    auto n = start(e, Node::Kind::Scalar);
    n->text = text_of(e->scalar.value);
    n->style = style_of(e->scalar.value);
    done(std::move(n), fy_event_get_anchor_token(e));
  }

  void alias(fy_event* e) {
    const std::string name = text_of(e->alias.anchor);
    auto it = anchors_.find(name);
    if (it == anchors_.end()) fail_at(fmt::format("unknown alias `{}`", name), mark_of(e));
    add(it->second);
  }

  void open(fy_event* e, Node::Kind kind) {
    std::string anchor;
    if (fy_token* a = fy_event_get_anchor_token(e)) anchor = text_of(a);
    stack_.push_back(Open{start(e, kind), std::move(anchor), nullptr, {}});
  }

  void close() {
    Open top = std::move(stack_.back());
    stack_.pop_back();
    if (!top.anchor.empty()) anchors_[top.anchor] = top.node;
    add(std::move(top.node));
  }

  void done(std::shared_ptr<Node> n, fy_token* anchor) {
    if (anchor) anchors_[text_of(anchor)] = n;
    add(std::move(n));
  }

  void add(NodePtr n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return;
    }
    Open& top = stack_.back();
    Node& parent = *top.node;
    if (parent.is_sequence()) {
      parent.items.push_back(std::move(n));
    } else if (!top.key) {
      check_new_key(top, *n);
      top.key = std::move(n);
    } else {
      parent.entries.emplace_back(std::move(top.key), std::move(n));
      top.key = nullptr;
    }
  }

  static void check_new_key(Open& top, const Node& key) {
    if (key.is_scalar()) {
      if (!top.scalar_keys.insert(key.text).second) fail_at(fmt::format("duplicate field `{}`", key.text), key.mark);
      return;
    }
    for (const auto& [k, v] : top.node->entries)
      if (same(*k, key)) fail_at("duplicate key", key.mark);
  }

  Mark start_;
  const Parser* parser_ = nullptr;  // while run() reads
  std::vector<NodePtr> docs_;
  NodePtr root_;
  std::vector<Open> stack_;
  std::map<std::string, NodePtr, std::less<>> anchors_;
};

bool all_of(std::string_view s, int (*pred)(int)) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!pred(c)) return false;
  return true;
}

std::string_view unsigned_part(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return s;
}

}  // namespace

Mark place_of(std::string_view text, std::size_t offset) {
  Mark m;
  for (char c : text.substr(0, offset)) {
    if (c == '\n') {
      ++m.line;
      m.column = 1;
    } else {
      ++m.column;
    }
  }
  return m;
}

bool Node::is_null() const {
  if (!is_scalar()) return false;
  if (tag == "tag:yaml.org,2002:null") return true;
  return plain() && (text.empty() || is_null_word(text));
}

const Node* Node::find(std::string_view key) const {
  for (const auto& [k, v] : entries)
    if (k->is_scalar() && k->text == key) return v.get();
  return nullptr;
}

std::vector<NodePtr> parse_stream(std::string_view text, Mark start) { return Builder(start).run(text); }

NodePtr parse_document(std::string_view text, Mark start) {
  auto docs = parse_stream(text, start);
  if (docs.size() > 1) fail_at("expected a single YAML document", docs[1]->mark);
  return docs.empty() ? nullptr : std::move(docs.front());
}

std::optional<FrontMatter> split_front_matter(std::string_view text) {
  const auto first = text.find("---");
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find("---", first + 3);
  if (second == std::string_view::npos) return std::nullopt;
  // Text on the line of the first "---" starts the front matter; the blanks
  // between the marker and it are the marker's, not indentation.
  std::size_t from = first + 3;
  while (from < second && (text[from] == ' ' || text[from] == '\t')) ++from;
  return FrontMatter{text.substr(from, second - from), place_of(text, from), platform::trim(text.substr(second + 3))};
}

bool is_null_word(std::string_view s) { return s == "~" || s == "null" || s == "Null" || s == "NULL"; }

bool is_bool_word(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

bool looks_integer(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return all_of(s.substr(2), isxdigit);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') return all_of(s.substr(2), [](int c) { return c >= '0' && c <= '7' ? 1 : 0; });
  return all_of(unsigned_part(s), isdigit);
}

bool looks_float(std::string_view s) {
  const std::string_view u = unsigned_part(s);
  if (u == ".inf" || u == ".Inf" || u == ".INF" || s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  bool digits = false, dot = false, exp = false;
  for (std::size_t i = 0; i < u.size(); ++i) {
    const char c = u[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot && !exp) {
      dot = true;
    } else if ((c == 'e' || c == 'E') && digits && !exp) {
      exp = true;
      if (i + 1 < u.size() && (u[i + 1] == '-' || u[i + 1] == '+')) ++i;
      if (i + 1 >= u.size()) return false;
    } else {
      return false;
    }
  }
  return digits && (dot || exp);
}

Plain resolve(std::string_view s) {
  if (s.empty() || is_null_word(s)) return Plain::Null;
  if (is_bool_word(s)) return Plain::Bool;
  if (looks_integer(s)) return Plain::Integer;
  if (looks_float(s)) return Plain::Float;
  return Plain::Text;
}

}  // namespace zuv::yaml
