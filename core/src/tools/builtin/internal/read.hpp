#pragma once
// "read": a text file of the workspace as numbered lines, a window at a time.
#include "tools/builtin/builtin_tool.hpp"
#include "tools/tools.hpp"

namespace zuv::tools::builtin {

class ReadTool : public BuiltinTool<BlockingTool> {
 public:
  static constexpr std::uint64_t kDefaultLimit = 2000;
  static constexpr std::size_t kMaxLineBytes = 2000;
  // The file is read in blocks of this size, never whole.
  static constexpr std::size_t kBlockBytes = 256 * 1024;

  ReadTool();
  Value parameters() const override;
  // Never throws: every failure is a failed output.
  ToolOutput run(const Value& arguments, const ToolContext& context) const override;
};

}  // namespace zuv::tools::builtin
