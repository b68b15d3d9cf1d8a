#include "security/config.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace zuv::security {
namespace {

using zuv_common::privacy::ClassificationRule;
using zuv_common::privacy::RedactionStrategy;
using zuv_common::privacy::SensitivityLevel;

const char* const kFeatures =
    R"({"output_sanitizer":true,"taint_tracking":false,"tool_interceptor":true,"injection_defense":false})";

std::string config_text(const std::string& redaction, const std::string& level) {
  return std::string(R"({"enabled":true,"classification_rules":[{"name":"ssn","pattern":"\\d+","level":")") + level +
         R"(","description":"d"}],"redaction_strategy":")" + redaction +
         R"(","network_whitelist":["a.example"],"dangerous_commands":["rm -rf"],"features":)" + kFeatures + "}";
}

// The reader's message without the position that text input appends.
std::string read_error(const std::string& text) {
  try {
    json::from_str<SecurityConfig>(text);
  } catch (const json::JsonError& e) {
    std::string m = e.message();
    return m.substr(0, m.find(" at line "));
  }
  return "no error";
}

SecurityConfig sample() {
  SecurityConfig c;
  c.enabled = true;
  c.classification_rules = {{"b-rule", "x+", SensitivityLevel::Critical, "second"},
                            {"a-rule", "(?i)key", SensitivityLevel::HighlySensitive, "first"},
                            {"c-rule", "", SensitivityLevel::Public, ""}};
  c.redaction_strategy = RedactionStrategy::Hash;
  c.network_whitelist = {"z.example", "a.example"};
  c.dangerous_commands = {"shutdown", "rm -rf /"};
  c.features = {false, true, false, true};
  return c;
}

TEST(SecurityConfigJson, WritesFieldsInDeclarationOrder) {
  EXPECT_EQ(json::to_string(sample()),
            R"({"enabled":true,"classification_rules":[)"
            R"({"name":"b-rule","pattern":"x+","level":"Critical","description":"second"},)"
            R"({"name":"a-rule","pattern":"(?i)key","level":"HighlySensitive","description":"first"},)"
            R"({"name":"c-rule","pattern":"","level":"Public","description":""}],)"
            R"("redaction_strategy":"Hash","network_whitelist":["z.example","a.example"],)"
            R"("dangerous_commands":["shutdown","rm -rf /"],)"
            R"("features":{"output_sanitizer":false,"taint_tracking":true,"tool_interceptor":false,)"
            R"("injection_defense":true}})");
}

TEST(SecurityConfigJson, RoundTripKeepsEveryListOrder) {
  SecurityConfig c = sample();
  EXPECT_EQ(json::from_str<SecurityConfig>(json::to_string_pretty(c)), c);
  EXPECT_EQ(json::from_value<SecurityConfig>(json::to_value(c)), c);
}

TEST(SecurityConfigJson, EnumerationNamesAreCaseSensitive) {
  auto c = json::from_str<SecurityConfig>(config_text("Mask", "HighlySensitive"));
  EXPECT_EQ(c.redaction_strategy, RedactionStrategy::Mask);
  ASSERT_EQ(c.classification_rules.size(), 1u);
  EXPECT_EQ(c.classification_rules[0].level, SensitivityLevel::HighlySensitive);
  EXPECT_EQ(c.network_whitelist, std::vector<std::string>{"a.example"});
  EXPECT_EQ(c.features, (FeatureToggles{true, false, true, false}));

  EXPECT_EQ(read_error(config_text("mask", "Normal")),
            "unknown variant `mask`, expected one of `Mask`, `Remove`, `Hash`");
  EXPECT_EQ(read_error(config_text("Remove", "highly_sensitive")),
            "unknown variant `highly_sensitive`, expected one of `Public`, `Normal`, `Sensitive`, "
            "`HighlySensitive`, `Critical`");
}

TEST(SecurityConfigJson, ReaderErrors) {
  struct Case {
    const char* label;
    std::string text;
    std::string error;
  };
  const std::string base = config_text("Mask", "Normal");
  const Case cases[] = {
      {"no features",
       R"({"enabled":true,"classification_rules":[],"redaction_strategy":"Mask","network_whitelist":[],)"
       R"("dangerous_commands":[]})",
       "missing field `features`"},
      {"features without injection_defense",
       R"({"enabled":true,"classification_rules":[],"redaction_strategy":"Mask","network_whitelist":[],)"
       R"("dangerous_commands":[],"features":{"output_sanitizer":true,"taint_tracking":true,)"
       R"("tool_interceptor":true}})",
       "missing field `injection_defense`"},
      {"rule without description",
       R"({"enabled":true,"classification_rules":[{"name":"n","pattern":"p","level":"Public"}],)"
       R"("redaction_strategy":"Mask","network_whitelist":[],"dangerous_commands":[],"features":)" +
           std::string(kFeatures) + "}",
       "missing field `description`"},
      {"duplicate key", R"({"enabled":true,"enabled":false})", "duplicate field `enabled`"},
      {"wrong value kind", "5", "invalid type: integer `5`, expected struct SecurityConfig"},
      {"short array", "[true,[],\"Mask\",[],[]]", "invalid length 5, expected struct SecurityConfig with 6 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.label;
}

TEST(SecurityConfigJson, PositionalFormAndUnknownKeys) {
  auto c = json::from_str<SecurityConfig>(
      R"([false,[["r","p","Sensitive","d"]],"Remove",["h"],["x"],[true,true,true,true]])");
  EXPECT_FALSE(c.enabled);
  ASSERT_EQ(c.classification_rules.size(), 1u);
  EXPECT_EQ(c.classification_rules[0], (ClassificationRule{"r", "p", SensitivityLevel::Sensitive, "d"}));
  EXPECT_EQ(c.redaction_strategy, RedactionStrategy::Remove);
  EXPECT_EQ(c.features, (FeatureToggles{true, true, true, true}));

  std::string with_extra = config_text("Hash", "Critical");
  with_extra.insert(1, R"("extra":{"deep":[1,2]},)");
  EXPECT_EQ(json::from_str<SecurityConfig>(with_extra).redaction_strategy, RedactionStrategy::Hash);
}

TEST(SecurityConfigJson, NullReadsAsNoConfiguration) {
  EXPECT_FALSE(json::from_str<std::optional<SecurityConfig>>("null").has_value());
  EXPECT_TRUE(json::from_str<std::optional<SecurityConfig>>(config_text("Mask", "Public")).has_value());
  EXPECT_EQ(json::to_string(std::optional<SecurityConfig>()), "null");
}

}  // namespace
}  // namespace zuv::security
