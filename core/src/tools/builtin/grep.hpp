#pragma once
// "grep": the lines of the text files below a directory (or of one file) that
// match a regular expression, with optional context lines. The walk honours
// ignore files.
#include <string>

#include "tools/builtin/builtin_tool.hpp"
#include "tools/tools.hpp"

namespace zuv::tools::builtin {

class GrepTool : public BuiltinTool<BlockingTool> {
 public:
  // Output past this many bytes of match lines ends the search.
  static constexpr std::size_t kMaxOutputBytes = 102400;

  GrepTool();
  Value parameters() const override;
  // Never throws: a missing pattern and an expression that does not compile
  // are failed outputs; unreadable files and walk errors are skipped. No
  // metadata.
  ToolOutput run(const Value& arguments, const ToolContext& context) const override;
};

}  // namespace zuv::tools::builtin
