/*
 * Builds the JSON mapping of each MCP record: one json_schema overload per type names the record's
 * keys, the member behind each key and how an absent value is treated. Each overload keeps its
 * schema in a function-local static, built on the first call and returned by reference after that,
 * so callers share one object that lives until the program ends. Tool results are the one case
 * with logic of its own: a hand-written schema looks at an item's "type" before the tagged reader
 * does and turns a kind it doesn't know into a line of text.
 */
#include "mcp/types.hpp"

#include "platform/json/json.hpp"

namespace zuv::mcp {

// The pointer only selects the overload by its type. It has no name and is not read, so a typed
// null pointer serves as well as a real object.
const json::Schema<RootsCapability>& json_schema(const RootsCapability*) {
  static const auto s = json::Record<RootsCapability>("RootsCapability")
                            .field("listChanged", &RootsCapability::listChanged, json::required);
  return s;
}
// The record has no fields, so what it tells the other side is that it is there at all.
const json::Schema<SamplingCapability>& json_schema(const SamplingCapability*) {
  static const auto s = json::Record<SamplingCapability>("SamplingCapability");
  return s;
}
// An unset capability and an empty one are different statements: a set sampling member gives a
// "sampling" key although its record is empty, an unset one gives no key.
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
// The quoted keys are the names used in the JSON and the member pointers are the C++ side.
// Renaming a member leaves the messages unchanged, while editing a string changes what the server
// sees.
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
// Empty like the sampling record: whether the optional in ServerCapabilities is set carries the
// whole meaning.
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
// A tool must have a name. The input schema is kept as a plain JSON value rather than a typed
// record, so nothing here interprets or checks its contents.
const json::Schema<McpTool>& json_schema(const McpTool*) {
  static const auto s = json::Record<McpTool>("McpTool")
                            .field("name", &McpTool::name, json::required)
                            .field("description", &McpTool::description, json::seq_required)
                            .field("inputSchema", &McpTool::inputSchema, json::seq_required);
  return s;
}
// An unset nextCursor means that this page names no further one.
const json::Schema<ListToolsResult>& json_schema(const ListToolsResult*) {
  static const auto s =
      json::Record<ListToolsResult>("ListToolsResult")
          .field("tools", &ListToolsResult::tools, json::required)
          .field("nextCursor", &ListToolsResult::nextCursor, json::skip_if_none);
  return s;
}
// The arguments are an optional around a JSON value, which keeps two cases apart: an unset
// optional leaves the key out, while a set one holding null still writes it.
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
namespace {

// Gives null both when the key is missing and when its value is not a string, so callers need one
// test. The pointer leads into obj and is good only as long as obj lives unchanged.
const Value* text_member(const Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &*it : nullptr;
}

// The line that stands for a content item of a kind this client does not
// read (a newer server's): the rest of the result stays usable.
std::string unknown_content_line(const Value& item, const std::string& type) {
  if (type == "resource_link") {
    const Value* uri = text_member(item, "uri");
    const Value* name = text_member(item, "name");
    if (uri && name)
      return "[resource_link: " + name->get<std::string>() + " (" + uri->get<std::string>() + ")]";
    // Without a usable name the uri stands alone. A link that has no uri falls through to the
    // general line even when it has a name.
    if (uri) return "[resource_link: " + uri->get<std::string>() + "]";
  }
  // An item of type "audio" becomes "[audio content]"; its data is dropped.
  return "[" + type + " content]";
}

// Wraps the tagged schema for the three known kinds and steps in on reading only, so that one item
// of a newer kind doesn't make the whole call result fail.
class ToolContentSchema final : public json::Schema<ToolContent> {
 public:
  using T = ToolContent;
  // The tags given here must be the same strings that known() accepts.
  ToolContentSchema()
      : tagged_(json::Tagged<T, decltype(T::value)>("ToolContent", "type", &T::value)
                    .variant("text", json::Record<T::Text>("variant ToolContent::Text")
                                         .field("text", &T::Text::text, json::required))
                    .variant("image", json::Record<T::Image>("variant ToolContent::Image")
                                          .field("data", &T::Image::data, json::required)
                                          .field("mimeType", &T::Image::mimeType, json::required))
                    .variant("resource", json::Record<T::Resource>("variant ToolContent::Resource")
                                             .field("resource", &T::Resource::resource, json::required))) {}

  // An item that was read as a placeholder is held as Text, so it is written back with the type
  // "text" and not with the type it arrived with.
  void write(json::Writer& w, const T& v) const override { tagged_.write(w, v); }

  // Works in two steps: get a view of the item without using it up, then either replace it with a
  // placeholder or let tagged_ read it from the start.
  void read(json::Source& s, T& out) const override {
    if (s.peek() == json::Kind::Object) {
      // Null when the source has no ready-made value to show, in which case the item is parsed
      // ahead below.
      const Value* item = s.current();
      Value parsed;  // JSON text only: the results a transport hands over are values already
      json::Source::Mark start;
      // If the source can't mark its position, item stays null and the kind check is passed over,
      // leaving the item to tagged_.
      if (!item && s.mark(start)) {
        parsed = s.read_value();
        // Goes back to the start of the item, because whichever branch follows must consume it
        // from there.
        s.reset(start);
        item = &parsed;
      }
      if (item) {
        const Value* type = text_member(*item, "type");
        // A missing or non-string "type" is not treated as a new kind; such an item goes to
        // tagged_ like a known one.
        if (type && !known(type->get_ref<const std::string&>())) {
          // The line is built before the skip below, while item may still point at the source's
          // current value.
          out.value = T::Text{unknown_content_line(*item, type->get<std::string>())};
          // The item has only been looked at so far. Without this step the next read would meet
          // the same item again instead of the one after it.
          s.skip();
          return;
        }
      }
    }
    tagged_.read(s, out);
  }

 private:
  // Keep this in step with the variants in the constructor. A variant added there but not here
  // would never reach tagged_ and would come out as a placeholder line.
  static bool known(const std::string& type) { return type == "text" || type == "image" || type == "resource"; }
  json::Tagged<T, decltype(T::value)> tagged_;
};

}  // namespace

// Returns the hand-written schema, so tool content read through this overload gets the handling of
// unknown kinds.
const json::Schema<ToolContent>& json_schema(const ToolContent*) {
  static const ToolContentSchema s;
  return s;
}
// Unlike the other fields in these records, isError is listed without a presence option; the
// struct starts it as false.
const json::Schema<CallToolResult>& json_schema(const CallToolResult*) {
  static const auto s = json::Record<CallToolResult>("CallToolResult")
                            .field("content", &CallToolResult::content, json::required)
                            .field("isError", &CallToolResult::isError);
  return s;
}

}  // namespace zuv::mcp
