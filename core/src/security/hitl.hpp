#pragma once
// Human-in-the-loop confirmation: the settings of the feature, a person's
// answer, and the interface through which the agent loop asks for one.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/channel.hpp"
#include "platform/json/fwd.hpp"
#include "queue/queue.hpp"

namespace zuv::hitl {

// What an unanswered confirmation becomes.
enum class TimeoutAction { Reject, AutoApprove };

struct ConfirmationPolicy {
  bool enabled = false;                     // for the provider
  std::uint64_t default_timeout_ms = 0;     // how long the loop waits for an answer
  TimeoutAction timeout_action = TimeoutAction::Reject;
  std::set<queue::SessionLane> yolo_lanes;  // for the provider
  bool operator==(const ConfirmationPolicy&) const = default;
};

struct ConfirmationResponse {
  bool approved = false;
  std::optional<std::string> reason;  // passed on to the model on rejection
  bool operator==(const ConfirmationResponse&) const = default;
};

// Supplied by a host; the library holds no implementation. Operations may
// block; they are called from the agent loop's task.
class ConfirmationProvider {
 public:
  virtual ~ConfirmationProvider() = default;
  // Whether a call of this tool needs a person's decision.
  virtual bool requires_confirmation(const std::string& tool_name) = 0;
  // Starts a request; exactly one answer arrives on the receiver, or the
  // provider drops the sending end.
  virtual platform::OneshotReceiver<ConfirmationResponse> request_confirmation(const std::string& tool_call_id,
                                                                              const std::string& tool_name,
                                                                              const Value& arguments) = 0;
  // Delivers a person's answer to the pending request of that call; false
  // when none is pending.
  virtual bool submit_response(const std::string& tool_call_id, ConfirmationResponse response) = 0;
  // A copy of the current policy.
  virtual ConfirmationPolicy policy() = 0;
  virtual void set_policy(ConfirmationPolicy policy) = 0;
  // Called after the loop's own wait timed out, before it applies timeout_action.
  virtual void check_timeouts() = 0;
};

// JSON forms: TimeoutAction as "Reject" / "AutoApprove" (also read from a
// one-key object whose value is null); the policy as an object of its four
// keys in field order, each required (or an array of the four values), with
// yolo_lanes as an array of lane names. Read failures throw json::JsonError.
const json::EnumNames<TimeoutAction>& json_enum_names(const TimeoutAction*);
const json::Schema<ConfirmationPolicy>& json_schema(const ConfirmationPolicy*);

}  // namespace zuv::hitl
