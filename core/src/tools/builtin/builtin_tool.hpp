#pragma once
// The part every built-in tool shares: its name, description and traits are
// fixed, so each tool says them once, when it is made, instead of in three
// overrides of its own.
#include <string>
#include <string_view>

#include "tools/tools.hpp"

namespace zuv::tools::builtin {

// A built-in tool over `Base`: Tool for one whose call waits on something
// (a child, the network, other calls), BlockingTool for one whose whole call
// is file-system or CPU work.
template <typename Base>
class BuiltinTool : public Base {
 public:
  std::string name() const final { return std::string(name_); }
  std::string description() const final { return std::string(description_); }
  ToolTraits traits() const final { return traits_; }

 protected:
  // `name` and `description` are string literals: they are kept as views.
  BuiltinTool(std::string_view name, std::string_view description, ToolTraits traits = {})
      : name_(name), description_(description), traits_(traits) {}

 private:
  std::string_view name_;
  std::string_view description_;
  ToolTraits traits_;
};

}  // namespace zuv::tools::builtin
