/*
 * Builds the name tables and the record schema through which the JSON layer converts the privacy
 * types. Each function holds its table in a function-local static, so it is built once, on the
 * first call and safely across threads, and later calls return a reference to the same object.
 */
#include "common/privacy.hpp"

#include "platform/json/json.hpp"

namespace zuv_common::privacy {

namespace json = zuv::json;

// The pointer argument is unnamed and never read: its type alone selects the overload, so a null
// pointer will do. An enumerator added to the enum needs its own pair here.
const json::EnumNames<SensitivityLevel>& json_enum_names(const SensitivityLevel*) {
  static const json::EnumNames<SensitivityLevel> names{{{SensitivityLevel::Public, "Public"},
                                                        {SensitivityLevel::Normal, "Normal"},
                                                        {SensitivityLevel::Sensitive, "Sensitive"},
                                                        {SensitivityLevel::HighlySensitive, "HighlySensitive"},
                                                        {SensitivityLevel::Critical, "Critical"}}};
  return names;
}

const json::EnumNames<RedactionStrategy>& json_enum_names(const RedactionStrategy*) {
  static const json::EnumNames<RedactionStrategy> names{{{RedactionStrategy::Mask, "Mask"},
                                                         {RedactionStrategy::Remove, "Remove"},
                                                         {RedactionStrategy::Hash, "Hash"}}};
  return names;
}

// Members are bound by member pointer, so one added to the struct stays out of the schema until it
// gets a field entry here.
const json::Schema<ClassificationRule>& json_schema(const ClassificationRule*) {
  static const auto schema = json::Record<ClassificationRule>("ClassificationRule")
                                 .field("name", &ClassificationRule::name, json::required)
                                 .field("pattern", &ClassificationRule::pattern, json::required)
                                 .field("level", &ClassificationRule::level, json::required)
                                 .field("description", &ClassificationRule::description, json::required);
  return schema;
}

}  // namespace zuv_common::privacy
