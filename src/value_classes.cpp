// FileMemoryStore, FileSessionStore, MemorySessionStore, DefaultSecurityProvider
// and SkillPlugin: plain values that SessionOptions reads when a session opens.
#include "value_classes.hpp"

#include <pybind11/stl.h>

#include <fmt/format.h>

#include "classes.hpp"
#include "text.hpp"

namespace zuv::py_module {

// Converts Python arguments to C++ values with uniform error messages, then registers the small
// option classes that rely on those converters. Each converter is given the parameter name to
// quote, and a value of the wrong type ends in this function, which always throws. The list
// converters pass through sequence_arg before they look at the items. Constructors and property
// setters share the same converters, so assigning an attribute is checked like building the
// object, except that a setter reports the argument as "value".
[[noreturn]] void refuse_arg(const py::handle& value, const char* name, const char* target) {
  throw py::type_error(fmt::format("argument '{}': '{}' object cannot be converted to '{}'", name,
                                   Py_TYPE(value.ptr())->tp_name, target));
}

// Accepts str and its subclasses; bytes, None and path objects raise TypeError. The result is a
// copy, so it stays valid after the Python object is gone.
std::string str_arg(const py::handle& value, const char* name) {
  if (!PyUnicode_Check(value.ptr())) refuse_arg(value, name, "PyString");
  Py_ssize_t size = 0;
  // The buffer belongs to the str object and must not be freed. Passing the size keeps embedded
  // NUL characters: "a\0b" gives three bytes instead of stopping after the first.
  const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!utf8) {
    // A lone surrogate has no UTF-8 form.
    PyErr_Clear();
    throw py::value_error(
        fmt::format("argument '{}': str contains a lone surrogate and cannot be encoded as UTF-8", name));
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

// None gives an empty optional, while "" gives an optional holding an empty string, so callers can
// tell "not given" from "given but empty".
std::optional<std::string> opt_str_arg(const py::handle& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return str_arg(value, name);
}

// Strict on purpose of type: 0, 1 and None raise TypeError rather than being judged by truth
// value. Comparing with Py_True is enough because Python has exactly two bool objects.
bool bool_arg(const py::handle& value, const char* name) {
  if (!PyBool_Check(value.ptr())) refuse_arg(value, name, "PyBool");
  return value.ptr() == Py_True;
}

// Takes float and int, including subclasses, so True passes as 1.0 because bool derives from int.
// Numeric strings are refused.
double float_arg(const py::handle& value, const char* name) {
  if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr())) refuse_arg(value, name, "PyFloat");
  double v = PyFloat_AsDouble(value.ptr());
  // PyFloat_AsDouble also returns -1.0 to signal failure, so the pending error must be checked as
  // well. A real -1.0 passes, while 10**400 raises OverflowError.
  if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();  // an int too large for a float
  return v;
}

namespace {

// A str is itself a sequence, so it must be refused before the general check; otherwise "abc"
// would be taken as the list "a", "b", "c". Lists and tuples pass, while sets, dicts and
// generators do not.
py::sequence sequence_arg(const py::handle& value, const char* name) {
  if (PyUnicode_Check(value.ptr())) {
    throw py::type_error(fmt::format("argument '{}': Can't extract `str` to `Vec`", name));
  }
  if (!PySequence_Check(value.ptr())) refuse_arg(value, name, "Sequence");
  return py::reinterpret_borrow<py::sequence>(value);
}

}  // namespace

// An empty sequence gives an empty vector. One item that is not a str fails the whole call, and
// the error names the list argument, not the item's position.
std::vector<std::string> str_list_arg(const py::handle& value, const char* name) {
  py::sequence seq = sequence_arg(value, name);
  std::vector<std::string> out;
  out.reserve(seq.size());
  for (auto item : seq) out.push_back(str_arg(item, name));
  return out;
}

// Items are not checked, so None or mixed types pass through. Each element holds its own
// reference, so the objects outlive the sequence, and the vector must be copied and destroyed with
// the GIL held.
std::vector<py::object> object_list_arg(const py::handle& value, const char* name) {
  py::sequence seq = sequence_arg(value, name);
  std::vector<py::object> out;
  out.reserve(seq.size());
  for (auto item : seq) out.push_back(py::reinterpret_borrow<py::object>(item));
  return out;
}

namespace {

// The opening line followed by "--" and a blank line is the form CPython reads as a text
// signature, so it must follow the constructor's parameters when they change.
constexpr const char* kSkillPluginDoc =
    "SkillPlugin(name, skills=None)\n--\n\n"
    "Skill-only plugin \u2014 injects custom skills into the session's skill registry\n"
    "without registering any tools.\n"
    "\n"
    "Use this to add custom LLM guidance (instructions, tool restrictions,\n"
    "prompting strategies) directly from Python. For tools, use MCP servers.\n"
    "\n"
    "Args:\n"
    "    name: Unique plugin identifier (kebab-case).\n"
    "    skills: List of skill YAML/markdown content strings.\n"
    "\n"
    "Example:\n"
    "    from zuv_code import SkillPlugin\n"
    "\n"
    "    skill_md = \"\"\"\n"
    "    ---\n"
    "    name: my-skill\n"
    "    description: Use bash cautiously\n"
    "    allowed-tools: \"bash(*)\"\n"
    "    kind: instruction\n"
    "    ---\n"
    "    Always explain what command you're about to run before executing it.\n"
    "    \"\"\"\n"
    "\n"
    "    opts = SessionOptions()\n"
    "    opts.plugins = [SkillPlugin(\"my-plugin\", [skill_md])]\n"
    "    session = agent.session(\".\", opts)";

}  // namespace

void register_stores(py::module_& m) {
  // The docs below carry their own text signatures.
  py::options options;
  // The setting is shared by pybind11 as a whole and is restored when `options` is destroyed. It
  // therefore has to be a local that lives through the definitions below.
  options.disable_function_signatures();

  py::class_<PyFileMemoryStore> memory_store(m, "FileMemoryStore",
                                             "FileMemoryStore(dir)\n--\n\n"
                                             "File-backed long-term memory store.\n\n"
                                             "Pass to ``SessionOptions.memory_store``:\n\n.. code-block:: python\n\n"
                                             "    opts = SessionOptions()\n"
                                             "    opts.memory_store = FileMemoryStore('./memory')\n"
                                             "    session = agent.session('.', opts)");
  // Only the string is stored; the directory is neither checked nor created here. A pathlib.Path
  // is refused, since str_arg wants a str.
  memory_store.def(py::init([](const py::object& dir) { return PyFileMemoryStore{str_arg(dir, "dir")}; }),
                   py::arg("dir"));
  // str_arg throws before the assignment takes place, so a rejected value leaves the old dir
  // unchanged.
  settable(
      memory_store, "dir", [](const PyFileMemoryStore& s) { return s.dir; },
      [](PyFileMemoryStore& s, const py::object& v) { s.dir = str_arg(v, "value"); });
  // Quoting escapes double quotes and line breaks, so the repr stays on one line: a dir of a"b
  // shows as FileMemoryStore(dir="a\"b").
  memory_store.def("__repr__",
                   [](const PyFileMemoryStore& s) { return "FileMemoryStore(dir=" + quoted_literal(s.dir) + ")"; });

  // It has the same shape as the memory store but is a separate C++ type, so Python sees two
  // unrelated classes and one is not an instance of the other.
  py::class_<PyFileSessionStore> file(m, "FileSessionStore",
                                      "FileSessionStore(dir)\n--\n\n"
                                      "File-backed session store \u2014 persists sessions to disk for later resumption.\n\n"
                                      "Pass to ``SessionOptions.session_store``:\n\n.. code-block:: python\n\n"
                                      "    opts = SessionOptions()\n"
                                      "    opts.session_store = FileSessionStore('./sessions')\n"
                                      "    opts.session_id = 'my-session'\n    opts.auto_save = True\n"
                                      "    session = agent.session('.', opts)");
  file.def(py::init([](const py::object& dir) { return PyFileSessionStore{str_arg(dir, "dir")}; }), py::arg("dir"));
  settable(
      file, "dir", [](const PyFileSessionStore& s) { return s.dir; },
      [](PyFileSessionStore& s, const py::object& v) { s.dir = str_arg(v, "value"); });
  file.def("__repr__", [](const PyFileSessionStore& s) { return "FileSessionStore(dir=" + quoted_literal(s.dir) + ")"; });

  py::class_<PyMemorySessionStore> memory(m, "MemorySessionStore",
                                          "MemorySessionStore()\n--\n\n"
                                          "In-memory (non-persistent) session store.\n\n"
                                          "Useful for testing, ephemeral runs, and CI pipelines where no disk state is "
                                          "needed.\n\n.. code-block:: python\n\n    opts = SessionOptions()\n"
                                          "    opts.session_store = MemorySessionStore()");
  // The constructor takes no arguments, so passing a directory raises TypeError.
  memory.def(py::init<>()).def("__repr__", [](const PyMemorySessionStore&) { return std::string("MemorySessionStore()"); });

  py::class_<PyDefaultSecurityProvider> security(m, "DefaultSecurityProvider",
                                                 "DefaultSecurityProvider()\n--\n\n"
                                                 "Default security provider: input taint tracking + output "
                                                 "sanitisation.\n\n"
                                                 "Pass to ``SessionOptions.security_provider``:\n\n"
                                                 ".. code-block:: python\n\n"
                                                 "    opts = SessionOptions()\n"
                                                 "    opts.security_provider = DefaultSecurityProvider()");
  security.def(py::init<>()).def("__repr__", [](const PyDefaultSecurityProvider&) {
    return std::string("DefaultSecurityProvider()");
  });

  py::class_<PySkillPlugin> plugin(m, "SkillPlugin", kSkillPluginDoc);
  plugin.def(py::init([](const py::object& name, const py::object& skills) {
               PySkillPlugin p{str_arg(name, "name"), {}};
               // None and an omitted argument both leave the list empty. The name was converted
               // first, so its error comes before one about skills.
               if (!skills.is_none()) p.skills = str_list_arg(skills, "skills");
               return p;
             }),
             py::arg("name"), py::arg("skills") = py::none());
  settable(
      plugin, "name", [](const PySkillPlugin& p) { return p.name; },
      [](PySkillPlugin& p, const py::object& v) { p.name = str_arg(v, "value"); });
  // The getter builds a new Python list, so appending to plugin.skills changes just that copy;
  // assign a whole list to change the plugin. The setter refuses None, which the constructor
  // accepts.
  settable(
      plugin, "skills", [](const PySkillPlugin& p) { return py::cast(p.skills); },
      [](PySkillPlugin& p, const py::object& v) { p.skills = str_list_arg(v, "value"); });
  plugin.def("__repr__", [](const PySkillPlugin& p) {
    // Only the number of skills is shown, since each one may be a long document: two skills give
    // skills=[2 entries].
    return fmt::format("SkillPlugin(name={}, skills=[{} entries])", quoted_literal(p.name), p.skills.size());
  });
}

}  // namespace zuv::py_module
