#pragma once
// Registration of the built-in tools that every executor starts with.
#include <memory>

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

}  // namespace zuv::tools
