#pragma once
// The JSON bridge between Python values and the core: Python values through
// the interpreter's json module, histories through the core's JSON reader.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "llm/llm.hpp"
#include "platform/json/value.hpp"

namespace zuv::py_module {

namespace py = pybind11;

// json.dumps(value); the interpreter's own errors propagate.
std::string py_to_json(const py::handle& value);
// json.loads(text).
py::object json_to_py(const std::string& text);
// The value that json.dumps and the core's strict JSON reader make of
// `value`, built without the text between them: true when `value` is made of
// exact dicts with str keys, lists, tuples, str, int, float, bool and None
// that both take as they are. False (with `out` unspecified) where the text
// could tell otherwise: another type or a subclass, a lone surrogate, NaN or
// infinity, an int beyond 64 bits, deep nesting (and so a
// cycle); the caller then goes through the text. Runs no Python code.
bool py_to_value(const py::handle& value, Value& out);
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
