// The queued run of one call: the call becomes a ToolCommand on the lane of
// its tool, and the command's JSON result becomes a tool result again (its
// failure the call's error).
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "agent/command_lanes.hpp"
#include "agent/tool_pipeline.hpp"
#include "base/base.hpp"
#include "lane/error.hpp"
#include "platform/await.hpp"
#include "platform/log.hpp"
#include "skills/skills.hpp"
#include "tools/executor.hpp"

namespace zuv::agent {

namespace {

namespace log = platform::log;

// One tool call as a lane command. It holds its own references, so it stays
// valid whatever the loop does meanwhile.
class ToolCommand final : public queue::SessionCommand {
 public:
  ToolCommand(std::shared_ptr<tools::ToolExecutor> executor, std::string tool_name, Value args,
              tools::ToolContext ctx, std::shared_ptr<skills::SkillRegistry> skills)
      : executor_(std::move(executor)),
        tool_name_(std::move(tool_name)),
        args_(std::move(args)),
        ctx_(std::move(ctx)),
        skills_(std::move(skills)) {}

  platform::Async<Value> execute(const platform::CancellationToken& cancel) override {
    // The skills may have changed since the turn let the call through; a
    // refusal is final, as a second run would meet the same skills.
    if (skills_ && !skills_->allows_tool(tool_name_))
      throw zuv_lane::LaneError::command_refused(
          fmt::format("Tool '{}' is not allowed by any active skill. Active skills restrict tools to their "
                      "allowed-tools lists.",
                      tool_name_));
    // The lane's time limit reaches the tool through its own token.
    tools::ToolContext ctx = ctx_;
    platform::CancellationToken call = ctx.cancel ? ctx.cancel->child_token() : platform::CancellationToken();
    ctx.cancel = call;
    auto relay = cancel.on_cancel([call] { call.cancel(); });
    tools::ToolResult r = co_await executor_->execute_with_context(tool_name_, args_, ctx);
    Value out{{"output", std::move(r.output)},
              {"exit_code", r.exit_code},
              {"metadata", r.metadata ? std::move(*r.metadata) : Value(nullptr)}};
    if (r.transient) out["transient"] = true;
    co_return out;
  }
  std::string command_type() const override { return tool_name_; }
  Value payload() const override { return args_; }

 private:
  std::shared_ptr<tools::ToolExecutor> executor_;
  const std::string tool_name_;
  const Value args_;
  const tools::ToolContext ctx_;
  std::shared_ptr<skills::SkillRegistry> skills_;
};

// A JSON integer within signed 64 bits, else 0; then its low 32 bits.
std::int32_t exit_code_of(const Value& v) {
  auto it = v.find("exit_code");
  if (it == v.end() || !it->is_number_integer()) return 0;
  std::int64_t code = 0;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    code = static_cast<std::int64_t>(u);
  } else {
    code = it->get<std::int64_t>();
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(code) & 0xFFFFFFFFu));
}

}  // namespace

platform::Async<tools::ToolResult> run_tool_queued(const LoopParts& parts, const std::string& tool_name,
                                                   const Value& args, const tools::ToolContext& ctx) {
  auto command =
      std::make_unique<ToolCommand>(parts.tool_executor, tool_name, args, ctx, parts.config->skill_registry);
  // No time limit of the loop's own: the lane's and the external hand-off's hold.
  auto answer = parts.command_queue->submit_by_tool(tool_name, std::move(command));
  auto got = co_await platform::recv_async(answer);
  if (got) {
    if (auto* v = std::get_if<Value>(&*got)) {
      auto out = v->is_object() ? v->find("output") : v->end();
      // A result of no known form: asking again would bring the same.
      if (!v->is_object() || out == v->end() || !out->is_string())
        throw Error(ErrorKind::Protocol, fmt::format("Queue result missing 'output' field for tool '{}'", tool_name));
      tools::ToolResult r;
      r.name = tool_name;
      r.output = std::move(out->get_ref<std::string&>());
      r.exit_code = exit_code_of(*v);
      auto transient = v->find("transient");
      r.transient = transient != v->end() && transient->is_boolean() && transient->get<bool>();
      co_return r;
    }
    const auto& failure = std::get<queue::CommandFailure>(*got);
    // A command that ran keeps its outcome: lane limits and refusals hold.
    if (failure.ran) throw Error(failure.kind, failure.message);
    log::warn(LOG_TARGET,
              fmt::format("Queue execution failed for tool '{}', falling back to direct: {}", tool_name,
                          failure.message));
  } else {
    log::warn(LOG_TARGET, fmt::format("Queue channel closed for tool '{}', falling back to direct", tool_name));
  }
  co_return co_await run_tool_timed(parts, tool_name, args, ctx);
}

}  // namespace zuv::agent
