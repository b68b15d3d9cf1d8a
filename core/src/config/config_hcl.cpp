// From HCL text to CodeConfig: parse, convert the body to JSON, read the records.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "config/config.hpp"
#include "base/base.hpp"
#include "llm/factory.hpp"
#include "platform/hcl.hpp"
#include "platform/http.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/secrets.hpp"
#include "platform/text.hpp"

namespace zuv::config {

namespace hcl = platform::hcl;
namespace log = platform::log;

namespace {
constexpr std::string_view kLogTarget = "zuv::config";

bool is_list_block(std::string_view id) { return id == "providers" || id == "models" || id == "mcp_servers"; }
bool is_raw_block(std::string_view id) { return id == "env" || id == "headers"; }
}  // namespace

std::string snake_to_camel(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool upper_next = false;
  std::size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > name.size()) len = name.size() - i;
    std::string_view ch = name.substr(i, len);
    i += len;
    if (ch == "_") {
      upper_next = true;
      continue;
    }
    if (upper_next) {
      if (len == 1) out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      else out += platform::to_upper(ch);
      upper_next = false;
    } else {
      out.append(ch);
    }
  }
  return out;
}

Value eval_func_call(const hcl::Expression& call) {
  if (call.text != "env") {
    log::warn(kLogTarget, fmt::format("Unsupported HCL function: {}()", call.text));
    return Value(call.text + "()");
  }
  if (call.items.empty()) {
    log::warn(kLogTarget, "env() called with no arguments");
    return Value();
  }
  const hcl::Expression& arg = call.items.front();
  if (arg.kind != hcl::Expression::Kind::String) {
    log::warn(kLogTarget, fmt::format("env() expects a string argument, got: {}", arg.source));
    return Value();
  }
  // The configuration is trusted: any variable may be read.
  const char* v = std::getenv(arg.text.c_str());
  if (v && platform::is_valid_utf8(v)) return Value(std::string(v));
  log::debug(kLogTarget, fmt::format("env(\"{}\") is not set, returning null", arg.text));
  return Value();
}

Value hcl_expr_to_json(const hcl::Expression& e) {
  using K = hcl::Expression::Kind;
  switch (e.kind) {
    case K::Null: return Value();
    case K::Bool: return Value(e.boolean);
    case K::Int:
      if (e.integer >= 0) return Value(static_cast<std::uint64_t>(e.integer));
      return Value(e.integer);
    case K::BigUint: return Value(static_cast<double>(e.big));
    case K::Float: return std::isfinite(e.number) ? Value(e.number) : Value();
    case K::String:
    case K::Template: return Value(e.text);
    case K::Tuple: {
      Value arr = Value::array();
      for (const auto& item : e.items) arr.push_back(hcl_expr_to_json(item));
      return arr;
    }
    case K::Object: {
      Value obj = Value::object();
      for (const auto& [key, value] : e.members) obj[key.text] = hcl_expr_to_json(value);
      return obj;
    }
    case K::FuncCall: return eval_func_call(e);
    case K::Other: return Value(e.source);
  }
  return Value();
}

Value hcl_body_to_json_inner(const hcl::Body& body, bool raw) {
  Value obj = Value::object();
  for (const auto& a : body.attributes) obj[raw ? a.name : snake_to_camel(a.name)] = hcl_expr_to_json(a.expr);
  for (const auto& b : body.blocks) {
    std::string key = raw ? b.identifier : snake_to_camel(b.identifier);
    Value inner = hcl_body_to_json_inner(b.body, is_raw_block(b.identifier));
    if (!is_list_block(b.identifier)) {
      obj[key] = std::move(inner);
      continue;
    }
    auto it = obj.find(key);
    if (it == obj.end()) {
      obj[key] = Value::array({std::move(inner)});
    } else if (it->is_array()) {
      it->push_back(std::move(inner));
    } else {
      log::warn(kLogTarget,
                fmt::format("Configuration block `{}` dropped: an attribute of the same name is not a list",
                            b.identifier),
                {{"block", b.identifier}});
    }
  }
  return obj;
}

namespace {

// A mistake the configuration survives, but whose effect the user would not
// guess (a misspelt name is ignored; a key may go to another endpoint): said
// once, on standard error as the other warnings are, and to the log.
void warn(const std::string& message) {
  log::warn(kLogTarget, message);
  log::python_warning(message);
}

// Where an object of the converted JSON was written in the file: a body (of
// the file or a block) or an object value, and the block path holding it.
struct Origin {
  const hcl::Body* body = nullptr;
  const hcl::Expression* object = nullptr;
  std::string block;     // "providers.models"; empty at the top level
  std::size_t line = 0;  // of the attribute whose value `object` is
};
using Origins = std::unordered_map<const Value*, Origin>;

void map_object_value(const hcl::Expression& e, const Value& v, const std::string& block, std::size_t line,
                      Origins& out) {
  if (e.kind != hcl::Expression::Kind::Object || !v.is_object()) return;
  out[&v] = Origin{nullptr, &e, block, line};
  for (const auto& [key, value] : e.members)
    if (auto it = v.find(key.text); it != v.end()) map_object_value(value, *it, block, line, out);
}

// Walks a body beside the object hcl_body_to_json_inner made of it.
void map_body(const hcl::Body& body, bool raw, const Value& obj, const std::string& block, Origins& out) {
  out[&obj] = Origin{&body, nullptr, block, 0};
  if (raw) return;  // free names: no record reads them as fields
  for (const auto& a : body.attributes)
    if (auto it = obj.find(snake_to_camel(a.name)); it != obj.end())
      map_object_value(a.expr, *it, block.empty() ? a.name : block + "." + a.name, a.line, out);
  std::unordered_map<std::string, std::size_t> taken;  // list blocks of a key met so far
  for (std::size_t i = 0; i < body.blocks.size(); ++i) {
    const hcl::Block& b = body.blocks[i];
    const std::string key = snake_to_camel(b.identifier);
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    const std::string path = block.empty() ? b.identifier : block + "." + b.identifier;
    const Value* inner = nullptr;
    if (is_list_block(b.identifier)) {
      std::size_t blocks = 0;  // appended after any elements of an attribute of that name
      for (const auto& other : body.blocks) blocks += other.identifier == b.identifier;
      if (!it->is_array() || it->size() < blocks) continue;  // dropped by the conversion
      const std::size_t index = it->size() - blocks + taken[b.identifier]++;
      inner = &(*it)[index];
    } else {
      bool later = false;  // a later block of that name replaced this one
      for (std::size_t j = i + 1; j < body.blocks.size(); ++j)
        later = later || snake_to_camel(body.blocks[j].identifier) == key;
      if (later) continue;
      inner = &*it;
    }
    map_body(b.body, is_raw_block(b.identifier), *inner, path, out);
  }
}

// Notes each key that the records read from `object` do not know, as written
// in the file; say() then names each item once, in the file's order (the
// records meet keys in their sorted order).
class UnknownKeys {
 public:
  UnknownKeys(const Origins& origins, std::string_view file) : origins_(origins), file_(file) {}

  void say() const {
    for (const auto& [at, message] : found_) warn(message);
  }

  void operator()(const Value& object, std::string_view key) {
    auto it = origins_.find(&object);
    if (it == origins_.end()) return;
    const Origin& o = it->second;
    const char* what = "attribute";
    std::string name;
    std::size_t line = o.line;
    if (o.object) {
      for (const auto& m : o.object->members)
        if (m.key.text == key) name = m.key.text;
    } else {
      for (const auto& a : o.body->attributes)
        if (snake_to_camel(a.name) == key) name = a.name, line = a.line;
      for (const auto& b : o.body->blocks)
        if (snake_to_camel(b.identifier) == key) name = b.identifier, line = b.line, what = "block";
    }
    if (name.empty()) return;
    std::string where = o.block.empty() ? std::string() : fmt::format(" in block `{}`", o.block);
    std::string file = file_.empty() ? std::string() : fmt::format(" of {}", file_);
    found_.emplace(std::make_pair(line, name),
                   fmt::format("unknown configuration {} `{}`{} at line {}{} \u2014 ignored", what, name, where, line, file));
  }

 private:
  const Origins& origins_;
  std::string_view file_;
  std::map<std::pair<std::size_t, std::string>, std::string> found_;  // by line, then name
};

bool has_own_endpoint(std::string_view provider) {
  return provider == "openai" || provider == "gpt" || provider == "anthropic" || provider == "claude" ||
         provider == "zhipu" || provider == "glm" || provider == "bigmodel";
}

// The variable of a `base_url = env("NAME")` in a body whose NAME is unset
// or empty: env() then gives no address, and the key goes elsewhere.
struct EmptyEnv {
  std::string name;
  bool unset = true;
};
std::optional<EmptyEnv> empty_env_base_url(const hcl::Body& body) {
  for (const auto& a : body.attributes) {
    if (a.name != "base_url" || a.expr.kind != hcl::Expression::Kind::FuncCall || a.expr.text != "env") continue;
    if (a.expr.items.empty() || a.expr.items.front().kind != hcl::Expression::Kind::String) continue;
    const std::string& name = a.expr.items.front().text;
    const char* v = std::getenv(name.c_str());
    if (!v) return EmptyEnv{name, true};
    if (!*v) return EmptyEnv{name, false};
  }
  return std::nullopt;
}

std::string attribute_text(const hcl::Body& body, std::string_view name) {
  for (const auto& a : body.attributes)
    if (a.name == name && a.expr.kind == hcl::Expression::Kind::String) return a.expr.text;
  return {};
}

// The base_url env() variables that came out unset or empty: of a provider
// block by its name, of a model block by provider and model id.
struct EmptyEnvs {
  std::map<std::string, EmptyEnv> providers;
  std::map<std::pair<std::string, std::string>, EmptyEnv> models;
};
EmptyEnvs empty_env_base_urls(const hcl::Body& top) {
  EmptyEnvs out;
  for (const auto& p : top.blocks) {
    if (p.identifier != "providers") continue;
    const std::string name = attribute_text(p.body, "name");
    if (auto e = empty_env_base_url(p.body)) out.providers.emplace(name, std::move(*e));
    for (const auto& m : p.body.blocks)
      if (m.identifier == "models")
        if (auto e = empty_env_base_url(m.body)) out.models.emplace(std::make_pair(name, attribute_text(m.body, "id")), std::move(*e));
  }
  return out;
}

// Requests of a model without a base_url go to the provider's default
// endpoint: worth a word for a provider the factory does not know by name
// (it speaks to the OpenAI endpoint), and for any provider whose base_url
// was to come from a variable that gave none, since its key goes there.
void warn_default_endpoints(const CodeConfig& config, const EmptyEnvs& envs) {
  for (const auto& p : config.providers) {
    const auto provider_env = envs.providers.find(p.name);
    std::optional<EmptyEnv> cause;  // the first variable that gave a model no address
    bool some_model_without = false;
    for (const auto& m : p.models) {
      const auto& base = m.base_url ? m.base_url : p.base_url;
      if (base && !base->empty()) continue;
      const auto model_env = envs.models.find({p.name, m.id});
      std::optional<EmptyEnv> here;
      if (model_env != envs.models.end()) here = model_env->second;
      else if (!m.base_url && provider_env != envs.providers.end()) here = provider_env->second;
      if (base && !here) continue;  // an empty address written as such
      some_model_without = some_model_without || !base;
      if (!cause) cause = std::move(here);
    }
    const std::string url = llm::default_request_url(p.name);
    if (cause && cause->unset)
      warn(fmt::format("provider `{}` has base_url = env(\"{}\"), but {} is not set: its requests go to {}", p.name,
                       cause->name, cause->name, url));
    else if (cause)
      warn(fmt::format("provider `{}` has base_url = env(\"{}\"), but {} is empty: its requests have no address",
                       p.name, cause->name, cause->name));
    else if (some_model_without && !has_own_endpoint(p.name))
      warn(fmt::format("provider `{}` has no base_url: its requests go to {}", p.name, url));
  }
}

// The secrets a configuration holds, wherever it holds them: the values of
// headers and of settings named like credentials (api_key, access_token,
// client_secret, an Authorization header), and what URLs carry. A reader's
// error may quote one of them.
void add_secrets(const Value& v, bool secret, platform::SecretMask& mask) {
  if (v.is_string()) {
    if (secret) mask.add_header_value(v.get_ref<const std::string&>());
    return;
  }
  if (v.is_array())
    for (const auto& item : v) add_secrets(item, secret, mask);
  if (!v.is_object()) return;
  for (const auto& [key, item] : v.items()) {
    if (item.is_string() && key.ends_with("url")) mask.add_url(item.get_ref<const std::string&>());
    add_secrets(item, secret || key == "headers" || platform::http::credential_like_name(key), mask);
  }
}

CodeConfig read_hcl(std::string_view text, std::string_view file) {
  hcl::Body body;
  try {
    body = hcl::parse(text);
  } catch (const hcl::ParseError& e) {
    throw CodeError::config(fmt::format("Failed to parse HCL: {}", e.what()));
  }
  const Value v = hcl_body_to_json_inner(body, false);
  Origins origins;
  map_body(body, false, v, "", origins);
  UnknownKeys unknown(origins, file);
  json::ValueSource source(v);
  source.observe_unknown_keys([&unknown](const Value& object, std::string_view key) { unknown(object, key); });
  CodeConfig out;
  try {
    json::Codec<CodeConfig>::read(source, out);
  } catch (const json::JsonError& e) {
    unknown.say();  // a misspelt name may be why the read failed
    platform::SecretMask secrets;
    add_secrets(v, false, secrets);
    throw CodeError::config(fmt::format("Failed to deserialize HCL config: {}", secrets.apply(e.message())));
  }
  unknown.say();
  warn_default_endpoints(out, empty_env_base_urls(body));
  return out;
}

}  // namespace

CodeConfig CodeConfig::from_hcl(std::string_view text) { return read_hcl(text, {}); }

CodeConfig CodeConfig::from_file(const std::filesystem::path& path) {
  if (auto refusal = platform::nul_refusal("config file path", path.native())) throw CodeError::config(*refusal);
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    if (!in) ec = std::error_code(errno ? errno : ENOENT, std::generic_category());
    else if (std::filesystem::is_directory(path, ec)) ec = std::make_error_code(std::errc::is_a_directory);
    if (!ec) {
      std::ostringstream ss;
      ss << in.rdbuf();
      if (in.bad()) ec = std::error_code(EIO, std::generic_category());
      text = std::move(ss).str();
    }
    if (ec) throw CodeError::config(fmt::format("Failed to read config file {}: {}", path.string(), ec.message()));
    if (!platform::is_valid_utf8(text))
      throw CodeError::config(
          fmt::format("Failed to read config file {}: stream did not contain valid UTF-8", path.string()));
  }
  try {
    return read_hcl(text, path.string());
  } catch (const CodeError& e) {
    throw CodeError::config(fmt::format("Failed to parse HCL config {}: {}", path.string(), e.display()));
  }
}

}  // namespace zuv::config
