#pragma once
// The harness's verdict on an event: allow, block, modify, defer or escalate,
// read from an internally tagged object ("decision" holds the tag).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "platform/json/fwd.hpp"

namespace zuv_qlx::protocol {

using zuv::Value;
using Metadata = std::map<std::string, Value>;

struct Decision {
  struct Allow {
    std::optional<Value> modified_payload;
    std::optional<Metadata> metadata;
  };
  struct Block {
    std::string reason;
    std::optional<Metadata> metadata;
  };
  struct Modify {
    Value modified_payload;  // required; null is a present payload
    std::optional<Metadata> metadata;
  };
  struct Defer {
    std::uint64_t retry_after_ms = 0;
    std::optional<std::string> reason;
  };
  struct Escalate {
    std::string reason;
    std::optional<std::string> escalation_target;
  };

  std::variant<Allow, Block, Modify, Defer, Escalate> value;

  static Decision allow() { return {Allow{}}; }

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
};

const zuv::json::Schema<Decision>& json_schema(const Decision*);

// Throws zuv::json::JsonError.
Decision decision_from_value(const Value& v);

// For log lines: `Block { reason: "x", metadata: None }`.
std::string debug(const Decision& d);

}  // namespace zuv_qlx::protocol
