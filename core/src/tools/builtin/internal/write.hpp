#pragma once
// "write": creates or replaces a workspace file with the given text.
#include "tools/builtin/builtin_tool.hpp"
#include "tools/tools.hpp"

namespace zuv::tools::builtin {

class WriteTool : public BuiltinTool<BlockingTool> {
 public:
  WriteTool();
  Value parameters() const override;
  // Never throws: every failure is a failed output (without metadata).
  ToolOutput run(const Value& arguments, const ToolContext& context) const override;
};

// Lines as the read tool counts them: a final line without "\n" counts, a
// final "\n" adds none; the empty text has none.
std::uint64_t count_lines(std::string_view text);

}  // namespace zuv::tools::builtin
