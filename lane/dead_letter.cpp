/*
 * Keeps failed commands in a bounded list behind one mutex and describes their JSON form. The list
 * sits in a State that copies of the queue share, so push can be const: it changes the State, not
 * the handle.
 */
#include "lane/dead_letter.hpp"

#include "platform/json/json.hpp"
#include "platform/json/rfc3339.hpp"

namespace zuv_lane {

namespace json = zuv::json;

const json::Schema<DeadLetter>& json_schema(const DeadLetter*) {
  using D = DeadLetter;
  // Built on the first call and reused, so the returned reference stays valid.
  static const auto s = json::Record<D>("DeadLetter")
                            .field("command_id", &D::command_id, json::required)
                            .field("command_type", &D::command_type, json::required)
                            .field("lane_id", &D::lane_id, json::required)
                            .field("error", &D::error, json::required)
                            .field("attempts", &D::attempts, json::required)
                            .field("failed_at", &D::failed_at, json::required, json::via<json::Rfc3339>);
  return s;
}

DeadLetterQueue::DeadLetterQueue(std::size_t max_size) : state_(std::make_shared<State>()) {
  // Written only here, before the queue can be shared, which lets max_size() read it without the
  // lock.
  state_->max_size = max_size;
}

void DeadLetterQueue::push(DeadLetter letter) const {
  std::lock_guard lk(state_->mu);
  // One eviction per push; a queue of size 0 keeps the latest letter.
  if (!state_->letters.empty() && state_->letters.size() >= state_->max_size) state_->letters.pop_front();
  state_->letters.push_back(std::move(letter));
}

std::vector<DeadLetter> DeadLetterQueue::list() const {
  std::lock_guard lk(state_->mu);
  // Copied while the lock is held, so later pushes don't alter the caller's list.
  return {state_->letters.begin(), state_->letters.end()};
}

std::size_t DeadLetterQueue::count() const {
  std::lock_guard lk(state_->mu);
  return state_->letters.size();
}

}  // namespace zuv_lane
