/*
 * Produces JSON through one set of calls, either appending text to a caller's string or building a
 * Value tree in place. In text mode, before_value() and key() place commas and indents from
 * stack_, first_ and after_key_. In value mode, slot() picks the destination from values_ and
 * pending_key_, and no text is made. Both rely on call order: each begin is paired with its end,
 * and each object member gets its key before its value. dump() and dump_pretty() walk a finished
 * Value through these same calls.
 */
#include "platform/json/writer.hpp"

#include <charconv>
#include <cmath>

#include "platform/json/number.hpp"
#include "platform/json/utf8.hpp"

namespace zuv::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

using detail::utf8_seq_len;

// s itself when it is valid UTF-8, else a copy with U+FFFD for each invalid subpart.
std::string valid_utf8_or_replaced(std::string_view s) {
  // run marks the first byte not yet copied, so stretches of good bytes move in one append and out
  // stays empty until something needs replacing.
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  std::string out;
  const unsigned char* run = p;
  bool replaced = false;
  while (p < end) {
    if (*p < 0x80) { ++p; continue; }
    std::size_t n = utf8_seq_len(p, end);
    if (n) { p += n; continue; }
    if (!replaced) { out.reserve(s.size() + 8); replaced = true; }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out += "\xEF\xBF\xBD";
    // Stepping at least one byte guarantees progress; continuation bytes that follow share the one
    // U+FFFD already written.
    ++p;
    while (p < end && (*p & 0xC0) == 0x80) ++p;
    run = p;
  }
  if (!replaced) return std::string(s);
  out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
  return out;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  const unsigned char* run = p;
  auto flush = [&](const unsigned char* upto) {
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upto - run));
  };
  while (p < end) {
    unsigned char c = *p;
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = utf8_seq_len(p, end);
      if (n) {
        p += n;
        continue;
      }
      flush(p);
      out += "\xEF\xBF\xBD";
      ++p;
      // one replacement per maximal invalid subpart: skip continuation bytes
      while (p < end && (*p & 0xC0) == 0x80) ++p;
      run = p;
      continue;
    }
    // Pending bytes must go out before the escape, or the output would be out of order.
    flush(p);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    ++p;
    run = p;
  }
  flush(p);
  out += '"';
}

Writer::Writer(std::string& out, Style style) : out_(&out), pretty_(style == Style::Pretty) {}

// A non-null target_ is what selects value mode in every method; out_ stays null then. The target
// is held by pointer and must outlive the writer.
Writer::Writer(Value& target) : target_(&target) {}

void Writer::indent() {
  out_->push_back('\n');
  out_->append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
  // key() has already written the comma and indent for this member, so its value follows directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!stack_.empty() && stack_.back() == 'a') {
    if (!first_) out_->push_back(',');
    if (pretty_) indent();
  }
  first_ = false;
}

// The pointers in values_ stay good because only the innermost open container grows; an outer one
// gains elements only after the inner is closed.
Value& Writer::slot() {
  if (values_.empty()) {
    root_written_ = true;
    return *target_;
  }
  Value& top = *values_.back();
  if (top.is_array()) {
    top.push_back(nullptr);
    return top.back();
  }
  return top[pending_key_];
}

void Writer::null() {
  if (target_) { slot() = nullptr; return; }
  before_value();
  out_->append("null");
}

void Writer::boolean(bool b) {
  if (target_) { slot() = b; return; }
  before_value();
  out_->append(b ? "true" : "false");
}

void Writer::u64(std::uint64_t v) {
  if (target_) { slot() = v; return; }
  before_value();
  // The longest results, 18446744073709551615 and -9223372036854775808 in i64(), take 20
  // characters, so to_chars cannot run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
  if (target_) {
    // Non-negative values are stored as unsigned, so 5 has the same number type whether it came
    // through i64() or u64().
    if (v >= 0) slot() = static_cast<std::uint64_t>(v);
    else slot() = v;
    return;
  }
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void Writer::f64(double v) {
  if (target_) {
    if (std::isfinite(v)) slot() = v;
    else slot() = nullptr;
    return;
  }
  before_value();
  if (std::isfinite(v)) append_f64(*out_, v);
  else out_->append("null");
}

void Writer::f32(float v) {
  if (target_) {
    if (std::isfinite(v)) slot() = static_cast<double>(v);
    else slot() = nullptr;
    return;
  }
  before_value();
  if (std::isfinite(v)) append_f32(*out_, v);
  else out_->append("null");
}

void Writer::string(std::string_view s) {
  if (target_) {
    // a Value holds valid UTF-8 only, like every text this library writes
    slot() = valid_utf8_or_replaced(s);
    return;
  }
  before_value();
  append_quoted(*out_, s);
}

void Writer::begin_object() {
  if (target_) {
    // slot() must run before the push, while values_.back() is still the parent.
    Value& v = slot();
    v = Value::object();
    values_.push_back(&v);
    return;
  }
  before_value();
  out_->push_back('{');
  stack_.push_back('o');
  first_ = true;
}

void Writer::key(std::string_view k) {
  if (target_) {
    // One pending key is enough for any nesting: slot() uses it before a nested container can set
    // another.
    pending_key_.assign(k);
    return;
  }
  if (!first_) out_->push_back(',');
  if (pretty_) indent();
  first_ = false;
  append_quoted(*out_, k);
  out_->append(pretty_ ? ": " : ":");
  after_key_ = true;
}

void Writer::end_object() {
  if (target_) { values_.pop_back(); return; }
  stack_.pop_back();
  // The pop comes first so the closing bracket lines up with the parent's level. An empty
  // container still has first_ true and stays on one line as {}.
  if (pretty_ && !first_) indent();
  out_->push_back('}');
  // first_ is shared by all depths: the container just closed counts as an element of its parent,
  // so the next sibling gets a comma.
  first_ = false;
}

void Writer::begin_array() {
  if (target_) {
    Value& v = slot();
    v = Value::array();
    values_.push_back(&v);
    return;
  }
  before_value();
  out_->push_back('[');
  stack_.push_back('a');
  first_ = true;
}

void Writer::end_array() {
  if (target_) { values_.pop_back(); return; }
  stack_.pop_back();
  if (pretty_ && !first_) indent();
  out_->push_back(']');
  first_ = false;
}

void Writer::value(const Value& v) {
  if (target_) { slot() = v; return; }
  switch (v.type()) {
    case Value::value_t::null: null(); break;
    case Value::value_t::boolean: boolean(v.get<bool>()); break;
    case Value::value_t::number_integer: i64(v.get<std::int64_t>()); break;
    case Value::value_t::number_unsigned: u64(v.get<std::uint64_t>()); break;
    case Value::value_t::number_float: f64(v.get<double>()); break;
    case Value::value_t::string: string(v.get_ref<const std::string&>()); break;
    case Value::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      end_array();
      break;
    case Value::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      end_object();
      break;
    case Value::value_t::binary: {
      // Binary data becomes an array of byte numbers: bytes 1 and 255 give [1,255] in compact
      // text.
      begin_array();
      for (auto b : v.get_binary()) u64(b);
      end_array();
      break;
    }
    case Value::value_t::discarded: null(); break;
  }
}

std::string dump(const Value& v) {
  std::string out;
  Writer w(out);
  w.value(v);
  return out;
}

// An object whose "a" holds [1] comes out as {, "a": [ indented by 2, 1 indented by 4, ] by 2 and
// }, each on its own line.
std::string dump_pretty(const Value& v) {
  std::string out;
  Writer w(out, Writer::Style::Pretty);
  w.value(v);
  return out;
}

}  // namespace zuv::json
