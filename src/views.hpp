#pragma once
// The agentic search and parse views that ToolResult reads from its
// metadata text. Every call parses the text anew and builds new objects.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

namespace zuv::py_module {

namespace py = pybind11;

// Each throws ValueError "Invalid tool metadata payload: {}" when the text is
// not JSON. Without metadata the first and third give None, the others an
// empty list.
py::object agentic_search_results(const std::optional<std::string>& metadata_json);
py::list agentic_search_results_info(const std::optional<std::string>& metadata_json);
py::object agentic_parse_llm_blocks(const std::optional<std::string>& metadata_json);
py::list agentic_parse_llm_blocks_info(const std::optional<std::string>& metadata_json);

// AgenticSearchScore .. AgenticSearchResult (positions 6 to 11).
void register_agentic_views(py::module_& m);

}  // namespace zuv::py_module
