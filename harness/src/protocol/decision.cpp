/*
 * Reads a harness decision from JSON and renders one as a line of text. The schema ties each tag
 * to one alternative of the variant, and decision_from_value reads by that schema. In the other
 * direction, debug visits the alternative held and formats its two fields through the show
 * overloads. A new alternative needs both a schema entry and a visitor overload; the compiler
 * insists only on the overload.
 */
#include "harness/src/protocol/decision.hpp"

#include <fmt/format.h>

#include "platform/json/json.hpp"
#include "platform/text.hpp"

namespace zuv_qlx::protocol {

namespace json = zuv::json;
using D = Decision;

// The pointer is never read: its type alone selects this overload among the json_schema functions.
const json::Schema<Decision>& json_schema(const Decision*) {
  // Built once, on the first call, and kept for the program's life, so the returned reference
  // stays valid. An object with "decision" set to "block" and "reason" set to "x" becomes a Block
  // whose metadata is empty.
  static const auto s =
      json::Tagged<Decision, decltype(Decision::value)>("Decision", "decision", &Decision::value)
          .variant("allow", json::Record<D::Allow>("variant Decision::Allow")
                                .field("modified_payload", &D::Allow::modified_payload, json::seq_required)
                                .field("metadata", &D::Allow::metadata, json::seq_required))
          .variant("block", json::Record<D::Block>("variant Decision::Block")
                                .field("reason", &D::Block::reason, json::required)
                                .field("metadata", &D::Block::metadata, json::seq_required))
          .variant("modify", json::Record<D::Modify>("variant Decision::Modify")
                                 .field("modified_payload", &D::Modify::modified_payload, json::required)
                                 .field("metadata", &D::Modify::metadata, json::seq_required))
          .variant("defer", json::Record<D::Defer>("variant Decision::Defer")
                                .field("retry_after_ms", &D::Defer::retry_after_ms, json::required)
                                .field("reason", &D::Defer::reason, json::seq_required))
          .variant("escalate", json::Record<D::Escalate>("variant Decision::Escalate")
                                   .field("reason", &D::Escalate::reason, json::required)
                                   .field("escalation_target", &D::Escalate::escalation_target,
                                          json::seq_required));
  return s;
}

Decision decision_from_value(const Value& v) { return json::from_value<Decision>(v); }

namespace {

std::string show(const Value& v) { return json::dump(v); }
std::string show(const std::string& s) { return zuv::platform::debug_quoted(s); }
std::string show(const Metadata& m) { return json::dump(Value(m)); }
// The overload for std::string has to stay above this template: argument-dependent lookup searches
// that type's own namespace, not this one, so a later declaration would not be found.
template <class T>
std::string show(const std::optional<T>& o) {
  // An optional that holds a JSON null prints as Some(null), which keeps it distinct from an empty
  // one, printed as None.
  return o ? "Some(" + show(*o) + ")" : "None";
}
std::string show(std::uint64_t n) { return std::to_string(n); }

std::string member_pair(std::string_view kind, std::string_view k1, const std::string& v1, std::string_view k2,
                        const std::string& v2) {
  // Doubled braces are fmt's escape for literal ones. A Defer of 500 without a reason prints as
  // Defer { retry_after_ms: 500, reason: None }.
  return fmt::format("{} {{ {}: {}, {}: {} }}", kind, k1, v1, k2, v2);
}

}  // namespace

std::string debug(const Decision& d) {
  struct V {
    std::string operator()(const D::Allow& a) const {
      return member_pair("Allow", "modified_payload", show(a.modified_payload), "metadata", show(a.metadata));
    }
    std::string operator()(const D::Block& b) const {
      return member_pair("Block", "reason", show(b.reason), "metadata", show(b.metadata));
    }
    std::string operator()(const D::Modify& m) const {
      return member_pair("Modify", "modified_payload", show(m.modified_payload), "metadata", show(m.metadata));
    }
    std::string operator()(const D::Defer& f) const {
      return member_pair("Defer", "retry_after_ms", show(f.retry_after_ms), "reason", show(f.reason));
    }
    std::string operator()(const D::Escalate& e) const {
      return member_pair("Escalate", "reason", show(e.reason), "escalation_target", show(e.escalation_target));
    }
  };
  return std::visit(V{}, d.value);
}

}  // namespace zuv_qlx::protocol
