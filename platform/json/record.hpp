#pragma once
// Declarative field tables for records and internally tagged unions.
//
//   const json::Schema<TokenUsage>& json_schema(const TokenUsage*) {
//     static const auto s = json::Record<TokenUsage>("TokenUsage")
//         .field("prompt_tokens", &TokenUsage::prompt_tokens, json::required)
//         .field("cache_read_tokens", &TokenUsage::cache_read_tokens, json::seq_required);
//     return s;
//   }
//
// Writing emits the fields in declaration order. Reading accepts an object
// (keys exact or an alias; unknown keys skipped; a field given twice is
// "duplicate field"; after the object, the first required field missing in
// declaration order is "missing field") or an array of the field values in
// declaration order (a missing element for a required or seq_required field
// is "invalid length i, expected struct Name with N elements"; extra elements
// fail). Any other value is "invalid type: ..., expected struct Name".
// Fields that are not given keep the value of a default-constructed record,
// or of the when_absent() prototype.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/json/codec.hpp"

namespace zuv::json {

namespace opt {
struct Required {};
struct SeqRequired {};
struct SkipIfNone {};
struct Alias {
  std::string_view name;
};
template <class C>
struct Via {};
template <class F>
struct SkipIf {
  F pred;
};
}  // namespace opt

// Missing in an object: "missing field"; missing in an array: "invalid length".
inline constexpr opt::Required required{};
// May be missing from an object (keeps its default) but not from an array.
inline constexpr opt::SeqRequired seq_required{};
// An absent optional is left out instead of being written as null.
inline constexpr opt::SkipIfNone skip_if_none{};
// A second accepted key; errors name the main key.
inline opt::Alias alias(std::string_view name) { return {name}; }
// Reads and writes the field with codec C (for an optional or a list of
// C::type, C applies to the elements).
template <class C>
inline constexpr opt::Via<C> via{};
// Leaves the field out when pred(value) holds.
template <class F>
opt::SkipIf<F> skip_if(F pred) {
  return {std::move(pred)};
}

namespace detail {

template <class M, class C>
struct adapt {
  using type = std::conditional_t<
      std::is_same_v<M, typename C::type>, C,
      std::conditional_t<std::is_same_v<M, std::optional<typename C::type>>, Nullable<C>, ListOf<C>>>;
  static_assert(std::is_same_v<M, typename type::type>, "json::via codec does not fit the field");
};

template <class M, class... O>
struct pick_codec {
  using type = Codec<M>;
};
template <class M, class C, class... O>
struct pick_codec<M, opt::Via<C>, O...> {
  using type = typename adapt<M, C>::type;
};
template <class M, class O1, class... O>
struct pick_codec<M, O1, O...> : pick_codec<M, O...> {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

inline std::string struct_expecting(std::string_view name) { return "struct " + std::string(name); }
inline std::string struct_len_expecting(std::string_view name, std::size_t n) {
  return "struct " + std::string(name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace detail

template <class T>
class Record final : public Schema<T> {
 public:
  explicit Record(std::string_view name)
      : name_(name), expecting_(detail::struct_expecting(name)) {}

  template <class M, class... O>
  Record&& field(std::string_view key, M T::*member, O... opts) && {
    using C = typename detail::pick_codec<M, std::decay_t<O>...>::type;
    Field f;
    f.key = std::string(key);
    f.write = [member](Writer& w, const T& v) { C::write(w, v.*member); };
    f.read = [member](Source& s, T& v) { C::read(s, v.*member); };
    (apply(f, member, opts), ...);
    fields_.push_back(std::move(f));
    if (fields_.size() > 64) throw std::logic_error("json::Record supports at most 64 fields");
    expecting_len_ = detail::struct_len_expecting(name_, fields_.size());
    return std::move(*this);
  }

  // Reading starts from this value instead of a default-constructed record.
  Record&& when_absent(std::function<T()> prototype) && {
    prototype_ = std::move(prototype);
    return std::move(*this);
  }

  const std::string& expecting() const { return expecting_; }

  void write(Writer& w, const T& v) const override {
    w.begin_object();
    write_fields(w, v);
    w.end_object();
  }

  void read(Source& s, T& out) const override {
    init(out);
    Kind k = s.peek();
    if (k == Kind::Object) {
      s.begin_object();
      read_keys(s, out, {}, nullptr);
    } else if (k == Kind::Array) {
      s.begin_array();
      read_positional(s, out);
    } else {
      s.fail_invalid_type(expecting_);
    }
  }

  // ---- used by Tagged ----
  void init(T& out) const {
    if (prototype_) out = prototype_();
  }

  void write_fields(Writer& w, const T& v) const {
    for (const auto& f : fields_) {
      if (f.omit && f.omit(v)) continue;
      w.key(f.key);
      f.write(w, v);
    }
  }

  // After begin_object(). When tag_seen is given, the key `tag` belongs to
  // the caller: it is skipped, and a second one is a duplicate.
  void read_keys(Source& s, T& out, std::string_view tag, bool* tag_seen) const {
    std::uint64_t seen = 0;
    std::string_view key;
    while (s.next_key(key)) {
      if (tag_seen && key == tag) {
        if (*tag_seen) s.fail(duplicate_field(tag));
        *tag_seen = true;
        s.skip();
        continue;
      }
      int idx = find(key);
      if (idx < 0) {
        s.unknown_key(key);
        s.skip();
        continue;
      }
      std::uint64_t bit = std::uint64_t{1} << idx;
      if (seen & bit) s.fail(duplicate_field(fields_[static_cast<std::size_t>(idx)].key));
      seen |= bit;
      fields_[static_cast<std::size_t>(idx)].read(s, out);
    }
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].required && !(seen & (std::uint64_t{1} << i))) s.fail(missing_field(fields_[i].key));
  }

  // After begin_array() (and, for a union, after its tag element).
  void read_positional(Source& s, T& out) const {
    const std::size_t n = fields_.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (!s.next_element()) {
        for (std::size_t j = i; j < n; ++j)
          if (fields_[j].required || fields_[j].seq_required) s.fail(invalid_length(j, expecting_len_));
        return;
      }
      fields_[i].read(s, out);
    }
    if (s.next_element()) s.fail_too_long();
  }

 private:
  struct Field {
    std::string key, alias;
    bool required = false, seq_required = false;
    std::function<bool(const T&)> omit;
    std::function<void(Writer&, const T&)> write;
    std::function<void(Source&, T&)> read;
  };

  template <class M>
  static void apply(Field& f, M T::*, opt::Required) { f.required = true; }
  template <class M>
  static void apply(Field& f, M T::*, opt::SeqRequired) { f.seq_required = true; }
  template <class M>
  static void apply(Field& f, M T::*, opt::Alias a) { f.alias = std::string(a.name); }
  template <class M, class C>
  static void apply(Field&, M T::*, opt::Via<C>) {}
  template <class M>
  static void apply(Field& f, M T::* member, opt::SkipIfNone) {
    static_assert(detail::is_optional<M>::value, "skip_if_none needs an optional field");
    f.omit = [member](const T& v) { return !(v.*member).has_value(); };
  }
  template <class M, class F>
  static void apply(Field& f, M T::* member, opt::SkipIf<F> s) {
    f.omit = [member, pred = std::move(s.pred)](const T& v) { return pred(v.*member); };
  }

  int find(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].key == key || (!fields_[i].alias.empty() && fields_[i].alias == key))
        return static_cast<int>(i);
    return -1;
  }

  std::string name_, expecting_, expecting_len_;
  std::vector<Field> fields_;
  std::function<T()> prototype_;
};

namespace detail {
template <class A, class V>
struct variant_index;
template <class A, class... Ts>
struct variant_index<A, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<A, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i)
      if (same[i]) return i;
    return sizeof...(Ts);
  }();
  static_assert(value < sizeof...(Ts), "type is not an alternative of the variant");
};
std::string describe_value(const Value& v);
}  // namespace detail

// An internally tagged union: an object whose key `tag_key` holds the
// variant's tag and whose other keys are that variant's fields, or an array
// whose first element is the tag. The tag is written first; it may stand
// anywhere when read.
template <class T, class V>
class Tagged final : public Schema<T> {
 public:
  // name: for "invalid type: ..., expected internally tagged enum {name}"
  Tagged(std::string_view name, std::string_view tag_key, V T::*member)
      : tag_key_(tag_key), member_(member), expecting_("internally tagged enum " + std::string(name)) {
    alts_.resize(std::variant_size_v<V>);
  }

  template <class A>
  Tagged&& variant(std::string_view tag, Record<A> record) && {
    constexpr std::size_t idx = detail::variant_index<A, V>::value;
    auto rec = std::make_shared<const Record<A>>(std::move(record));
    Alt& alt = alts_[idx];
    alt.tag = std::string(tag);
    // The functions copy what they need: the builder moves the Tagged around.
    alt.write = [rec, key = tag_key_, t = alt.tag](Writer& w, const V& v) {
      w.begin_object();
      w.key(key);
      w.string(t);
      rec->write_fields(w, std::get<idx>(v));
      w.end_object();
    };
    alt.read_keys = [rec, key = tag_key_](Source& s, V& v, bool* tag_seen) {
      A& a = v.template emplace<idx>();
      rec->init(a);
      rec->read_keys(s, a, key, tag_seen);
    };
    alt.read_positional = [rec](Source& s, V& v) {
      A& a = v.template emplace<idx>();
      rec->init(a);
      rec->read_positional(s, a);
    };
    return std::move(*this);
  }

  Tagged(Tagged&& o) noexcept = default;
  Tagged(const Tagged&) = delete;

  std::string_view tag_of(const T& v) const { return alts_[(v.*member_).index()].tag; }

  void write(Writer& w, const T& v) const override {
    const V& var = v.*member_;
    alts_[var.index()].write(w, var);
  }

  void read(Source& s, T& out) const override {
    V& v = out.*member_;
    Kind k = s.peek();
    if (k == Kind::Array) {
      s.begin_array();
      if (!s.next_element()) s.fail(missing_field(tag_key_));
      read_tag(s).read_positional(s, v);
      return;
    }
    if (k != Kind::Object) s.fail_invalid_type(expecting_);
    if (const Value* cv = s.current()) {
      auto it = cv->find(tag_key_);
      if (it == cv->end()) s.fail(missing_field(tag_key_));
      if (!it->is_string()) s.fail(invalid_type(detail::describe_value(*it), "variant identifier"));
      const Alt& alt = find_alt(s, it->template get_ref<const std::string&>());
      s.begin_object();
      bool seen = false;
      alt.read_keys(s, v, &seen);
      return;
    }
    Source::Mark m;
    s.mark(m);
    s.begin_object();
    std::string_view key;
    bool first = true;
    while (s.next_key(key)) {
      if (key == tag_key_) {
        const Alt& alt = read_tag(s);
        bool seen = true;
        if (!first) {
          // the tag came late: read the object again from its start
          s.reset(m);
          s.begin_object();
          seen = false;
        }
        alt.read_keys(s, v, &seen);
        return;
      }
      first = false;
      s.skip();
    }
    s.fail(missing_field(tag_key_));
  }

 private:
  struct Alt {
    std::string tag;
    std::function<void(Writer&, const V&)> write;
    std::function<void(Source&, V&, bool*)> read_keys;
    std::function<void(Source&, V&)> read_positional;
  };

  std::vector<std::string_view> tags() const {
    std::vector<std::string_view> out;
    for (const auto& a : alts_) out.push_back(a.tag);
    return out;
  }
  const Alt& find_alt(Source& s, std::string_view tag) const {
    for (const auto& a : alts_)
      if (a.tag == tag) return a;
    s.fail(unknown_variant(tag, tags()));
    __builtin_unreachable();  // fail() throws
  }
  const Alt& read_tag(Source& s) const {
    if (s.peek() != Kind::String) s.fail_invalid_type("variant identifier");
    std::string_view tag = s.read_string();
    return find_alt(s, tag);
  }

  std::string tag_key_;
  V T::*member_;
  std::string expecting_;
  std::vector<Alt> alts_;
};

}  // namespace zuv::json
