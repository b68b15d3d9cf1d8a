#pragma once
// "bash": runs one shell command line in the workspace and answers with its
// combined output and exit code, streaming each output line as it comes.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/subprocess.hpp"
#include "tools/tool.hpp"

namespace zuv::tools::builtin {

class BashTool : public Tool {
 public:
  static constexpr std::uint64_t kDefaultTimeoutMs = 120000;
  static constexpr std::size_t kMaxOutputBytes = 102400;

  std::string name() const override;
  std::string description() const override;
  Value parameters() const override;
  // Throws zuv::Error "Failed to spawn shell: {}" when bash cannot start and
  // "Sandbox bash execution failed: {}" when a sandbox fails; everything else
  // is an output. Non-zero exits give success false with {"exit_code": n}.
  ToolOutput execute(const Value& arguments, const ToolContext& context) const override;
};

struct ProcessOutput {
  enum class End { Finished, TimedOut, Cancelled };
  std::string output;
  End end = End::Finished;
};

// Reads the child's standard output and standard error to their ends, merged
// line by line in arrival order, decoded lossily. Keeps lines in `output`
// while it holds fewer than kMaxOutputBytes bytes and sends every line (with
// "\n") to `event_tx`. Stops early when `deadline` passes or `cancel` fires;
// the caller then kills the process group.
ProcessOutput read_process_output(platform::Subprocess& child, platform::Deadline deadline,
                                  const std::optional<platform::Sender<ToolStreamEvent>>& event_tx,
                                  const platform::CancellationToken& cancel);

}  // namespace zuv::tools::builtin
