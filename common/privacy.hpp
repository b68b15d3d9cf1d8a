#pragma once
// Privacy classification: how sensitive a kind of data is, how it is to be
// redacted, and the rules that recognise it. Plain data with JSON forms.
#include <string>

#include "platform/json/fwd.hpp"

namespace zuv_common::privacy {

enum class SensitivityLevel { Public, Normal, Sensitive, HighlySensitive, Critical };

enum class RedactionStrategy { Mask, Remove, Hash };

struct ClassificationRule {
  std::string name;
  std::string pattern;  // a regular expression
  SensitivityLevel level = SensitivityLevel::Public;
  std::string description;
  bool operator==(const ClassificationRule&) const = default;
};

// JSON forms: enumerations as their variant names ("HighlySensitive", "Mask"),
// matched case-sensitively; the rule as an object of its four keys in field
// order, each required when read (or as an array of the four values).
const zuv::json::EnumNames<SensitivityLevel>& json_enum_names(const SensitivityLevel*);
const zuv::json::EnumNames<RedactionStrategy>& json_enum_names(const RedactionStrategy*);
const zuv::json::Schema<ClassificationRule>& json_schema(const ClassificationRule*);

}  // namespace zuv_common::privacy
