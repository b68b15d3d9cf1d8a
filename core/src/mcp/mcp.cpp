/*
 * Keeps the registered server entries, the clients connected to them and the last connection error
 * of each server in three maps keyed by server name. A connection runs from connect through
 * do_connect, which copies the entry and masks errors, to connect_client, which gets the token,
 * opens the transport, then does the handshake and lists the tools. A server must be registered
 * before connect can find it, and connected before a call can reach it. Locks cover only map
 * access: each await on a client works on a shared pointer copied or moved out beforehand.
 */
#include "mcp/mcp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "mcp/client.hpp"
#include "mcp/internal/oauth.hpp"
#include "mcp/internal/transport/http_sse.hpp"
#include "mcp/internal/transport/streamable_http.hpp"
#include "mcp/internal/url.hpp"
#include "mcp/transport/stdio.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/secrets.hpp"
#include "platform/runtime.hpp"

namespace zuv::mcp {

namespace {
constexpr const char* kManagerLog = "zuv::mcp::manager";
constexpr std::string_view kPrefix = "mcp__";

// The configured headers with the bearer token, which travels only over https or to loopback.
std::map<std::string, std::string> with_bearer(const std::string& server_url, std::map<std::string, std::string> headers,
                                               const std::optional<std::string>& bearer) {
  // Without a token the headers go on unchanged and the URL is not checked. With one, a configured
  // "Authorization" header is replaced.
  if (!bearer) return headers;
  if (!url::credentials_allowed(server_url))
    throw Error(fmt::format("The OAuth bearer token is sent only over https or to a loopback host, not to {}",
                            platform::http::redact_url(server_url)));
  headers["Authorization"] = *bearer;
  return headers;
}

// What the entry holds that a server's error text must not carry on.
platform::SecretMask secrets_of(const McpServerConfig& config) {
  // Covers only what the entry itself holds. A token fetched later is not known yet, so
  // connect_client adds it to the same mask.
  platform::SecretMask mask;
  const auto add_http = [&](const std::string& url, const std::map<std::string, std::string>& headers) {
    mask.add_url(url);
    for (const auto& [_, value] : headers) mask.add_header_value(value);
  };
  // get_if gives null for any other kind, so at most one of these two lines adds something, and a
  // stdio entry adds nothing here.
  if (const auto* h = std::get_if<McpTransportConfig::Http>(&config.transport.value)) add_http(h->url, h->headers);
  if (const auto* h = std::get_if<McpTransportConfig::StreamableHttp>(&config.transport.value))
    add_http(h->url, h->headers);
  if (config.oauth) {
    mask.add_url(config.oauth->token_url);
    if (config.oauth->client_secret) mask.add(*config.oauth->client_secret);
    if (config.oauth->access_token) mask.add(*config.oauth->access_token);
  }
  return mask;
}
}  // namespace

std::string tool_name_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // In UTF-8 the bytes after a character's first have the form 10xxxxxx; they match neither branch
  // and are dropped, so a character leaves one "_" however long it is. "é" is C3 A9: C3 gives "_",
  // A9 gives nothing, and "é.b" becomes "__b". The result is never longer than the input, which
  // the reserve relies on.
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
      out += static_cast<char>(c);
    else if ((c & 0xC0) != 0x80)
      out += '_';
  }
  return out;
}

std::optional<Value> object_schema(const Value& input_schema) {
  if (input_schema.is_null()) return Value{{"type", "object"}, {"properties", Value::object()}};
  if (!input_schema.is_object()) return std::nullopt;
  if (auto type = input_schema.find("type"); type != input_schema.end()) {
    // A type list passes when one of its entries is "object": ["object","null"] passes and is
    // reduced to "object" below, ["string","null"] gives nothing. A schema without "type" passes
    // too and gets it added.
    const bool object = type->is_array() ? std::find(type->begin(), type->end(), Value("object")) != type->end()
                                         : *type == Value("object");
    if (!object) return std::nullopt;
  }
  // The edits are made on a copy; the server's own schema stays as it was sent.
  Value schema = input_schema;
  schema["type"] = "object";
  // The Messages API takes no alternatives at the top level.
  for (const char* key : {"anyOf", "oneOf", "allOf"}) schema.erase(std::string(key));
  return schema;
}

McpManager::McpManager() = default;
McpManager::~McpManager() = default;

// A second entry of the same name replaces the first. A client already connected under that name
// is left alone and keeps running on the old entry until the next connect.
void McpManager::register_server(McpServerConfig config) {
  std::unique_lock lock(configs_mu_);
  // Copied first: the entry is moved into the map, and the name is still needed for the log line.
  std::string name = config.name;
  configs_.insert_or_assign(name, std::move(config));
  platform::log::info(kManagerLog, fmt::format("Registered MCP server: {}", name));
}

platform::Async<std::shared_ptr<McpClient>> McpManager::do_connect(std::string name) const {
  // A copy, so that the lock is gone before the first await and a register_server meanwhile cannot
  // change the entry in use. It lives in this coroutine's frame, which keeps the reference given
  // to connect_client valid.
  McpServerConfig config;
  {
    std::shared_lock lock(configs_mu_);
    auto it = configs_.find(name);
    if (it == configs_.end()) throw Error(fmt::format("MCP server not found: {}", name));
    config = it->second;
  }
  if (!config.enabled) throw Error(fmt::format("MCP server is disabled: {}", name));

  // Built before the try so that the handler can use it. connect_client takes it by reference and
  // adds the token, so an error raised after that is masked for the token as well.
  platform::SecretMask secrets = secrets_of(config);
  std::optional<Error> failure;  // masked, thrown outside the handler: no await may stand in one
  try {
    co_return co_await connect_client(std::move(name), config, secrets);
  } catch (const Error& e) {
    failure = secrets.apply(e);
  }
  throw *failure;
}

platform::Async<std::shared_ptr<McpClient>> McpManager::connect_client(std::string name, const McpServerConfig& config,
                                                                       platform::SecretMask& secrets) const {
  // The bearer value is prepared for every kind; only the HTTP transports send it.
  std::optional<std::string> bearer;
  // A configured access token is used as it is; only without one is a token fetched with the
  // client credentials. The wait is capped at 365 days (31536000 s) because the setting is
  // unsigned and seconds are signed: the largest 64-bit value would otherwise turn into -1.
  if (config.oauth) {
    std::string token;
    // An await stays out of a conditional expression: GCC 12 mishandles its temporaries there.
    if (config.oauth->access_token)
      token = *config.oauth->access_token;
    else
      token = co_await exchange_client_credentials(
          *config.oauth, std::chrono::seconds(std::min<std::uint64_t>(config.tool_timeout_secs, 365ULL * 24 * 3600)));
    secrets.add(token);
    bearer = "Bearer " + token;
  }

  std::shared_ptr<McpTransport> transport;
  // The lambda holds a pointer and a reference into the entry; both stay valid because this
  // coroutine and its caller are suspended until the work is done.
  if (const auto* stdio = std::get_if<McpTransportConfig::Stdio>(&config.transport.value)) {
    // Off the worker: starting the child holds its caller until the child has run exec.
    transport = co_await platform::on_work_pool([stdio, &config] {
      return transport::stdio::StdioTransport::spawn_with_timeout(stdio->command, stdio->args, config.env,
                                                                  config.tool_timeout_secs);
    });
  } else if (const auto* sh = std::get_if<McpTransportConfig::StreamableHttp>(&config.transport.value)) {
    transport = transport::streamable_http::StreamableHttpTransport::connect_with_timeout(
        sh->url, with_bearer(sh->url, sh->headers, bearer), config.tool_timeout_secs);
  } else {
    // The last kind left, so std::get finds it; a new transport kind needs a branch of its own
    // above, or this line throws std::bad_variant_access.
    const auto& h = std::get<McpTransportConfig::Http>(config.transport.value);
    transport = co_await transport::http_sse::HttpSseTransport::connect_with_timeout(
        h.url, with_bearer(h.url, h.headers, bearer), config.tool_timeout_secs);
  }

  // The mask is handed over only now, when it holds the token too. MCP wants the handshake before
  // any other request, so initialize comes before list_tools. If either throws, the client is
  // never returned and so never registered.
  auto client = std::make_shared<McpClient>(name, std::move(transport), secrets);
  co_await client->initialize();
  const auto tools = co_await client->list_tools();
  platform::log::info(kManagerLog, fmt::format("MCP server '{}' connected with {} tools", name, tools.size()));
  co_return client;
}

// On failure the clients map is untouched: an earlier client of the same name stays in use while
// the new error is recorded beside it. Callers get zuv::Error for any std::exception, and a
// success clears the recorded error.
platform::Async<void> McpManager::connect(std::string name) {
  try {
    std::shared_ptr<McpClient> client = co_await do_connect(name);
    const std::string form = tool_name_chars(name);
    // "my.server" and "my server" both take the form "my_server", so the second is refused. The
    // lock is declared after the client and so released first: a refused client is dropped outside
    // it. It is also gone before a handler or the last lines take errors_mu_.
    std::unique_lock lock(clients_mu_);
    // Checked as the client goes in, so that two connections at once cannot both pass.
    for (const auto& [other, _] : clients_)
      if (other != name && tool_name_chars(other) == form)
        throw Error(ErrorKind::Config,
                    fmt::format("MCP server '{}' clashes with connected MCP server '{}': the tools of both would be "
                                "named mcp__{}__...; give one of them another name",
                                name, other, form));
    clients_.insert_or_assign(name, std::move(client));  // an earlier client goes with its last holder
  } catch (const Error& e) {
    std::unique_lock lock(errors_mu_);
    errors_.insert_or_assign(name, e.message());
    throw;
  } catch (const std::exception& e) {
    std::unique_lock lock(errors_mu_);
    errors_.insert_or_assign(name, e.what());
    throw Error(e.what());
  }
  std::unique_lock lock(errors_mu_);
  errors_.erase(name);
}

// A server that is not connected is passed over silently. The client leaves the map before it is
// closed, so new calls no longer find it and the lock is not held during the close. Its entry and
// any recorded error stay.
platform::Async<void> McpManager::disconnect(std::string name) {
  std::shared_ptr<McpClient> client;
  {
    std::unique_lock lock(clients_mu_);
    auto it = clients_.find(name);
    if (it == clients_.end()) co_return;
    client = std::move(it->second);
    clients_.erase(it);
  }
  co_await client->close();
  platform::log::info(kManagerLog, fmt::format("MCP server '{}' disconnected", name));
}

std::vector<McpServerConfig> McpManager::all_configs() const {
  std::shared_lock lock(configs_mu_);
  std::vector<McpServerConfig> out;
  out.reserve(configs_.size());
  for (const auto& [_, c] : configs_) out.push_back(c);
  return out;
}

// Grouped by server in name order. The first of each pair is the registered name, not its form in
// tool names.
std::vector<std::pair<std::string, McpTool>> McpManager::get_all_tools() const {
  std::shared_lock lock(clients_mu_);
  std::vector<std::pair<std::string, McpTool>> out;
  for (const auto& [name, client] : clients_)
    for (auto& tool : client->get_cached_tools()) out.emplace_back(name, std::move(tool));
  return out;
}

std::vector<McpTool> McpManager::get_server_tools(const std::string& name) const {
  std::shared_lock lock(clients_mu_);
  auto it = clients_.find(name);
  return it == clients_.end() ? std::vector<McpTool>{} : it->second->get_cached_tools();
}

std::map<std::string, McpServerStatus> McpManager::get_status() const {
  // Three locks at once give one consistent picture. No other method here holds two of them
  // together, so the order cannot deadlock; keep it so.
  std::shared_lock configs(configs_mu_);
  std::shared_lock clients(clients_mu_);
  std::shared_lock errors(errors_mu_);
  std::map<std::string, McpServerStatus> out;
  // Goes by the registered entries, so a server that was never connected shows up with no tools.
  // After a failed reconnect, a client and an error can both be present.
  for (const auto& [name, config] : configs_) {
    McpServerStatus s;
    s.name = name;
    s.enabled = config.enabled;
    if (auto it = clients_.find(name); it != clients_.end()) {
      s.connected = it->second->is_connected();
      s.tool_count = it->second->get_cached_tools().size();
    }
    if (auto it = errors_.find(name); it != errors_.end()) s.error = it->second;
    out.emplace(name, std::move(s));
  }
  return out;
}

std::pair<std::string, std::string> McpManager::parse_tool_name(const std::string& full_name) {
  if (full_name.size() < kPrefix.size() || full_name.compare(0, kPrefix.size(), kPrefix) != 0)
    throw Error(fmt::format("Invalid MCP tool name: {}", full_name));
  const std::string_view rest = std::string_view(full_name).substr(kPrefix.size());
  // "mcp__git__read__file" gives "git" and "read__file": a "__" in the tool's name survives, one
  // in the server's name would end it early. "mcp__git" has no separator left and throws.
  const auto sep = rest.find("__");
  if (sep == std::string_view::npos) throw Error(fmt::format("Invalid MCP tool name format: {}", full_name));
  return {std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 2))};
}

// The server part is looked up as written. A server whose name tool_name_chars changes is reached
// under its registered name through call_server_tool.
platform::Async<CallToolResult> McpManager::call_tool(std::string full_name, std::optional<Value> arguments) {
  auto [server, tool] = parse_tool_name(full_name);
  co_return co_await call_server_tool(std::move(server), std::move(tool), std::move(arguments));
}

platform::Async<CallToolResult> McpManager::call_server_tool(std::string server, std::string tool,
                                                             std::optional<Value> arguments) {
  // Returns a copy of the shared pointer, which keeps the client alive through the await even when
  // a disconnect or reconnect takes it out of the map.
  auto connected = [&] {
    std::shared_lock lock(clients_mu_);
    auto it = clients_.find(server);
    if (it == clients_.end()) throw Error(fmt::format("MCP server not connected: {}", server));
    return it->second;
  };
  std::shared_ptr<McpClient> client = connected();
  if (client->inherited()) {
    // A forked child starts the server of its own on first use: the inherited
    // one answers the parent.
    co_await connect(server);
    // Looked up again because connect put a new client in the map while the local pointer still
    // names the inherited one. If connect throws, the call fails with that error.
    client = connected();
  }
  co_return co_await client->call_tool(std::move(tool), std::move(arguments));
}

}  // namespace zuv::mcp
