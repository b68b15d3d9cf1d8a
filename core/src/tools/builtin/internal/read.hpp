#pragma once
// "read": a text file of the workspace as numbered lines, a window at a time.
#include "tools/tools.hpp"

namespace zuv::tools::builtin {

class ReadTool : public BlockingTool {
 public:
  static constexpr std::uint64_t kDefaultLimit = 2000;
  static constexpr std::size_t kMaxLineBytes = 2000;
  // The file is read in blocks of this size, never whole.
  static constexpr std::size_t kBlockBytes = 256 * 1024;

  std::string name() const override;
  std::string description() const override;
  Value parameters() const override;
  // Never throws: every failure is a failed output.
  ToolOutput run(const Value& arguments, const ToolContext& context) const override;
  ToolTraits traits() const override { return {"file_path", true, false, false}; }
};

}  // namespace zuv::tools::builtin
