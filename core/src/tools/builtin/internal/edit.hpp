#pragma once
// "edit": replaces an exact piece of text in an existing workspace file.
#include "tools/tools.hpp"

namespace zuv::tools::builtin {

class EditTool : public BlockingTool {
 public:
  std::string name() const override;
  std::string description() const override;
  Value parameters() const override;
  // Never throws: every failure is a failed output. Adds no metadata.
  ToolOutput run(const Value& arguments, const ToolContext& context) const override;
  ToolTraits traits() const override { return {"file_path", true, true, false}; }
};

}  // namespace zuv::tools::builtin
