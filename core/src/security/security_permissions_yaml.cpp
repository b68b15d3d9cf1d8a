// The YAML form of a permission policy, as agent definitions carry it.

#include "security/security.hpp"
#include "platform/error.hpp"
#include "platform/json/error.hpp"
#include "platform/yaml.hpp"

namespace zuv::permissions {

namespace {

const std::vector<std::string_view> kDecisionNames = {"allow", "deny", "ask"};

using yaml::Node;

bool plain_scalar(const Node& n) { return n.plain() || (n.is_scalar() && n.tag == "tag:yaml.org,2002:bool"); }

// How a YAML value shows in an error text, in the words of the JSON reader.
std::string found(const Node& n) {
  if (n.is_null()) return "unit value";
  if (n.is_sequence()) return json::found_sequence();
  if (n.is_mapping()) return json::found_map();
  if (plain_scalar(n) && (n.text == "true" || n.text == "false")) return json::found_bool(n.text == "true");
  return json::found_string(n.text);
}

[[noreturn]] void fail(const std::string& message) { throw Error(message); }

// A scalar that YAML reads as text: quoted, tagged as a string, or plain
// without being a null, boolean or number ("- 5" and "- true" are not rules).
bool text_scalar(const Node& n) {
  if (n.plain()) return yaml::resolve(n.text) == yaml::Plain::Text;
  return n.non_specific() || (n.is_scalar() && n.tag == "tag:yaml.org,2002:str");
}

// A rule is its text, or a map holding the text under `rule`; any other
// shape matches neither form.
PermissionRule read_rule(const Node& n) {
  const char* const mismatch = "data did not match any variant of untagged enum RuleRepr";
  if (text_scalar(n)) return PermissionRule(n.text);
  const Node* text = n.is_mapping() ? n.find("rule") : nullptr;
  if (!text || !text_scalar(*text)) fail(mismatch);
  return PermissionRule(text->text);
}

std::vector<PermissionRule> read_rules(const Node& n) {
  if (!n.is_sequence()) fail(json::invalid_type(found(n), "a sequence"));
  std::vector<PermissionRule> out;
  for (const auto& e : n.items) out.push_back(read_rule(*e));
  return out;
}

PermissionDecision read_decision(const Node& n) {
  if (!n.is_scalar() || n.is_null()) fail(json::invalid_type(found(n), json::one_of(kDecisionNames)));
  auto d = parse_decision(n.text);
  if (!d) fail(json::unknown_variant(n.text, kDecisionNames));
  return *d;
}

// The words true and false in lower case, capitalised or upper case; YAML
// 1.1's yes/on would turn ordinary words into switches.
bool read_bool(const Node& n) {
  if (plain_scalar(n)) {
    const std::string& w = n.text;
    if (w == "true" || w == "True" || w == "TRUE") return true;
    if (w == "false" || w == "False" || w == "FALSE") return false;
  }
  fail(json::invalid_type(found(n), "a boolean"));
}

}  // namespace

// The reader has refused a repeated key already.
PermissionPolicy policy_from_yaml(const Node& node) {
  if (!node.is_mapping()) fail(json::invalid_type(found(node), "struct PermissionPolicy"));
  PermissionPolicy policy;
  for (const auto& [k, value] : node.entries) {
    if (!k->is_scalar()) continue;
    const std::string& key = k->text;
    const Node& v = *value;
    if (key == "deny") policy.deny = read_rules(v);
    else if (key == "allow") policy.allow = read_rules(v);
    else if (key == "ask") policy.ask = read_rules(v);
    else if (key == "default_decision") policy.default_decision = read_decision(v);
    else if (key == "enabled") policy.enabled = read_bool(v);
  }
  return policy;
}

PermissionPolicy policy_from_yaml_text(std::string_view text) {
  const yaml::NodePtr doc = yaml::parse_document(text);
  if (!doc) fail("expected a single YAML document");
  return policy_from_yaml(*doc);
}

}  // namespace zuv::permissions
