/*
 * Holds the plain structs that the MCP client fills in or reads, with a json_schema declaration
 * for each that links it to its JSON form. The handshake sends InitializeParams and gets
 * InitializeResult back; after that, ListToolsResult pages describe the tools, CallToolParams
 * names one of them and CallToolResult brings its output. Optional members record whether a value
 * was there, which an empty string or false could not.
 */
#pragma once
// MCP records carried inside JSON-RPC params and results: the "initialize"
// handshake and the tool list, tool call and call result. Pure data.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/fwd.hpp"
#include "platform/json/value.hpp"

namespace zuv::mcp {

// Nothing here compares this with the version a server answers; InitializeResult keeps that answer
// as plain text.
inline constexpr const char* kProtocolVersion = "2024-11-05";

// ---- handshake (params written, result read) ----
struct RootsCapability {
  bool listChanged = false;
};
struct SamplingCapability {};
// By default neither capability is set, so a caller has to assign one, even an empty one, to
// announce it.
struct ClientCapabilities {
  std::optional<RootsCapability> roots;
  std::optional<SamplingCapability> sampling;
};
struct ClientInfo {
  std::string name;
  std::string version;
};
struct InitializeParams {
  std::string protocolVersion;
  ClientCapabilities capabilities;
  ClientInfo clientInfo;
};

struct ToolsCapability {
  bool listChanged = false;
};
struct ResourcesCapability {
  bool subscribe = false;
  bool listChanged = false;
};
struct PromptsCapability {
  bool listChanged = false;
};
struct LoggingCapability {};
// Test the optional before the flags inside it: an unset tools member says the server offers none,
// while a set one with listChanged false says only that it won't announce changes to the list.
struct ServerCapabilities {
  std::optional<ToolsCapability> tools;
  std::optional<ResourcesCapability> resources;
  std::optional<PromptsCapability> prompts;
  std::optional<LoggingCapability> logging;
};
struct ServerInfo {
  std::string name;
  std::string version;
};
struct InitializeResult {
  std::string protocolVersion;
  ServerCapabilities capabilities;
  ServerInfo serverInfo;
};

// ---- tools ----
struct McpTool {
  std::string name;
  std::optional<std::string> description;
  Value inputSchema;  // held as received; null when the server gives none
};
struct ListToolsResult {
  std::vector<McpTool> tools;
  std::optional<std::string> nextCursor;  // more tools on the page this names
};
struct CallToolParams {
  std::string name;
  std::optional<Value> arguments;  // a present null is written as null
};
// The content may come as text or as a blob. The struct does not enforce that one of them is set,
// so readers must check both.
struct ResourceContent {
  std::string uri;
  std::optional<std::string> mimeType;
  std::optional<std::string> text;
  std::optional<std::string> blob;
};
struct ToolContent {
  struct Text {
    std::string text;
  };
  struct Image {
    std::string data;
    std::string mimeType;
  };
  struct Resource {
    ResourceContent resource;
  };
  // A default-made ToolContent holds an empty Text, because that is the first alternative;
  // reordering the list would change this.
  std::variant<Text, Image, Resource> value;
};
struct CallToolResult {
  std::vector<ToolContent> content;
  // A failed tool call can arrive as an ordinary result with this flag set, so checking for a
  // JSON-RPC error alone is not enough.
  bool isError = false;
};

// These overloads sit in the namespace of their records, so an unqualified call with a pointer to
// a record finds the right one by argument-dependent lookup.
const json::Schema<RootsCapability>& json_schema(const RootsCapability*);
const json::Schema<SamplingCapability>& json_schema(const SamplingCapability*);
const json::Schema<ClientCapabilities>& json_schema(const ClientCapabilities*);
const json::Schema<ClientInfo>& json_schema(const ClientInfo*);
const json::Schema<InitializeParams>& json_schema(const InitializeParams*);
const json::Schema<ToolsCapability>& json_schema(const ToolsCapability*);
const json::Schema<ResourcesCapability>& json_schema(const ResourcesCapability*);
const json::Schema<PromptsCapability>& json_schema(const PromptsCapability*);
const json::Schema<LoggingCapability>& json_schema(const LoggingCapability*);
const json::Schema<ServerCapabilities>& json_schema(const ServerCapabilities*);
const json::Schema<ServerInfo>& json_schema(const ServerInfo*);
const json::Schema<InitializeResult>& json_schema(const InitializeResult*);
const json::Schema<McpTool>& json_schema(const McpTool*);
const json::Schema<ListToolsResult>& json_schema(const ListToolsResult*);
const json::Schema<CallToolParams>& json_schema(const CallToolParams*);
const json::Schema<ResourceContent>& json_schema(const ResourceContent*);
const json::Schema<ToolContent>& json_schema(const ToolContent*);
const json::Schema<CallToolResult>& json_schema(const CallToolResult*);

}  // namespace zuv::mcp
