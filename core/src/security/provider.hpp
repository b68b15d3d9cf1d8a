#pragma once
// Security providers watch the text of an agent run: they fingerprint
// sensitive data in the user's input and redact it in output.
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rwlock.hpp"

namespace re2 {
class RE2;
}

namespace zuv::hooks {
class HookEngine;
}

namespace zuv::security {

// Called from any thread through a shared handle.
class SecurityProvider {
 public:
  virtual ~SecurityProvider() = default;
  // Records fingerprints of the sensitive data found in text.
  virtual void taint_input(std::string_view text) = 0;
  // The text with its sensitive data redacted.
  virtual std::string sanitize_output(std::string_view text) = 0;
  // Drops every recorded fingerprint.
  virtual void wipe() = 0;
  // The provider's chance to install hooks on a session's engine.
  virtual void register_hooks(hooks::HookEngine& engine) = 0;
  // Removes what register_hooks installed.
  virtual void unregister_hooks(hooks::HookEngine& engine) = 0;
};

struct SensitivePattern {
  std::string name;                       // e.g. "ssn"
  std::shared_ptr<const re2::RE2> regex;  // compiled with default settings
  std::string replacement;                // e.g. "REDACTED:SSN"

  // Compiles the expression. An expression that does not compile leaves a
  // regex whose compilation failed; a provider skips such a custom pattern.
  SensitivePattern(std::string name, std::string_view expression, std::string replacement);

  // The expression text the pattern was built from.
  const std::string& expression() const;
};

struct DefaultSecurityConfig {
  std::vector<SensitivePattern> custom_patterns;
  bool enable_taint_tracking = true;
  bool enable_output_sanitization = true;
};

// Regular-expression based provider. Only SHA-256 fingerprints of matched
// texts are kept, never the texts themselves.
class DefaultSecurityProvider : public SecurityProvider {
 public:
  DefaultSecurityProvider() : DefaultSecurityProvider(DefaultSecurityConfig{}) {}
  // Never fails: a custom pattern whose expression does not compile is skipped with a warning.
  static DefaultSecurityProvider with_config(DefaultSecurityConfig config) {
    return DefaultSecurityProvider(std::move(config));
  }
  explicit DefaultSecurityProvider(DefaultSecurityConfig config);

  // The eight built-ins ("ssn", "email", "phone", "api_key", "credit_card",
  // "aws_key", "github_token", "jwt"), then the valid custom ones in order.
  static std::vector<SensitivePattern> build_patterns(const DefaultSecurityConfig& config);

  void taint_input(std::string_view text) override;
  std::string sanitize_output(std::string_view text) override;
  void wipe() override;
  void register_hooks(hooks::HookEngine& engine) override {}
  void unregister_hooks(hooks::HookEngine& engine) override {}

  const DefaultSecurityConfig& config() const { return config_; }
  const std::vector<SensitivePattern>& patterns() const { return patterns_; }
  // A copy of the registry: entries "{pattern name}:{sha256 hex of the match}".
  std::set<std::string> taint_registry() const;

 private:
  DefaultSecurityConfig config_;
  platform::RwLock<std::set<std::string>> tainted_;
  std::vector<SensitivePattern> patterns_;
};

}  // namespace zuv::security
