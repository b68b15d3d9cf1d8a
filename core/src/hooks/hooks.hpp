#pragma once
// The hook engine: the hooks registered on a session, the handlers bound to
// them by hook id, and the combined outcome of firing one event.
//
// Module hooks: the hook engine, the hook events and their matchers.
// May use: platform and common only.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "hooks/events.hpp"
#include "hooks/matcher.hpp"
#include "platform/async.hpp"
#include "platform/channel.hpp"
#include "platform/rwlock.hpp"

namespace zuv::hooks {

struct HookConfig {
  std::int32_t priority = 100;       // smaller runs first
  std::uint64_t timeout_ms = 30000;  // bound on the wait for a synchronous handler
  bool async_execution = false;      // run in the background, answer ignored
  std::uint32_t max_retries = 0;     // carried, never read by the engine
  bool operator==(const HookConfig&) const = default;
};

struct Hook {
  std::string id;
  HookEventType event_type = HookEventType::PreToolUse;
  std::optional<HookMatcher> matcher;
  HookConfig config;

  Hook() = default;
  Hook(std::string id, HookEventType event_type, HookConfig config = {})
      : id(std::move(id)), event_type(event_type), config(config) {}

  Hook with_matcher(HookMatcher m) && {
    matcher = std::move(m);
    return std::move(*this);
  }

  bool operator==(const Hook&) const = default;
};

enum class HookAction { Continue, Block, Retry, Skip };

// A handler's answer; the default is Continue with nothing set.
struct HookResponse {
  HookAction action = HookAction::Continue;
  std::optional<Value> modified;               // replacement payload, with Continue
  std::optional<std::string> reason;           // with Block
  std::optional<std::uint64_t> retry_delay_ms; // with Retry
  bool operator==(const HookResponse&) const = default;
};

// The outcome of firing one event.
struct HookResult {
  struct Continue {
    std::optional<Value> modified;
    bool operator==(const Continue&) const = default;
  };
  struct Block {
    std::string reason;
    bool operator==(const Block&) const = default;
  };
  struct Retry {
    std::uint64_t delay_ms = 0;
    bool operator==(const Retry&) const = default;
  };
  struct Skip {
    bool operator==(const Skip&) const = default;
  };

  std::variant<Continue, Block, Retry, Skip> value;

  HookResult() = default;
  HookResult(Continue c) : value(std::move(c)) {}
  HookResult(Block b) : value(std::move(b)) {}
  HookResult(Retry r) : value(r) {}
  HookResult(Skip s) : value(s) {}

  HookAction action() const { return static_cast<HookAction>(value.index()); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const HookResult&) const = default;
};

// Host code bound to a hook id. handle runs synchronously to its answer.
class HookHandler {
 public:
  virtual ~HookHandler() = default;
  virtual HookResponse handle(const HookEvent& event) = 0;
};

// What the agent loop fires events through.
class HookExecutor {
 public:
  virtual ~HookExecutor() = default;
  virtual std::string debug() const = 0;
  // The outcome, awaited under a loop. Never throws.
  virtual platform::Async<HookResult> fire(HookEvent event) = 0;
  // False when firing an event of this kind now would do nothing, so that the
  // caller need not build it.
  virtual bool listens_for(HookEventType type) const { return true; }
};

class HookEngine : public HookExecutor {
 public:
  // Inserts the hook under its id, replacing an earlier one with that id.
  void register_hook(Hook hook);
  // Removes the hook; its handler stays bound.
  std::optional<Hook> unregister(const std::string& hook_id);
  // Binds (or rebinds) a handler to a hook id; the hook need not exist yet.
  void register_handler(const std::string& hook_id, std::shared_ptr<HookHandler> handler);
  void unregister_handler(const std::string& hook_id);

  std::size_t hook_count() const;

  // Hooks of the event's kind whose matcher is absent or matches, stably
  // sorted by priority (smallest first).
  std::vector<Hook> matching_hooks(const HookEvent& event) const;

  static HookResult response_to_result(HookResponse response);

  // "HookEngine { hooks_count: N, handlers_count: M, has_event_channel: false }"
  std::string debug() const override;

  // Runs the matching hooks in order. Every hook gets the event as fired.
  // A synchronous handler runs on a thread of the blocking pool (host code
  // that blocks while it runs) and is awaited at most its timeout_ms, with no
  // thread waiting for it; one that runs longer (or throws) counts as Continue.
  platform::Async<HookResult> fire(HookEvent event) override;
  // Whether a hook of this kind is registered.
  bool listens_for(HookEventType type) const override;

 private:
  using HookMap = std::map<std::string, Hook>;
  // A handler may still run on the pool after it is unbound or its hook times out.
  using HandlerMap = std::map<std::string, std::shared_ptr<HookHandler>>;

  platform::RwLock<HookMap> hooks_;
  platform::RwLock<HandlerMap> handlers_;
  // Never set: the engine has no operation that installs one.
  std::optional<platform::Sender<HookEvent>> event_tx_;
};

}  // namespace zuv::hooks
