/*
 * Presents the tools listed by an MCP server as tools of this program. Creation keeps those with a
 * usable schema and picks each one's public name, adding a hash where a name is too long or
 * clashes with one already taken. A call then goes through the shared manager under the server's
 * own tool name, and the answer is flattened to capped text.
 */
#include "tools/mcp_tool.hpp"
#include "platform/await.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "mcp/mcp.hpp"
#include "platform/error.hpp"
#include "platform/hash.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "tools/output_cap.hpp"

namespace zuv::mcp {

McpToolWrapper::McpToolWrapper(std::string server_name, std::string full_name, McpTool tool,
                               std::shared_ptr<McpManager> manager)
    : server_name_(std::move(server_name)),
      full_name_(std::move(full_name)),
      tool_(std::move(tool)),
      manager_(std::move(manager)) {}

std::string McpToolWrapper::description() const { return tool_.description.value_or("MCP tool"); }

Value McpToolWrapper::parameters() const { return tool_.inputSchema; }

namespace {

constexpr std::size_t kMaxToolName = 64;
constexpr std::size_t kHashDigits = 8;

std::string raw_name(std::string_view server_name, std::string_view tool_name) {
  return fmt::format("mcp__{}__{}", server_name, tool_name);
}

// The hash is taken from the raw name, so two raw names that turn into the same characters still
// get different suffixes. A long name is cut to 64 - 8 - 1 = 55 bytes, which with "_" and 8 digits
// makes 64 again.
std::string with_hash(std::string name, std::string_view raw) {
  name.resize(std::min(name.size(), kMaxToolName - kHashDigits - 1));
  return name + "_" + platform::sha256_hex(raw).substr(0, kHashDigits);
}

}  // namespace

std::string mcp_tool_name(std::string_view server_name, std::string_view tool_name) {
  std::string raw = raw_name(server_name, tool_name);
  std::string name = tool_name_chars(raw);
  if (name.size() > kMaxToolName) return with_hash(std::move(name), raw);
  return name;
}

std::string mcp_tool_name_hashed(std::string_view server_name, std::string_view tool_name) {
  const std::string raw = raw_name(server_name, tool_name);
  return with_hash(tool_name_chars(raw), raw);
}

// Goes by the stored server name, as a prefix would be ambiguous: server "a" with tool "b__c" and
// server "a__b" with tool "c" share the raw name "mcp__a__b__c".
bool is_tool_of_server(const tools::Tool& tool, std::string_view server_name) {
  const auto* wrapper = dynamic_cast<const McpToolWrapper*>(&tool);
  return wrapper && wrapper->server_name() == server_name;
}

// A standard exception becomes a failed output instead of leaving the coroutine; the transient
// flag is copied just from the program's own Error type.
platform::Async<tools::ToolOutput> McpToolWrapper::execute(const Value& arguments, const tools::ToolContext&) const {
  tools::ToolOutput out;
  try {
    CallToolResult result = co_await manager_->call_server_tool(server_name_, tool_.name, arguments);
    out.content = tool_result_to_string(result);
    out.success = !result.isError;
  } catch (const std::exception& e) {
    out.content = fmt::format("MCP tool error: {}", e.what());  // the message alone, without its causes
    out.success = false;
    if (const auto* z = dynamic_cast<const Error*>(&e)) out.transient = z->transient();
  }
  // Under the shell's cap: a server's answer, or its error, has no bound of its own.
  out.content = tools::cap_output(std::move(out.content));
  co_return out;
}

std::vector<std::shared_ptr<tools::Tool>> create_mcp_tools(const std::string& server_name, std::vector<McpTool> listed,
                                                           std::shared_ptr<McpManager> manager) {
  // The client has left out, with a warning, the tools listed with such schemas.
  std::vector<McpTool> tools;
  tools.reserve(listed.size());
  for (auto& tool : listed) {
    if (auto schema = object_schema(tool.inputSchema)) {
      tool.inputSchema = std::move(*schema);
      tools.push_back(std::move(tool));
    }
  }
  std::vector<std::string> names;
  names.reserve(tools.size());
  std::set<std::string, std::less<>> taken;  // the names left as the server gave them
  for (const auto& tool : tools) {
    names.push_back(mcp_tool_name(server_name, tool.name));
    if (names.back() == raw_name(server_name, tool.name)) taken.insert(names.back());
  }
  // Altered names are settled in a second pass, so they give way to unaltered ones wherever those
  // stand in the list. Of two altered names that come out equal, the first keeps the plain form
  // and the second takes the hashed one.
  for (std::size_t i = 0; i < tools.size(); ++i) {
    // Unaltered names are already in the set; without this skip each would clash with itself and
    // be hashed.
    if (names[i] == raw_name(server_name, tools[i].name)) continue;
    if (taken.contains(names[i])) names[i] = mcp_tool_name_hashed(server_name, tools[i].name);
    taken.insert(names[i]);
  }
  std::vector<std::shared_ptr<tools::Tool>> out;
  out.reserve(tools.size());
  for (std::size_t i = 0; i < tools.size(); ++i)
    out.push_back(std::make_shared<McpToolWrapper>(server_name, std::move(names[i]), std::move(tools[i]), manager));
  return out;
}

std::string tool_result_to_string(const CallToolResult& result) {
  std::string out;
  for (const auto& part : result.content) {
    if (const auto* t = std::get_if<ToolContent::Text>(&part.value)) {
      out += t->text;
      out += '\n';
    } else if (const auto* i = std::get_if<ToolContent::Image>(&part.value)) {
      // Just the type of an image reaches the text, not its data.
      out += fmt::format("[Image: {}]\n", i->mimeType);
    } else {
      const auto& r = std::get<ToolContent::Resource>(part.value).resource;
      out += r.text ? *r.text + "\n" : fmt::format("[Resource: {}]\n", r.uri);
    }
  }
  // Drops the newline added after the last part, along with other trailing whitespace; the trimmed
  // text is a prefix, so shortening in place is enough.
  out.resize(platform::trim_end(out).size());
  return out;
}

}  // namespace zuv::mcp
