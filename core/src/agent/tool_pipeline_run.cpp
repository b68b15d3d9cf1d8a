// The run of one call: the task record around it, the time limit, the
// result the model reads of a failed call, and the progress record.
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "agent/tool_pipeline.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/await.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "task/task.hpp"
#include "tools/executor.hpp"

namespace zuv::agent {

namespace {

constexpr std::size_t SUMMARY_LIMIT = 180;

// A failure told only in words from outside (a tool's own message, a remote
// tool's error) has its text to go by: it is judged by these phrases. Our own
// errors are judged by their kind.
constexpr std::array<std::string_view, 13> TRANSIENT_PHRASES = {
    "timeout",           "timed out",           "connection refused",
    "connection reset",  "broken pipe",         "temporarily unavailable",
    "resource temporarily unavailable",         "os error 11",
    "os error 35",       "rate limit",          "too many requests",
    "service unavailable", "network unreachable"};

constexpr std::string_view TRANSIENT_HINT = " [transient \xE2\x80\x94 you may retry this tool call]";
constexpr std::string_view PERMANENT_HINT = " [permanent \xE2\x80\x94 do not retry without changing the arguments]";

bool phrase_says_transient(const std::string& message) {
  const std::string lower = platform::to_lower(message);
  for (auto p : TRANSIENT_PHRASES)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

}  // namespace

// At the deadline the call's cancellation is triggered and it is abandoned:
// it runs on beside the run, on the same loop, until it ends.
platform::Async<tools::ToolResult> run_tool_timed(const LoopParts& parts, const std::string& tool_name,
                                                  const Value& args, tools::ToolContext ctx) {
  if (!parts.config->tool_timeout_ms)
    co_return co_await parts.tool_executor->execute_with_context(tool_name, args, std::move(ctx));

  const std::uint64_t ms = *parts.config->tool_timeout_ms;
  // The call gets a token of its own so the deadline can stop it without
  // touching the run's token.
  platform::CancellationToken call_token = ctx.cancel ? ctx.cancel->child_token() : platform::CancellationToken();
  ctx.cancel = call_token;

  using Outcome = platform::Settled<tools::ToolResult>;
  auto [tx, rx] = platform::oneshot<Outcome>();
  auto call = [](std::shared_ptr<tools::ToolExecutor> exec, std::string name, Value a, tools::ToolContext c,
                 platform::OneshotSender<Outcome> out) -> platform::Async<void> {
    Outcome o;
    try {
      o.value.emplace(co_await exec->execute_with_context(name, a, std::move(c)));
    } catch (...) {
      o.error = std::current_exception();
    }
    out.send(std::move(o));
  };
  platform::spawn_here(call(parts.tool_executor, tool_name, args, std::move(ctx), std::move(tx)));
  auto done = co_await platform::recv_async(rx, platform::deadline_in_ms(ms));
  if (done) {
    if (done->error) std::rethrow_exception(done->error);
    co_return std::move(*done->value);
  }
  call_token.cancel();
  throw Error::timeout(fmt::format("Tool '{}' timed out after {}ms", tool_name, ms));
}

ToolError tool_error_of(const std::exception& e) {
  ToolError out{e.what(), std::nullopt};
  if (const auto* z = dynamic_cast<const Error*>(&e)) {
    out.transient = transient_by_kind(z->kind());
  } else if (const auto* s = dynamic_cast<const std::system_error*>(&e)) {
    if (auto kind = system_error_kind(s->code())) out.transient = is_transient(*kind);
  }
  return out;
}

tools::ToolResult tool_error_result(std::string tool_name, const ToolError& error) {
  const std::string& m = error.message;
  const bool transient = error.transient ? *error.transient : phrase_says_transient(m);
  return tools::ToolResult::error(std::move(tool_name), fmt::format("Tool execution error: {}{}", m,
                                                                    transient ? TRANSIENT_HINT : PERMANENT_HINT));
}

platform::Async<tools::ToolResult> run_tool_call(const LoopParts& parts, const std::string& tool_name,
                                                 const Value& args, tools::ToolContext ctx) {
  task::TaskRecord record(parts.task_manager.get(), [&] { return task::Task::tool(tool_name, args); });
  tools::ToolResult result;
  std::optional<ToolError> error;
  try {
    if (parts.command_queue) result = co_await run_tool_queued(parts, tool_name, args, ctx);
    else result = co_await run_tool_timed(parts, tool_name, args, std::move(ctx));
  } catch (const std::exception& e) {
    error = tool_error_of(e);
  }
  if (error) {
    record.fail(error->message);
    co_return tool_error_result(tool_name, *error);
  }
  if (record) {
    // Member by member: a braced list would copy the output twice.
    Value output = Value::object();
    output["output"] = result.output;
    output["exit_code"] = result.exit_code;
    record.complete(std::move(output));
  }
  co_return result;
}

std::string summarize_args(const Value& args) {
  std::string raw;
  if (args.is_string()) {
    raw = args.get<std::string>();
  } else if (!args.is_null()) {
    try {
      raw = json::dump(args);
    } catch (const std::exception&) {
      raw.clear();  // arguments that cannot be written give an empty summary
    }
  }
  // Collapse every run of white space (Unicode) into one blank.
  std::string out;
  out.reserve(raw.size());
  const std::string_view s = raw;
  std::size_t i = 0;
  bool pending_blank = false;
  while (i < s.size()) {
    std::size_t next = i + 1;
    char32_t cp = static_cast<unsigned char>(s[i]);
    const unsigned char lead = static_cast<unsigned char>(s[i]);
    int len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (len > 1 && i + len <= s.size()) {
      cp = lead & (0xFF >> (len + 1));
      for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      next = i + len;
    }
    if (platform::is_unicode_whitespace(cp)) {
      pending_blank = true;
    } else {
      if (pending_blank && !out.empty()) out.push_back(' ');
      pending_blank = false;
      if (next == i + 1) out.push_back(s[i]);  // the common ASCII byte, without a view made of it
      else out.append(s.substr(i, next - i));
    }
    i = next;
  }
  if (out.size() > SUMMARY_LIMIT) {
    out = std::string(platform::cut_at_char_boundary(out, SUMMARY_LIMIT));
    out += "...";
  }
  return out;
}

void track_tool_result(const task::SharedProgressTracker& tracker, const std::string& tool_name, const Value& args,
                       std::int32_t exit_code) {
  if (!tracker) return;
  std::string summary = summarize_args(args);
  if (auto guard = platform::try_write_or_recover(*tracker))
    (*guard)->track_tool_call(tool_name, std::move(summary), exit_code == 0);
}

}  // namespace zuv::agent
