#pragma once
// The texts of a permission rule list, for comparing a definition's rules in tests.
#include <string>
#include <vector>

#include "security/security.hpp"

namespace zuv::subagent::test {

inline std::vector<std::string> rule_texts(const std::vector<permissions::PermissionRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.rule);
  return out;
}

}  // namespace zuv::subagent::test
