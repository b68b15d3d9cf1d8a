#pragma once
// The JSON bridge between Python values and the core: Python values through
// the interpreter's json module, histories through the core's JSON reader.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "llm/types.hpp"

namespace zuv::py_module {

namespace py = pybind11;

// json.dumps(value); the interpreter's own errors propagate.
std::string py_to_json(const py::handle& value);
// json.loads(text).
py::object json_to_py(const std::string& text);
// A Python history list as core messages. Throws TypeError
// "Invalid history format: {}" when the JSON is not a list of messages.
std::vector<llm::Message> history_from_python(const py::handle& history);
// The messages as a new list of dicts.
py::list history_to_python(const std::vector<llm::Message>& messages);
// An unsigned integer argument of `bits` width: a non-int raises TypeError
// "argument '{}': ...", a negative or too large int OverflowError "argument '{}': ...".
std::uint64_t unsigned_arg(const py::handle& value, const char* name, unsigned bits);
// A signed 32-bit integer argument, refused like unsigned_arg.
std::int32_t i32_arg(const py::handle& value, const char* name);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(const std::string& bytes);

}  // namespace zuv::py_module
