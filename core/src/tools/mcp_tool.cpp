#include "tools/mcp_tool.hpp"

#include <fmt/format.h>

#include "mcp/manager.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"

namespace zuv::mcp {

McpToolWrapper::McpToolWrapper(std::string server_name, std::string full_name, McpTool tool,
                               std::shared_ptr<McpManager> manager)
    : server_name_(std::move(server_name)),
      full_name_(std::move(full_name)),
      tool_(std::move(tool)),
      manager_(std::move(manager)) {}

std::string McpToolWrapper::description() const { return tool_.description.value_or("MCP tool"); }

Value McpToolWrapper::parameters() const {
  // Providers refuse a tool whose parameters are not an object schema.
  if (!tool_.inputSchema.is_object()) return Value{{"type", "object"}, {"properties", Value::object()}};
  return tool_.inputSchema;
}

bool is_tool_of_server(const tools::Tool& tool, std::string_view server_name) {
  const auto* wrapper = dynamic_cast<const McpToolWrapper*>(&tool);
  return wrapper && wrapper->server_name() == server_name;
}

tools::ToolOutput McpToolWrapper::execute(const Value& arguments, const tools::ToolContext&) const {
  tools::ToolOutput out;
  try {
    CallToolResult result = manager_->call_tool(full_name_, arguments);
    out.content = tool_result_to_string(result);
    out.success = !result.isError;
  } catch (const std::exception& e) {
    out.content = fmt::format("MCP tool error: {}", e.what());  // the message alone, without its causes
    out.success = false;
    if (const auto* z = dynamic_cast<const Error*>(&e)) out.transient = z->transient();
  }
  return out;
}

std::vector<std::shared_ptr<tools::Tool>> create_mcp_tools(const std::string& server_name, std::vector<McpTool> tools,
                                                           std::shared_ptr<McpManager> manager) {
  std::vector<std::shared_ptr<tools::Tool>> out;
  out.reserve(tools.size());
  for (auto& tool : tools) {
    std::string full = fmt::format("mcp__{}__{}", server_name, tool.name);
    out.push_back(std::make_shared<McpToolWrapper>(server_name, std::move(full), std::move(tool), manager));
  }
  return out;
}

std::string tool_result_to_string(const CallToolResult& result) {
  std::string out;
  for (const auto& part : result.content) {
    if (const auto* t = std::get_if<ToolContent::Text>(&part.value)) {
      out += t->text;
      out += '\n';
    } else if (const auto* i = std::get_if<ToolContent::Image>(&part.value)) {
      out += fmt::format("[Image: {}]\n", i->mimeType);
    } else {
      const auto& r = std::get<ToolContent::Resource>(part.value).resource;
      out += r.text ? *r.text + "\n" : fmt::format("[Resource: {}]\n", r.uri);
    }
  }
  out.resize(platform::trim_end(out).size());
  return out;
}

}  // namespace zuv::mcp
