/*
 * Supplies the ready-made tool records and the path handling of a call's context. A blocking
 * tool's call enters through execute, which runs the tool's own code on the work pool. A context
 * made from a path settles its workspace once, and both resolvers then work against it, turning a
 * failed resolution into a thrown Error.
 */
#include "tools/tools.hpp"

#include <system_error>

#include "common/tools.hpp"
#include "platform/error.hpp"
#include "platform/runtime.hpp"

namespace zuv::tools {

platform::Async<ToolOutput> BlockingTool::execute(const Value& arguments, const ToolContext& context) const {
  // Capturing by reference holds because this coroutine stays suspended until run returns, and the
  // caller keeps both arguments alive until the await ends.
  co_return co_await platform::on_work_pool([&] { return run(arguments, context); });
}

ToolTraits ToolTraits::by_default(std::string_view tool_name) {
  ToolTraits t;
  if (tool_name == "write_file" || tool_name == "edit_file" || tool_name == "create_file" ||
      tool_name == "append_to_file" || tool_name == "replace_in_file") {
    t.path_argument = "path";
    t.parallel_writes = true;
  }
  return t;
}

ToolOutput ToolOutput::ok(std::string content) {
  ToolOutput out;
  out.content = std::move(content);
  out.success = true;
  return out;
}

ToolOutput ToolOutput::error(std::string message) {
  ToolOutput out;
  out.content = std::move(message);
  out.success = false;
  return out;
}

ToolOutput ToolOutput::with_metadata(Value m) && {
  metadata = std::move(m);
  return std::move(*this);
}

ToolResult ToolResult::error(std::string name, std::string message) {
  ToolResult r;
  r.name = std::move(name);
  r.output = std::move(message);
  r.exit_code = 1;
  return r;
}

ToolContext::ToolContext(const std::filesystem::path& ws) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(ws, ec);
  workspace = ec ? ws : canonical;
  workspace_canonical = !ec;
}

ToolContext ToolContext::with_agent_event_tx(AgentEventSender sender) && {
  agent_event_tx.reset();
  agent_event_tx.emplace(std::move(sender));
  return std::move(*this);
}

std::filesystem::path ToolContext::resolve_path(std::string_view path) const {
  // The match is on exact text: with "a.txt" stored, "./a.txt" still goes to the resolver.
  if (resolved_path && resolved_path->first == path) return resolved_path->second;
  auto r = zuv_common::tools::resolve_path(workspace, path);
  if (!r) throw Error(r.error());
  return r.value();
}

// Does not consult resolved_path, so each write path is resolved anew.
std::filesystem::path ToolContext::resolve_path_for_write(std::string_view path) const {
  auto r = zuv_common::tools::resolve_path_for_write(workspace, path);
  if (!r) throw Error(r.error());
  return r.value();
}

}  // namespace zuv::tools
