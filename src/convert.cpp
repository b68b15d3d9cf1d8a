/*
 * Carries values between Python and the core's JSON types, and checks integer arguments. There are
 * two ways in: through text made by the interpreter's json module, or by py_to_value, which walks
 * the object itself and answers false where the text might read differently. Histories take the
 * text way in both directions, with the core's JSON code at the far end. Everything here calls the
 * Python C API, so the caller must hold the interpreter lock.
 */
#include "convert.hpp"

#include <cmath>
#include <cstdint>
#include <exception>

#include "platform/json/json.hpp"

namespace zuv::py_module {

std::string py_to_json(const py::handle& value) {
  py::object text = py::module_::import("json").attr("dumps")(value);
  return text.cast<std::string>();
}

py::object json_to_py(const std::string& text) { return py::module_::import("json").attr("loads")(py::str(text)); }

namespace {

// Nesting past this goes through the text, whose reader refuses what is too
// deep and whose writer tells a cycle.
constexpr int kDirectDepth = 100;

// The UTF-8 of an exact str; false for one with a lone surrogate.
bool utf8_of(PyObject* o, std::string& out) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  // The failed call leaves a Python exception set. False is an ordinary answer here, so the
  // exception is cleared; left pending, it would surface in some later, unrelated call.
  if (!s) {
    PyErr_Clear();
    return false;
  }
  out.assign(s, static_cast<std::size_t>(n));
  return true;
}

// Each level fills the slot its caller made for it, so a false from deep inside leaves the outer
// containers half built.
bool direct_value(PyObject* o, Value& out, int depth) {
  if (o == Py_None) {
    out = nullptr;
    return true;
  }
  if (PyBool_Check(o)) {
    out = o == Py_True;
    return true;
  }
  if (PyLong_CheckExact(o)) {
    // The reader takes a number without sign as unsigned, one with as signed.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow < 0) return false;
    // From 2**63 up to 2**64 - 1 the int misses long long but still fits unsigned; 2**64 fails the
    // second conversion too and is answered with false.
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      out = static_cast<std::uint64_t>(u);
      return true;
    }
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (v >= 0) out = static_cast<std::uint64_t>(v);
    else out = static_cast<std::int64_t>(v);
    return true;
  }
  if (PyFloat_CheckExact(o)) {
    // A finite double's repr reads back as the same double.
    const double d = PyFloat_AS_DOUBLE(o);
    // json.dumps would write NaN or Infinity here, which are not JSON, so the decision is left to
    // the text way.
    if (!std::isfinite(d)) return false;
    out = d;
    return true;
  }
  if (PyUnicode_CheckExact(o)) {
    std::string text;
    if (!utf8_of(o, text)) return false;
    out = std::move(text);
    return true;
  }
  // Scalars have returned by now, so the limit counts containers only: the outermost is at depth 0
  // and the hundredth at 99. A list that holds itself also stops here.
  if (depth >= kDirectDepth) return false;
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    items.reserve(static_cast<std::size_t>(n));
    // The items are borrowed and the size is read once; both hold because nothing in the walk runs
    // Python code that could change the list.
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!direct_value(PySequence_Fast_GET_ITEM(o, i), items.emplace_back(), depth + 1)) return false;
    return true;
  }
  if (PyDict_CheckExact(o)) {
    out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    Py_ssize_t pos = 0;
    std::string name;
    // PyDict_Next needs a dict that does not change during the loop, which the walk ensures by
    // running no Python code.
    while (PyDict_Next(o, &pos, &key, &item)) {
      // json.dumps writes other keys as texts, which may then collide.
      if (!PyUnicode_CheckExact(key) || !utf8_of(key, name)) return false;
      // The moved-from name is reused, as utf8_of assigns it afresh for the next key.
      if (!direct_value(item, members[std::move(name)], depth + 1)) return false;
    }
    return true;
  }
  return false;
}

}  // namespace

bool py_to_value(const py::handle& value, Value& out) { return direct_value(value.ptr(), out, 0); }

std::vector<llm::Message> history_from_python(const py::handle& history) {
  // An empty list is the empty history; it needs no trip through JSON.
  if (PyList_Check(history.ptr()) && PyList_GET_SIZE(history.ptr()) == 0) return {};
  // Kept outside the try, so that an error of json.dumps itself reaches the caller unchanged and
  // only the core reader's refusal becomes "Invalid history format".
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
  // Tested before the cast so that the error can name the type that came back instead.
  if (!py::isinstance<py::list>(value)) {
    throw std::runtime_error(std::string("Unexpected serialization result: '") + Py_TYPE(value.ptr())->tp_name +
                             "' object cannot be converted to 'PyList'");
  }
  return value.cast<py::list>();
}

// The result is 64 bits wide whatever width was asked for; the check against bits means that
// narrowing it afterwards loses nothing.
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
  // Negative values go first because the conversion below reports them as OverflowError too, and
  // -1 would then be called too big.
  if (PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_LT) == 1)
    overflow("can't convert negative int to unsigned");
  unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    overflow("int too big to convert");
  }
  // Shifting a 64-bit value by 64 is undefined, hence the test of bits. With bits 8, 255 >> 8 is 0
  // and passes, while 256 >> 8 is 1 and raises.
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
  // Beyond 64 bits the conversion gives -1 with only the overflow flag set, so the flag must be
  // tested as well: 2**40 fails on the range, 2**70 on the flag.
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
