/*
 * Runs the MCP conversation by sending JSON-RPC requests over a transport and turning the answers
 * into typed results. The handshake, the tool listing and tool calls all go through call(), which
 * numbers the request, masks errors and unwraps the result. What the handshake and the listing
 * learn is stored under mu_, which is released before each await. The getters return copies, so a
 * caller never holds a reference into guarded state. Running initialize() first is up to the
 * caller, as the other operations do not test initialized_.
 */
#include "mcp/client.hpp"

#include <fmt/format.h>

#include <iterator>

#include "mcp/mcp.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"

namespace zuv::mcp {

namespace {
constexpr const char* kClientLog = "zuv::mcp::client";
constexpr const char* kClientName = "zuv-code";
constexpr const char* kClientVersion = "1.7.2";
// A server that keeps naming further pages is not followed for ever.
constexpr std::size_t kMaxToolPages = 100;
}  // namespace

McpClient::McpClient(std::string name, std::shared_ptr<McpTransport> transport, platform::SecretMask secrets)
    : name_(std::move(name)), transport_(std::move(transport)), secrets_(std::move(secrets)) {}

platform::Async<Value> McpClient::call(const char* method, std::optional<Value> params, const char* what,
                                       const char* no_result) {
  // fetch_add returns the old value, so the first request gets id 1 and the next 2. Being atomic,
  // it lets overlapping calls draw distinct ids without mu_.
  const std::uint64_t id = next_request_id_.fetch_add(1);
  std::optional<Error> failure;  // masked, thrown outside the handler: no await may stand in one
  JsonRpcResponse response;
  try {
    response = co_await transport_->request(JsonRpcRequest::make(id, method, std::move(params)));
  } catch (const Error& e) {
    failure = secrets_.apply(e);
  }
  if (failure) throw *failure;
  // The error is tested before the result, so an answer carrying both counts as failed. With code
  // -32601 and message "Method not found", the handshake throws "MCP initialize error: Method not
  // found (-32601)".
  if (response.error)
    throw Error(ErrorKind::Remote, secrets_.apply(fmt::format("{} error: {} ({})", what, response.error->message,
                                                              response.error->code)));
  if (!response.result) throw Error(no_result);
  co_return std::move(*response.result);
}

platform::Async<InitializeResult> McpClient::initialize() {
  InitializeParams params{kProtocolVersion, ClientCapabilities{}, ClientInfo{kClientName, kClientVersion}};
  Value result = co_await call("initialize", json::to_value(params), "MCP initialize", "No result in response");
  auto init = json::from_value<InitializeResult>(result);
  {
    std::lock_guard lock(mu_);
    capabilities_ = init.capabilities;
  }
  co_await transport_->notify(JsonRpcNotification::make("notifications/initialized"));
  {
    std::lock_guard lock(mu_);
    // Set only once the server has been notified: if notify() throws, initialized() stays false
    // although capabilities_ is already stored.
    initialized_ = true;
  }
  platform::log::info(kClientLog, fmt::format("MCP client '{}' initialized with server '{}' v{}", name_,
                                              init.serverInfo.name, init.serverInfo.version));
  co_return init;
}

platform::Async<std::vector<McpTool>> McpClient::list_tools() {
  std::vector<McpTool> tools;
  std::optional<std::string> cursor;
  for (std::size_t page = 0;; ++page) {
    // Pages count from 0, so pages 0 to 99 are fetched and the loop stops before a 101st request,
    // keeping the tools gathered so far.
    if (page == kMaxToolPages) {
      platform::log::warn(kClientLog,
                          fmt::format("MCP server '{}' lists more than {} pages of tools; the rest are left out", name_,
                                      kMaxToolPages));
      break;
    }
    std::optional<Value> params;
    // The first request carries no params; each later one passes back the cursor of the page
    // before.
    if (cursor) params = Value{{"cursor", *cursor}};
    auto list = json::from_value<ListToolsResult>(
        co_await call("tools/list", std::move(params), "MCP list_tools", "No result"));
    if (tools.empty()) tools = std::move(list.tools);
    else std::move(list.tools.begin(), list.tools.end(), std::back_inserter(tools));
    if (!list.nextCursor) break;
    cursor = std::move(list.nextCursor);
  }
  // A tool that no provider would take must not fail every request of the
  // session: it is left out here, so that every count of the server's tools agrees.
  std::erase_if(tools, [&](const McpTool& tool) {
    if (object_schema(tool.inputSchema)) return false;
    platform::log::python_warning(fmt::format(
        "MCP tool '{}' of server '{}' left out: its input schema is not an object schema", tool.name, name_));
    return true;
  });
  {
    std::lock_guard lock(mu_);
    // The cache is replaced only after the last page and the filter, so a failure on any page
    // leaves the earlier list in place.
    tools_ = tools;
  }
  co_return tools;
}

// The tool name is not looked up in the cached list, so a tool left out there is still sent to the
// server.
platform::Async<CallToolResult> McpClient::call_tool(std::string tool, std::optional<Value> arguments) {
  Value params = json::to_value(CallToolParams{std::move(tool), std::move(arguments)});
  co_return json::from_value<CallToolResult>(
      co_await call("tools/call", std::move(params), "MCP call_tool", "No result"));
}

std::vector<McpTool> McpClient::get_cached_tools() const {
  std::lock_guard lock(mu_);
  return tools_;
}

bool McpClient::initialized() const {
  std::lock_guard lock(mu_);
  return initialized_;
}

}  // namespace zuv::mcp
