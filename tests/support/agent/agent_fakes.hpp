#pragma once
// Collaborators of the agent loop for tests: a recording hook executor with
// scripted answers, a permission table, a scripted confirmation provider and
// a memory store that fails on demand.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "security/hitl.hpp"
#include "hooks/hooks.hpp"
#include "memory/memory_store.hpp"
#include "security/security.hpp"

namespace zuv::testing {

// Records every fired event; answers by event type (Continue by default),
// optionally after a delay.
class RecordingHooks : public hooks::HookExecutor {
 public:
  void answer(hooks::HookEventType type, hooks::HookResult result);
  void delay(std::chrono::milliseconds d) { delay_ = d; }

  std::string debug() const override { return "RecordingHooks"; }
  platform::Async<hooks::HookResult> fire(hooks::HookEvent event) override;

  std::vector<hooks::HookEvent> events() const;
  std::vector<hooks::HookEvent> events_of(hooks::HookEventType type) const;
  // Copies of the payloads of one kind, in firing order.
  template <class P>
  std::vector<P> payloads() const {
    std::lock_guard lk(mu_);
    std::vector<P> out;
    for (const auto& e : events_)
      if (const P* p = e.template get<P>()) out.push_back(*p);
    return out;
  }
  // Waits until `n` events of the type were fired; false at the time-out.
  bool wait_for(hooks::HookEventType type, std::size_t n, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<hooks::HookEvent> events_;
  std::map<hooks::HookEventType, hooks::HookResult> answers_;
  std::chrono::milliseconds delay_{0};
};

// Decides by tool name; other tools get the default.
class TablePermissions : public permissions::PermissionChecker {
 public:
  explicit TablePermissions(permissions::PermissionDecision fallback = permissions::PermissionDecision::Allow)
      : fallback_(fallback) {}
  TablePermissions& set(const std::string& tool, permissions::PermissionDecision d) {
    table_[tool] = d;
    return *this;
  }
  using PermissionChecker::check;
  permissions::PermissionDecision check(std::string_view tool_name, const Value& arguments,
                                        const std::filesystem::path& workspace) const override;

 private:
  std::map<std::string, permissions::PermissionDecision, std::less<>> table_;
  permissions::PermissionDecision fallback_;
};

// Answers every request the scripted way and records what it was asked.
class ScriptedConfirmation : public hitl::ConfirmationProvider {
 public:
  enum class Mode { Approve, Reject, Close, Silent };

  bool needs_confirmation = true;
  Mode mode = Mode::Approve;
  std::optional<std::string> reason;
  hitl::ConfirmationPolicy current;

  bool requires_confirmation(const std::string& tool_name) override;
  platform::OneshotReceiver<hitl::ConfirmationResponse> request_confirmation(const std::string& tool_call_id,
                                                                            const std::string& tool_name,
                                                                            const Value& arguments) override;
  bool submit_response(const std::string& tool_call_id, hitl::ConfirmationResponse response) override;
  hitl::ConfirmationPolicy policy() override { return current; }
  void set_policy(hitl::ConfirmationPolicy p) override { current = std::move(p); }
  void check_timeouts() override { ++timeout_checks; }

  std::atomic<int> timeout_checks{0};
  std::vector<std::string> requested;  // tool names, in order

 private:
  std::mutex mu_;
  std::vector<platform::OneshotSender<hitl::ConfirmationResponse>> silent_;  // kept open, never answered
};

// A store whose every write fails with "disk full"; reads find nothing.
class FailingMemoryStore : public zuv_memory::MemoryStore {
 public:
  void store(zuv_memory::MemoryItem) override;
  std::optional<zuv_memory::MemoryItem> retrieve(const std::string&) override { return std::nullopt; }
  std::vector<zuv_memory::MemoryItem> search(const std::string&, std::size_t) override { return {}; }
  std::vector<zuv_memory::MemoryItem> search_by_tags(const std::vector<std::string>&, std::size_t) override {
    return {};
  }
  std::vector<zuv_memory::MemoryItem> get_recent(std::size_t) override { return {}; }
  std::vector<zuv_memory::MemoryItem> get_important(float, std::size_t) override { return {}; }
  void delete_item(const std::string&) override {}
  void clear() override {}
  std::uint64_t count() override { return 0; }
  std::uint64_t prune(const zuv_memory::PrunePolicy&) override { return 0; }
};

}  // namespace zuv::testing
