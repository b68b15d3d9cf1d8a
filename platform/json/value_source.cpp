/*
 * Walks a nlohmann value already in memory and offers it through the same pull calls as JSON text.
 * cur_ points at the one value that may be read next, and taking it clears the pointer; next_key()
 * and next_element() set it again from the innermost frame of stack_. The tree is walked by
 * pointer, so it must outlive the source and the string views handed out.
 */
#include "platform/json/source.hpp"

namespace zuv::json {

const Value& ValueSource::take() {
  if (!cur_) throw JsonError("no value to read here");
  const Value* v = cur_;
  cur_ = nullptr;
  return *v;
}

Kind ValueSource::peek() {
  if (!cur_) throw JsonError("no value to read here");
  switch (cur_->type()) {
    case Value::value_t::boolean: return Kind::Bool;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return Kind::Number;
    case Value::value_t::string: return Kind::String;
    case Value::value_t::array: return Kind::Array;
    case Value::value_t::object: return Kind::Object;
    default: return Kind::Null;
  }
}

void ValueSource::read_null() { take(); }

bool ValueSource::read_bool() { return take().get<bool>(); }

Number ValueSource::read_number() {
  const Value& v = take();
  Number n;
  switch (v.type()) {
    case Value::value_t::number_unsigned:
      n.type = Number::Type::Unsigned;
      n.u = v.get<std::uint64_t>();
      break;
    case Value::value_t::number_integer: {
      auto i = v.get<std::int64_t>();
      // A non-negative value stored as signed, such as one built from the int 5, is reported as
      // Unsigned, so Signed stays strictly negative as it is for text.
      if (i >= 0) {
        n.type = Number::Type::Unsigned;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.type = Number::Type::Signed;
        n.i = i;
      }
      break;
    }
    default:
      n.type = Number::Type::Float;
      n.f = v.get<double>();
  }
  return n;
}

std::string_view ValueSource::read_string() { return take().get_ref<const std::string&>(); }

void ValueSource::begin_object() {
  const Value& v = take();
  stack_.push_back(Frame{&v, v.cbegin()});
}

bool ValueSource::next_key(std::string_view& key) {
  Frame& f = stack_.back();
  if (f.it == f.container->cend()) {
    stack_.pop_back();
    return false;
  }
  key = f.it.key();
  cur_ = &f.it.value();
  ++f.it;
  return true;
}

void ValueSource::begin_array() {
  const Value& v = take();
  stack_.push_back(Frame{&v, v.cbegin()});
}

bool ValueSource::next_element() {
  Frame& f = stack_.back();
  if (f.it == f.container->cend()) {
    stack_.pop_back();
    return false;
  }
  cur_ = &*f.it;
  ++f.it;
  return true;
}

void ValueSource::fail_too_long() {
  // The length is the container's full size, not the number of elements read so far.
  fail(invalid_length(stack_.back().container->size(), "fewer elements in array"));
}

// Dropping the pointer is enough: the frame's iterator has already moved on, so the subtree is not
// walked.
void ValueSource::skip() { take(); }

Value ValueSource::read_value() { return take(); }

void ValueSource::fail(const std::string& message) { throw JsonError(message); }

}  // namespace zuv::json

namespace zuv::json::detail {
std::string describe_value(const Value& v) {
  ValueSource s(v);
  return s.describe_next();
}
}  // namespace zuv::json::detail
