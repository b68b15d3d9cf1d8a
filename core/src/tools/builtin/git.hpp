#pragma once
// "git": status, log, branches, checkout, diff, stashes, remotes and worktrees
// of the workspace's repository, through the git helpers module.
#include <string>

#include "tools/builtin/builtin_tool.hpp"
#include "tools/tools.hpp"

namespace zuv::tools::builtin {

class GitTool : public BuiltinTool<Tool> {
 public:
  GitTool();
  Value parameters() const override;
  // Every foreseen failure, git's own included, is a failed output; throws
  // zuv::Error only when the git of checkout or remote cannot be started.
  platform::Async<ToolOutput> execute(const Value& arguments, const ToolContext& context) const override;
};

}  // namespace zuv::tools::builtin
