/*
 * Turns the JSON entry of an MCP server into an McpServerConfig and back, and holds the schemas of
 * the OAuth settings, the token answer and the transport. Reading goes through
 * read_mcp_server_config, whether called directly or by ServerSchema: a missing name or transport
 * throws, while most ill-typed optional members fall back to a default. Writing goes through plain
 * record schemas. The key list in entry_key has to follow the keys the reader takes.
 */
#include "mcp/server_config.hpp"

#include "platform/json/json.hpp"

namespace zuv::mcp {

namespace {

using Transport = McpTransportConfig;

// Serves the object form of "transport", where "type" picks the kind: {"type":"http","url":"..."}.
// The plain text form is read by read_transport instead. The static is built once, on first use,
// and the reference stays valid for the rest of the program.
const json::Tagged<Transport, decltype(Transport::value)>& transport_schema() {
  static const auto s =
      json::Tagged<Transport, decltype(Transport::value)>("McpTransportConfig", "type", &Transport::value)
          .variant("stdio", json::Record<Transport::Stdio>("Stdio")
                                .field("command", &Transport::Stdio::command, json::required)
                                .field("args", &Transport::Stdio::args))
          .variant("http", json::Record<Transport::Http>("Http")
                               .field("url", &Transport::Http::url, json::required)
                               .field("headers", &Transport::Http::headers))
          .variant("streamable-http", json::Record<Transport::StreamableHttp>("StreamableHttp")
                                          .field("url", &Transport::StreamableHttp::url, json::required)
                                          .field("headers", &Transport::StreamableHttp::headers));
  return s;
}

// Being noreturn, it can end a function that has a result, as in read_transport, and lets
// required_text use its pointer after the check.
[[noreturn]] void fail(const std::string& message) { throw json::JsonError(message); }

// A map of texts, or nothing when the value is not an object of texts only.
std::map<std::string, std::string> text_map_or_empty(const Value* v) {
  std::map<std::string, std::string> out;
  if (!v || !v->is_object()) return out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    // One value that is not a text voids the whole map, not just its own key: {"A":"1","B":2}
    // gives an empty map, and no error tells of it.
    if (!it.value().is_string()) return {};
    out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

// The list counterpart of text_map_or_empty, with the same rule: ["-y",3] gives an empty list, not
// ["-y"].
std::vector<std::string> text_list_or_empty(const Value* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// The keys read_mcp_server_config reads at an entry's level.
bool entry_key(std::string_view key) {
  for (const char* k : {"name", "transport", "command", "args", "url", "headers", "enabled", "env", "oauth",
                        "tool_timeout_secs", "toolTimeoutSecs"})
    if (key == k) return true;
  return false;
}

// Null means that the key is absent; a key set to JSON null gives a pointer to that null value.
// The pointer leads into obj and is good only while obj lives unchanged.
const Value* member(const Value& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string required_text(const Value& obj, const char* key) {
  const Value* v = member(obj, key);
  // A value of the wrong type is reported as a missing field, just like an absent one.
  if (!v || !v->is_string()) fail(json::missing_field(key));
  return v->get<std::string>();
}

// Takes two layouts. As a text, "transport" names the kind and its settings stand beside it in the
// entry: {"transport":"stdio","command":"npx"}. As an object it holds the settings itself and is
// read by transport_schema.
Transport read_transport(const Value& entry) {
  const Value* t = member(entry, "transport");
  if (!t) fail(json::missing_field("transport"));
  if (t->is_string()) {
    const std::string& kind = t->get_ref<const std::string&>();
    if (kind == "stdio")
      return {Transport::Stdio{required_text(entry, "command"), text_list_or_empty(member(entry, "args"))}};
    if (kind == "http")
      return {Transport::Http{required_text(entry, "url"), text_map_or_empty(member(entry, "headers"))}};
    // Only the text form takes the spelling with an underscore; the object form knows just
    // "streamable-http".
    if (kind == "streamable-http" || kind == "streamable_http")
      return {Transport::StreamableHttp{required_text(entry, "url"), text_map_or_empty(member(entry, "headers"))}};
    fail(json::unknown_variant(kind, {"stdio", "http", "streamable-http"}));
  }
  if (t->is_object()) return json::from_value<Transport>(*t);
  fail("transport must be a string or object");
}

// The first spelling wins whenever its key is present, even with an unusable value: then the
// second is not looked at and the result is 60.
std::uint64_t timeout_secs(const Value& entry) {
  const Value* v = member(entry, "tool_timeout_secs");
  if (!v) v = member(entry, "toolTimeoutSecs");
  // A whole number may be stored unsigned or signed, so both are tried. 30 gives 30 and 0 stays 0;
  // -1, 2.5 and "30" give the default of 60.
  if (v && v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v && v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return 60;
}

}  // namespace

McpServerConfig read_mcp_server_config(const Value& value) {
  if (!value.is_object()) fail(json::invalid_type(json::detail::describe_value(value), "a map"));
  McpServerConfig out;
  out.transport = read_transport(value);  // before `name`: an entry lacking both reports `transport`
  out.name = required_text(value, "name");
  const Value* enabled = member(value, "enabled");
  // Only a real boolean false turns the server off; the text "false" counts as ill-typed and
  // leaves it on.
  out.enabled = enabled && enabled->is_boolean() ? enabled->get<bool>() : true;
  out.env = text_map_or_empty(member(value, "env"));
  if (const Value* o = member(value, "oauth")) {
    try {
      out.oauth = json::from_value<OAuthConfig>(*o);
    } catch (const json::JsonError&) {
      out.oauth.reset();  // unreadable OAuth settings: connect without a token
    }
  }
  out.tool_timeout_secs = timeout_secs(value);
  return out;
}

// The pointer parameter has no name and is never read: its type alone picks the overload for
// OAuthConfig. The other json_schema functions here work the same way.
const json::Schema<OAuthConfig>& json_schema(const OAuthConfig*) {
  using O = OAuthConfig;
  static const auto s = json::Record<O>("OAuthConfig")
                            .field("auth_url", &O::auth_url, json::required)
                            .field("token_url", &O::token_url, json::required)
                            .field("client_id", &O::client_id, json::required)
                            .field("client_secret", &O::client_secret, json::seq_required)
                            .field("scopes", &O::scopes, json::seq_required)
                            .field("redirect_uri", &O::redirect_uri, json::required)
                            .field("access_token", &O::access_token, json::seq_required);
  return s;
}

const json::Schema<TokenResponse>& json_schema(const TokenResponse*) {
  using T = TokenResponse;
  static const auto s = json::Record<T>("TokenResponse")
                            .field("access_token", &T::access_token, json::required)
                            .field("token_type", &T::token_type, json::required)
                            .field("expires_in", &T::expires_in, json::seq_required)
                            .field("refresh_token", &T::refresh_token, json::seq_required);
  return s;
}

const json::Schema<McpTransportConfig>& json_schema(const McpTransportConfig*) { return transport_schema(); }

namespace {

// Reads through the lenient entry reader, whatever the source.
class ServerSchema final : public json::Schema<McpServerConfig> {
 public:
  ServerSchema()
      : fields_(json::Record<McpServerConfig>("McpServerConfig")
                    .field("name", &McpServerConfig::name)
                    .field("transport", &McpServerConfig::transport)
                    .field("enabled", &McpServerConfig::enabled)
                    .field("env", &McpServerConfig::env)
                    .field("oauth", &McpServerConfig::oauth, json::skip_if_none)
                    .field("tool_timeout_secs", &McpServerConfig::tool_timeout_secs)) {}

  void write(json::Writer& w, const McpServerConfig& v) const override { fields_.write(w, v); }

  void read(json::Source& s, McpServerConfig& out) const override {
    if (s.peek() != json::Kind::Object) s.fail_invalid_type("a map");
    // Null when the source is JSON text and has no ready value to point at. text_entry is declared
    // outside the if because entry points at it until the end.
    const Value* entry = s.current();
    Value text_entry;  // JSON text is read into a value first
    if (!entry) {
      text_entry = s.read_value();
      entry = &text_entry;
    }
    try {
      out = read_mcp_server_config(*entry);
    } catch (const json::JsonError& e) {
      // The reader's message is raised again through the source, so that the failure comes from
      // the source like its other errors.
      s.fail(e.message());
    }
    // Text has already been consumed by read_value, so there is nothing left to walk. A source
    // over a value still stands before the object, and the loop below moves it past while
    // reporting unknown keys.
    if (entry == &text_entry) return;
    // The keys the entry reader passes over, told as a record's reader tells them.
    s.begin_object();
    std::string_view key;
    while (s.next_key(key)) {
      if (!entry_key(key)) s.unknown_key(key);
      s.skip();
    }
  }

 private:
  json::Record<McpServerConfig> fields_;
};

}  // namespace

const json::Schema<McpServerConfig>& json_schema(const McpServerConfig*) {
  static const ServerSchema s;
  return s;
}

}  // namespace zuv::mcp
