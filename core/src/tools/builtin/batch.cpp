/*
 * Runs a list of tool calls concurrently and joins their results into one text, a numbered section
 * per call in input order. The whole list is checked before any call starts; then each call
 * becomes a coroutine that turns a zuv Error into data, so one failing call does not stop the
 * others. Once all have settled, the outcomes are formatted and overall success is the conjunction
 * of theirs. Calls go through an injected function that reaches the executor by a weak handle,
 * which avoids an ownership cycle through the registry.
 */
#include "tools/builtin/batch.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/runtime.hpp"
#include "platform/thread_exit.hpp"
#include "tools/builtin/args.hpp"
#include "tools/executor.hpp"

namespace zuv::tools::builtin {

namespace {

// What one call gave: a result, or the message of its error.
struct Outcome {
  // Empty means the call produced no result, and `error` then says why. A tool that ran and failed
  // still has a result, with a non-zero exit code.
  std::optional<ToolResult> result;
  std::string error;
};

}  // namespace

CheckedExecute checked_execute_of(const std::shared_ptr<const ToolExecutor>& executor) {
  std::weak_ptr<const ToolExecutor> weak = executor;
  return [weak](std::string_view name, const Value& arguments,
                const ToolContext& context) -> platform::Async<ToolResult> {
    // The strong reference lives in the coroutine frame, so an executor that was alive at this
    // point stays alive until the awaited call completes.
    auto self = weak.lock();
    if (!self) throw Error("tool executor is gone");
    co_return co_await self->execute_with_context(name, arguments, context);
  };
}

BatchTool::BatchTool(CheckedExecute execute)
    : BuiltinTool("batch",
                  "Execute multiple independent tool calls in parallel. Use this when you need to run several tools "
                  "that don't depend on each other's results \u2014 it's faster than calling them one at a time. Each "
                  "invocation specifies a tool name and its arguments."),
      execute_(std::move(execute)) {}

Value BatchTool::parameters() const {
  Value item{
      {"type", "object"},
      {"additionalProperties", false},
      {"required", Value::array({"tool", "args"})},
      {"properties",
       {{"tool", {{"type", "string"}, {"description", "Required. Name of the tool to call."}}},
        {"args", {{"type", "object"}, {"description", "Required. Arguments to pass to the tool as a JSON object."}}}}},
  };
  Value example{{"invocations", Value::array({Value{{"tool", "read"}, {"args", {{"file_path", "README.md"}}}},
                                               Value{{"tool", "glob"}, {"args", {{"pattern", "**/*.rs"}}}}})}};
  return arguments_schema(
      {{"invocations",
        {{"type", "array"},
         {"description", "List of tool calls to execute in parallel"},
         {"minItems", 1},
         {"items", std::move(item)}}}},
      {"invocations"},
      Value::array({std::move(example)}));
}

platform::Async<ToolOutput> BatchTool::execute(const Value& arguments, const ToolContext& context) const {
  const Value* invocations = nullptr;
  if (arguments.is_object()) {
    auto it = arguments.find("invocations");
    if (it != arguments.end() && it->is_array()) invocations = &*it;
  }
  if (!invocations) co_return ToolOutput::error("invocations parameter is required");
  if (invocations->empty()) co_return ToolOutput::error("invocations array must not be empty");

  // Calls are copied out of the JSON so that names remain available for the section headers after
  // the arguments have been handed to the running work.
  struct Call {
    std::string name;
    Value args;
  };
  std::vector<Call> calls;
  calls.reserve(invocations->size());
  for (const Value& inv : *invocations) {
    Call c;
    // A call without "args" runs with an empty object. An "args" of another type is passed on as
    // it is, for the called tool to judge.
    c.args = Value::object();
    if (inv.is_object()) {
      auto t = inv.find("tool");
      // A missing or non-string tool name leaves `name` empty. That does not fail the batch; it
      // becomes "tool name is required" in that call's own section.
      if (t != inv.end() && t->is_string()) c.name = t->get<std::string>();
      auto a = inv.find("args");
      if (a != inv.end()) c.args = *a;
    }
    // Returns while still collecting, before any work exists. If the third of three calls is a
    // batch, the first two do not run either.
    if (c.name == "batch") co_return ToolOutput::error("nested batch calls are not allowed");
    calls.push_back(std::move(c));
  }

  // The lambda captures nothing and takes its parameters by value, so each coroutine frame owns
  // its function, name, arguments and context. References here could dangle once the loop moves on
  // to the next call.
  auto one = [](CheckedExecute run, std::string name, Value args, ToolContext ctx) -> platform::Async<Outcome> {
    Outcome o;
    if (name.empty()) {
      o.error = "tool name is required";
      co_return o;
    }
    try {
      o.result = co_await run(name, args, ctx);
    } catch (const Error& e) {
      o.error = e.message();  // a CodeError's display
    }
    co_return o;
  };
  std::vector<platform::Async<Outcome>> works;
  works.reserve(calls.size());
  // The name is copied because the report needs it later; the arguments are moved because nothing
  // reads them again.
  for (auto& call : calls) works.push_back(one(execute_, call.name, std::move(call.args), context));
  auto settled = co_await platform::when_all(std::move(works));

  std::string out;
  bool success = true;
  for (std::size_t i = 0; i < settled.size(); ++i) {
    Outcome o;
    try {
      // Only exceptions that `one` did not catch arrive here. Rethrowing lets the clauses below
      // sort them: a ThreadExit passes on unchanged, and the others become an Error that ends the
      // whole batch without a report.
      if (settled[i].error) std::rethrow_exception(settled[i].error);
      o = std::move(*settled[i].value);
    } catch (const std::exception& e) {
      throw Error(fmt::format("task panicked: {}", e.what()));
    } catch (const platform::ThreadExit&) {
      throw;
    } catch (...) {
      throw Error("task panicked: unknown exception");
    }
    out += fmt::format("--- [{}: {}] ---\n", i + 1, calls[i].name);
    // Three cases: no result prints the error message, a non-zero exit prints the tool's output
    // behind "ERROR: ", and exit 0 prints the output as it is. For two calls where the second
    // throws "x", the text is "--- [1: read] ---", the output, then "--- [2: grep] ---" and
    // "ERROR: x". Either failure marks the whole batch as failed, yet the later sections are still
    // written.
    if (!o.result) {
      out += fmt::format("ERROR: {}\n", o.error);
      success = false;
    } else if (o.result->exit_code != 0) {
      out += fmt::format("ERROR: {}\n", o.result->output);
      success = false;
    } else {
      out += o.result->output;
    }
    out += '\n';
  }
  ToolOutput output;
  output.content = std::move(out);
  output.success = success;
  co_return output;
}

}  // namespace zuv::tools::builtin
