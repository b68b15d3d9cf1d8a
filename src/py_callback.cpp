/*
 * Building arguments and calling share one error protocol: text, call and json give an empty Ref
 * with the Python error still pending, and take_error fetches that error, clears it and returns it
 * as one line of text. utf8 and type_name clear the errors they cause themselves, so take_error
 * can use utf8 while it builds its message. Every function here needs the interpreter lock held.
 */
#include "py_callback.hpp"

#include "runtime.hpp"

namespace zuv::py_module::callback {

Ref text(std::string_view s) {
  return Ref(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

std::optional<std::string> utf8(PyObject* object) {
  if (!object || !PyUnicode_Check(object)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (!data) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

Ref call(PyObject* fn, std::initializer_list<PyObject*> args) {
  Ref tuple(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) return {};
  Py_ssize_t i = 0;
  for (PyObject* arg : args) {
    if (!arg) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a callback argument could not be made");
      return {};
    }
    // PyTuple_SET_ITEM takes over a reference, but the caller only lends its arguments. Without
    // this extra count, destroying the tuple would drop the caller's own reference.
    Py_INCREF(arg);
    PyTuple_SET_ITEM(tuple.get(), i++, arg);
  }
  Ref out(PyObject_Call(fn, tuple.get(), nullptr));
  if (!out) keep_callback_interrupt();
  return out;
}

Ref json(const char* function, PyObject* arg) {
  Ref module(PyImport_ImportModule("json"));
  if (!module) return {};
  Ref fn(PyObject_GetAttrString(module.get(), function));
  if (!fn) return {};
  return call(fn.get(), {arg});
}

std::string type_name(PyObject* object) {
  Ref name(PyType_GetName(Py_TYPE(object)));
  auto text = utf8(name.get());
  if (!name) PyErr_Clear();
  return text.value_or(Py_TYPE(object)->tp_name);
}

std::string take_error(bool qualified) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // Wrapped only after normalizing, which may replace all three pointers. From here on each return
  // path drops them.
  Ref t(type), v(value), tb(traceback);
  if (!t) return "Exception: unknown error";
  std::string name = "Exception";
  if (PyType_Check(t.get())) {
    auto* as_type = reinterpret_cast<PyTypeObject*>(t.get());
    Ref n(qualified ? PyType_GetQualName(as_type) : PyType_GetName(as_type));
    if (auto s = utf8(n.get())) name = *s;
    else PyErr_Clear();
  }
  std::string message = "<exception str() failed>";
  if (v) {
    Ref s(PyObject_Str(v.get()));
    if (auto m = utf8(s.get())) message = *m;
    else PyErr_Clear();
  }
  return name + ": " + message;
}

}  // namespace zuv::py_module::callback
