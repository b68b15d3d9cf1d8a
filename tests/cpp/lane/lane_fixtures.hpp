#pragma once
// Commands and event readers shared by the lane queue tests.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "lane/command.hpp"
#include "lane/events.hpp"
#include "platform/await.hpp"
#include "platform/channel.hpp"

namespace zuv_lane::testing {

// A command whose work is a function of its cancellation token. The work may
// block (at a gate), so it runs on the blocking pool.
class FnCommand : public Command {
 public:
  using Fn = std::function<zuv::Value(const zuv::platform::CancellationToken&)>;
  FnCommand(std::string type, Fn fn) : type_(std::move(type)), fn_(std::move(fn)) {}
  zuv::platform::Async<zuv::Value> execute(const zuv::platform::CancellationToken& cancel) override {
    co_return co_await zuv::platform::on_blocking_pool([this, &cancel] { return fn_(cancel); });
  }
  std::string command_type() const override { return type_; }

 private:
  std::string type_;
  Fn fn_;
};

inline std::unique_ptr<Command> instant(zuv::Value v = zuv::Value::object(), std::string type = "instant") {
  return std::make_unique<FnCommand>(std::move(type), [v](const auto&) { return v; });
}

inline std::unique_ptr<Command> failing(std::string message, std::shared_ptr<std::atomic<int>> runs = nullptr) {
  return std::make_unique<FnCommand>("failing", [message, runs](const auto&) -> zuv::Value {
    if (runs) ++*runs;
    throw LaneError::command_error(message);
  });
}

// A gate that commands wait at until the test opens it.
struct Gate {
  zuv::platform::CancellationToken open;
  std::unique_ptr<Command> command(zuv::Value v = 1) {
    return std::make_unique<FnCommand>("gated", [open = open, v](const auto&) {
      open.wait(zuv::platform::deadline_after(std::chrono::seconds(10)));
      return v;
    });
  }
};

// One event as the tests compare it: "type lane_id [attempt]".
inline std::string describe(const LaneEvent& e) {
  std::string out = e.event_type;
  if (const auto* m = std::get_if<EventMap>(&e.payload)) {
    if (auto it = m->find("lane_id"); it != m->end()) out += " " + it->second.get<std::string>();
    if (auto it = m->find("attempt"); it != m->end()) out += " " + std::to_string(it->second.get<std::uint64_t>());
  }
  return out;
}

// Reads events until one of type `until` arrives (or 5 s pass).
inline std::vector<LaneEvent> read_until(zuv::platform::BroadcastReceiver<LaneEvent>& rx, const std::string& until,
                                         int count = 1) {
  std::vector<LaneEvent> out;
  auto deadline = zuv::platform::deadline_after(std::chrono::seconds(5));
  while (count > 0) {
    auto r = rx.recv(deadline);
    if (!r) {
      ADD_FAILURE() << "no " << until << " event; status " << zuv::platform::recv_status_text(r.status);
      break;
    }
    if (r->event_type == until) --count;
    out.push_back(std::move(*r));
  }
  return out;
}

inline std::vector<std::string> describe_all(const std::vector<LaneEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

// Blocks for the command's outcome (5 s at most).
inline CommandResult await(zuv::platform::OneshotReceiver<CommandResult>& rx) {
  auto r = rx.recv(zuv::platform::deadline_after(std::chrono::seconds(5)));
  if (!r) {
    ADD_FAILURE() << "no result: " << zuv::platform::recv_status_text(r.status);
    return LaneError::other("no result");
  }
  return std::move(*r);
}

}  // namespace zuv_lane::testing
