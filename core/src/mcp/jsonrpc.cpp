/*
 * Converts JSON-RPC messages between text and C++ values, with one schema per record. The readers
 * first insist on an object, then parse; read_incoming() reads a message of unknown sort into a
 * record of all members and tells the sorts apart by which are present. From there a server's
 * request goes to write_answer() for its reply text, and a notification to from_json_rpc() for its
 * typed form. unreadable_reply_id() instead scans a text token by token and picks out the id
 * without building a value.
 */
#include "mcp/jsonrpc.hpp"

#include "platform/json/json.hpp"

namespace zuv::mcp {

JsonRpcRequest JsonRpcRequest::make(std::uint64_t id, std::string method, std::optional<Value> params) {
  return {"2.0", id, std::move(method), std::move(params)};
}

JsonRpcNotification JsonRpcNotification::make(std::string method, std::optional<Value> params) {
  return {"2.0", std::move(method), std::move(params)};
}

const json::Schema<JsonRpcRequest>& json_schema(const JsonRpcRequest*) {
  using R = JsonRpcRequest;
  // Built on the first call and shared from then on; C++ makes that initialisation thread-safe.
  // The unnamed pointer parameter carries no data and only selects the overload for the type.
  static const auto s = json::Record<R>("JsonRpcRequest")
                            .field("jsonrpc", &R::jsonrpc, json::required)
                            .field("id", &R::id, json::required)
                            .field("method", &R::method, json::required)
                            .field("params", &R::params, json::skip_if_none);
  return s;
}

const json::Schema<JsonRpcNotification>& json_schema(const JsonRpcNotification*) {
  using N = JsonRpcNotification;
  static const auto s = json::Record<N>("JsonRpcNotification")
                            .field("jsonrpc", &N::jsonrpc, json::required)
                            .field("method", &N::method, json::required)
                            .field("params", &N::params, json::skip_if_none);
  return s;
}

const json::Schema<JsonRpcError>& json_schema(const JsonRpcError*) {
  using E = JsonRpcError;
  static const auto s = json::Record<E>("JsonRpcError")
                            .field("code", &E::code, json::required)
                            .field("message", &E::message, json::required)
                            .field("data", &E::data, json::skip_if_none);
  return s;
}

const json::Schema<JsonRpcResponse>& json_schema(const JsonRpcResponse*) {
  using R = JsonRpcResponse;
  // Neither result nor error is required here, so a text with only "jsonrpc" still parses. Callers
  // have to look at which member came, as reply_in and renew_session do.
  static const auto s = json::Record<R>("JsonRpcResponse")
                            .field("jsonrpc", &R::jsonrpc, json::required)
                            .field("id", &R::id, json::skip_if_none)
                            .field("result", &R::result, json::skip_if_none)
                            .field("error", &R::error, json::skip_if_none);
  return s;
}

std::string write_request(const JsonRpcRequest& r) { return json::to_string(r); }
std::string write_notification(const JsonRpcNotification& n) { return json::to_string(n); }

namespace {
// The array form of a record is not a JSON-RPC message.
void require_object(std::string_view text) {
  // Skips the four JSON whitespace characters and looks at one character only; the parse that
  // follows checks the rest. Empty or blank text throws as well.
  std::size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || text[i] != '{') throw json::JsonError("expected a JSON-RPC message object");
}
}  // namespace

JsonRpcResponse read_response(std::string_view text) {
  require_object(text);
  return json::from_str<JsonRpcResponse>(text);
}

JsonRpcNotification read_notification(std::string_view text) {
  require_object(text);
  return json::from_str<JsonRpcNotification>(text);
}

namespace {

// Every member any message may carry, read once.
struct Incoming {
  std::string jsonrpc;
  // Kept as a raw value because a server may number its requests with strings, which must go back
  // unchanged. Only the id of a response is held to a whole number.
  std::optional<Value> id;
  std::optional<std::string> method;
  std::optional<Value> params;
  std::optional<Value> result;
  std::optional<JsonRpcError> error;
};

const json::Schema<Incoming>& json_schema(const Incoming*) {
  using I = Incoming;
  static const auto s = json::Record<I>("JsonRpcMessage")
                            .field("jsonrpc", &I::jsonrpc, json::required)
                            .field("id", &I::id, json::skip_if_none)
                            .field("method", &I::method, json::skip_if_none)
                            .field("params", &I::params, json::skip_if_none)
                            .field("result", &I::result, json::skip_if_none)
                            .field("error", &I::error, json::skip_if_none);
  return s;
}

}  // namespace

JsonRpcIncoming read_incoming(std::string_view text) {
  require_object(text);
  auto m = json::from_str<Incoming>(text);
  // The method decides first. {"id":7,"method":"ping"} is a request, the same without the id a
  // notification, and {"id":7,"result":{}} a response.
  if (m.method) {
    // The request's params are dropped here; write_answer needs only the id and the method.
    if (m.id) return JsonRpcServerRequest{std::move(*m.id), std::move(*m.method)};
    return JsonRpcNotification{std::move(m.jsonrpc), std::move(*m.method), std::move(m.params)};
  }
  JsonRpcResponse r{std::move(m.jsonrpc), std::nullopt, std::move(m.result), std::move(m.error)};
  if (m.id) {
    // 7 passes, while -1, 1.5 and "7" throw. Without the sign test a negative id would turn into a
    // huge unsigned one.
    const bool whole = m.id->is_number_unsigned() || (m.id->is_number_integer() && m.id->get<std::int64_t>() >= 0);
    if (!whole) throw json::JsonError("a response id must be a whole number from 0");
    r.id = m.id->get<std::uint64_t>();
  }
  return r;
}

namespace {

// Watches only the top level of a text: its "id" and whether it names a method.
class TopLevelId final : public nlohmann::json_sax<Value> {
 public:
  std::optional<std::uint64_t> id;
  bool method = false;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t v) override {
    // A negative id clears one found earlier instead of wrapping round to a large unsigned number.
    if (at_id()) id = v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt;
    return value();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (at_id()) id = v;
    return value();
  }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Depth 1 is the inside of the outermost object. In {"id":7,"params":{"id":9}} the key of the
    // 9 comes at depth 2 and is ignored, so 7 stays.
    if (depth_ == 1) {
      key_ = k == "id" ? Key::Id : Key::Other;
      if (k == "method") method = true;
    }
    return true;
  }
  // Returning false stops the parser but keeps what was seen before: a text cut off after
  // {"id":7,"result": still yields 7.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Key { Other, Id };
  bool at_id() const { return depth_ == 1 && key_ == Key::Id; }
  // Each value uses up the key before it. Deeper values leave key_ alone, since it belongs to the
  // top level.
  bool value() {
    if (depth_ == 1) key_ = Key::Other;
    return true;
  }
  bool open() {
    // An id that is an object or array is unusable and clears an earlier one. This test and
    // value() both go by the depth of the enclosing level, so the depth is raised last.
    if (at_id()) id.reset();
    value();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  Key key_ = Key::Other;
};

}  // namespace

std::optional<std::uint64_t> unreadable_reply_id(std::string_view text) {
  TopLevelId sax;
  // The SAX parser keeps its nesting on the heap: a deep text cannot exhaust the stack.
  (void)Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
  // A text that names a method at its top level is a request or notification, so its id is not
  // that of a reply.
  if (sax.method) return std::nullopt;
  return sax.id;
}

std::string write_answer(const JsonRpcServerRequest& request) {
  // Pairs that start with a string make nlohmann::json build an object and not an array. The id is
  // copied as it came, so "a1" goes back as "a1" and 5 as 5.
  Value answer = {{"jsonrpc", "2.0"}, {"id", request.id}};
  // Ping is the only request that gets a result, an empty object, as a response must carry either
  // a result or an error; other methods get the error.
  if (request.method == "ping") answer["result"] = Value::object();
  else answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
  return json::to_string(answer);
}

namespace {
std::optional<double> number(const Value& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  // A value of the wrong type counts as absent, not as an error: "progress":"5" gives nullopt,
  // which from_json_rpc turns into 0.0.
  if (it == params.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
std::optional<std::string> text(const Value& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

McpNotification McpNotification::from_json_rpc(const JsonRpcNotification& n) {
  const std::string& m = n.method;
  if (m == "notifications/tools/list_changed") return {ToolsListChanged{}};
  if (m == "notifications/resources/list_changed") return {ResourcesListChanged{}};
  if (m == "notifications/prompts/list_changed") return {PromptsListChanged{}};
  // Absent and null params are treated alike: a progress or message notification without them ends
  // up as Unknown rather than filled with defaults.
  const bool has_params = n.params && !n.params->is_null();
  if (m == "notifications/progress" && has_params) {
    const Value& p = *n.params;
    // `total` stays optional, so that a reader can tell an unknown total from a total of 0.
    return {Progress{text(p, "progressToken").value_or(""), number(p, "progress").value_or(0.0), number(p, "total")}};
  }
  if (m == "notifications/message" && has_params) {
    const Value& p = *n.params;
    // Stays null when params is an array or has no "data"; the level then still falls back to
    // "info" if it is missing.
    Value data = nullptr;
    if (p.is_object())
      if (auto it = p.find("data"); it != p.end()) data = *it;
    return {Message{text(p, "level").value_or("info"), text(p, "logger"), std::move(data)}};
  }
  // Unrecognised methods are not refused: the name and the params are passed on for the receiver
  // to judge.
  return {Unknown{m, n.params}};
}

}  // namespace zuv::mcp
