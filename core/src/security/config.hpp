#pragma once
// Security settings as a session file stores them. Plain data: nothing in the
// library applies them, and the default provider has its own configuration.
#include <string>
#include <vector>

#include "common/privacy.hpp"
#include "platform/json/fwd.hpp"

namespace zuv::security {

struct FeatureToggles {
  bool output_sanitizer = false;
  bool taint_tracking = false;
  bool tool_interceptor = false;
  bool injection_defense = false;
  bool operator==(const FeatureToggles&) const = default;
};

struct SecurityConfig {
  bool enabled = false;
  std::vector<zuv_common::privacy::ClassificationRule> classification_rules;
  zuv_common::privacy::RedactionStrategy redaction_strategy = zuv_common::privacy::RedactionStrategy::Mask;
  std::vector<std::string> network_whitelist;
  std::vector<std::string> dangerous_commands;
  FeatureToggles features;
  bool operator==(const SecurityConfig&) const = default;
};

// Objects with every key required (or arrays of the values in field order);
// read failures throw json::JsonError with the reader's texts.
const json::Schema<FeatureToggles>& json_schema(const FeatureToggles*);
const json::Schema<SecurityConfig>& json_schema(const SecurityConfig*);

}  // namespace zuv::security
