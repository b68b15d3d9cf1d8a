#pragma once
// Registration of the built-in tools that every executor starts with.
//
// Module tools/builtin: the built-in tools and the executor that starts with them.
// May use: search, config, git, tools, platform and common.
#include <memory>
#include <string>

#include "tools/registry.hpp"

namespace zuv::tools {

// Registers, as built-ins and in this order: read, write, edit, patch, bash,
// grep, glob, ls, web_fetch, web_search, git. Tools that are not part of the
// library yet keep their place in the order when they arrive.
void register_builtins(ToolRegistry& registry);

class ToolExecutor;
// Registers the batch tool as a built-in of the executor's registry, running
// its calls through that executor's checked path (held weakly, so the
// executor's own registry does not keep it alive).
void register_batch(const std::shared_ptr<ToolExecutor>& executor);

// An executor for `workspace` whose registry holds the built-in tools and the
// batch tool bound to it; `command_env` as in ToolExecutor's constructor.
std::shared_ptr<ToolExecutor> new_with_command_env_opt(std::string workspace,
                                                       std::shared_ptr<const CommandEnv> command_env);

}  // namespace zuv::tools
