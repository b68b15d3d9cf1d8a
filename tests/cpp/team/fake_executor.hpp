#pragma once
// An AgentExecutor answering from a function and recording every prompt;
// callable from several threads.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/await.hpp"
#include "team/runner.hpp"

namespace zuv::agent_teams::test {

class FakeExecutor final : public AgentExecutor {
 public:
  explicit FakeExecutor(std::function<std::string(const std::string&)> answer) : answer_(std::move(answer)) {}
  // The answer may block: it runs on the blocking pool.
  platform::Async<std::string> execute(std::string prompt) override {
    {
      std::lock_guard lk(mu_);
      prompts_.push_back(prompt);
    }
    co_return co_await platform::on_blocking_pool([&] { return answer_(prompt); });
  }
  std::vector<std::string> prompts() const {
    std::lock_guard lk(mu_);
    return prompts_;
  }

 private:
  std::function<std::string(const std::string&)> answer_;
  mutable std::mutex mu_;
  std::vector<std::string> prompts_;
};

inline std::shared_ptr<FakeExecutor> answering(std::string text) {
  return std::make_shared<FakeExecutor>([text](const std::string&) { return text; });
}

}  // namespace zuv::agent_teams::test
