#pragma once
// The tools one session (or sub-agent) can call, by name. Names registered as
// built-ins stay reserved: a later ordinary registration cannot shadow them.
// Every change of the tool set moves the registry to a new version; the
// definitions are built once per version.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "llm/llm.hpp"
#include "platform/rwlock.hpp"
#include "tools/tools.hpp"

namespace zuv::tools {

class ToolRegistry {
 public:
  explicit ToolRegistry(const std::filesystem::path& workspace);

  // Inserts the tool under its name, replacing any tool of that name, and
  // reserves the name.
  void register_builtin(std::shared_ptr<Tool> tool);
  // Inserts the tool unless its name is a reserved built-in name, in which
  // case the tool is dropped with a warning (the caller is not told).
  void register_tool(std::shared_ptr<Tool> tool);
  // Removes every tool whose name starts with `prefix` (all for ""); reserved
  // names stay reserved.
  void unregister_by_prefix(std::string_view prefix);
  // Removes every tool for which `matches` holds, given the name it is
  // registered under; reserved names stay reserved. Runs under the registry's
  // lock, so `matches` must not call into the tool.
  void unregister_if(const std::function<bool(std::string_view name, const Tool&)>& matches);

  std::shared_ptr<Tool> get(std::string_view name) const;
  // One definition per tool, in the map's (unspecified) order.
  std::vector<llm::ToolDefinition> definitions() const;
  // The same list, shared: built once per version and never changed, and
  // shared with every other registry whose tools define an equal list.
  std::shared_ptr<const std::vector<llm::ToolDefinition>> shared_definitions() const;
  // Moves on with every registration and removal.
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  // A copy of the shared context that plain executions receive.
  ToolContext context() const;
  // Replace one field of the shared context; copies handed out earlier keep
  // their old values.
  void set_sandbox(std::shared_ptr<BashSandbox> sandbox);
  void set_search_config(std::shared_ptr<const config::SearchConfig> config);

  // Looks the tool up and runs it, with no checks. An unknown name gives a
  // result with exit code 1 and "Unknown tool: {}". An error thrown by the
  // tool propagates unchanged; results (not errors) are recorded in the
  // telemetry of the current span.
  // The name, arguments and context must outlive the await.
  platform::Async<ToolResult> execute_with_context(std::string_view name, const Value& arguments,
                                                   const ToolContext& context) const;
  // The same for a tool the caller has looked up already (null: unknown), so
  // that one call costs one lookup.
  static platform::Async<ToolResult> execute_tool(std::string_view name, const Tool* tool, const Value& arguments,
                                                  const ToolContext& context);
  // The result of a tool's output, recorded as execute_tool records it; the
  // call ran from `start` until now.
  static ToolResult result_of(std::string_view name, ToolOutput out, std::chrono::steady_clock::time_point start);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ToolMap = std::unordered_map<std::string, std::shared_ptr<Tool>, Hash, std::equal_to<>>;
  using NameSet = std::unordered_set<std::string, Hash, std::equal_to<>>;

  // Lock order: tools_ before builtin_names_, never the other way round.
  platform::RwLock<ToolMap> tools_;
  platform::RwLock<NameSet> builtin_names_;
  platform::RwLock<ToolContext> context_;
  std::atomic<std::uint64_t> version_{0};
  mutable std::mutex definitions_mu_;  // the two below
  mutable std::shared_ptr<const std::vector<llm::ToolDefinition>> definitions_;
  mutable std::uint64_t definitions_version_ = 0;
};

}  // namespace zuv::tools
