#include "tools/executor.hpp"

#include <cerrno>
#include <optional>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "common/tools.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "tools/atomic_write.hpp"

namespace fs = std::filesystem;

namespace zuv::tools {

namespace {

constexpr std::string_view kLogTarget = "zuv::tools";

std::string compact(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

void log_start(std::string_view name, const Value& arguments) {
  if (platform::log::enabled(platform::log::Level::Info))
    platform::log::info(kLogTarget, fmt::format("Executing tool: {} with args: {}", name, compact(arguments)));
}

// The exception being handled, logged as the tool's failure; the caller rethrows it.
void log_failure(std::string_view name) {
  try {
    throw;
  } catch (const Error& e) {
    platform::log::error(kLogTarget, fmt::format("Tool {} failed: {}", name, e.long_form()));
  } catch (const std::exception& e) {
    platform::log::error(kLogTarget, fmt::format("Tool {} failed: {}", name, e.what()));
  } catch (...) {
  }
}

// `target` itself when it is the canonical `root` followed by names of
// existing entries none of which is a link (nor empty, "." or ".."): that
// spelling is then canonical. It asks the file system only about the names
// below the root, which a full resolution would ask about again from "/" on
// every call. nullopt for anything else (a link, a missing entry, ...): the
// full resolution decides those.
std::optional<fs::path> canonical_below(const fs::path& root, const fs::path& target) {
  const std::string& base = root.native();
  const std::string& path = target.native();
  if (base.empty() || base.back() == '/' || path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
      path[base.size()] != '/')
    return std::nullopt;
  std::size_t start = base.size() + 1;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view name(path.data() + start, end - start);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const std::string prefix = path.substr(0, end);
    char byte;
    // EINVAL: an entry that is no link; any other answer leaves it to the full resolution.
    if (::readlink(prefix.c_str(), &byte, 1) >= 0 || errno != EINVAL) return std::nullopt;
    start = end + 1;
  }
  return target;
}

}  // namespace

std::optional<fs::path> check_workspace_boundary(std::string_view name, const ToolTraits& traits,
                                                 const Value& arguments, const ToolContext& context) {
  if (!traits.workspace_bound || traits.path_argument.empty() || !arguments.is_object()) return std::nullopt;
  auto it = arguments.find(std::string(traits.path_argument));
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  const std::string& arg = it->get_ref<const std::string&>();
  // The system would resolve only the text before a NUL; the tool refuses such a path.
  if (arg.find('\0') != std::string::npos) return std::nullopt;

  fs::path target = context.workspace / fs::path(arg);  // an absolute argument replaces the workspace
  if (context.workspace_canonical) {
    if (auto below = canonical_below(context.workspace, target)) return below;
  }
  std::error_code target_ec;
  fs::path resolved = fs::canonical(target, target_ec);
  // A canonical path has no link, "." or ".." in it: when it lies below the
  // workspace as spelt, that spelling is canonical too and the check is done.
  if (!target_ec && zuv_common::tools::is_within(resolved, context.workspace)) return resolved;

  std::error_code ec;
  fs::path workspace = fs::canonical(context.workspace, ec);
  if (ec) {
    throw Error(fmt::format("Workspace boundary check failed: cannot canonicalize workspace '{}': {}",
                            context.workspace.string(), ec.message()));
  }
  if (target_ec) {
    // A file about to be created: its parent directory decides.
    fs::path parent = target.parent_path();
    resolved = parent.empty() ? fs::path() : fs::canonical(parent, ec);
    if (parent.empty() || ec) {
      throw Error(fmt::format("Workspace boundary check failed: cannot resolve path '{}' for tool '{}'", arg, name));
    }
  }
  if (!zuv_common::tools::is_within(resolved, workspace)) {
    throw Error(fmt::format("Workspace boundary violation: tool '{}' path '{}' escapes workspace '{}'", name, arg,
                            context.workspace.string()));
  }
  return std::nullopt;
}

void attach_diff_metadata(const ToolTraits& traits, const Value& arguments, ToolResult& result) {
  if (!traits.writes_files) return;
  auto file_path = file_history::extract_file_path(traits.path_argument, arguments);
  if (!file_path) return;
  if (!result.metadata || !result.metadata->is_object()) result.metadata = Value::object();
  (*result.metadata)["file_path"] = *file_path;
}

ToolExecutor::ToolExecutor(std::string workspace, std::shared_ptr<const CommandEnv> command_env)
    : workspace_(std::move(workspace)),
      registry_(std::make_unique<ToolRegistry>(fs::path(workspace_))),
      file_history_(std::make_unique<file_history::FileHistory>(kMaxSnapshots)),
      command_env_(std::move(command_env)) {}

void ToolExecutor::check_guard(std::string_view name, const Value& arguments, const fs::path& workspace) const {
  if (!guard_policy_) return;
  if (guard_policy_->check(name, arguments, workspace) == permissions::PermissionDecision::Deny) {
    throw Error(fmt::format("Defense-in-depth: Tool '{}' is blocked by guard permission policy", name));
  }
}

void ToolExecutor::capture_snapshot(std::string_view name, const ToolTraits& traits, const Value& arguments) const {
  if (!traits.writes_files) return;
  auto file_path = file_history::extract_file_path(traits.path_argument, arguments);
  if (!file_path || file_path->find('\0') != std::string::npos) return;
  // Only the workspace-joined path is read: a relative path never reaches
  // files relative to the process's working directory.
  fs::path path = fs::path(workspace_) / fs::path(*file_path);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    file_history_->save_snapshot(*file_path, std::string(), name);
    return;
  }
  std::string content;
  try {
    content = read_file_text(path);
  } catch (const Error& e) {
    platform::log::warn(kLogTarget, fmt::format("Failed to capture snapshot for {}: {}", *file_path, e.message()));
    return;
  }
  file_history_->save_snapshot(*file_path, std::move(content), name);
  if (platform::log::enabled(platform::log::Level::Debug)) {
    auto versions = file_history_->list_versions(*file_path);
    std::size_t newest = versions.empty() ? 0 : versions.size() - 1;
    platform::log::debug(kLogTarget,
                         fmt::format("Captured file snapshot for {} before {} (version {})", *file_path, name, newest));
  }
}

platform::Async<ToolResult> ToolExecutor::run(std::string_view name, std::shared_ptr<Tool> tool, ToolTraits traits,
                                              const Value& arguments, const ToolContext* given) const {
  log_start(name, arguments);
  if (traits.writes_files) co_await platform::on_work_pool([&] { capture_snapshot(name, traits, arguments); });
  // Without a given context the registry's is taken only now, when the tool
  // is about to run; a given one is copied only to add the environment.
  std::optional<ToolContext> own;
  if (!given || (!given->command_env && command_env_)) {
    own.emplace(given ? *given : registry_->context());
    if (!own->command_env) own->command_env = command_env_;
  }
  const ToolContext& context = own ? *own : *given;
  ToolResult result;
  try {
    result = co_await ToolRegistry::execute_tool(name, tool.get(), arguments, context);
  } catch (...) {
    log_failure(name);
    throw;
  }
  finish(name, traits, arguments, result);
  co_return result;
}

void ToolExecutor::finish(std::string_view name, const ToolTraits& traits, const Value& arguments,
                          ToolResult& result) const {
  attach_diff_metadata(traits, arguments, result);
  if (platform::log::enabled(platform::log::Level::Info))
    platform::log::info(kLogTarget, fmt::format("Tool {} completed with exit_code={}", name, result.exit_code));
}

platform::Async<ToolResult> ToolExecutor::run_blocking(std::string_view name, std::shared_ptr<Tool> tool,
                                                       ToolTraits traits,
                                                       const Value& arguments, const ToolContext& context,
                                                       ToolContext* own) const {
  // The context is made here, on the loop: on the pool only its checked path is set.
  std::optional<ToolContext> copy;
  ToolContext& ctx = own ? *own : copy.emplace(context);
  if (!ctx.command_env) ctx.command_env = command_env_;
  const bool bound = traits.workspace_bound && !traits.path_argument.empty();
  std::chrono::steady_clock::time_point start;
  ToolOutput out = co_await platform::on_work_pool([&] {
    if (bound) {
      if (auto resolved = check_workspace_boundary(name, traits, arguments, ctx))
        ctx.resolved_path.emplace(arguments.at(std::string(traits.path_argument)).get_ref<const std::string&>(),
                                  std::move(*resolved));
    }
    log_start(name, arguments);
    if (traits.writes_files) capture_snapshot(name, traits, arguments);
    start = std::chrono::steady_clock::now();
    try {
      return tool->blocking()->run(arguments, ctx);
    } catch (...) {
      log_failure(name);
      throw;
    }
  });
  ToolResult result = ToolRegistry::result_of(name, std::move(out), start);
  finish(name, traits, arguments, result);
  co_return result;
}

platform::Async<ToolResult> ToolExecutor::execute_with_context(std::string_view name, const Value& arguments,
                                                               const ToolContext& context) const {
  return run_checked(name, arguments, context, nullptr);
}

platform::Async<ToolResult> ToolExecutor::execute_with_context(std::string_view name, const Value& arguments,
                                                               ToolContext&& context) const {
  return run_checked(name, arguments, context, &context);
}

platform::Async<ToolResult> ToolExecutor::run_checked(std::string_view name, const Value& arguments,
                                                      const ToolContext& context, ToolContext* own) const {
  check_guard(name, arguments, context.workspace);
  auto tool = registry_->get(name);
  const ToolTraits traits = tool ? tool->traits() : ToolTraits{};
  if (tool) {
    if (auto violation = tool->workspace_violation(arguments, context)) throw Error(*violation);
  }
  // A blocking tool's checks ride on its own trip to the pool.
  if (tool && tool->blocking()) co_return co_await run_blocking(name, std::move(tool), traits, arguments, context, own);
  // The boundary check asks the file system: on the work pool.
  std::optional<fs::path> resolved;
  if (traits.workspace_bound && !traits.path_argument.empty())
    resolved = co_await platform::on_work_pool([&] { return check_workspace_boundary(name, traits, arguments, context); });
  if (!resolved) co_return co_await run(name, std::move(tool), traits, arguments, &context);
  // The tool takes the path as checked rather than resolving it once more.
  std::optional<ToolContext> copy;
  ToolContext& checked = own ? *own : copy.emplace(context);
  checked.resolved_path.emplace(arguments.at(std::string(traits.path_argument)).get_ref<const std::string&>(),
                                std::move(*resolved));
  co_return co_await run(name, std::move(tool), traits, arguments, &checked);
}

platform::Async<ToolResult> ToolExecutor::execute(std::string_view name, const Value& arguments) const {
  check_guard(name, arguments, registry_->context().workspace);
  auto tool = registry_->get(name);
  const ToolTraits traits = tool ? tool->traits() : ToolTraits{};
  co_return co_await run(name, std::move(tool), traits, arguments, nullptr);
}

ToolTraits ToolExecutor::traits_of(std::string_view name) const {
  auto tool = registry_->get(name);
  return tool ? tool->traits() : ToolTraits{};
}

void ToolExecutor::register_dynamic_tool(std::shared_ptr<Tool> tool) { registry_->register_tool(std::move(tool)); }

void ToolExecutor::unregister_tools_by_prefix(std::string_view prefix) { registry_->unregister_by_prefix(prefix); }

}  // namespace zuv::tools
