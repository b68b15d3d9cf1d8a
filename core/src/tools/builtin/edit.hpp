#pragma once
// "edit": replaces an exact piece of text in an existing workspace file.
#include "tools/tools.hpp"

namespace zuv::tools::builtin {

class EditTool : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  Value parameters() const override;
  // Never throws: every failure is a failed output. Adds no metadata.
  // On the work pool.
  platform::Async<ToolOutput> execute(const Value& arguments, const ToolContext& context) const override;
  ToolTraits traits() const override { return {"file_path", true, true, false}; }

 private:
  ToolOutput run(const Value& arguments, const ToolContext& context) const;
};

}  // namespace zuv::tools::builtin
