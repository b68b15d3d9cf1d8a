// The YAML form of a permission policy, as agent definitions carry it.
#include <yaml-cpp/yaml.h>

#include <set>

#include "security/security.hpp"
#include "platform/error.hpp"
#include "platform/json/error.hpp"
#include "base/yaml_scalar.hpp"

namespace zuv::permissions {

namespace {

const std::vector<std::string_view> kDecisionNames = {"allow", "deny", "ask"};

bool plain_scalar(const YAML::Node& n) { return n.IsScalar() && (n.Tag() == "?" || n.Tag() == "tag:yaml.org,2002:bool"); }

// How a YAML value shows in an error text, in the words of the JSON reader.
std::string found(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return "unit value";
  if (n.IsSequence()) return json::found_sequence();
  if (n.IsMap()) return json::found_map();
  if (plain_scalar(n) && (n.Scalar() == "true" || n.Scalar() == "false")) return json::found_bool(n.Scalar() == "true");
  return json::found_string(n.Scalar());
}

[[noreturn]] void fail(const std::string& message) { throw Error(message); }

// A scalar that YAML reads as text: quoted, tagged as a string, or plain
// without being a null, boolean or number ("- 5" and "- true" are not rules).
bool text_scalar(const YAML::Node& n) {
  if (!n.IsScalar()) return false;
  if (n.Tag() == "?") return yaml_scalar::resolve(n.Scalar()) == yaml_scalar::Plain::Text;
  return n.Tag() == "!" || n.Tag() == "tag:yaml.org,2002:str";
}

// A rule is its text, or a map holding the text under `rule`; any other
// shape matches neither form.
PermissionRule read_rule(const YAML::Node& n) {
  const char* const mismatch = "data did not match any variant of untagged enum RuleRepr";
  if (text_scalar(n)) return PermissionRule(n.Scalar());
  if (!n.IsMap()) fail(mismatch);
  std::optional<std::string> text;
  for (const auto& kv : n) {
    if (!kv.first.IsScalar() || kv.first.Scalar() != "rule") continue;
    if (text || !text_scalar(kv.second)) fail(mismatch);
    text = kv.second.Scalar();
  }
  if (!text) fail(mismatch);
  return PermissionRule(std::move(*text));
}

std::vector<PermissionRule> read_rules(const YAML::Node& n) {
  if (!n.IsSequence()) fail(json::invalid_type(found(n), "a sequence"));
  std::vector<PermissionRule> out;
  for (const auto& e : n) out.push_back(read_rule(e));
  return out;
}

PermissionDecision read_decision(const YAML::Node& n) {
  if (!n.IsScalar()) fail(json::invalid_type(found(n), json::one_of(kDecisionNames)));
  auto d = parse_decision(n.Scalar());
  if (!d) fail(json::unknown_variant(n.Scalar(), kDecisionNames));
  return *d;
}

// The words true and false in lower case, capitalised or upper case; YAML
// 1.1's yes/on would turn ordinary words into switches.
bool read_bool(const YAML::Node& n) {
  if (plain_scalar(n)) {
    const std::string& w = n.Scalar();
    if (w == "true" || w == "True" || w == "TRUE") return true;
    if (w == "false" || w == "False" || w == "FALSE") return false;
  }
  fail(json::invalid_type(found(n), "a boolean"));
}

}  // namespace

PermissionPolicy policy_from_yaml(const YAML::Node& node) {
  if (!node.IsMap()) fail(json::invalid_type(found(node), "struct PermissionPolicy"));
  PermissionPolicy policy;
  std::set<std::string> seen;
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) continue;
    const std::string& key = kv.first.Scalar();
    if (key != "deny" && key != "allow" && key != "ask" && key != "default_decision" && key != "enabled") continue;
    if (!seen.insert(key).second) fail(json::duplicate_field(key));
    const YAML::Node& v = kv.second;
    if (key == "deny") policy.deny = read_rules(v);
    else if (key == "allow") policy.allow = read_rules(v);
    else if (key == "ask") policy.ask = read_rules(v);
    else if (key == "default_decision") policy.default_decision = read_decision(v);
    else policy.enabled = read_bool(v);
  }
  return policy;
}

PermissionPolicy policy_from_yaml_text(std::string_view text) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    fail(e.what());
  }
  if (docs.size() != 1) fail("expected a single YAML document");
  return policy_from_yaml(docs.front());
}

}  // namespace zuv::permissions
