/*
 * Turns configuration text into a tree of bodies, blocks, attributes and expressions by recursive
 * descent over one cursor, pos_. A body loops over its items, and a block that spans lines comes
 * back to the body parser. Values descend from conditionals through binary, unary and postfix
 * operators to single terms. Operators and accessors are parsed only to find where they end, after
 * which the source text between start and cursor is kept. Line breaks matter, so the expression
 * methods pass down whether a newline may be skipped. The first syntax error throws and ends the
 * parse.
 */
#include "platform/hcl.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "platform/text_cursor.hpp"

namespace zuv::platform::hcl {

namespace {

constexpr int kMaxDepth = 128;  // nesting of blocks and expressions

bool is_ident_start(char c) {
  // Bytes from 0x80 up are parts of UTF-8 characters and count as letters without being decoded.
  // The cast is needed because char may be signed.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
// The hyphen continues a name, so "a-b" is one identifier; a subtraction needs a blank before the
// minus.
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9') || c == '-'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string_view trim(std::string_view s) {
  s = trim_right(s);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

class Parser {
 public:
  // The byte order mark is stepped over, not cut off, so pos_ stays an offset into the text as
  // passed. The parser holds only a view of that text, which must outlive it.
  explicit Parser(std::string_view text) : s_(text) {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
  }

  Body parse_file() { return parse_body(false); }

 private:
  // ---- basics ----
  bool eof() const { return pos_ >= s_.size(); }
  // Past the end this gives NUL, so lookahead needs no bounds check. A NUL byte in the text looks
  // the same, which is why loops that must stop at the end ask eof().
  char peek(std::size_t k = 0) const { return pos_ + k < s_.size() ? s_[pos_ + k] : '\0'; }

  [[noreturn]] void error(const std::string& what) const { error_at(what, pos_); }
  [[noreturn]] void error_at(const std::string& what, std::size_t at) const {
    LineColumn where = line_column(s_, at);
    throw ParseError(fmt::format("{} at line {}, column {}", what, where.line, where.column + 1));
  }

  // The 1-based line of the current position; counts on from the last call,
  // so a whole file costs one pass.
  std::size_t line_here() {
    // The count only moves forward. Call it at the start of an item, which is never rewound; after
    // a step back the line would be too high.
    for (; counted_ < pos_ && counted_ < s_.size(); ++counted_)
      if (s_[counted_] == '\n') ++line_;
    return line_;
  }

  std::string describe_here() const {
    if (eof()) return "the end of the text";
    char c = peek();
    if (c == '\n') return "a newline";
    return fmt::format("`{}`", c);
  }

  // Bounds the recursion, so that deep input ends in an error and not in an exhausted stack. A
  // tuple costs two levels, one for the bracket and one for the expression around it: in a
  // top-level attribute 64 nested tuples pass and the 65th throws. A throw ends the parse, so
  // depth_ need not be restored then.
  void enter() {
    if (++depth_ > kMaxDepth) error("nesting too deep");
  }
  void leave() { --depth_; }

  // Skips blanks and comments; newlines too when `newlines`. A line comment
  // ends before its newline.
  void skip_trivia(bool newlines) {
    while (!eof()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '\n') {
        if (!newlines) return;
        ++pos_;
      } else if (c == '#' || (c == '/' && peek(1) == '/')) {
        while (!eof() && peek() != '\n') ++pos_;
      } else if (c == '/' && peek(1) == '*') {
        // A block comment is skipped together with its newlines even when `newlines` is false, so
        // an item can go on after it. The start is kept to report an unclosed comment where it
        // opens.
        std::size_t start = pos_;
        pos_ += 2;
        while (!eof() && !(peek() == '*' && peek(1) == '/')) ++pos_;
        if (eof()) error_at("unterminated comment", start);
        pos_ += 2;
      } else {
        return;
      }
    }
  }

  // Does not check the first character; callers test is_ident_start before, or they could get an
  // empty or digit-led name.
  std::string parse_ident() {
    std::size_t start = pos_;
    while (!eof() && is_ident_char(peek())) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  // Looks without consuming. The character after the word must not continue an identifier, so
  // "format" is not taken for "for".
  bool at_keyword(std::string_view word) const {
    if (s_.substr(pos_, word.size()) != word) return false;
    char after = pos_ + word.size() < s_.size() ? s_[pos_ + word.size()] : '\0';
    return !is_ident_char(after);
  }

  // ---- bodies ----
  Body parse_body(bool in_block) {
    Body body;
    for (;;) {
      skip_trivia(true);
      if (eof()) {
        if (in_block) error("expected `}` to close the block, found the end of the text");
        return body;
      }
      // The brace is left for parse_block to consume.
      if (peek() == '}') {
        if (!in_block) error("unexpected `}`");
        return body;
      }
      if (!is_ident_start(peek())) error(fmt::format("expected an attribute or block name, found {}", describe_here()));
      const std::size_t line = line_here();
      std::string name = parse_ident();
      skip_trivia(false);
      // "==" is not an assignment: "a == 1" falls through to parse_block, which reports the
      // missing `=` or `{`.
      if (peek() == '=' && peek(1) != '=') {
        ++pos_;
        skip_trivia(false);
        Attribute a{std::move(name), parse_expr(false), line};
        end_of_item("attribute");
        body.attributes.push_back(std::move(a));
        continue;
      }
      body.blocks.push_back(parse_block(std::move(name)));
      body.blocks.back().line = line;
      end_of_item("block");
    }
  }

  // After an attribute or a block: a newline, the end, or the enclosing `}`.
  void end_of_item(const char* what) {
    // Consumes neither the newline nor the brace, as the loop in parse_body handles both.
    // Accepting `}` lets the last item share a line with it.
    skip_trivia(false);
    if (eof() || peek() == '\n' || peek() == '}') return;
    error(fmt::format("expected a newline after the {}, found {}", what, describe_here()));
  }

  // Starts just after the block's name and collects quoted or bare labels until `{`. Newlines are
  // not skipped here, so the brace must be on the same line as the name. The caller fills in the
  // line.
  Block parse_block(std::string identifier) {
    Block blk;
    blk.identifier = std::move(identifier);
    for (;;) {
      skip_trivia(false);
      char c = peek();
      if (c == '{') break;
      if (c == '"') {
        std::size_t at = pos_;
        Expression label = parse_quoted();
        // A label with an interpolation, such as "a${b}", comes back as a Template and is refused,
        // because nothing is evaluated.
        if (label.kind != Expression::Kind::String) error_at("a block label must be a plain string", at);
        blk.labels.push_back(std::move(label.text));
        continue;
      }
      if (is_ident_start(c)) {
        blk.labels.push_back(parse_ident());
        continue;
      }
      error(fmt::format("expected `=` or `{{` after `{}`, found {}", blk.identifier, describe_here()));
    }
    ++pos_;  // '{'
    enter();
    // What follows `{` on its line decides the form: `}` is an empty block, a newline starts a
    // full body, and anything else is a one-line block. A comment after the brace is skipped
    // first, so it still counts as the full form.
    skip_trivia(false);
    if (peek() == '}') {
      ++pos_;
    } else if (eof() || peek() == '\n') {
      // parse_body(true) returns only with the cursor on `}`; at the end of the text it throws.
      blk.body = parse_body(true);
      ++pos_;  // '}'
    } else {
      // one-line block: at most one attribute
      if (!is_ident_start(peek())) error(fmt::format("expected an attribute name, found {}", describe_here()));
      const std::size_t line = line_here();
      std::string name = parse_ident();
      skip_trivia(false);
      if (peek() != '=' || peek(1) == '=')
        error(fmt::format("expected `=` in a one-line block, found {}", describe_here()));
      ++pos_;
      skip_trivia(false);
      blk.body.attributes.push_back(Attribute{std::move(name), parse_expr(false), line});
      skip_trivia(false);
      if (peek() != '}')
        error(fmt::format("a one-line block holds one attribute: expected `}}`, found {}", describe_here()));
      ++pos_;
    }
    leave();
    return blk;
  }

  // ---- expressions ----
  Expression other(std::size_t start) const {
    // Drops the parsed structure and keeps the text from start to the cursor, so call it only once
    // the whole construct has been consumed.
    Expression e;
    e.kind = Expression::Kind::Other;
    e.source = std::string(trim(s_.substr(start, pos_ - start)));
    return e;
  }

  void finish(Expression& e, std::size_t start) const { e.source = std::string(trim(s_.substr(start, pos_ - start))); }

  // `nl` tells whether a newline may be skipped while looking for an operator: true inside
  // brackets, false where a newline ends the value.
  Expression parse_expr(bool nl) {
    std::size_t start = pos_;
    enter();
    Expression e = parse_binary(0, nl);
    // Without a `?` the cursor goes back to the end of the expression, so that the caller still
    // sees the newline that may end its item.
    std::size_t save = pos_;
    skip_trivia(nl);
    if (peek() == '?') {
      ++pos_;
      skip_trivia(true);
      parse_expr(true);
      skip_trivia(true);
      if (peek() != ':') error(fmt::format("expected `:` in a conditional, found {}", describe_here()));
      ++pos_;
      skip_trivia(true);
      parse_expr(nl);
      e = other(start);
    } else {
      pos_ = save;
    }
    leave();
    return e;
  }

  // Binding strength of the binary operator here (0: none) and its length.
  int binary_op(std::size_t& len) const {
    char c = peek(), d = peek(1);
    len = 2;
    if (c == '|' && d == '|') return 1;
    if (c == '&' && d == '&') return 2;
    if ((c == '=' || c == '!') && d == '=') return 3;
    if ((c == '<' || c == '>') && d == '=') return 4;
    len = 1;
    if (c == '<' || (c == '>')) return 4;
    if (c == '+' || c == '-') return 5;
    if (c == '*' || c == '/' || c == '%') return 6;
    return 0;
  }

  // Precedence climbing. In "1 + 2 * 3" the "+" has strength 5, so the right side is read with
  // minimum 6 and takes "2 * 3" whole. In "1 - 2 - 3" the right side stops before the second "-",
  // which this loop then handles.
  Expression parse_binary(int min_prec, bool nl) {
    std::size_t start = pos_;
    Expression lhs = parse_unary(nl);
    for (;;) {
      std::size_t save = pos_;
      skip_trivia(nl);
      std::size_t len = 0;
      int prec = binary_op(len);
      if (prec == 0 || prec < min_prec) {
        pos_ = save;
        break;
      }
      pos_ += len;
      // An operator needs a right operand, so a newline after it is skipped even when `nl` is
      // false: "1 +" may continue on the next line.
      skip_trivia(true);
      parse_binary(prec + 1, nl);
      lhs = other(start);
    }
    return lhs;
  }

  Expression parse_unary(bool nl) {
    std::size_t start = pos_;
    char op = peek();
    if (op != '-' && op != '!') return parse_postfix();
    ++pos_;
    skip_trivia(nl);
    // Counted because a run such as "!!!!x" recurses once for each operator.
    enter();
    Expression operand = parse_unary(nl);
    leave();
    // Only a plain number folds into a negative literal. In "--5" the inner call returns an Int
    // with source "-5", which does not start with a digit, so the outer one stays Other.
    bool literal = !operand.source.empty() && is_digit(operand.source[0]);
    using K = Expression::Kind;
    if (op == '-' && literal && (operand.kind == K::Int || operand.kind == K::BigUint || operand.kind == K::Float)) {
      // a negative number literal
      if (operand.kind == K::Int) {
        operand.integer = -operand.integer;
      } else if (operand.kind == K::BigUint) {
        // 9223372036854775808 is one above the signed maximum, but with the minus it is exactly
        // INT64_MIN and becomes an Int. Larger values do not fit and become Float.
        if (operand.big == static_cast<std::uint64_t>(INT64_MAX) + 1) {
          operand.kind = K::Int;
          operand.integer = INT64_MIN;
        } else {
          operand.kind = K::Float;
          operand.number = -static_cast<double>(operand.big);
        }
      } else {
        operand.number = -operand.number;
      }
      finish(operand, start);
      return operand;
    }
    return other(start);
  }

  // An accessor must follow its term directly, as no blanks are skipped before it. Each one turns
  // the result into Other, even after a literal: "[1, 2][0]" is no longer a Tuple.
  Expression parse_postfix() {
    std::size_t start = pos_;
    Expression t = parse_term();
    for (;;) {
      char c = peek();
      if (c == '.') {
        char d = peek(1);
        if (d == '*') {
          pos_ += 2;
        } else if (is_ident_start(d)) {
          ++pos_;
          parse_ident();
        } else if (is_digit(d)) {
          ++pos_;
          while (is_digit(peek())) ++pos_;
        } else {
          // In "f(xs...)" the character after the dot is another dot, so the loop stops and
          // parse_call finds the "...".
          break;
        }
        t = other(start);
      } else if (c == '[') {
        ++pos_;
        skip_trivia(true);
        if (peek() == '*') ++pos_;
        else parse_expr(true);
        skip_trivia(true);
        if (peek() != ']') error(fmt::format("expected `]`, found {}", describe_here()));
        ++pos_;
        t = other(start);
      } else {
        break;
      }
    }
    return t;
  }

  Expression parse_term() {
    std::size_t start = pos_;
    char c = peek();
    if (c == '"') return parse_quoted();
    if (c == '<' && peek(1) == '<') return parse_heredoc();
    if (c == '[') return parse_tuple();
    if (c == '{') return parse_object();
    if (c == '(') {
      ++pos_;
      skip_trivia(true);
      parse_expr(true);
      skip_trivia(true);
      if (peek() != ')') error(fmt::format("expected `)`, found {}", describe_here()));
      ++pos_;
      // Parentheses give Other even around a literal, so "(1)" is not an Int.
      return other(start);
    }
    if (is_digit(c)) return parse_number();
    if (is_ident_start(c)) {
      std::string name = parse_ident();
      // Namespaced names such as "a::b" are joined into one. The single colon of a conditional
      // does not match and stays for parse_expr.
      while (peek() == ':' && peek(1) == ':' && is_ident_start(peek(2))) {
        pos_ += 2;
        name += "::" + parse_ident();
      }
      // Blanks may stand before the `(` of a call. The call is tested first, so "true" and "null"
      // are literals only when no `(` follows.
      std::size_t save = pos_;
      skip_trivia(false);
      if (peek() == '(') return parse_call(std::move(name), start);
      pos_ = save;
      Expression e;
      if (name == "true" || name == "false") {
        e.kind = Expression::Kind::Bool;
        e.boolean = name == "true";
      } else if (name == "null") {
        e.kind = Expression::Kind::Null;
      } else {
        return other(start);  // a variable
      }
      finish(e, start);
      return e;
    }
    error(fmt::format("expected an expression, found {}", describe_here()));
  }

  // The name has been consumed and the cursor is on `(`; `start` is where the name began, so the
  // source covers the whole call. A trailing comma is accepted, but "..." must be followed by `)`.
  Expression parse_call(std::string name, std::size_t start) {
    ++pos_;  // '('
    enter();
    Expression e;
    e.kind = Expression::Kind::FuncCall;
    e.text = std::move(name);
    skip_trivia(true);
    if (peek() != ')') {
      for (;;) {
        e.items.push_back(parse_expr(true));
        skip_trivia(true);
        if (peek() == '.' && peek(1) == '.' && peek(2) == '.') {
          pos_ += 3;
          e.expand_final = true;
          skip_trivia(true);
          if (peek() != ')') error(fmt::format("expected `)` after `...`, found {}", describe_here()));
          break;
        }
        if (peek() == ',') {
          ++pos_;
          skip_trivia(true);
          if (peek() == ')') break;
          continue;
        }
        if (peek() == ')') break;
        error(fmt::format("expected `,` or `)` in a function call, found {}", describe_here()));
      }
    }
    ++pos_;  // ')'
    leave();
    finish(e, start);
    return e;
  }

  // A for expression is kept as text: skip to the bracket that closes it.
  void skip_balanced(char open, char close) {
    int depth = 0;
    while (!eof()) {
      char c = peek();
      // Strings and comments are consumed whole, so brackets inside them do not change the depth.
      if (c == '"') {
        parse_quoted();
        continue;
      }
      if (c == '(' || c == '[' || c == '{') {
        if (++depth > kMaxDepth) error("nesting too deep");
      } else if (c == ')' || c == ']' || c == '}') {
        --depth;
        // The depth counts brackets of all three kinds; only the one that brings it back to zero
        // is compared with `close`.
        if (depth == 0) {
          if (c != close) error(fmt::format("expected `{}`, found `{}`", close, c));
          ++pos_;
          return;
        }
      } else if (c == '#' || (c == '/' && (peek(1) == '/' || peek(1) == '*'))) {
        skip_trivia(true);
        continue;
      }
      ++pos_;
    }
    (void)open;
    error(fmt::format("expected `{}`, found the end of the text", close));
  }

  // At the bracket that opens a tuple or an object: steps inside. A for
  // expression there is skipped whole instead (true), to be kept as text.
  bool enter_collection(char open, char close) {
    // On false the cursor is on the first element and one nesting level is still open, which the
    // caller must close with leave(). On true the level is already closed.
    std::size_t start = pos_;
    ++pos_;
    enter();
    skip_trivia(true);
    if (!at_keyword("for")) return false;
    // Back to the opening bracket, because skip_balanced must count it to know where the
    // expression ends.
    pos_ = start;
    skip_balanced(open, close);
    leave();
    return true;
  }

  Expression parse_tuple() {
    std::size_t start = pos_;
    if (enter_collection('[', ']')) return other(start);
    Expression e;
    e.kind = Expression::Kind::Tuple;
    // The check at the top of the loop accepts both an empty tuple and a trailing comma: "[1, 2,]"
    // has two items.
    while (peek() != ']') {
      if (eof()) error("expected `]`, found the end of the text");
      e.items.push_back(parse_expr(true));
      skip_trivia(true);
      if (peek() == ',') {
        ++pos_;
        skip_trivia(true);
      } else if (peek() != ']') {
        error(fmt::format("expected `,` or `]` in a tuple, found {}", describe_here()));
      }
    }
    ++pos_;
    leave();
    finish(e, start);
    return e;
  }

  Expression parse_object() {
    std::size_t start = pos_;
    if (enter_collection('{', '}')) return other(start);
    Expression e;
    e.kind = Expression::Kind::Object;
    while (peek() != '}') {
      if (eof()) error("expected `}`, found the end of the text");
      ObjectKey key;
      bool have_key = false;
      // A bare name is a key only if `=` or `:` follows. In "{ a.b = 1 }" the name "a" is followed
      // by a dot, so the cursor is rewound and "a.b" is parsed as an expression key, kept as
      // source.
      if (is_ident_start(peek())) {
        std::size_t key_start = pos_;
        std::string name = parse_ident();
        skip_trivia(false);
        if ((peek() == '=' && peek(1) != '=') || peek() == ':') {
          key.kind = ObjectKey::Kind::Identifier;
          key.text = std::move(name);
          have_key = true;
        } else {
          pos_ = key_start;
        }
      }
      if (!have_key) {
        Expression k = parse_expr(true);
        if (k.kind == Expression::Kind::String) {
          key.kind = ObjectKey::Kind::String;
          key.text = std::move(k.text);
        } else {
          key.kind = ObjectKey::Kind::Expression;
          key.text = std::move(k.source);
        }
        skip_trivia(false);
      }
      if (!((peek() == '=' && peek(1) != '=') || peek() == ':'))
        error(fmt::format("expected `=` or `:` after an object key, found {}", describe_here()));
      ++pos_;
      skip_trivia(false);
      // The value stops at a newline, which separates elements just as a comma does. Further
      // newlines after either are skipped below.
      Expression value = parse_expr(false);
      e.members.push_back(ObjectMember{std::move(key), std::move(value)});
      skip_trivia(false);
      if (peek() == ',' || peek() == '\n') {
        ++pos_;
        skip_trivia(true);
      } else if (peek() != '}') {
        error(fmt::format("expected a newline, `,` or `}}` after an object element, found {}", describe_here()));
      }
    }
    ++pos_;
    leave();
    finish(e, start);
    return e;
  }

  // Finds the extent first and converts afterwards. A dot or an exponent is taken only with a
  // digit behind it, so in "1..." the dots are left for the caller.
  Expression parse_number() {
    std::size_t start = pos_;
    while (is_digit(peek())) ++pos_;
    bool is_float = false;
    if (peek() == '.' && is_digit(peek(1))) {
      ++pos_;
      while (is_digit(peek())) ++pos_;
      is_float = true;
    }
    bool neg_exp = false;
    if ((peek() == 'e' || peek() == 'E') &&
        (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
      ++pos_;
      if (peek() == '+' || peek() == '-') {
        neg_exp = peek() == '-';
        ++pos_;
      }
      while (is_digit(peek())) ++pos_;
      is_float = true;
    }
    std::string_view text = s_.substr(start, pos_ - start);
    Expression e;
    if (!is_float) {
      std::uint64_t v = 0;
      // An integer above the unsigned 64-bit range fails here and goes on to be read as a Float,
      // as 18446744073709551616 does.
      auto r = std::from_chars(text.data(), text.data() + text.size(), v);
      if (r.ec == std::errc()) {
        if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
          e.kind = Expression::Kind::Int;
          e.integer = static_cast<std::int64_t>(v);
        } else {
          e.kind = Expression::Kind::BigUint;
          e.big = v;
        }
        finish(e, start);
        return e;
      }
    }
    e.kind = Expression::Kind::Float;
    // from_chars leaves the number unchanged when it is out of range, so the sign of the exponent
    // picks the value: 1e999 becomes infinite and 1e-999 zero.
    auto r = std::from_chars(text.data(), text.data() + text.size(), e.number);
    if (r.ec == std::errc::result_out_of_range) {
      // beyond the double range: infinite, or zero for a tiny value
      e.number = (is_float && neg_exp) ? 0.0 : HUGE_VAL;
    }
    finish(e, start);
    return e;
  }

  // Decodes escapes while scanning and notes whether an interpolation occurs, since only at the
  // closing quote is it known which of the two texts is wanted.
  Expression parse_quoted() {
    std::size_t start = pos_;
    ++pos_;  // '"'
    std::string decoded;
    bool is_template = false;
    for (;;) {
      if (eof()) error_at("unterminated string", start);
      char c = peek();
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c == '\n') error_at("unterminated string (a quoted string ends on its line)", start);
      if (c == '\\') {
        char d = peek(1);
        pos_ += 2;
        switch (d) {
          case 'n': decoded += '\n'; break;
          case 'r': decoded += '\r'; break;
          case 't': decoded += '\t'; break;
          case '"': decoded += '"'; break;
          case '\\': decoded += '\\'; break;
          case 'u':
          case 'U': {
            int n = d == 'u' ? 4 : 8;
            char32_t cp = 0;
            for (int k = 0; k < n; ++k) {
              int h = hex_digit_value(peek());
              if (h < 0) error("invalid unicode escape");
              cp = (cp << 4) | static_cast<char32_t>(h);
              ++pos_;
            }
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) error("invalid unicode escape");
            append_utf8(decoded, cp);
            break;
          }
          default: error_at("invalid escape sequence", pos_ - 2);
        }
        continue;
      }
      // Must come before the template test, which would otherwise see the second "$" with its
      // brace as an interpolation.
      if ((c == '$' || c == '%') && peek(1) == c && peek(2) == '{') {
        decoded += c;  // "$${" is a literal "${"
        decoded += '{';
        pos_ += 3;
        continue;
      }
      if ((c == '$' || c == '%') && peek(1) == '{') {
        is_template = true;
        pos_ += 2;
        skip_template_sequence();
        continue;
      }
      decoded += c;
      ++pos_;
    }
    Expression e;
    if (is_template) {
      e.kind = Expression::Kind::Template;
      // The source between the quotes, with escapes left as written: `"a${b}"` is 7 characters
      // long, so 7 - 2 = 5 are kept.
      e.text = std::string(s_.substr(start + 1, pos_ - start - 2));
    } else {
      e.kind = Expression::Kind::String;
      e.text = std::move(decoded);
    }
    finish(e, start);
    return e;
  }

  // After "${" or "%{": to the matching "}".
  void skip_template_sequence() {
    std::size_t start = pos_;
    int depth = 1;
    enter();
    while (!eof()) {
      char c = peek();
      // A nested string is parsed whole, so the brace in "${f("}")}" does not close the sequence.
      // That string may hold templates of its own; enter() bounds this mutual recursion.
      if (c == '"') {
        parse_quoted();
        continue;
      }
      if (c == '{') {
        ++depth;
      } else if (c == '}') {
        if (--depth == 0) {
          ++pos_;
          leave();
          return;
        }
      }
      ++pos_;
    }
    error_at("unterminated template sequence", start - 2);
  }

  // Gives a Template even without any interpolation, and backslashes in the body stay as written.
  Expression parse_heredoc() {
    std::size_t start = pos_;
    pos_ += 2;
    bool indented = false;
    if (peek() == '-') {
      indented = true;
      ++pos_;
    }
    if (!is_ident_start(peek())) error("expected a heredoc marker after `<<`");
    std::string marker = parse_ident();
    if (peek() == '\r') ++pos_;
    if (peek() != '\n') error(fmt::format("expected a newline after the heredoc marker, found {}", describe_here()));
    ++pos_;
    std::vector<std::string_view> lines;
    for (;;) {
      if (eof()) error_at(fmt::format("unterminated heredoc: no closing `{}`", marker), start);
      std::size_t eol = s_.find('\n', pos_);
      if (eol == std::string_view::npos) eol = s_.size();
      std::string_view line = s_.substr(pos_, eol - pos_);
      // The closing marker may be indented in both forms, "<<" and "<<-", and may end in a
      // carriage return.
      if (trim(line) == marker) {
        pos_ += trim_right(line).size();  // the newline after the marker ends the attribute
        break;
      }
      lines.push_back(line);
      pos_ = eol < s_.size() ? eol + 1 : eol;
    }
    std::size_t strip = 0;
    if (indented) {
      // The smallest indentation of the non-blank lines is removed from all: indents of 4 and 2
      // leave 2 and 0. A tab counts as one character. If every line is blank, nothing is stripped.
      strip = SIZE_MAX;
      for (auto l : lines) {
        if (trim(l).empty()) continue;
        std::size_t n = 0;
        while (n < l.size() && (l[n] == ' ' || l[n] == '\t')) ++n;
        strip = std::min(strip, n);
      }
      if (strip == SIZE_MAX) strip = 0;
    }
    Expression e;
    e.kind = Expression::Kind::Template;
    for (auto l : lines) {
      // A blank line may be shorter than the strip width, where substr would throw; it becomes
      // empty.
      e.text.append(l.size() >= strip ? l.substr(strip) : std::string_view{});
      e.text += '\n';
    }
    finish(e, start);
    return e;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t counted_ = 0, line_ = 1;  // line_here(): the line at counted_
  int depth_ = 0;
};

}  // namespace

// The view is needed only during this call, as the returned tree holds its own strings.
Body parse(std::string_view text) {
  Parser p(text);
  return p.parse_file();
}

}  // namespace zuv::platform::hcl
