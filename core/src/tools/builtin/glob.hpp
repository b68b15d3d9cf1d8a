#pragma once
// "glob": the paths below a base directory that match a glob pattern, sorted,
// relative to the workspace.
#include <optional>
#include <string>

#include "tools/builtin/builtin_tool.hpp"
#include "tools/tools.hpp"

namespace zuv::tools::builtin {

class GlobTool : public BuiltinTool<BlockingTool> {
 public:
  GlobTool();
  Value parameters() const override;
  // Never throws: a missing or invalid pattern is a failed output. No metadata.
  ToolOutput run(const Value& arguments, const ToolContext& context) const override;
  // glob_pattern_boundary_violation below.
  std::optional<std::string> workspace_violation(const Value& arguments, const ToolContext& context) const override;
};

// The executor's refusal of a glob call whose "pattern" could reach outside
// the workspace: an absolute pattern, or one with a ".." component (after '\'
// is read as '/'). Gives "Workspace boundary violation: tool 'glob' path '{}'
// escapes workspace '{}'" with the pattern as given and the context's
// workspace, or nullopt when the pattern is absent, not a string or stays
// inside.
std::optional<std::string> glob_pattern_boundary_violation(const Value& arguments, const ToolContext& context);

}  // namespace zuv::tools::builtin
