#pragma once
// Registration of the built-in tools that every executor starts with.
#include "tools/registry.hpp"

namespace zuv::tools {

// Registers, as built-ins and in this order: read, write, edit, patch, bash,
// grep, glob, ls, web_fetch, web_search, git. Tools that are not part of the
// library yet keep their place in the order when they arrive.
void register_builtins(ToolRegistry& registry);

}  // namespace zuv::tools
