#pragma once
// JSON output, either as text (compact, or pretty with 2-space indents and no
// final newline) or as an in-memory Value. Records call the same methods for
// both, so one field table serves every form.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/value.hpp"

namespace zuv::json {

class Writer {
 public:
  enum class Style { Compact, Pretty };

  explicit Writer(std::string& out, Style style = Style::Compact);
  explicit Writer(Value& target);  // builds an in-memory value into target
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool builds_value() const noexcept { return target_ != nullptr; }

  void null();
  void boolean(bool b);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void f64(double v);  // shortest round trip; non-finite as null
  // At the float's own width in text ("0.8"); widened to a double in a Value,
  // whose text then shows the double (0.800000011920929).
  void f32(float v);
  // Invalid UTF-8 is written with U+FFFD in its place: writing never fails.
  void string(std::string_view s);
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();
  void value(const Value& v);

 private:
  void before_value();
  void indent();
  Value& slot();  // value mode: where the next value goes

  std::string* out_ = nullptr;
  Value* target_ = nullptr;
  bool pretty_ = false;
  bool first_ = true;       // no element written yet in the open container
  bool after_key_ = false;  // a key was just written
  std::vector<char> stack_;  // 'o' / 'a' per open container
  std::vector<Value*> values_;  // value mode: open containers
  std::string pending_key_;
  bool root_written_ = false;
};

// Appends s as a JSON string literal (with quotes).
void append_quoted(std::string& out, std::string_view s);

// Text of a free value, compact or pretty; floats in the shortest form.
std::string dump(const Value& v);
std::string dump_pretty(const Value& v);

}  // namespace zuv::json
