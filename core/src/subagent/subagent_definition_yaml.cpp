// The YAML reader of agent definitions and the two file forms built on it.
#include <cctype>
#include <cstdint>

#include "platform/error.hpp"
#include "platform/json/error.hpp"
#include "platform/text.hpp"
#include "platform/yaml.hpp"
#include "subagent/subagent.hpp"

namespace zuv::subagent {

namespace {

// Only error texts use this list; parse_mode decides which words are accepted, so a new mode has
// to be added in both places.
const std::vector<std::string_view> kModeNames = {"primary", "subagent"};
constexpr std::string_view kUnsigned = "an unsigned integer";

// A definition's text that is refused (Invalid, as the YAML reader's own refusals are).
[[noreturn]] void fail(const std::string& message) { throw Error(ErrorKind::Invalid, message); }

using yaml::is_bool_word;
using yaml::looks_float;
using yaml::looks_integer;
using yaml::Node;

// How a YAML value shows in an error text, in the reader's usual words.
std::string found(const Node& n) {
  if (n.is_null()) return "unit value";
  if (n.is_sequence()) return json::found_sequence();
  if (n.is_mapping()) return json::found_map();
  const std::string& s = n.text;
  // Only a plain scalar can show as a boolean or number; a quoted "5" falls through and is
  // reported as a string.
  if (n.plain()) {
    if (is_bool_word(s)) return json::found_bool(s[0] == 't' || s[0] == 'T');
    if (looks_integer(s)) return "integer `" + s + "`";
    if (looks_float(s)) return "floating point `" + s + "`";
  }
  return json::found_string(s);
}

// The order must match kKeys, because from_map casts an index found there to a Key. kCount is both
// the array size and the "no such key" result.
enum Key { kName, kDescription, kMode, kNative, kHidden, kPermissions, kModel, kPrompt, kMaxSteps, kCanSpawn, kCount };
constexpr std::string_view kKeys[kCount] = {"name",        "description", "mode",   "native",    "hidden",
                                            "permissions", "model",       "prompt", "max_steps", "can_spawn_subagents"};

// Null is refused here, so callers for which null means "not set" (prompt, provider) test for it
// before calling.
std::string text(const Node& n) {
  // Any non-null scalar is text: "version: 1.0" reads as "1.0".
  if (!n.is_scalar() || n.is_null()) fail(json::invalid_type(found(n), "a string"));
  return n.text;
}

// true or false in lower case, capitalised or upper case, unquoted.
bool boolean(const Node& n) {
  // An explicit bool tag lets a quoted word through as well: !!bool "true" is true, while a bare
  // "true" in quotes is refused.
  if ((n.plain() || (n.is_scalar() && n.tag == "tag:yaml.org,2002:bool")) && is_bool_word(n.text))
    return n.text[0] == 't' || n.text[0] == 'T';
  fail(json::invalid_type(found(n), "a boolean"));
}

AgentMode mode(const Node& n) {
  // A list or mapping is a type error; a scalar that parse_mode doesn't know is reported as an
  // unknown variant together with the accepted names.
  if (!n.is_scalar()) fail(json::invalid_type(found(n), json::one_of(kModeNames)));
  auto m = parse_mode(n.text);
  if (!m) fail(json::unknown_variant(n.text, kModeNames));
  return *m;
}

// Null means no model is configured. A mapping must have "model"; "provider" is optional, and
// other keys are ignored.
std::optional<ModelConfig> model(const Node& n) {
  if (n.is_null()) return std::nullopt;
  if (!n.is_mapping()) fail(json::invalid_type(found(n), "struct ModelConfig"));
  const Node* name = n.find("model");
  if (!name) fail(json::missing_field("model"));
  ModelConfig m;
  m.model = text(*name);
  if (const Node* provider = n.find("provider"); provider && !provider->is_null()) m.provider = text(*provider);
  return m;
}

// Reads the digits by hand after looks_integer has accepted the form, so the loop doesn't check
// them again. Quoted numbers are refused.
std::size_t unsigned_number(const Node& n) {
  if (!n.plain() || !looks_integer(n.text)) fail(json::invalid_type(found(n), kUnsigned));
  std::string_view s = n.text;
  if (s[0] == '-') {
    if (s.find_first_not_of('0', 1) == std::string_view::npos) return 0;  // "-0", "-00"
    fail(json::invalid_value(found(n), kUnsigned));
  }
  if (s[0] == '+') s.remove_prefix(1);
  int base = 10;
  // The size test makes sure a digit follows the prefix. "0x1F" leaves "1F" in base 16, giving 1 *
  // 16 + 15 = 31; "0o17" gives 15.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  std::uint64_t v = 0;
  for (char c : s) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    // Tested before multiplying, since unsigned overflow would wrap silently. In base 10 with v =
    // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes; 6 lowers the
    // limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(digit)) / static_cast<std::uint64_t>(base))
      fail(json::invalid_value(found(n), kUnsigned));
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return static_cast<std::size_t>(v);
}

// The reader has refused a repeated key already; unknown keys are skipped
// with whatever they hold.
AgentDefinition from_map(const Node& map) {
  AgentDefinition d;
  // The mode that stands when the text has no "mode" key.
  d.mode = AgentMode::Primary;
  // Tells an absent key from one with an empty value; only the two required keys are checked
  // against it.
  bool seen[kCount] = {};
  for (const auto& [key, value] : map.entries) {
    if (!key->is_scalar()) continue;
    int k = 0;
    while (k < kCount && kKeys[k] != key->text) ++k;
    if (k == kCount) continue;
    seen[k] = true;
    const Node& v = *value;
    switch (static_cast<Key>(k)) {
      case kName: d.name = text(v); break;
      case kDescription: d.description = text(v); break;
      case kMode: d.mode = mode(v); break;
      case kNative: d.native = boolean(v); break;
      case kHidden: d.hidden = boolean(v); break;
      // A null gives the default policy, so an empty "permissions:" entry isn't an error.
      case kPermissions: d.permissions = v.is_null() ? permissions::PermissionPolicy{} : permissions::policy_from_yaml(v); break;
      case kModel: d.model = model(v); break;
      case kPrompt:
        // Leaving the prompt unset on null matters to parse_agent_md, which then takes the file's
        // body instead.
        if (!v.is_null()) d.prompt = text(v);
        break;
      case kMaxSteps:
        if (!v.is_null()) d.max_steps = unsigned_number(v);
        break;
      case kCanSpawn: d.can_spawn_subagents = boolean(v); break;
      case kCount: break;
    }
  }
  if (!seen[kName]) fail(json::missing_field("name"));
  if (!seen[kDescription]) fail(json::missing_field("description"));
  return d;
}

// Catches a name that is present but empty, which from_map lets through. Only the two parse_agent
// functions call it; definition_from_yaml does not.
void check_name(const AgentDefinition& d) {
  if (d.name.empty()) fail("Agent name is required");
}

AgentDefinition read_definition(std::string_view text, yaml::Mark start) {
  const yaml::NodePtr doc = yaml::parse_document(text, start);
  // No document, or an empty one, is a mapping without keys.
  if (!doc || (doc->plain() && doc->text.empty())) {
    // Going through from_map gives empty text the ordinary missing-field error for "name".
    Node empty;
    empty.kind = Node::Kind::Mapping;
    return from_map(empty);
  }
  if (!doc->is_mapping()) fail(json::invalid_type(found(*doc), "struct AgentDefinition"));
  return from_map(*doc);
}

}  // namespace

AgentDefinition definition_from_yaml(std::string_view text) { return read_definition(text, {}); }

// Splits the file into front matter and body, reads the first as a definition, and uses the second
// as the prompt if none was given.
AgentDefinition parse_agent_md(std::string_view text) {
  auto parts = yaml::split_front_matter(text);
  // No front matter: a Markdown file, but no definition.
  if (!parts) throw Error("Invalid markdown format: missing YAML frontmatter");
  AgentDefinition d;
  try {
    // Places in the front matter's errors are places in the file.
    d = read_definition(parts->yaml, parts->start);
  } catch (const Error& e) {
    // The caught error is passed along as the cause, so the prefix doesn't hide the original.
    throw Error("Failed to parse agent frontmatter: " + e.message(), e);
  }
  check_name(d);
  // A prompt in the front matter wins, even an empty string, since that still counts as set. An
  // empty body leaves the prompt unset.
  if (!d.prompt && !parts->body.empty()) d.prompt = std::string(parts->body);
  return d;
}

AgentDefinition parse_agent_yaml(std::string_view text) {
  AgentDefinition d;
  try {
    d = definition_from_yaml(text);
  } catch (const Error& e) {
    throw Error("Failed to parse agent YAML: " + e.message(), e);
  }
  // Outside the try block, so the empty-name message reaches the caller without the "Failed to
  // parse" prefix.
  check_name(d);
  return d;
}

}  // namespace zuv::subagent
