#pragma once
// The JSON toolkit in one include: free values, the writer, the strict
// reader, codecs and field tables, and the entry points below.
//
// Errors: every read failure throws JsonError (a zuv::Error) whose message is
// the whole text, such as "missing field `id` at line 1 column 20".
#include <string>
#include <string_view>

#include "platform/json/codec.hpp"
#include "platform/json/error.hpp"
#include "platform/json/fwd.hpp"
#include "platform/json/number.hpp"
#include "platform/json/record.hpp"
#include "platform/json/source.hpp"
#include "platform/json/value.hpp"
#include "platform/json/writer.hpp"

namespace zuv::json {

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

template <class T>
void read(Source& s, T& out) {
  Codec<T>::read(s, out);
}

// Compact text.
template <class T>
std::string to_string(const T& v) {
  std::string out;
  Writer w(out);
  Codec<T>::write(w, v);
  return out;
}

// Indented by two spaces, no final newline.
template <class T>
std::string to_string_pretty(const T& v) {
  std::string out;
  Writer w(out, Writer::Style::Pretty);
  Codec<T>::write(w, v);
  return out;
}

// An in-memory value (its objects order their keys by byte order).
template <class T>
Value to_value(const T& v) {
  Value out;
  Writer w(out);
  Codec<T>::write(w, v);
  return out;
}

// Reads JSON text; only white space may follow the value.
template <class T>
T from_str(std::string_view text) {
  TextSource s(text);
  T out{};
  Codec<T>::read(s, out);
  s.finish();
  return out;
}

template <class T>
T from_value(const Value& v) {
  ValueSource s(v);
  T out{};
  Codec<T>::read(s, out);
  return out;
}

}  // namespace zuv::json
