// ToolResult and the Session's direct tool calls (no model involved).
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "platform/runtime.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "base/base.hpp"
#include "platform/json/json.hpp"
#include "runtime.hpp"
#include "value_classes.hpp"
#include "session_handle.hpp"
#include "views.hpp"

namespace zuv::py_module {

namespace {

// Exposes a read-only result class to Python and adds session methods that run one tool directly.
// Each method checks its Python arguments, packs them into a Value object and goes through
// call_tool, which blocks inside run_core until the core answers. Three of the methods then pass
// the answer through to_py_result, which turns it into this struct; the others keep just the
// output text, which the glob method splits into lines. Metadata stays as JSON text in the struct
// and is handed to a decoder when a property asks for it.
struct PyToolResult {
  std::string name;
  std::string output;
  std::int32_t exit_code = 0;
  std::optional<std::string> metadata_json;
};

}  // namespace

// Test seam: with ZUV_CODE_TEST_SEAMS=1 in the environment at the call,
// ToolResult(name, output, exit_code, metadata_json) builds a result directly,
// so the metadata views can be exercised with payloads no built-in tool
// writes. Without it the class refuses construction like every record class.
static bool test_seams_enabled() {
  // The variable is read afresh on each call, so a change in the environment takes effect without
  // reloading the module. getenv gives null when it is unset, hence the null test before the
  // string is built. The match is exact: "true" or "01" does not count.
  const char* flag = std::getenv("ZUV_CODE_TEST_SEAMS");
  return flag && std::string(flag) == "1";
}

void register_tool_result(py::module_& m) {
  py::class_<PyToolResult> cls(m, "ToolResult", "Result of a direct tool execution (no LLM).");
  // Taking raw args and kwargs lets a call of any shape reach this body, so a wrong count gives
  // the same refusal as a disabled seam instead of pybind11's overload message. Keyword arguments
  // are not counted: passing all four by name leaves args.size() at 0 and is refused.
  cls.def(py::init([](py::args args, py::kwargs) {
            if (!test_seams_enabled() || args.size() != 4) throw py::type_error("No constructor defined for ToolResult");
            std::optional<std::string> metadata;
            // None leaves the optional empty, which the properties below report as no metadata. A
            // string is stored as it is, without being parsed here.
            if (!args[3].is_none()) metadata = args[3].cast<std::string>();
            return PyToolResult{args[0].cast<std::string>(), args[1].cast<std::string>(),
                                args[2].cast<std::int32_t>(), metadata};
          }));
  // These fields can be read but not assigned from Python. The optional metadata_json appears as
  // str or None through the converters in pybind11/stl.h, so that include must stay.
  cls.def_readonly("name", &PyToolResult::name)
      .def_readonly("output", &PyToolResult::output)
      .def_readonly("exit_code", &PyToolResult::exit_code)
      .def_readonly("metadata_json", &PyToolResult::metadata_json,
                    "Raw JSON-encoded tool metadata returned by the core, or None.")
      .def_property_readonly("metadata",
                             [](const PyToolResult& r) -> py::object {
                               // The empty optional has to be caught before it is dereferenced.
                               // Decoding happens on each read and nothing is cached in the
                               // struct.
                               if (!r.metadata_json) return py::none();
                               return json_to_py(*r.metadata_json);
                             })
      .def_property_readonly("agentic_search_results",
                             [](const PyToolResult& r) { return agentic_search_results(r.metadata_json); })
      .def_property_readonly("agentic_search_results_info",
                             [](const PyToolResult& r) { return agentic_search_results_info(r.metadata_json); })
      .def_property_readonly("agentic_parse_llm_blocks",
                             [](const PyToolResult& r) { return agentic_parse_llm_blocks(r.metadata_json); })
      .def_property_readonly("agentic_parse_llm_blocks_info",
                             [](const PyToolResult& r) { return agentic_parse_llm_blocks_info(r.metadata_json); })
      .def("__repr__",
           [](const PyToolResult& r) { return fmt::format("ToolResult(name='{}', exit_code={})", r.name, r.exit_code); });
}

namespace {

// The result is taken by value so its strings can be moved out. Metadata is serialised to JSON
// text here, and an absent one stays an empty optional rather than becoming the text "null".
PyToolResult to_py_result(session::ToolCallResult result) {
  std::optional<std::string> metadata;
  if (result.metadata) metadata = json::to_string(*result.metadata);
  return PyToolResult{std::move(result.name), std::move(result.output), result.exit_code, std::move(metadata)};
}

// The git tool's arguments: each key only when its parameter differs from the
// tool's own default; `reference` travels as "ref".
Value git_args(const py::object& command, const py::object& subcommand, const py::object& name, const py::object& path,
               const py::object& new_branch, const py::object& base, const py::object& force,
               const py::object& max_count, const py::object& message, const py::object& include_untracked,
               const py::object& target, const py::object& reference) {
  Value args = Value::object();
  args["command"] = str_arg(command, "command");
  // `key` is the name the tool sees, while `param` is the Python name quoted in error messages;
  // they differ for reference, sent as "ref". None adds no key, but an empty string is a value and
  // is sent.
  auto text = [&](const char* key, const py::object& value, const char* param) {
    if (auto v = opt_str_arg(value, param)) args[key] = *v;
  };
  text("subcommand", subcommand, "subcommand");
  text("name", name, "name");
  text("path", path, "path");
  // This flag has the opposite default to the other two: True is the default, so the key is
  // written only for False. force and include_untracked default to False and are written only for
  // True.
  if (!bool_arg(new_branch, "new_branch")) args["new_branch"] = false;
  text("base", base, "base");
  if (bool_arg(force, "force")) args["force"] = true;
  // None must be tested first, because it means the caller gave no count and is not passed to
  // unsigned_arg.
  if (!max_count.is_none()) args["max_count"] = unsigned_arg(max_count, "max_count", 64);
  text("message", message, "message");
  if (bool_arg(include_untracked, "include_untracked")) args["include_untracked"] = true;
  text("target", target, "target");
  text("ref", reference, "reference");
  return args;
}

// A direct tool call through run_core; a KeyboardInterrupt stops it.
session::ToolCallResult call_tool(const PySession& s, std::string_view prefix, const std::string& name, Value args) {
  // The token lives on this frame and both lambdas below capture it by reference, one to hand it
  // to the tool and the other to cancel it. They are valid only until this function returns.
  platform::CancellationToken cancel;
  // The first lambda does the work and the second is the cancel action. The work lambda moves args
  // into the tool call, so it can be run only once with the arguments intact.
  return run_core(
      prefix, [&] { return platform::block_on(s.inner->tool(name, std::move(args), cancel)); }, [&] { cancel.cancel(); });
}

// The non-empty lines of a tool's output (a glob's paths), without a CR ending.
std::vector<std::string> output_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The comparison includes size() itself, so empty output or a trailing newline yields one last
  // empty piece, which is then dropped. For "a\r\n\nb" the pieces are "a\r", "" and "b", and the
  // result is "a" and "b".
  while (start <= output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + start, end - start);
    // The CR goes before the emptiness test, so a line holding just "\r" is dropped as well. At
    // most one CR is removed per line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    // After the last piece end equals size(), so start becomes size() + 1 and the loop ends.
    start = end + 1;
  }
  return lines;
}

}  // namespace

// The lambdas take py::object rather than C++ types so that str_arg and its siblings raise errors
// naming the argument, instead of pybind11 reporting a signature mismatch.
void register_session_tools(py::class_<PySession>& cls) {
  cls.def(
      "tool",
      [](const PySession& s, const py::object& name_arg, py::object args) {
        std::string name = str_arg(name_arg, "name");
        // Dict subclasses pass, while other mappings and None are refused. The name has already
        // been checked, so it is reported first when both are wrong.
        if (!py::isinstance<py::dict>(args)) {
          throw py::type_error(std::string("argument 'args': '") + Py_TYPE(args.ptr())->tp_name +
                               "' object cannot be converted to 'PyDict'");
        }
        Value value;
        // The direct conversion is tried first. When it returns false, the dict goes through JSON
        // text instead, and the parsed result replaces `value` whole, so nothing from the first
        // attempt survives.
        if (!py_to_value(args, value)) {
          const std::string text = py_to_json(args);
          // Only the parse is inside the try. An exception from py_to_json passes through with its
          // own type and is not reworded as a ValueError.
          try {
            value = json::from_str<Value>(text);
          } catch (const std::exception& e) {
            throw py::value_error(std::string("Invalid JSON args: ") + e.what());
          }
        }
        return to_py_result(call_tool(s, "Tool execution failed: ", name, std::move(value)));
      },
      py::arg("name"), py::arg("args"),
      "tool($self, name, args)\n--\n\nExecute a tool by name, bypassing the LLM.");
  cls.def(
      "read_file",
      [](const PySession& s, const py::object& path_arg) {
        std::string path = str_arg(path_arg, "path");
        // The Python parameter is called path, but the tool receives it under the key "file_path".
        // Only the output text is returned, without exit code or metadata.
        return call_tool(s, "", "read", Value{{"file_path", path}}).output;
      },
      py::arg("path"), "read_file($self, path)\n--\n\nRead a file from the workspace.");
  cls.def(
      "bash",
      [](const PySession& s, const py::object& command_arg) {
        std::string command = str_arg(command_arg, "command");
        return call_tool(s, "", "bash", Value{{"command", command}}).output;
      },
      py::arg("command"), "bash($self, command)\n--\n\nExecute a bash command in the workspace.");
  cls.def(
      "glob",
      [](const PySession& s, const py::object& pattern_arg) {
        std::string pattern = str_arg(pattern_arg, "pattern");
        // The temporary result lives until the end of this full expression, so its output stays
        // valid while output_lines copies the lines into strings of their own.
        return output_lines(call_tool(s, "", "glob", Value{{"pattern", pattern}}).output);
      },
      py::arg("pattern"), "glob($self, pattern)\n--\n\nSearch for files matching a glob pattern.");
  cls.def(
      "grep",
      [](const PySession& s, const py::object& pattern_arg) {
        std::string pattern = str_arg(pattern_arg, "pattern");
        return call_tool(s, "", "grep", Value{{"pattern", pattern}}).output;
      },
      py::arg("pattern"), "grep($self, pattern)\n--\n\nSearch file contents with a regex pattern.");
  cls.def(
      "git",
      [](const PySession& s, const py::object& command, const py::object& subcommand, const py::object& name,
         const py::object& path, const py::object& new_branch, const py::object& base, const py::object& force,
         const py::object& max_count, const py::object& message, const py::object& include_untracked,
         const py::object& target, const py::object& reference) {
        // git_args omits values equal to the defaults declared below, so the two must change
        // together. If new_branch defaulted to False there, a plain call would start sending the
        // key.
        Value args = git_args(command, subcommand, name, path, new_branch, base, force, max_count, message,
                              include_untracked, target, reference);
        return to_py_result(call_tool(s, "git failed: ", "git", std::move(args)));
      },
      py::arg("command"), py::arg("subcommand") = py::none(), py::arg("name") = py::none(),
      py::arg("path") = py::none(), py::arg("new_branch") = true, py::arg("base") = py::none(),
      py::arg("force") = false, py::arg("max_count") = py::none(), py::arg("message") = py::none(),
      py::arg("include_untracked") = false, py::arg("target") = py::none(), py::arg("reference") = py::none(),
      "git($self, command, subcommand=None, name=None, path=None, new_branch=True, base=None, force=False, "
      "max_count=None, message=None, include_untracked=False, target=None, reference=None)\n--\n\n"
      "Execute a git command (status, log, branch, checkout, diff, stash, remote, worktree).\n\n"
      "Worktree subcommands use `subcommand` with \"list\", \"create\" or \"remove\", and the related\n"
      "parameters `name`, `path`, `new_branch`, `base` and `force`.");
  cls.def(
      "run_team",
      [](const PySession& s, const py::object& goal, const py::object& lead_agent, const py::object& worker_agent,
         const py::object& reviewer_agent, const py::object& max_steps) {
        Value args = Value::object();
        // Unlike git, the agent names are sent even when they hold the default "general". Only
        // max_steps is left out when it is None.
        args["goal"] = str_arg(goal, "goal");
        args["lead_agent"] = str_arg(lead_agent, "lead_agent");
        args["worker_agent"] = str_arg(worker_agent, "worker_agent");
        args["reviewer_agent"] = str_arg(reviewer_agent, "reviewer_agent");
        if (!max_steps.is_none()) args["max_steps"] = unsigned_arg(max_steps, "max_steps", 64);
        return to_py_result(call_tool(s, "run_team failed: ", "run_team", std::move(args)));
      },
      py::arg("goal"), py::arg("lead_agent") = "general", py::arg("worker_agent") = "general",
      py::arg("reviewer_agent") = "general", py::arg("max_steps") = py::none(),
      "run_team($self, goal, lead_agent=\"general\", worker_agent=\"general\", reviewer_agent=\"general\", "
      "max_steps=None)\n--\n\n"
      "Run a goal through the built-in `run_team` tool.\n\n"
      "Spawns a Lead \u2192 Worker \u2192 Reviewer team as child subagents: the Lead\n"
      "decomposes `goal` into tasks, Workers execute them concurrently, and the\n"
      "Reviewer approves or rejects each result (rejected tasks are retried).\n\n"
      "A typed convenience wrapper over `session.tool(\"run_team\", {...})`.\n"
      "All agent-type arguments default to `\"general\"`.\n\n"
      "Returns a `ToolResult` whose `output` field contains the formatted team\n"
      "run summary.");
}

}  // namespace zuv::py_module
