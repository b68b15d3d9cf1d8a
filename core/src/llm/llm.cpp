/*
 * Makes a stream of events that are already at hand: the first poll moves them all out and ends
 * it.
 */
#include "llm/llm.hpp"

namespace zuv::llm {

namespace {

class EventsSource final : public LlmStream::Source {
 public:
  explicit EventsSource(std::vector<StreamEvent> events) : events_(std::move(events)) {}
  bool poll(std::vector<StreamEvent>& out) override {
    for (auto& ev : events_) out.push_back(std::move(ev));
    events_.clear();
    ended_ = true;
    return true;
  }
  // Next does not get here, as poll() always returns true; giving `h` back would resume the reader
  // at once.
  std::coroutine_handle<> wait(std::coroutine_handle<> h, std::vector<StreamEvent>&) override { return h; }
  bool ended() const override { return ended_; }

 private:
  std::vector<StreamEvent> events_;
  bool ended_ = false;
};

}  // namespace

LlmStream LlmStream::of(std::vector<StreamEvent> events) {
  return LlmStream(std::make_unique<EventsSource>(std::move(events)));
}

}  // namespace zuv::llm
