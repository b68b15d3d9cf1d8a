/*
 * Fills a registry with the built-in tools, and separately adds the batch tool to an executor's
 * registry. The split follows what each needs: the plain tools are default-constructed, while
 * batch is bound to a living executor and calls back into it.
 */
#include "tools/builtin/builtins.hpp"

#include <memory>

#include "tools/builtin/bash.hpp"
#include "tools/builtin/batch.hpp"
#include "tools/builtin/edit.hpp"
#include "tools/builtin/git.hpp"
#include "tools/builtin/glob.hpp"
#include "tools/builtin/grep.hpp"
#include "tools/builtin/ls.hpp"
#include "tools/builtin/patch.hpp"
#include "tools/builtin/read.hpp"
#include "tools/builtin/write.hpp"
#include "tools/executor.hpp"

namespace zuv::tools {

void register_builtins(ToolRegistry& registry) {
  registry.register_builtin(std::make_shared<builtin::ReadTool>());
  registry.register_builtin(std::make_shared<builtin::WriteTool>());
  registry.register_builtin(std::make_shared<builtin::EditTool>());
  registry.register_builtin(std::make_shared<builtin::PatchTool>());
  registry.register_builtin(std::make_shared<builtin::BashTool>());
  registry.register_builtin(std::make_shared<builtin::GrepTool>());
  registry.register_builtin(std::make_shared<builtin::GlobTool>());
  registry.register_builtin(std::make_shared<builtin::LsTool>());
  // web_fetch and web_search go here
  registry.register_builtin(std::make_shared<builtin::GitTool>());
}

void register_batch(const std::shared_ptr<ToolExecutor>& executor) {
  // The tool receives a function holding only a weak handle. Executor, registry and tool would
  // otherwise own each other in a ring and never be destroyed.
  executor->registry()->register_builtin(std::make_shared<builtin::BatchTool>(builtin::checked_execute_of(executor)));
}

}  // namespace zuv::tools
