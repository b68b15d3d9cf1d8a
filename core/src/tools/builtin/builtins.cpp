#include "tools/builtin/builtins.hpp"

#include <memory>

#include "tools/builtin/bash.hpp"
#include "tools/builtin/edit.hpp"
#include "tools/builtin/read.hpp"
#include "tools/builtin/write.hpp"

namespace zuv::tools {

void register_builtins(ToolRegistry& registry) {
  registry.register_builtin(std::make_shared<builtin::ReadTool>());
  registry.register_builtin(std::make_shared<builtin::WriteTool>());
  registry.register_builtin(std::make_shared<builtin::EditTool>());
  // patch goes here
  registry.register_builtin(std::make_shared<builtin::BashTool>());
  // grep, glob and ls go here, then web_fetch and web_search, then git
}

}  // namespace zuv::tools
