#pragma once
// The raw pieces of Python callbacks that run on the library's threads (hook
// handlers, slash commands, lane-queue callables), used between taking a
// PythonLock and giving it back. They hold Python objects as Ref, never as
// pybind11 objects: a thread that the interpreter ends inside a callback
// unwinds without the interpreter lock, and must drop no reference on its way.
#include <Python.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "python_gate.hpp"

namespace zuv::py_module::callback {

// A new str from UTF-8 text, invalid bytes replaced.
Ref text(std::string_view s);
// The UTF-8 text of a str; nothing for any other object, or when the str
// cannot be encoded (that error cleared).
std::optional<std::string> utf8(PyObject* object);
// fn(*args); empty, with the Python error set, on failure (also when an
// argument is missing because making it failed). A KeyboardInterrupt it
// raised on the main thread also ends the waiting call it ran in
// (keep_callback_interrupt), whatever the caller makes of the failure.
Ref call(PyObject* fn, std::initializer_list<PyObject*> args);
// json.loads / json.dumps of one argument; empty with the error set on failure.
Ref json(const char* function, PyObject* arg);
// The pending Python error as "{type name}: {str()}", cleared; `qualified`
// names the type by its qualified name.
std::string take_error(bool qualified);
// The name of an object's type, as Python shows it.
std::string type_name(PyObject* object);

}  // namespace zuv::py_module::callback
