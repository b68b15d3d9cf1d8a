#include "mcp/types.hpp"

#include "platform/json/json.hpp"

namespace zuv::mcp {

const json::Schema<RootsCapability>& json_schema(const RootsCapability*) {
  static const auto s = json::Record<RootsCapability>("RootsCapability")
                            .field("listChanged", &RootsCapability::listChanged, json::required);
  return s;
}
const json::Schema<SamplingCapability>& json_schema(const SamplingCapability*) {
  static const auto s = json::Record<SamplingCapability>("SamplingCapability");
  return s;
}
const json::Schema<ClientCapabilities>& json_schema(const ClientCapabilities*) {
  using C = ClientCapabilities;
  static const auto s = json::Record<C>("ClientCapabilities")
                            .field("roots", &C::roots, json::skip_if_none)
                            .field("sampling", &C::sampling, json::skip_if_none);
  return s;
}
const json::Schema<ClientInfo>& json_schema(const ClientInfo*) {
  static const auto s = json::Record<ClientInfo>("ClientInfo")
                            .field("name", &ClientInfo::name, json::required)
                            .field("version", &ClientInfo::version, json::required);
  return s;
}
const json::Schema<InitializeParams>& json_schema(const InitializeParams*) {
  using P = InitializeParams;
  static const auto s = json::Record<P>("InitializeParams")
                            .field("protocolVersion", &P::protocolVersion, json::required)
                            .field("capabilities", &P::capabilities, json::required)
                            .field("clientInfo", &P::clientInfo, json::required);
  return s;
}
const json::Schema<ToolsCapability>& json_schema(const ToolsCapability*) {
  static const auto s = json::Record<ToolsCapability>("ToolsCapability")
                            .field("listChanged", &ToolsCapability::listChanged, json::seq_required);
  return s;
}
const json::Schema<ResourcesCapability>& json_schema(const ResourcesCapability*) {
  using R = ResourcesCapability;
  static const auto s = json::Record<R>("ResourcesCapability")
                            .field("subscribe", &R::subscribe, json::seq_required)
                            .field("listChanged", &R::listChanged, json::seq_required);
  return s;
}
const json::Schema<PromptsCapability>& json_schema(const PromptsCapability*) {
  static const auto s = json::Record<PromptsCapability>("PromptsCapability")
                            .field("listChanged", &PromptsCapability::listChanged, json::seq_required);
  return s;
}
const json::Schema<LoggingCapability>& json_schema(const LoggingCapability*) {
  static const auto s = json::Record<LoggingCapability>("LoggingCapability");
  return s;
}
const json::Schema<ServerCapabilities>& json_schema(const ServerCapabilities*) {
  using C = ServerCapabilities;
  static const auto s = json::Record<C>("ServerCapabilities")
                            .field("tools", &C::tools, json::skip_if_none)
                            .field("resources", &C::resources, json::skip_if_none)
                            .field("prompts", &C::prompts, json::skip_if_none)
                            .field("logging", &C::logging, json::skip_if_none);
  return s;
}
const json::Schema<ServerInfo>& json_schema(const ServerInfo*) {
  static const auto s = json::Record<ServerInfo>("ServerInfo")
                            .field("name", &ServerInfo::name, json::required)
                            .field("version", &ServerInfo::version, json::required);
  return s;
}
const json::Schema<InitializeResult>& json_schema(const InitializeResult*) {
  using R = InitializeResult;
  static const auto s = json::Record<R>("InitializeResult")
                            .field("protocolVersion", &R::protocolVersion, json::required)
                            .field("capabilities", &R::capabilities, json::required)
                            .field("serverInfo", &R::serverInfo, json::required);
  return s;
}
const json::Schema<McpTool>& json_schema(const McpTool*) {
  static const auto s = json::Record<McpTool>("McpTool")
                            .field("name", &McpTool::name, json::required)
                            .field("description", &McpTool::description, json::seq_required)
                            .field("inputSchema", &McpTool::inputSchema, json::seq_required);
  return s;
}
const json::Schema<ListToolsResult>& json_schema(const ListToolsResult*) {
  static const auto s =
      json::Record<ListToolsResult>("ListToolsResult")
          .field("tools", &ListToolsResult::tools, json::required)
          .field("nextCursor", &ListToolsResult::nextCursor, json::skip_if_none);
  return s;
}
const json::Schema<CallToolParams>& json_schema(const CallToolParams*) {
  static const auto s = json::Record<CallToolParams>("CallToolParams")
                            .field("name", &CallToolParams::name, json::required)
                            .field("arguments", &CallToolParams::arguments, json::skip_if_none);
  return s;
}
const json::Schema<ResourceContent>& json_schema(const ResourceContent*) {
  using R = ResourceContent;
  static const auto s = json::Record<R>("ResourceContent")
                            .field("uri", &R::uri, json::required)
                            .field("mimeType", &R::mimeType, json::seq_required)
                            .field("text", &R::text, json::seq_required)
                            .field("blob", &R::blob, json::seq_required);
  return s;
}
const json::Schema<ToolContent>& json_schema(const ToolContent*) {
  using T = ToolContent;
  static const auto s =
      json::Tagged<T, decltype(T::value)>("ToolContent", "type", &T::value)
          .variant("text", json::Record<T::Text>("variant ToolContent::Text").field("text", &T::Text::text, json::required))
          .variant("image", json::Record<T::Image>("variant ToolContent::Image")
                                .field("data", &T::Image::data, json::required)
                                .field("mimeType", &T::Image::mimeType, json::required))
          .variant("resource", json::Record<T::Resource>("variant ToolContent::Resource")
                                   .field("resource", &T::Resource::resource, json::required));
  return s;
}
const json::Schema<CallToolResult>& json_schema(const CallToolResult*) {
  static const auto s = json::Record<CallToolResult>("CallToolResult")
                            .field("content", &CallToolResult::content, json::required)
                            .field("isError", &CallToolResult::isError);
  return s;
}

}  // namespace zuv::mcp
