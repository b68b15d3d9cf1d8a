#pragma once
// Lane events and their emitter. The emitter is the sending side of a
// broadcast channel: clones send into one channel, a send never waits, an
// event nobody listens to is dropped, and a receiver that falls more than the
// capacity behind loses the oldest events.
#include <cstddef>
#include <map>
#include <string>
#include <variant>

#include "platform/channel.hpp"
#include "platform/json/value.hpp"
#include "platform/time.hpp"

namespace zuv_lane {

using zuv::Value;

using EventMap = std::map<std::string, Value>;
// No data, a text, or a map of named JSON values (what the queue sends).
using EventPayload = std::variant<std::monostate, std::string, EventMap>;

struct LaneEvent {
  std::string event_type;
  EventPayload payload;
  zuv::platform::SystemTime timestamp{};

  // The map form, stamped with the current time.
  static LaneEvent with_map(std::string event_type, EventMap map);
};

class EventEmitter {
 public:
  // capacity >= 1: events kept for each receiver.
  explicit EventEmitter(std::size_t capacity);

  void emit(LaneEvent event) const;
  // False when no one listens, so the caller can skip building an event.
  bool has_receivers() const;
  // A receiver of the events sent from now on.
  zuv::platform::BroadcastReceiver<LaneEvent> subscribe() const;

 private:
  zuv::platform::BroadcastSender<LaneEvent> tx_;
};

}  // namespace zuv_lane
