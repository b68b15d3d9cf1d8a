#pragma once
// How each C++ type is written and read: Codec<T> with static write/read.
// Built in: bool, text, integers (range-checked, named u8..u64, i32, i64),
// double ("f64"), float ("f32"), the free Value, paths, std::optional (null
// is absent), std::vector, std::map keyed by text or by a named enum, named
// enums, and every type with a json_schema hook (records and tagged unions).
// A field may pick another codec with json::via<C> (e.g. via<Usize>).
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json/fwd.hpp"
#include "platform/json/source.hpp"
#include "platform/json/writer.hpp"

namespace zuv::json {

template <class T>
struct Codec;  // no definition: the type has no JSON form

namespace detail {
std::uint64_t read_unsigned(Source& s, std::uint64_t max, std::string_view name);
std::int64_t read_signed(Source& s, std::int64_t min, std::int64_t max, std::string_view name);
double read_number_as_f64(Source& s, std::string_view name);
void read_text(Source& s, std::string& out, std::string_view expected);
[[noreturn]] void throw_invalid_path();
bool valid_utf8(std::string_view s);
}  // namespace detail

// ---- scalars ------------------------------------------------------------------

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
  static void read(Source& s, bool& out) {
    if (s.peek() != Kind::Bool) s.fail_invalid_type("a boolean");
    out = s.read_bool();
  }
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static void read(Source& s, std::string& out) { detail::read_text(s, out, "a string"); }
};

template <class U, std::uint64_t Max, const char* Name>
struct UnsignedCodec {
  static void write(Writer& w, U v) { w.u64(v); }
  static void read(Source& s, U& out) { out = static_cast<U>(detail::read_unsigned(s, Max, Name)); }
};

namespace names {
inline constexpr char u8[] = "u8", u16[] = "u16", u32[] = "u32", u64[] = "u64", usize[] = "usize",
                      i32[] = "i32", i64[] = "i64";
}

template <> struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t, UINT8_MAX, names::u8> {};
template <> struct Codec<std::uint16_t> : UnsignedCodec<std::uint16_t, UINT16_MAX, names::u16> {};
template <> struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, UINT32_MAX, names::u32> {};
template <> struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, UINT64_MAX, names::u64> {};

template <>
struct Codec<std::int64_t> {
  static void write(Writer& w, std::int64_t v) { w.i64(v); }
  static void read(Source& s, std::int64_t& out) { out = detail::read_signed(s, INT64_MIN, INT64_MAX, names::i64); }
};
template <>
struct Codec<std::int32_t> {
  static void write(Writer& w, std::int32_t v) { w.i64(v); }
  static void read(Source& s, std::int32_t& out) {
    out = static_cast<std::int32_t>(detail::read_signed(s, INT32_MIN, INT32_MAX, names::i32));
  }
};

template <>
struct Codec<double> {
  static void write(Writer& w, double v) { w.f64(v); }
  static void read(Source& s, double& out) { out = detail::read_number_as_f64(s, "f64"); }
};

// A float is written at its own width in text; in a Value it widens to a double.
template <>
struct Codec<float> {
  static void write(Writer& w, float v) { w.f32(v); }
  static void read(Source& s, float& out) { out = static_cast<float>(detail::read_number_as_f64(s, "f32")); }
};

template <>
struct Codec<Value> {
  static void write(Writer& w, const Value& v) { w.value(v); }
  static void read(Source& s, Value& out) { out = s.read_value(); }
};

// A path is a JSON string; writing a path that is not UTF-8 fails.
template <>
struct Codec<std::filesystem::path> {
  static void write(Writer& w, const std::filesystem::path& p) {
    const std::string& s = p.native();
    if (!detail::valid_utf8(s)) detail::throw_invalid_path();
    w.string(s);
  }
  static void read(Source& s, std::filesystem::path& out) {
    std::string text;
    detail::read_text(s, text, "path string");
    out = std::move(text);
  }
};

// ---- codecs a field can pick with json::via<C> ---------------------------------

// A 64-bit count whose error texts name "usize".
struct Usize : UnsignedCodec<std::uint64_t, UINT64_MAX, names::usize> {
  using type = std::uint64_t;
};

// A float written widened to a double also in text (0.7f as 0.699999988079071).
struct F32Wide {
  using type = float;
  static void write(Writer& w, float v) { w.f64(static_cast<double>(v)); }
  static void read(Source& s, float& out) { Codec<float>::read(s, out); }
};

// A text whose error texts name "path string".
struct PathText {
  using type = std::string;
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static void read(Source& s, std::string& out) { detail::read_text(s, out, "path string"); }
};

// ---- named enumerations --------------------------------------------------------

template <class E>
struct EnumNames {
  std::vector<std::pair<E, std::string_view>> entries;

  std::string_view name_of(E e) const {
    for (const auto& [v, n] : entries)
      if (v == e) return n;
    return {};
  }
  const E* find(std::string_view name) const {
    for (const auto& entry : entries)
      if (entry.second == name) return &entry.first;
    return nullptr;
  }
  std::vector<std::string_view> names() const {
    std::vector<std::string_view> out;
    for (const auto& entry : entries) out.push_back(entry.second);
    return out;
  }
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(const E* p) {
  { json_enum_names(p) } -> std::convertible_to<const EnumNames<E>&>;
};

template <NamedEnum E>
const EnumNames<E>& enum_names() {
  return json_enum_names(static_cast<const E*>(nullptr));
}
template <NamedEnum E>
std::string_view enum_name(E e) {
  return enum_names<E>().name_of(e);
}
template <NamedEnum E>
std::optional<E> enum_from_name(std::string_view name) {
  const E* e = enum_names<E>().find(name);
  return e ? std::optional<E>(*e) : std::nullopt;
}

// Read from a string holding the name, or from an object whose one key is the
// name and whose value is null; written as the bare string.
template <NamedEnum E>
struct Codec<E> {
  static void write(Writer& w, E e) { w.string(enum_name(e)); }
  static void read(Source& s, E& out) {
    const auto& names = enum_names<E>();
    Kind k = s.peek();
    if (k == Kind::String) {
      std::string_view n = s.read_string();
      const E* e = names.find(n);
      if (!e) s.fail(unknown_variant(n, names.names()));
      out = *e;
      return;
    }
    if (k != Kind::Object) s.fail_invalid_type("string or map");
    if (const Value* v = s.current(); v && v->size() != 1)
      s.fail(invalid_value(found_map(), "map with a single key"));
    s.begin_object();
    std::string_view key;
    if (!s.next_key(key)) s.fail(invalid_value(found_map(), "map with a single key"));
    const E* e = names.find(key);
    if (!e) s.fail(unknown_variant(key, names.names()));
    out = *e;
    if (s.peek() != Kind::Null) s.fail_invalid_type("unit");
    s.read_null();
    if (s.next_key(key)) s.fail(invalid_value(found_map(), "map with a single key"));
  }
};

// ---- records and unions ---------------------------------------------------------

template <class T>
concept HasSchema = requires(const T* p) {
  { json_schema(p) } -> std::convertible_to<const Schema<T>&>;
};

template <HasSchema T>
struct Codec<T> {
  static const Schema<T>& schema() { return json_schema(static_cast<const T*>(nullptr)); }
  static void write(Writer& w, const T& v) { schema().write(w, v); }
  static void read(Source& s, T& out) { schema().read(s, out); }
};

// ---- containers -----------------------------------------------------------------

template <class C>
struct Nullable {
  using type = std::optional<typename C::type>;
  static void write(Writer& w, const type& v) {
    if (v) C::write(w, *v);
    else w.null();
  }
  static void read(Source& s, type& out) {
    if (s.peek() == Kind::Null) {
      s.read_null();
      out.reset();
      return;
    }
    if (!out) out.emplace();
    C::read(s, *out);
  }
};

template <class C>
struct ListOf {
  using type = std::vector<typename C::type>;
  static void write(Writer& w, const type& v) {
    w.begin_array();
    for (const auto& e : v) C::write(w, e);
    w.end_array();
  }
  static void read(Source& s, type& out) {
    if (s.peek() != Kind::Array) s.fail_invalid_type("a sequence");
    out.clear();
    s.begin_array();
    while (s.next_element()) {
      out.emplace_back();
      C::read(s, out.back());
    }
  }
};

template <class T>
struct Plain : Codec<T> {
  using type = T;
};

template <class T>
struct Codec<std::optional<T>> : Nullable<Plain<T>> {};

template <class T>
struct Codec<std::vector<T>> : ListOf<Plain<T>> {};

template <class K>
concept MapKey = std::same_as<K, std::string> || NamedEnum<K>;

template <MapKey K, class V>
struct Codec<std::map<K, V>> {
  static void write(Writer& w, const std::map<K, V>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      if constexpr (std::is_same_v<K, std::string>) w.key(k);
      else w.key(enum_name(k));
      Codec<V>::write(w, v);
    }
    w.end_object();
  }
  static void read(Source& s, std::map<K, V>& out) {
    if (s.peek() != Kind::Object) s.fail_invalid_type("a map");
    out.clear();
    s.begin_object();
    std::string_view key;
    while (s.next_key(key)) {
      K k{};
      if constexpr (std::is_same_v<K, std::string>) {
        k.assign(key);
      } else {
        const K* e = enum_names<K>().find(key);
        if (!e) s.fail(unknown_variant(key, enum_names<K>().names()));
        k = *e;
      }
      V v{};
      Codec<V>::read(s, v);
      out.insert_or_assign(std::move(k), std::move(v));
    }
  }
};

}  // namespace zuv::json
