#pragma once
// What a header needs to declare that a type has a JSON form:
//
//   struct TokenUsage { ... };
//   const zuv::json::Schema<TokenUsage>& json_schema(const TokenUsage*);
//
// The definition (a zuv::json::Record or zuv::json::Tagged built once) lives
// in the .cpp file, which includes "platform/json/json.hpp".
#include "platform/json/value.hpp"

namespace zuv::json {

class Writer;
class Source;

// The JSON form of a record type; implemented by Record<T> and Tagged<T, V>.
template <class T>
class Schema {
 public:
  virtual ~Schema() = default;
  virtual void write(Writer& w, const T& value) const = 0;
  virtual void read(Source& s, T& out) const = 0;
};

// Names of a unit-only enumeration, written as a bare string:
//   const zuv::json::EnumNames<StorageBackend>& json_enum_names(const StorageBackend*);
template <class E>
struct EnumNames;

}  // namespace zuv::json
