/*
 * Keeps a map from names to tools behind a read-write lock and runs tools from it, turning each
 * output into a ToolResult with an exit code and a telemetry record. Changes to the map bump a
 * version while the write lock is still held, and shared_definitions compares that number with the
 * one its cached list was built at. The context has its own lock and stays outside the version, so
 * replacing the sandbox or the search configuration does not cause the definitions to be rebuilt.
 */
#include "tools/registry.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/telemetry.hpp"
#include "llm/llm.hpp"
#include "platform/log.hpp"

namespace zuv::tools {

namespace {
constexpr std::string_view kRegistryLog = "zuv::tools";
}

ToolRegistry::ToolRegistry(const std::filesystem::path& workspace) : context_(ToolContext(workspace)) {}

void ToolRegistry::register_builtin(std::shared_ptr<Tool> tool) {
  std::string name = tool->name();
  // Both locks are held to the end, so no other thread sees the name reserved while the tool is
  // not yet in the map.
  auto tools = platform::write_or_recover(tools_);
  auto names = platform::write_or_recover(builtin_names_);
  platform::log::debug(kRegistryLog, fmt::format("Registering builtin tool: {}", name));
  // Stored as a copy, and before the next statement, which moves `name` away.
  names->insert(name);
  (*tools)[std::move(name)] = std::move(tool);
  // Bumped for a replacement too: the new tool may have the same name but another description or
  // schema.
  version_.fetch_add(1, std::memory_order_acq_rel);
}

void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
  std::string name = tool->name();
  {
    // Released at the end of this block, before tools_ is locked. Keeping it would take the two
    // locks against their order and could deadlock with register_builtin.
    auto names = platform::read_or_recover(builtin_names_);
    if (names->count(name)) {
      platform::log::warn(kRegistryLog,
                          fmt::format("Rejected registration of tool '{}': cannot shadow builtin", name));
      return;
    }
  }
  auto tools = platform::write_or_recover(tools_);
  platform::log::debug(kRegistryLog, fmt::format("Registering tool: {}", name));
  (*tools)[std::move(name)] = std::move(tool);
  version_.fetch_add(1, std::memory_order_acq_rel);
}

void ToolRegistry::unregister_by_prefix(std::string_view prefix) {
  unregister_if([&](std::string_view name, const Tool&) { return name.starts_with(prefix); });
  platform::log::debug(kRegistryLog, fmt::format("Unregistered tools with prefix: {}", prefix));
}

void ToolRegistry::unregister_if(const std::function<bool(std::string_view name, const Tool&)>& matches) {
  auto tools = platform::write_or_recover(tools_);
  std::erase_if(*tools, [&](const auto& entry) { return matches(entry.first, *entry.second); });
  // Moves even when nothing matched; the cost is one needless rebuild of the definitions at their
  // next use.
  version_.fetch_add(1, std::memory_order_acq_rel);
}

std::shared_ptr<Tool> ToolRegistry::get(std::string_view name) const {
  auto tools = platform::read_or_recover(tools_);
  // The map's transparent hash and comparison let a string_view be looked up without building a
  // std::string.
  auto it = tools->find(name);
  if (it == tools->end()) return nullptr;
  return it->second;
}

std::vector<llm::ToolDefinition> ToolRegistry::definitions() const { return *shared_definitions(); }

std::shared_ptr<const std::vector<llm::ToolDefinition>> ToolRegistry::shared_definitions() const {
  // Held through the whole build, so callers arriving together wait for one list instead of each
  // building their own.
  std::lock_guard lk(definitions_mu_);
  // Read under the map's lock, which every change holds while it bumps the version.
  auto tools = platform::read_or_recover(tools_);
  const std::uint64_t version = version_.load(std::memory_order_acquire);
  // The null check matters for the first call: version_ and definitions_version_ both start at 0,
  // so an untouched registry would otherwise return a null pointer, which definitions()
  // dereferences.
  if (definitions_ && definitions_version_ == version) return definitions_;
  auto out = std::make_shared<std::vector<llm::ToolDefinition>>();
  out->reserve(tools->size());
  // The read lock is held while the tools describe themselves, so these calls must not register or
  // remove tools in this registry: that needs the write lock.
  for (const auto& [_, tool] : *tools) {
    llm::ToolDefinition d;
    d.name = tool->name();
    d.description = tool->description();
    d.parameters = tool->parameters();
    out->push_back(std::move(d));
  }
  // Sessions register the same tools: they share one list between them.
  definitions_ = llm::ToolList::shared_equal(std::move(out));
  definitions_version_ = version;
  return definitions_;
}

ToolContext ToolRegistry::context() const { return *platform::read_or_recover(context_); }

void ToolRegistry::set_sandbox(std::shared_ptr<BashSandbox> sandbox) {
  // Held from the copy to the assignment, so a set_search_config running at the same time cannot
  // have its field overwritten with the old value.
  auto ctx = platform::write_or_recover(context_);
  ToolContext next = *ctx;
  next.sandbox = std::move(sandbox);
  *ctx = std::move(next);
}

void ToolRegistry::set_search_config(std::shared_ptr<const config::SearchConfig> config) {
  auto ctx = platform::write_or_recover(context_);
  ToolContext next = *ctx;
  next.search_config = std::move(config);
  *ctx = std::move(next);
}

platform::Async<ToolResult> ToolRegistry::execute_with_context(std::string_view name, const Value& arguments,
                                                               const ToolContext& context) const {
  // The shared pointer stays in the coroutine's frame across the await, so a tool unregistered
  // during its run lives until the run ends.
  auto tool = get(name);  // the map's lock is released here, before the tool runs
  co_return co_await execute_tool(name, tool.get(), arguments, context);
}

platform::Async<ToolResult> ToolRegistry::execute_tool(std::string_view name, const Tool* tool, const Value& arguments,
                                                       const ToolContext& context) {
  // Taken before the tool starts, so the recorded duration includes the time the call spends
  // suspended.
  const auto start = std::chrono::steady_clock::now();
  if (!tool) {
    ToolResult result = ToolResult::error(std::string(name), fmt::format("Unknown tool: {}", name));
    telemetry::record_tool_result(result.exit_code, std::chrono::steady_clock::now() - start);
    co_return result;
  }
  co_return result_of(name, co_await tool->execute(arguments, context), start);
}

ToolResult ToolRegistry::result_of(std::string_view name, ToolOutput out, std::chrono::steady_clock::time_point start) {
  ToolResult result;
  result.name = std::string(name);
  result.output = std::move(out.content);
  result.exit_code = out.success ? 0 : 1;
  result.metadata = std::move(out.metadata);
  result.images = std::move(out.images);
  result.transient = out.transient;
  telemetry::record_tool_result(result.exit_code, std::chrono::steady_clock::now() - start);
  return result;
}

}  // namespace zuv::tools
