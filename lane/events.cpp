/*
 * Stamps map events with the current UTC time and sends them into a broadcast channel, whose
 * receiver count tells callers whether an event is worth building.
 */
#include "lane/events.hpp"

namespace zuv_lane {

LaneEvent LaneEvent::with_map(std::string event_type, EventMap map) {
  return LaneEvent{std::move(event_type), std::move(map), zuv::platform::now_utc()};
}

EventEmitter::EventEmitter(std::size_t capacity) : tx_(capacity) {}

void EventEmitter::emit(LaneEvent event) const { tx_.send(std::move(event)); }

bool EventEmitter::has_receivers() const { return tx_.receiver_count() != 0; }

zuv::platform::BroadcastReceiver<LaneEvent> EventEmitter::subscribe() const { return tx_.subscribe(); }

}  // namespace zuv_lane
