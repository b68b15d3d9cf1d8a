#pragma once
// "bash": runs one shell command line in the workspace and answers with its
// combined output and exit code, streaming each output line as it comes.
#include <cstdint>
#include <string>

#include "tools/builtin/builtin_tool.hpp"
#include "tools/output_cap.hpp"
#include "tools/tools.hpp"

namespace zuv::tools::builtin {

class BashTool : public BuiltinTool<Tool> {
 public:
  static constexpr std::uint64_t kDefaultTimeoutMs = 120000;
  // The result keeps the output under the shared cap (OutputCap).
  static constexpr std::size_t kMaxOutputBytes = tools::kMaxOutputBytes;
  // Live output: the largest event, and the most that waits for a listener
  // behind the command (the rest is skipped, and a notice says how much).
  static constexpr std::size_t kMaxLiveEventBytes = 8192;
  static constexpr std::size_t kMaxLiveHeldBytes = 4u << 20;

  BashTool();
  Value parameters() const override;
  // Throws zuv::Error "Failed to spawn shell: {}" when bash cannot start and
  // "Sandbox bash execution failed: {}" when a sandbox fails; everything else
  // is an output. Non-zero exits give success false with {"exit_code": n}.
  platform::Async<ToolOutput> execute(const Value& arguments, const ToolContext& context) const override;
};

}  // namespace zuv::tools::builtin
