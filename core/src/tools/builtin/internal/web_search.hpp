#pragma once
// "web_search": one metasearch per call over the engines named by shortcut
// (ddg, brave, sogou, 360/so360, wiki), rendered as numbered text or JSON.
// Reads the session's search settings from the context: which engines are
// enabled, the default time limit, and each engine's base URL.
#include <string>

#include "tools/builtin/builtin_tool.hpp"
#include "tools/tools.hpp"

namespace zuv::tools::builtin {

class WebSearchTool : public BuiltinTool<Tool> {
 public:
  WebSearchTool();
  Value parameters() const override;
  // Never throws: every failure is a failed output. No metadata.
  platform::Async<ToolOutput> execute(const Value& arguments, const ToolContext& context) const override;
};

}  // namespace zuv::tools::builtin
