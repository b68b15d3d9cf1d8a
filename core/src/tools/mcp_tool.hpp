#pragma once
// Offers each tool of a connected MCP server to the model as an ordinary tool
// named "mcp__{server}__{tool}", made valid for the providers by
// mcp_tool_name; a call goes through the manager, which finds the server's
// client by name at the moment of the call, and names the server's own tool.
// Its schema is offered as an object schema (object_schema, mcp/mcp.hpp); a
// tool whose schema cannot be one is left out.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/mcp.hpp"
#include "tools/tools.hpp"

namespace zuv::mcp {

class McpManager;

class McpToolWrapper final : public tools::Tool {
 public:
  // `tool`'s schema is offered as it is: create_mcp_tools makes it an object schema.
  McpToolWrapper(std::string server_name, std::string full_name, McpTool tool, std::shared_ptr<McpManager> manager);

  // The server the tool came from (its name may itself hold "__").
  const std::string& server_name() const { return server_name_; }
  std::string name() const override { return full_name_; }
  std::string description() const override;
  Value parameters() const override;
  // Never throws: failures are outputs "MCP tool error: {message}" with success false,
  // transient when the failure's kind says so (a time-out, a dropped connection).
  // The content is capped like the shell's output (cap_output).
  platform::Async<tools::ToolOutput> execute(const Value& arguments, const tools::ToolContext& context) const override;

 private:
  std::string server_name_;
  std::string full_name_;
  McpTool tool_;
  std::shared_ptr<McpManager> manager_;
};

// The name a tool is registered under and offered to the model, and so the
// one name that permission rules, hooks and events see:
// "mcp__{server}__{tool}" when that matches ^[a-zA-Z0-9_-]{1,64}$ (the
// providers' pattern), else with each other character made "_" and, past 64
// characters, cut to 55 and ended with "_" and the first 8 hex digits of the
// SHA-256 of the whole original name.
std::string mcp_tool_name(std::string_view server_name, std::string_view tool_name);
// The same ended with the hash whatever its length: for a changed name that
// another tool already has.
std::string mcp_tool_name_hashed(std::string_view server_name, std::string_view tool_name);

// One wrapper per tool, in order, named by mcp_tool_name, its schema made
// an object schema; a tool whose schema cannot be made one is left out (the
// client that listed it has already left it out with a warning). A changed name that another tool of
// the list has (as given or changed before it) is ended with the hash, so no
// two tools share a name unless the server lists one name twice.
std::vector<std::shared_ptr<tools::Tool>> create_mcp_tools(const std::string& server_name, std::vector<McpTool> tools,
                                                           std::shared_ptr<McpManager> manager);

// Whether `tool` is a wrapper made for the server of that name (without
// calling into the tool).
bool is_tool_of_server(const tools::Tool& tool, std::string_view server_name);

// The text the model sees: text parts and resource texts line by line, images
// and binary resources as placeholders, trailing white space removed.
std::string tool_result_to_string(const CallToolResult& result);

}  // namespace zuv::mcp
