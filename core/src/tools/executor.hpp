#pragma once
// The one object through which a session runs tools: a last permission check,
// the workspace boundary check, a snapshot of the file about to change, and
// the file path added to the result.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tools/file_history.hpp"
#include "security/security.hpp"
#include "platform/json/value.hpp"
#include "tools/registry.hpp"
#include "tools/tools.hpp"

namespace zuv::tools {

class ToolExecutor {
 public:
  static constexpr std::size_t kMaxSnapshots = 500;

  // An executor with an empty registry: no built-ins, no batch tool (see
  // tools/builtin/builtin.hpp for one that has them), an empty file history
  // and no guard. `command_env`, when given, reaches every call's context
  // that carries no environment of its own.
  ToolExecutor(std::string workspace, std::shared_ptr<const CommandEnv> command_env);

  // Guard, boundary checks (the tool's own workspace_violation, then its path
  // argument), snapshot, run, metadata. Throws zuv::Error for a
  // guard refusal ("Defense-in-depth: Tool '{}' is blocked by guard permission
  // policy"), a boundary refusal ("Workspace boundary ...") and for an error
  // thrown by the tool itself; an unknown tool is a result with exit code 1.
  // The name, arguments and context must outlive the await.
  platform::Async<ToolResult> execute_with_context(std::string_view name, const Value& arguments,
                                                   const ToolContext& context) const;
  // The same on a context of the caller's own, which it no longer needs: the
  // path as checked goes into it rather than into a copy.
  platform::Async<ToolResult> execute_with_context(std::string_view name, const Value& arguments,
                                                   ToolContext&& context) const;
  // The same without the boundary check, in a copy of the registry's context.
  platform::Async<ToolResult> execute(std::string_view name, const Value& arguments) const;

  // An ordinary registration: a built-in name is refused with a warning.
  void register_dynamic_tool(std::shared_ptr<Tool> tool);
  void unregister_tools_by_prefix(std::string_view prefix);
  void unregister_tools_if(const std::function<bool(std::string_view name, const Tool&)>& matches) {
    registry_->unregister_if(matches);
  }

  // The traits of the registered tool of that name; none for an unknown name.
  ToolTraits traits_of(std::string_view name) const;

  const std::string& workspace() const { return workspace_; }
  // Never null; they live as long as the executor.
  ToolRegistry* registry() const { return registry_.get(); }
  file_history::FileHistory* file_history() const { return file_history_.get(); }
  const std::shared_ptr<const CommandEnv>& command_env() const { return command_env_; }
  // Set by the owner before the executor is shared; not synchronised.
  void set_guard_policy(std::shared_ptr<const permissions::PermissionChecker> guard) {
    guard_policy_ = std::move(guard);
  }

 private:
  // `tool` as looked up once for the call (null: unknown); `traits` are its traits.
  platform::Async<ToolResult> run(std::string_view name, std::shared_ptr<Tool> tool, ToolTraits traits,
                                  const Value& arguments, const ToolContext* given) const;
  // The checks, then the run; `own`, when given, is `context` itself, free to change.
  platform::Async<ToolResult> run_checked(std::string_view name, const Value& arguments, const ToolContext& context,
                                          ToolContext* own) const;
  // The same for a blocking tool: the boundary check, the snapshot and the
  // tool's run in one trip to the work pool.
  platform::Async<ToolResult> run_blocking(std::string_view name, std::shared_ptr<Tool> tool,
                                           ToolTraits traits, const Value& arguments, const ToolContext& context,
                                           ToolContext* own) const;
  // The metadata and the completion log of a call that ran.
  void finish(std::string_view name, const ToolTraits& traits, const Value& arguments, ToolResult& result) const;
  void check_guard(std::string_view name, const Value& arguments, const std::filesystem::path& workspace) const;
  void capture_snapshot(std::string_view name, const ToolTraits& traits, const Value& arguments) const;

  std::string workspace_;
  std::unique_ptr<ToolRegistry> registry_;
  std::unique_ptr<file_history::FileHistory> file_history_;
  std::shared_ptr<const permissions::PermissionChecker> guard_policy_;
  std::shared_ptr<const CommandEnv> command_env_;
};

// Throws zuv::Error when the path argument of a workspace-bound tool leaves
// the context's workspace; every other call passes, and so does a path
// holding a NUL, which the tool itself refuses. (What else a tool's arguments
// may reach, a glob pattern say, its workspace_violation says.) Gives the
// argument's canonical path when the argument names an existing entry found
// inside the workspace as the context spells it, which is what
// ToolContext::resolve_path would answer for it.
std::optional<std::filesystem::path> check_workspace_boundary(std::string_view name, const ToolTraits& traits,
                                                              const Value& arguments, const ToolContext& context);

// For a tool that writes files, called with a string path argument: sets
// "file_path" in the result's metadata (creating the object when absent).
void attach_diff_metadata(const ToolTraits& traits, const Value& arguments, ToolResult& result);

}  // namespace zuv::tools
