/*
 * Builds a tool executor and fills its registry with the built-in tools. The plain tools need only
 * the registry, while the batch tool needs the executor itself, because it sends its calls back
 * through it. The factory therefore creates the executor first, then registers the plain tools,
 * and adds batch last.
 */
#include "tools/builtin/builtin.hpp"

#include <memory>

#include "tools/builtin/batch.hpp"
#include "tools/builtin/git.hpp"
#include "tools/builtin/glob.hpp"
#include "tools/builtin/grep.hpp"
#include "tools/builtin/internal/bash.hpp"
#include "tools/builtin/internal/edit.hpp"
#include "tools/builtin/internal/ls.hpp"
#include "tools/builtin/internal/patch.hpp"
#include "tools/builtin/internal/read.hpp"
#include "tools/builtin/internal/web_fetch.hpp"
#include "tools/builtin/internal/web_search.hpp"
#include "tools/builtin/internal/write.hpp"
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
  registry.register_builtin(std::make_shared<builtin::WebFetchTool>());
  registry.register_builtin(std::make_shared<builtin::WebSearchTool>());
  registry.register_builtin(std::make_shared<builtin::GitTool>());
}

void register_batch(const std::shared_ptr<ToolExecutor>& executor) {
  // checked_execute_of takes a weak handle from this shared_ptr, so the executor must already be
  // owned by one. The registry owns the tool, and a strong handle inside it would form a cycle
  // that is never freed.
  executor->registry()->register_builtin(std::make_shared<builtin::BatchTool>(builtin::checked_execute_of(executor)));
}

std::shared_ptr<ToolExecutor> new_with_command_env_opt(std::string workspace,
                                                       std::shared_ptr<const CommandEnv> command_env) {
  // Batch can be bound only after make_shared has returned, which is why registration happens here
  // as separate steps on the finished executor.
  auto executor = std::make_shared<ToolExecutor>(std::move(workspace), std::move(command_env));
  register_builtins(*executor->registry());
  register_batch(executor);
  return executor;
}

}  // namespace zuv::tools
