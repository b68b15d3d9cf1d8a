#pragma once
// "git": status, log, branches, checkout, diff, stashes, remotes and worktrees
// of the workspace's repository, through the git helpers module.
#include <string>

#include "tools/tools.hpp"

namespace zuv::tools::builtin {

class GitTool : public Tool {
 public:
  std::string name() const override;
  std::string description() const override;
  Value parameters() const override;
  // Every foreseen failure, git's own included, is a failed output; throws
  // zuv::Error only when the git of checkout or remote cannot be started.
  platform::Async<ToolOutput> execute(const Value& arguments, const ToolContext& context) const override;
};

}  // namespace zuv::tools::builtin
