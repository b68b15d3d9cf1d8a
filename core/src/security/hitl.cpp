/*
 * Converts the confirmation settings to and from JSON. The policy's schema handles the plain
 * members itself and hands yolo_lanes to LaneSet, which checks for an array and then reads it lane
 * by lane. Bad input ends in one of the source's fail calls, and the code after such a call relies
 * on it not returning.
 */
#include "security/hitl.hpp"

#include "platform/json/json.hpp"

namespace zuv::hitl {

namespace {

// These spellings must match the ones session_lane_name writes, or read_lane would refuse what
// write produced.
const json::EnumNames<queue::SessionLane>& lane_names() {
  static const json::EnumNames<queue::SessionLane> names{{{queue::SessionLane::Control, "Control"},
                                                          {queue::SessionLane::Query, "Query"},
                                                          {queue::SessionLane::Execute, "Execute"},
                                                          {queue::SessionLane::Generate, "Generate"}}};
  return names;
}

// A set of lanes as an array of lane names; duplicates collapse on reading.
struct LaneSet {
  using type = std::set<queue::SessionLane>;

  static void write(json::Writer& w, const type& lanes) {
    w.begin_array();
    // The set iterates in enum order, so a set filled with Generate and then Query is written as
    // ["Query", "Generate"].
    for (queue::SessionLane lane : lanes) w.string(queue::session_lane_name(lane));
    w.end_array();
  }

  static void read(json::Source& s, type& out) {
    if (s.peek() != json::Kind::Array) s.fail_invalid_type("a sequence");
    // Drops earlier contents, so an empty array yields an empty set.
    out.clear();
    s.begin_array();
    while (s.next_element()) out.insert(read_lane(s));
  }

  // A lane name, or an object whose one key is a lane name with a null value.
  static queue::SessionLane read_lane(json::Source& s) {
    const auto& names = lane_names();
    json::Kind k = s.peek();
    if (k == json::Kind::String) {
      std::string_view n = s.read_string();
      const queue::SessionLane* lane = names.find(n);
      if (!lane) s.fail(json::unknown_variant(n, names.names()));
      return *lane;
    }
    if (k != json::Kind::Object) s.fail_invalid_type("string or map");
    // When the source can show the whole value, a wrong key count is reported before any key is
    // examined. When current() gives null, the two next_key checks below catch an empty object and
    // a second key.
    if (const Value* v = s.current(); v && v->size() != 1)
      s.fail(json::invalid_value(json::found_map(), "map with a single key"));
    s.begin_object();
    std::string_view key;
    if (!s.next_key(key)) s.fail(json::invalid_value(json::found_map(), "map with a single key"));
    const queue::SessionLane* lane = names.find(key);
    if (!lane) s.fail(json::unknown_variant(key, names.names()));
    queue::SessionLane result = *lane;
    if (s.peek() != json::Kind::Null) s.fail_invalid_type("unit");
    s.read_null();
    if (s.next_key(key)) s.fail(json::invalid_value(json::found_map(), "map with a single key"));
    return result;
  }
};

}  // namespace

const json::EnumNames<TimeoutAction>& json_enum_names(const TimeoutAction*) {
  static const json::EnumNames<TimeoutAction> names{
      {{TimeoutAction::Reject, "Reject"}, {TimeoutAction::AutoApprove, "AutoApprove"}}};
  return names;
}

const json::Schema<ConfirmationPolicy>& json_schema(const ConfirmationPolicy*) {
  // json::via sends yolo_lanes through LaneSet in both directions, which also lets a lane be read
  // from its one-key object form.
  static const auto schema =
      json::Record<ConfirmationPolicy>("ConfirmationPolicy")
          .field("enabled", &ConfirmationPolicy::enabled, json::required)
          .field("default_timeout_ms", &ConfirmationPolicy::default_timeout_ms, json::required)
          .field("timeout_action", &ConfirmationPolicy::timeout_action, json::required)
          .field("yolo_lanes", &ConfirmationPolicy::yolo_lanes, json::required, json::via<LaneSet>);
  return schema;
}

}  // namespace zuv::hitl
