// ToolResult and the Session's direct tool calls (no model involved).
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "classes.hpp"
#include "convert.hpp"
#include "error.hpp"
#include "platform/json/json.hpp"
#include "runtime.hpp"
#include "value_classes.hpp"
#include "session_handle.hpp"
#include "views.hpp"

namespace zuv::py_module {

namespace {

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
  const char* flag = std::getenv("ZUV_CODE_TEST_SEAMS");
  return flag && std::string(flag) == "1";
}

void register_tool_result(py::module_& m) {
  py::class_<PyToolResult> cls(m, "ToolResult", "Result of a direct tool execution (no LLM).");
  cls.def(py::init([](py::args args, py::kwargs) {
            if (!test_seams_enabled() || args.size() != 4) throw py::type_error("No constructor defined for ToolResult");
            std::optional<std::string> metadata;
            if (!args[3].is_none()) metadata = args[3].cast<std::string>();
            return PyToolResult{args[0].cast<std::string>(), args[1].cast<std::string>(),
                                args[2].cast<std::int32_t>(), metadata};
          }));
  cls.def_readonly("name", &PyToolResult::name)
      .def_readonly("output", &PyToolResult::output)
      .def_readonly("exit_code", &PyToolResult::exit_code)
      .def_readonly("metadata_json", &PyToolResult::metadata_json,
                    "Raw JSON-encoded tool metadata returned by the core, or None.")
      .def_property_readonly("metadata",
                             [](const PyToolResult& r) -> py::object {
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

void register_session_tools(py::class_<PySession>& cls) {
  cls.def(
      "tool",
      [](const PySession& s, const py::object& name_arg, py::object args) {
        std::string name = str_arg(name_arg, "name");
        if (!py::isinstance<py::dict>(args)) {
          throw py::type_error(std::string("argument 'args': '") + Py_TYPE(args.ptr())->tp_name +
                               "' object cannot be converted to 'PyDict'");
        }
        std::string text = py_to_json(args);
        Value value;
        try {
          value = json::from_str<Value>(text);
        } catch (const std::exception& e) {
          throw py::value_error(std::string("Invalid JSON args: ") + e.what());
        }
        auto result = run_core("Tool execution failed: ", [&] { return s.inner->tool(name, std::move(value)); });
        std::optional<std::string> metadata;
        if (result.metadata) metadata = json::to_string(*result.metadata);
        return PyToolResult{result.name, result.output, result.exit_code, metadata};
      },
      py::arg("name"), py::arg("args"),
      "tool($self, name, args)\n--\n\nExecute a tool by name, bypassing the LLM.\n\nArgs:\n"
      "    name: The tool's registry name (e.g. \"read\", \"bash\", \"glob\")\n"
      "    args: The tool's arguments as a dict");
  cls.def(
      "read_file",
      [](const PySession& s, const py::object& path_arg) {
        std::string path = str_arg(path_arg, "path");
        return run_core("", [&] { return s.inner->read_file(path); });
      },
      py::arg("path"), "read_file($self, path)\n--\n\nRead a file from the workspace.");
  cls.def(
      "bash",
      [](const PySession& s, const py::object& command_arg) {
        std::string command = str_arg(command_arg, "command");
        return run_core("", [&] { return s.inner->bash(command); });
      },
      py::arg("command"), "bash($self, command)\n--\n\nExecute a bash command in the workspace.");
  cls.def(
      "glob",
      [](const PySession& s, const py::object& pattern_arg) {
        std::string pattern = str_arg(pattern_arg, "pattern");
        return run_core("", [&] { return s.inner->glob(pattern); });
      },
      py::arg("pattern"), "glob($self, pattern)\n--\n\nSearch for files matching a glob pattern.");
  cls.def(
      "grep",
      [](const PySession& s, const py::object& pattern_arg) {
        std::string pattern = str_arg(pattern_arg, "pattern");
        return run_core("", [&] { return s.inner->grep(pattern); });
      },
      py::arg("pattern"), "grep($self, pattern)\n--\n\nSearch file contents with a regex pattern.");
}

}  // namespace zuv::py_module
