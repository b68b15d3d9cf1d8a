#pragma once
// Commands that failed for good, kept in memory with a bound: a push into a
// full queue drops the oldest letter. Copies of a DeadLetterQueue share one queue.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/json/fwd.hpp"
#include "platform/time.hpp"

namespace zuv_lane {

struct DeadLetter {
  std::string command_id;
  std::string command_type;
  std::string lane_id;
  std::string error;        // display text of the last error
  std::uint32_t attempts = 0;  // executions made, the last one included
  zuv::platform::SystemTime failed_at{};

  bool operator==(const DeadLetter&) const = default;
};
// Six keys in field order, all required; failed_at in RFC 3339 UTC.
const zuv::json::Schema<DeadLetter>& json_schema(const DeadLetter*);

class DeadLetterQueue {
 public:
  explicit DeadLetterQueue(std::size_t max_size);

  void push(DeadLetter letter) const;
  std::vector<DeadLetter> list() const;  // oldest first
  std::size_t count() const;
  std::size_t max_size() const { return state_->max_size; }

 private:
  struct State {
    std::mutex mu;
    std::deque<DeadLetter> letters;
    std::size_t max_size = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace zuv_lane
