/*
 * Gives the security settings their JSON shape through two schemas, the one for SecurityConfig
 * taking in FeatureToggles through its features member. Each is built on first use and then
 * shared.
 */
#include "security/config.hpp"

#include "platform/json/json.hpp"

namespace zuv::security {

const json::Schema<FeatureToggles>& json_schema(const FeatureToggles*) {
  // Since all four are required, an object that names only some switches is refused instead of
  // leaving the rest false.
  static const auto schema = json::Record<FeatureToggles>("FeatureToggles")
                                 .field("output_sanitizer", &FeatureToggles::output_sanitizer, json::required)
                                 .field("taint_tracking", &FeatureToggles::taint_tracking, json::required)
                                 .field("tool_interceptor", &FeatureToggles::tool_interceptor, json::required)
                                 .field("injection_defense", &FeatureToggles::injection_defense, json::required);
  return schema;
}

const json::Schema<SecurityConfig>& json_schema(const SecurityConfig*) {
  // The order of the field calls is part of the format: the array form lists its values in this
  // order.
  static const auto schema =
      json::Record<SecurityConfig>("SecurityConfig")
          .field("enabled", &SecurityConfig::enabled, json::required)
          .field("classification_rules", &SecurityConfig::classification_rules, json::required)
          .field("redaction_strategy", &SecurityConfig::redaction_strategy, json::required)
          .field("network_whitelist", &SecurityConfig::network_whitelist, json::required)
          .field("dangerous_commands", &SecurityConfig::dangerous_commands, json::required)
          .field("features", &SecurityConfig::features, json::required);
  return schema;
}

}  // namespace zuv::security
