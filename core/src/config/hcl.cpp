// From HCL text to CodeConfig: parse, convert the body to JSON, read the records.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "config/config.hpp"
#include "base/error.hpp"
#include "platform/hcl.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace zuv::config {

namespace hcl = platform::hcl;
namespace log = platform::log;

namespace {
constexpr std::string_view kLogTarget = "zuv::config";

// Matched against the identifier as written in the HCL, before any camel-casing. These blocks may
// repeat, and each occurrence becomes one element of an array.
bool is_list_block(std::string_view id) { return id == "providers" || id == "models" || id == "mcp_servers"; }
// Keys inside these blocks are data, such as variable or header names, so they must keep their
// spelling: camel-casing would turn MY_VAR into MYVAR.
bool is_raw_block(std::string_view id) { return id == "env" || id == "headers"; }
}  // namespace

// Drops each underscore and uppercases the character after it: "mcp_servers" gives "mcpServers"
// and "_a" gives "A". A run of underscores acts like one, and a trailing one just disappears.
std::string snake_to_camel(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool upper_next = false;
  std::size_t i = 0;
  while (i < name.size()) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The lead byte gives the length of the UTF-8 character, so a multi-byte character reaches
    // to_upper whole. The clamp on the next line keeps a truncated last character inside the
    // string.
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

// Unusable calls don't stop the load. An unknown function becomes the string "name()", without its
// arguments, and an env() that yields no value becomes null.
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
  // A variable set to the empty string gives an empty string, not null. A value that isn't valid
  // UTF-8 takes the same path as an unset one.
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
    // A double holds 53 significant bits, so the low digits of a large integer may be rounded.
    case K::BigUint: return Value(static_cast<double>(e.big));
    // JSON has no infinity or NaN, so these become null.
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
      // Keys of an object expression stay as written: `{ api_key = 1 }` keeps api_key, while a
      // block attribute api_key becomes apiKey.
      for (const auto& [key, value] : e.members) obj[key.text] = hcl_expr_to_json(value);
      return obj;
    }
    case K::FuncCall: return eval_func_call(e);
    case K::Other: return Value(e.source);
  }
  return Value();
}

// Attributes go in before blocks, so a block meets any attribute of the same key already in place.
// `raw` covers this body alone; a nested block gets its own flag from its own identifier.
Value hcl_body_to_json_inner(const hcl::Body& body, bool raw) {
  Value obj = Value::object();
  for (const auto& a : body.attributes) obj[raw ? a.name : snake_to_camel(a.name)] = hcl_expr_to_json(a.expr);
  for (const auto& b : body.blocks) {
    std::string key = raw ? b.identifier : snake_to_camel(b.identifier);
    Value inner = hcl_body_to_json_inner(b.body, is_raw_block(b.identifier));
    if (!is_list_block(b.identifier)) {
      // A repeated block of this kind replaces the earlier one whole; the two are not merged.
      obj[key] = std::move(inner);
      continue;
    }
    // One `models` block already gives an array of one, and a second is appended. An attribute
    // that holds a list is extended in the same way.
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

CodeConfig CodeConfig::from_hcl(std::string_view text) {
  hcl::Body body;
  try {
    body = hcl::parse(text);
  } catch (const hcl::ParseError& e) {
    throw CodeError::config(fmt::format("Failed to parse HCL: {}", e.what()));
  }
  Value v = hcl_body_to_json_inner(body, false);
  try {
    return json::from_value<CodeConfig>(v);
  } catch (const json::JsonError& e) {
    throw CodeError::config(fmt::format("Failed to deserialize HCL config: {}", e.message()));
  }
}

CodeConfig CodeConfig::from_file(const std::filesystem::path& path) {
  if (auto refusal = platform::nul_refusal("config file path", path.native())) throw CodeError::config(*refusal);
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    // The stream tells only that opening failed, so errno supplies the reason. ENOENT stands in
    // for a zero errno, because a zero code would count as success below.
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
    return from_hcl(text);
  } catch (const CodeError& e) {
    // Adds the path to both kinds of from_hcl failure, syntax errors and values that don't fit
    // CodeConfig.
    throw CodeError::config(fmt::format("Failed to parse HCL config {}: {}", path.string(), e.display()));
  }
}

}  // namespace zuv::config
