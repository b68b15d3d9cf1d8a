// Strict JSON text reader: RFC 8259 grammar, UTF-8 checked, 127 levels of
// nesting at most, positions reported as " at line L column C".
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "platform/json/source.hpp"
#include "platform/json/utf8.hpp"
#include "platform/text_cursor.hpp"

namespace zuv::json {

namespace {
constexpr int kDepthLimit = 128;  // this many levels are refused

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// pos counts the bytes up to and including the one at fault, hence the pos + 1 where a byte is
// wrong. The clamp is needed by fail_too_long() on text that ends after a comma, as in "[1,2,",
// where that sum is one past the size.
[[noreturn]] void fail_in(std::string_view text, const std::string& message, std::size_t pos) {
  if (pos > text.size()) pos = text.size();
  platform::LineColumn where = platform::line_column(text, pos);
  throw JsonError(fmt::format("{} at line {} column {}", message, where.line, where.column));
}

// The steps of reading a number, each from `pos` and past what it read.

// The integer part: its value, unless it does not fit in 64 bits (`overflow`).
std::uint64_t scan_integer_part(std::string_view text, std::size_t& pos, bool& overflow) {
  const std::size_t n = text.size();
  if (pos >= n) fail_in(text, "EOF while parsing a value", pos);
  const char c = text[pos];
  if (c == '0') {
    ++pos;
    if (pos < n && is_digit(text[pos])) fail_in(text, "invalid number", pos + 1);
    return 0;
  }
  if (!is_digit(c)) fail_in(text, "invalid number", pos + 1);
  std::uint64_t acc = 0;
  while (pos < n && is_digit(text[pos])) {
    unsigned d = static_cast<unsigned>(text[pos] - '0');
    // acc * 10 + d fits exactly when acc <= (UINT64_MAX - d) / 10. With acc 1844674407370955161, d
    // = 5 still gives UINT64_MAX and d = 6 overflows. The remaining digits are still consumed, but
    // acc is then meaningless and parse_number() takes the double path.
    if (acc > (UINT64_MAX - d) / 10) overflow = true;
    else acc = acc * 10 + d;
    ++pos;
  }
  return acc;
}

// Where a fraction's or an exponent's digits start, one must be.
inline void expect_digit(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) fail_in(text, "EOF while parsing a value", pos);
  if (!is_digit(text[pos])) fail_in(text, "invalid number", pos + 1);
}

// After the '.': the fraction's digits.
inline void scan_fraction(std::string_view text, std::size_t& pos) {
  expect_digit(text, pos);
  while (pos < text.size() && is_digit(text[pos])) ++pos;
}

// After the 'e': the exponent, its size bounded (far past what a double holds).
long scan_exponent(std::string_view text, std::size_t& pos) {
  bool neg = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    neg = text[pos] == '-';
    ++pos;
  }
  expect_digit(text, pos);
  // Digits stop counting once exp10 reaches 100000, so it cannot pass 999999 or overflow a long;
  // the rest are still consumed.
  long exp10 = 0;
  for (; pos < text.size() && is_digit(text[pos]); ++pos)
    if (exp10 < 100000) exp10 = exp10 * 10 + (text[pos] - '0');
  return neg ? -exp10 : exp10;
}

// A number without fraction or exponent whose digits fit in 64 bits, as the
// integer it is; false for a negative below INT64_MIN ("-0" is the float
// negative zero).
bool exact_integer(std::uint64_t digits, bool neg, Number& out) {
  if (!neg) {
    out.type = Number::Type::Unsigned;
    out.u = digits;
    return true;
  }
  if (digits == 0) {
    out.type = Number::Type::Float;
    out.f = -0.0;
    return true;
  }
  // INT64_MIN has the magnitude INT64_MAX + 1, so 9223372036854775808 passes and
  // 9223372036854775809 is left to the double path.
  if (digits > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
  out.type = Number::Type::Signed;
  // Unsigned subtraction wraps to the two's complement pattern, so even INT64_MIN comes out
  // without signed overflow.
  out.i = static_cast<std::int64_t>(0 - digits);
  return true;
}

// The decimal magnitude of an unsigned number's text before its exponent:
// how many integer digits it has past its leading zeros, else minus how many
// zeros its fraction starts with.
long magnitude(std::string_view text) {
  // Scanning ends at the first byte that does not fit, so a trailing exponent does no harm.
  // "123.4" gives 3, "0.05" gives -1 and "0" gives 0.
  std::size_t i = 0;
  while (i < text.size() && text[i] == '0') ++i;
  const std::size_t int_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  if (i > int_start) return static_cast<long>(i - int_start);
  if (i == text.size() || text[i] != '.') return 0;
  long zeros = 0;
  while (++i < text.size() && text[i] == '0') ++zeros;
  return -zeros;
}

}  // namespace

// ---- shared helpers of Source -------------------------------------------------

std::string Source::describe_next() {
  switch (peek()) {
    case Kind::Null: read_null(); return found_null();
    case Kind::Bool: return found_bool(read_bool());
    case Kind::Number: {
      Number n = read_number();
      if (n.type == Number::Type::Unsigned) return found_unsigned(n.u);
      if (n.type == Number::Type::Signed) return found_signed(n.i);
      return found_float(n.f);
    }
    case Kind::String: return found_string(read_string());
    case Kind::Array: return found_sequence();
    case Kind::Object: return found_map();
  }
  return found_null();
}

// describe_next() runs first, so in text a scalar is already consumed and the position reported is
// its end. If that scalar is malformed, its own syntax error is thrown instead.
void Source::fail_invalid_type(std::string_view expected) {
  std::string found = describe_next();
  fail(invalid_type(found, expected));
  // GCC does not take [[noreturn]] from a virtual call.
  __builtin_unreachable();
}

// ---- TextSource -----------------------------------------------------------------

void TextSource::fail_at(const std::string& message, std::size_t pos) { fail_in(text_, message, pos); }

void TextSource::fail(const std::string& message) { fail_at(message, pos_); }

void TextSource::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// The '\0' at the end looks the same as a zero byte in the text, so callers compare pos_ with the
// size before they report an EOF.
char TextSource::peek_char() {
  skip_ws();
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

// These three fields are the whole reading state. The scratch buffers are not saved, so a string
// view into one may be overwritten when values are read again.
bool TextSource::mark(Mark& m) const {
  m.pos = pos_;
  m.depth = depth_;
  m.open = open_;
  return true;
}

// Depth must go back with the position: a read that threw inside nested containers skipped their
// closing decrements, and the leftover levels would count against the limit.
void TextSource::reset(const Mark& m) {
  pos_ = m.pos;
  depth_ = m.depth;
  open_ = m.open;
}

void TextSource::enter() {
  // The count goes up before the test, so the 127th open container passes and the 128th fails.
  // This also bounds the recursion of skip() and read_value().
  if (++depth_ >= kDepthLimit) fail_at("recursion limit exceeded", pos_);
}

// The first byte alone decides the kind and nothing but white space is consumed, so peek() can be
// repeated. The read that follows checks the rest: "nul" is still Null here.
Kind TextSource::peek() {
  char c = peek_char();
  switch (c) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    case '-': return Kind::Number;
    default:
      if (is_digit(c)) return Kind::Number;
      if (pos_ >= text_.size()) fail_at("EOF while parsing a value", pos_);
      fail_at("expected value", pos_ + 1);
  }
}

void TextSource::expect_literal(std::string_view word) {
  for (char w : word) {
    if (pos_ >= text_.size()) fail_at("EOF while parsing a value", pos_);
    if (text_[pos_] != w) fail_at("expected ident", pos_ + 1);
    ++pos_;
  }
}

void TextSource::read_null() {
  peek_char();
  expect_literal("null");
  // A finished value clears open_, so the next next_key() or next_element() demands a comma or the
  // closing bracket.
  open_ = false;
}

bool TextSource::read_bool() {
  char c = peek_char();
  if (c == 't') expect_literal("true");
  else expect_literal("false");
  open_ = false;
  return c == 't';
}

// Scans the grammar by hand to see whether the number is a plain integer; otherwise from_chars
// converts the same span. pos_ must already be on the number, as white space is not skipped here.
Number TextSource::parse_number() {
  const std::size_t start = pos_;
  const bool neg = pos_ < text_.size() && text_[pos_] == '-';
  if (neg) ++pos_;
  bool overflow = false;
  const std::uint64_t acc = scan_integer_part(text_, pos_, overflow);
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    scan_fraction(text_, ++pos_);
    is_float = true;
  }
  long exp10 = 0;
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    exp10 = scan_exponent(text_, ++pos_);
    is_float = true;
  }
  open_ = false;
  Number out;
  // Integers beyond 64 bits fall through and become a double, as 18446744073709551616 does; they
  // are not errors.
  if (!is_float && !overflow && exact_integer(acc, neg, out)) return out;
  out.type = Number::Type::Float;
  auto r = std::from_chars(text_.data() + start, text_.data() + pos_, out.f);
  if (r.ec == std::errc::result_out_of_range) {
    // Decide between overflow (an error) and underflow (zero) by magnitude.
    const std::size_t digits = start + (neg ? 1 : 0);
    // from_chars gives the same error code for both cases. "1e400" gives 1 + 400 > 0 and fails;
    // "1e-400" gives 1 - 400 and becomes zero. The sign is cut off first because magnitude()
    // expects digits.
    if (magnitude(text_.substr(digits, pos_ - digits)) + exp10 > 0) fail_at("number out of range", pos_);
    out.f = neg ? -0.0 : 0.0;
  }
  return out;
}

Number TextSource::read_number() {
  peek_char();
  return parse_number();
}

// Without an escape the result is a view into the input and nothing is copied. The first backslash
// moves the text so far into scratch, and everything after it is appended there; that view lasts
// until the buffer is reused.
std::string_view TextSource::parse_string(std::string& scratch) {
  // at the opening quote
  ++pos_;
  const std::size_t n = text_.size();
  const auto* base = reinterpret_cast<const unsigned char*>(text_.data());
  std::size_t start = pos_;
  bool copying = false;
  for (;;) {
    // fast run of plain bytes
    std::size_t run = pos_;
    while (pos_ < n) {
      unsigned char c = base[pos_];
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (copying) scratch.append(text_.data() + run, pos_ - run);
    if (pos_ >= n) fail_at("EOF while parsing a string", pos_);
    unsigned char c = base[pos_];
    if (c == '"') {
      ++pos_;
      open_ = false;
      if (copying) return scratch;
      return text_.substr(start, pos_ - 1 - start);
    }
    if (c >= 0x80) {
      // A length of 0 means a malformed, overlong, surrogate or cut-off sequence.
      std::size_t len = detail::utf8_seq_len(base + pos_, base + n);
      if (!len) fail_at("invalid unicode code point", pos_ + 1);
      if (copying) scratch.append(text_.data() + pos_, len);
      pos_ += len;
      continue;
    }
    if (c < 0x20) fail_at("control character (\\u0000-\\u001F) found while parsing a string", pos_ + 1);
    // backslash
    if (!copying) {
      copying = true;
      scratch.assign(text_.data() + start, pos_ - start);
    }
    ++pos_;
    if (pos_ >= n) fail_at("EOF while parsing a string", pos_);
    char e = text_[pos_++];
    switch (e) {
      case '"': scratch += '"'; break;
      case '\\': scratch += '\\'; break;
      case '/': scratch += '/'; break;
      case 'b': scratch += '\b'; break;
      case 'f': scratch += '\f'; break;
      case 'n': scratch += '\n'; break;
      case 'r': scratch += '\r'; break;
      case 't': scratch += '\t'; break;
      case 'u': {
        auto hex4 = [&]() -> char32_t {
          if (pos_ + 4 > n) fail_at("EOF while parsing a string", n);
          char32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            int h = platform::hex_digit_value(text_[pos_ + static_cast<std::size_t>(k)]);
            if (h < 0) fail_at("invalid escape", pos_ + static_cast<std::size_t>(k) + 1);
            v = (v << 4) | static_cast<char32_t>(h);
          }
          pos_ += 4;
          return v;
        };
        char32_t cp = hex4();
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            fail_at("lone leading surrogate in hex escape", pos_);
          pos_ += 2;
          char32_t lo = hex4();
          if (lo < 0xDC00 || lo > 0xDFFF) fail_at("lone leading surrogate in hex escape", pos_);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          fail_at("invalid unicode code point", pos_);
        }
        platform::append_utf8(scratch, cp);
        break;
      }
      default: fail_at("invalid escape", pos_);
    }
  }
}

std::string_view TextSource::read_string() {
  peek_char();
  return parse_string(scratch_);
}

// Call it once peek() has given Kind::Object, as skip() and read_value() do: the opening byte is
// stepped over, not compared.
void TextSource::begin_object() {
  peek_char();
  ++pos_;
  enter();
  open_ = true;
}

// open_ tells the first member from later ones: right after '{' no comma is needed, afterwards one
// is. The key has its own buffer, so reading a string value does not overwrite it, though a nested
// object's keys may.
bool TextSource::next_key(std::string_view& key) {
  char c = peek_char();
  if (c == '}') {
    ++pos_;
    --depth_;
    open_ = false;
    return false;
  }
  if (!open_) {
    if (c != ',') {
      if (pos_ >= text_.size()) fail_at("EOF while parsing an object", pos_);
      fail_at("expected `,` or `}`", pos_ + 1);
    }
    ++pos_;
    c = peek_char();
    if (c == '}') fail_at("trailing comma", pos_ + 1);
  }
  open_ = false;
  if (c != '"') {
    if (pos_ >= text_.size()) fail_at("EOF while parsing an object", pos_);
    fail_at("key must be a string", pos_ + 1);
  }
  key = parse_string(key_scratch_);
  c = peek_char();
  if (c != ':') {
    if (pos_ >= text_.size()) fail_at("EOF while parsing an object", pos_);
    fail_at("expected `:`", pos_ + 1);
  }
  ++pos_;
  return true;
}

void TextSource::begin_array() {
  peek_char();
  ++pos_;
  enter();
  open_ = true;
}

// True does not promise that a value follows. "[1,,2]" and an unclosed "[" both get true, and the
// next peek() reports the missing value.
bool TextSource::next_element() {
  char c = peek_char();
  if (c == ']') {
    ++pos_;
    --depth_;
    open_ = false;
    return false;
  }
  if (!open_) {
    if (c != ',') {
      if (pos_ >= text_.size()) fail_at("EOF while parsing a list", pos_);
      fail_at("expected `,` or `]`", pos_ + 1);
    }
    ++pos_;
    c = peek_char();
    if (c == ']') fail_at("trailing comma", pos_ + 1);
  }
  open_ = false;
  return true;
}

// next_element() has already taken the comma, so the error points at the first surplus element:
// the 3 when "[1,2,3]" is read as two fields.
void TextSource::fail_too_long() {
  peek_char();
  fail_at("trailing characters", pos_ + 1);
}

// Skipping parses the value in full, so a syntax error inside an ignored member is still reported.
void TextSource::skip() {
  switch (peek()) {
    case Kind::Null: read_null(); return;
    case Kind::Bool: read_bool(); return;
    case Kind::Number: parse_number(); return;
    case Kind::String: parse_string(scratch_); return;
    case Kind::Array:
      begin_array();
      while (next_element()) skip();
      return;
    case Kind::Object: {
      begin_object();
      std::string_view k;
      while (next_key(k)) skip();
      return;
    }
  }
}

Value TextSource::read_value() {
  switch (peek()) {
    case Kind::Null: read_null(); return Value();
    case Kind::Bool: return Value(read_bool());
    case Kind::Number: {
      Number num = parse_number();
      if (num.type == Number::Type::Unsigned) return Value(num.u);
      if (num.type == Number::Type::Signed) return Value(num.i);
      return Value(num.f);
    }
    case Kind::String: return Value(std::string(parse_string(scratch_)));
    case Kind::Array: {
      Value arr = Value::array();
      begin_array();
      while (next_element()) arr.push_back(read_value());
      return arr;
    }
    case Kind::Object: {
      Value obj = Value::object();
      // Going to the underlying map gives access to insert_or_assign(), which replaces the value
      // of a repeated key: {"a":1,"a":2} yields 2.
      auto& members = obj.get_ref<Value::object_t&>();
      begin_object();
      std::string_view k;
      while (next_key(k)) {
        // Copied first because k may point into key_scratch_, which a nested object's keys can
        // overwrite.
        std::string key(k);
        members.insert_or_assign(std::move(key), read_value());
      }
      return obj;
    }
  }
  return Value();
}

void TextSource::finish() {
  skip_ws();
  if (pos_ < text_.size()) fail_at("trailing characters", pos_ + 1);
}

Value parse(std::string_view text) {
  TextSource s(text);
  Value v = s.read_value();
  // read_value() stops right after one value, so this call is what refuses "1 2".
  s.finish();
  return v;
}

}  // namespace zuv::json
