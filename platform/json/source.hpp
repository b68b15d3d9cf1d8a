#pragma once
// Pull-style JSON input for the typed readers: either JSON text (strict,
// with positions, duplicate keys visible and a nesting limit of 127 levels)
// or an in-memory Value. Readers ask for the next value's kind and take it;
// every failure is a JsonError thrown through fail().
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/value.hpp"

namespace zuv::json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Number {
  enum class Type : std::uint8_t { Unsigned, Signed, Float };
  Type type = Type::Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Signed (always negative)
  double f = 0;         // Float
  double as_double() const {
    return type == Type::Unsigned ? static_cast<double>(u)
           : type == Type::Signed ? static_cast<double>(i)
                                  : f;
  }
};

class Source {
 public:
  virtual ~Source() = default;

  // True when reading JSON text: errors then carry " at line L column C".
  virtual bool is_text() const noexcept = 0;

  virtual Kind peek() = 0;
  virtual void read_null() = 0;
  virtual bool read_bool() = 0;
  virtual Number read_number() = 0;
  // The view stays valid until the next call on the source.
  virtual std::string_view read_string() = 0;

  // Objects: begin_object(), then next_key() until it gives false (the end
  // is consumed then). After each key, exactly one value must be read or
  // skipped. The key view stays valid until that value is read.
  virtual void begin_object() = 0;
  virtual bool next_key(std::string_view& key) = 0;
  // Arrays: begin_array(), then next_element() before each element; false
  // at the end (consumed).
  virtual void begin_array() = 0;
  virtual bool next_element() = 0;
  // A positional record has read all its fields and next_element() said more
  // follow: text fails with "trailing characters", a Value with
  // "invalid length N, expected fewer elements in array".
  [[noreturn]] virtual void fail_too_long() = 0;

  virtual void skip() = 0;
  virtual Value read_value() = 0;

  // A record reader is passing over `key` (just read by next_key), which
  // names none of its fields; its value is skipped next.
  virtual void unknown_key(std::string_view /*key*/) {}

  [[noreturn]] virtual void fail(const std::string& message) = 0;

  // With an in-memory source, the value that the next read takes; else null.
  virtual const Value* current() const { return nullptr; }

  // Text sources can go back to a value they have already passed (to find
  // a tag that does not come first, or to re-check a value that failed).
  struct Mark {
    std::size_t pos = 0;
    int depth = 0;
    bool open = false;
  };
  virtual bool mark(Mark&) const { return false; }
  virtual void reset(const Mark&) {}

  // The "found" text of the next value, consuming it when it is a scalar.
  std::string describe_next();
  [[noreturn]] void fail_invalid_type(std::string_view expected);
};

// Reads JSON text.
class TextSource final : public Source {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  bool is_text() const noexcept override { return true; }
  Kind peek() override;
  void read_null() override;
  bool read_bool() override;
  Number read_number() override;
  std::string_view read_string() override;
  void begin_object() override;
  bool next_key(std::string_view& key) override;
  void begin_array() override;
  bool next_element() override;
  [[noreturn]] void fail_too_long() override;
  void skip() override;
  Value read_value() override;
  [[noreturn]] void fail(const std::string& message) override;
  bool mark(Mark& m) const override;
  void reset(const Mark& m) override;

  // After the top-level value: only white space may follow.
  void finish();

 private:
  [[noreturn]] void fail_at(const std::string& message, std::size_t pos);
  void skip_ws();
  char peek_char();  // after white space; 0 at the end
  void enter();
  void expect_literal(std::string_view word);
  std::string_view parse_string(std::string& scratch);
  Number parse_number();
  void skip_string();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool open_ = false;  // the last token consumed opened a container
  std::string scratch_, key_scratch_;
};

// Reads an in-memory value; positions are not reported, nesting is not limited.
class ValueSource final : public Source {
 public:
  explicit ValueSource(const Value& v) : cur_(&v) {}

  // Told of every key a record reader passes over, with the object holding it
  // (a node of the value read), so that a caller can say where it came from.
  using UnknownKeyObserver = std::function<void(const Value& object, std::string_view key)>;
  void observe_unknown_keys(UnknownKeyObserver f) { unknown_ = std::move(f); }
  void unknown_key(std::string_view key) override {
    if (unknown_ && !stack_.empty()) unknown_(*stack_.back().container, key);
  }

  bool is_text() const noexcept override { return false; }
  Kind peek() override;
  void read_null() override;
  bool read_bool() override;
  Number read_number() override;
  std::string_view read_string() override;
  void begin_object() override;
  bool next_key(std::string_view& key) override;
  void begin_array() override;
  bool next_element() override;
  [[noreturn]] void fail_too_long() override;
  void skip() override;
  Value read_value() override;
  [[noreturn]] void fail(const std::string& message) override;
  const Value* current() const override { return cur_; }

 private:
  const Value& take();
  struct Frame {
    const Value* container;
    Value::const_iterator it;
  };
  const Value* cur_;
  std::vector<Frame> stack_;
  UnknownKeyObserver unknown_;
};

// Parses JSON text into a free value (a repeated key: the later member wins).
Value parse(std::string_view text);

}  // namespace zuv::json
