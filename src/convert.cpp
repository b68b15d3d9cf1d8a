#include "convert.hpp"

#include <cstdint>
#include <exception>

#include "platform/json/json.hpp"

namespace zuv::py_module {

std::string py_to_json(const py::handle& value) {
  py::object text = py::module_::import("json").attr("dumps")(value);
  return text.cast<std::string>();
}

py::object json_to_py(const std::string& text) { return py::module_::import("json").attr("loads")(py::str(text)); }

std::vector<llm::Message> history_from_python(const py::handle& history) {
  // An empty list is the empty history; it needs no trip through JSON.
  if (PyList_Check(history.ptr()) && PyList_GET_SIZE(history.ptr()) == 0) return {};
  std::string text = py_to_json(history);
  try {
    return json::from_str<std::vector<llm::Message>>(text);
  } catch (const std::exception& e) {
    throw py::type_error(std::string("Invalid history format: ") + e.what());
  }
}

py::list history_to_python(const std::vector<llm::Message>& messages) {
  std::string text;
  try {
    text = json::to_string(messages);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Failed to serialize history: ") + e.what());
  }
  py::object value = json_to_py(text);
  if (!py::isinstance<py::list>(value)) {
    throw std::runtime_error(std::string("Unexpected serialization result: '") + Py_TYPE(value.ptr())->tp_name +
                             "' object cannot be converted to 'PyList'");
  }
  return value.cast<py::list>();
}

std::uint64_t unsigned_arg(const py::handle& value, const char* name, unsigned bits) {
  if (!PyLong_Check(value.ptr())) {
    throw py::type_error(std::string("argument '") + name + "': '" + Py_TYPE(value.ptr())->tp_name +
                         "' object cannot be interpreted as an integer");
  }
  // The interpreter's own texts, after the argument's name.
  auto overflow = [name](const char* why) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': %s", name, why);
    throw py::error_already_set();
  };
  if (PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT) == 1)
    overflow("can't convert negative int to unsigned");
  unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    overflow("int too big to convert");
  }
  if (bits < 64 && v >> bits) overflow("out of range integral type conversion attempted");
  return v;
}

std::int32_t i32_arg(const py::handle& value, const char* name) {
  if (!PyLong_Check(value.ptr())) {
    throw py::type_error(std::string("argument '") + name + "': '" + Py_TYPE(value.ptr())->tp_name +
                         "' object cannot be interpreted as an integer");
  }
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || x < INT32_MIN || x > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    throw py::error_already_set();
  }
  return static_cast<std::int32_t>(x);
}

std::string lossy_utf8(const std::string& bytes) {
  return py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                                                "replace"))
      .cast<std::string>();
}

}  // namespace zuv::py_module
