#pragma once
// "batch": several independent tool calls in one, run at the same time and
// answered in the order they were given.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tools/builtin/builtin_tool.hpp"
#include "tools/tools.hpp"

namespace zuv::tools {
class ToolExecutor;
}

namespace zuv::tools::builtin {

// Runs one named tool with all of the executor's checks, as
// ToolExecutor::execute_with_context does: a result, or a thrown error.
using CheckedExecute = std::function<platform::Async<ToolResult>(std::string_view name, const Value& arguments,
                                                                   const ToolContext& context)>;

// The executor's checked path through a weak handle, so a batch tool held by
// the executor's own registry does not keep the executor alive. A call made
// after the executor is gone throws zuv::Error "tool executor is gone".
CheckedExecute checked_execute_of(const std::shared_ptr<const ToolExecutor>& executor);

class BatchTool : public BuiltinTool<Tool> {
 public:
  explicit BatchTool(CheckedExecute execute);

  Value parameters() const override;
  // Malformed invocations and a nested batch are failed outputs; each call's
  // failure or error shows in its section. Throws zuv::Error "task panicked:
  // {}" when a call ends abnormally (an exception other than zuv::Error or
  // zuv::CodeError).
  platform::Async<ToolOutput> execute(const Value& arguments, const ToolContext& context) const override;

 private:
  CheckedExecute execute_;
};

}  // namespace zuv::tools::builtin
