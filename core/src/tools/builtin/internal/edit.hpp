#pragma once
// "edit": replaces an exact piece of text in an existing workspace file.
#include "tools/builtin/builtin_tool.hpp"
#include "tools/tools.hpp"

namespace zuv::tools::builtin {

class EditTool : public BuiltinTool<BlockingTool> {
 public:
  EditTool();
  Value parameters() const override;
  // Never throws: every failure is a failed output. Adds no metadata.
  ToolOutput run(const Value& arguments, const ToolContext& context) const override;
};

}  // namespace zuv::tools::builtin
