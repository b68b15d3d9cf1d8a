// The harness transport settings and the harness data classes. Everything
// here runs with the interpreter lock held and never touches the runtime.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "classes.hpp"
#include "convert.hpp"
#include "float_text.hpp"
#include "platform/http.hpp"
#include "py_qlx_types.hpp"
#include "text.hpp"
#include "value_classes.hpp"

namespace zuv::py_module {

namespace {

// Holds whatever text it was given; no list of known event types is checked at this level.
struct PyQlxEventType {
  std::string event_type;
};

// The decision is free text. Only the exact words "allow" and "defer" have a query method, and a
// reason may go with any decision.
struct PyIdleDecision {
  std::string decision;
  std::optional<std::string> reason;
};

// The token count is a signed 32-bit number while the other three are unsigned 64-bit, so its
// constructor argument goes through a different converter.
struct PySessionStats {
  std::uint64_t total_actions = 0;
  std::int32_t total_tokens = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t error_count = 0;
};

struct PyMemorySummary {
  std::string memory_type;
  std::uint64_t total_items = 0;
  std::vector<std::string> recent_topics;
};

// The confidence is kept in single precision and no range is enforced, so a value outside 0 to 1
// is stored as it is.
struct PyFact {
  std::string content;
  std::string source;
  float confidence = 0;
};

using Capabilities = std::vector<std::pair<std::string, std::string>>;  // in the dict's order

// Each member is optional so that None stays distinct from an empty list or dict: recent_facts=[]
// reads back as [], a missing one as None.
struct PyQlxEventContext {
  std::optional<std::vector<PyFact>> recent_facts;
  std::optional<PyMemorySummary> memory_summary;
  std::optional<PySessionStats> session_stats;
  std::optional<std::string> current_task;
  std::optional<Capabilities> capabilities;
};

// ---- argument conversions with the "argument '{}': {}" errors ----

[[noreturn]] void arg_error(const char* name, const std::string& reason) {
  // Reaches Python as a TypeError. For example, Fact('a', 'b', 'x') fails with "argument
  // 'confidence': 'str' object cannot be converted to 'PyFloat'".
  throw py::type_error(fmt::format("argument '{}': {}", name, reason));
}

// tp_name is the bare name for classes written in Python but carries the module for some built-in
// ones, such as 'datetime.date'.
std::string type_name(const py::handle& v) { return Py_TYPE(v.ptr())->tp_name; }

// Any sequence except a str, each item converted by `item`.
template <class T, class Item>
std::vector<T> list_arg(const py::handle& v, const char* name, Item item) {
  // A str passes the sequence check below, so without this test 'ab' would quietly become the list
  // ['a', 'b'].
  if (PyUnicode_Check(v.ptr())) arg_error(name, "Can't extract `str` to `Vec`");
  // Lists and tuples pass; a dict, a set or a generator does not, although each can be iterated.
  // The borrow below does no type check of its own and relies on this one.
  if (!PySequence_Check(v.ptr())) arg_error(name, "'" + type_name(v) + "' object cannot be converted to 'Sequence'");
  std::vector<T> out;
  for (const auto& x : py::reinterpret_borrow<py::sequence>(v)) out.push_back(item(x));
  return out;
}

// Each item is converted under the name of the whole argument, so the item's position is not
// passed on to the error.
std::vector<std::string> text_list_arg(const py::handle& v, const char* name) {
  return list_arg<std::string>(v, name, [name](const py::handle& x) { return str_arg(x, name); });
}

float f32_arg(const py::handle& v, const char* name) {
  // Only float and int objects, with their subclasses, are taken. A bool therefore passes as 1.0
  // or 0.0, while an object that merely defines __float__ is refused.
  if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr()))
    arg_error(name, "'" + type_name(v) + "' object cannot be converted to 'PyFloat'");
  double d = PyFloat_AsDouble(v.ptr());
  // -1.0 is both a valid value and the failure mark of PyFloat_AsDouble, so the pending error
  // decides. An int too large for a double, such as 10**400, leaves here as Python's own
  // OverflowError.
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  // Narrowing loses digits: 0.1 is stored as the nearest single-precision value and reads back in
  // Python as 0.10000000149011612.
  return static_cast<float>(d);
}

// Returns a copy of the C++ value, so the result does not depend on the Python object staying
// alive. The check comes first because a failed cast would raise pybind11's own error, without the
// argument's name. None is refused too, so callers with optional arguments must filter it out
// beforehand.
template <class T>
T instance_arg(const py::handle& v, const char* name, const char* class_name) {
  if (!py::isinstance<T>(v)) arg_error(name, "'" + type_name(v) + "' object cannot be converted to '" + class_name + "'");
  return v.cast<T>();
}

// Takes a dict or a subclass of it, not other mappings. Keys and values must both convert as text,
// and the pairs keep the dict's order, with no duplicate keys because a dict has none.
Capabilities capabilities_arg(const py::handle& v, const char* name) {
  if (!PyDict_Check(v.ptr())) arg_error(name, "'" + type_name(v) + "' object cannot be converted to 'PyDict'");
  Capabilities out;
  for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(v)) {
    out.emplace_back(str_arg(key, name), str_arg(value, name));
  }
  return out;
}

// Lays the items out like a Python list, with the separator placed before every item but the
// first. No items gives "[]".
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quoted_literal(items[i]);
  }
  return out + "]";
}

}  // namespace

// These classes are plain, changeable holders: constructing or editing one starts no process and
// opens no connection. qlx_transport_of later recognises them by their registration here and
// copies their fields, so edits made after that copy do not reach the transport it returned.
void register_transports(py::module_& m) {
  py::options options;
  // The docstrings carry their own signature in the "Name(args)\n--\n\n" form that CPython reads
  // as the text signature, so pybind11 must not generate another. The setting lasts until this
  // options object goes out of scope.
  options.disable_function_signatures();

  py::class_<PyStdioTransport> stdio(
      m, "StdioTransport",
      "StdioTransport(program, args)\n--\n\n"
      "QLX harness transport over stdio: launches the harness server as a child process\n"
      "and speaks JSON-RPC 2.0 over its standard input and output.\n\n"
      ".. code-block:: python\n\n"
      "    opts = SessionOptions()\n"
      "    opts.qlx_transport = StdioTransport('python3', ['harness_server.py'])\n"
      "    session = agent.session('.', opts)");
  // Arguments arrive as plain objects so that the converters here, not pybind11's overload
  // matching, decide what is accepted and word the error.
  stdio.def(py::init([](py::object program, py::object args) {
              return PyStdioTransport{str_arg(program, "program"), text_list_arg(args, "args")};
            }),
            py::arg("program"), py::arg("args"));
  // Assignment converts under the name "value", whereas the constructor uses the field's name, so
  // the two report a bad type differently.
  settable(
      stdio, "program", [](const PyStdioTransport& t) { return t.program; },
      [](PyStdioTransport& t, py::object v) { t.program = str_arg(v, "value"); });
  // Reading gives Python a new list each time, so t.args.append('x') changes only that copy; the
  // whole list must be assigned. The new list is fully converted before it is stored, so a bad
  // item leaves the old one in place.
  settable(
      stdio, "args", [](const PyStdioTransport& t) { return t.args; },
      [](PyStdioTransport& t, py::object v) { t.args = text_list_arg(v, "value"); });
  stdio.def("__repr__", [](const PyStdioTransport& t) {
    return fmt::format("StdioTransport(program={}, args={})", quoted_literal(t.program), quoted_list(t.args));
  });

  py::class_<PyHttpTransport> http(m, "HttpTransport",
                                   "HttpTransport(url, auth_token=None)\n--\n\n"
                                   "QLX harness transport over HTTP: JSON-RPC messages are posted to `url`;\n"
                                   "a token is sent as bearer authentication.\n\n"
                                   ".. code-block:: python\n\n"
                                   "    opts = SessionOptions()\n"
                                   "    opts.qlx_transport = HttpTransport('http://127.0.0.1:8080/qlx')\n"
                                   "    session = agent.session('.', opts)");
  // The address is kept as text and is not parsed here. The token stays in its own field, and None
  // means that no authentication is set up.
  http.def(py::init([](py::object url, py::object token) {
             return PyHttpTransport{str_arg(url, "url"), opt_str_arg(token, "auth_token")};
           }),
           py::arg("url"), py::arg("auth_token") = py::none());
  settable(
      http, "url", [](const PyHttpTransport& t) { return t.url; },
      [](PyHttpTransport& t, py::object v) { t.url = str_arg(v, "value"); });
  settable(
      http, "auth_token", [](const PyHttpTransport& t) { return t.auth_token; },
      [](PyHttpTransport& t, py::object v) { t.auth_token = opt_str_arg(v, "value"); });
  // Leaves the token out and passes the address through redact_url, because a repr easily ends up
  // in logs and tracebacks. The url property still returns the text as stored.
  http.def("__repr__", [](const PyHttpTransport& t) {
    return fmt::format("HttpTransport(url={})", quoted_literal(platform::http::redact_url(t.url)));
  });

  py::class_<PyWebSocketTransport> ws(m, "WebSocketTransport",
                                      "WebSocketTransport(url, auth_token=None)\n--\n\n"
                                      "QLX harness transport over a WebSocket, for bidirectional streaming;\n"
                                      "a token is passed as the `token` query parameter.\n\n"
                                      ".. code-block:: python\n\n"
                                      "    opts = SessionOptions()\n"
                                      "    opts.qlx_transport = WebSocketTransport('ws://127.0.0.1:8080/qlx')\n"
                                      "    session = agent.session('.', opts)");
  // The token is not joined to the address here, so reading url back gives just what the caller
  // set.
  ws.def(py::init([](py::object url, py::object token) {
           return PyWebSocketTransport{str_arg(url, "url"), opt_str_arg(token, "auth_token")};
         }),
         py::arg("url"), py::arg("auth_token") = py::none());
  settable(
      ws, "url", [](const PyWebSocketTransport& t) { return t.url; },
      [](PyWebSocketTransport& t, py::object v) { t.url = str_arg(v, "value"); });
  settable(
      ws, "auth_token", [](const PyWebSocketTransport& t) { return t.auth_token; },
      [](PyWebSocketTransport& t, py::object v) { t.auth_token = opt_str_arg(v, "value"); });
  // As with the HTTP class, the token is omitted, and the output does not show whether one is set.
  ws.def("__repr__", [](const PyWebSocketTransport& t) {
    return fmt::format("WebSocketTransport(url={})", quoted_literal(platform::http::redact_url(t.url)));
  });

  py::class_<PyUnixSocketTransport> unix_socket(m, "UnixSocketTransport",
                                                "UnixSocketTransport(path)\n--\n\n"
                                                "QLX harness transport over a Unix domain socket.\n\n"
                                                ".. code-block:: python\n\n"
                                                "    opts = SessionOptions()\n"
                                                "    opts.qlx_transport = UnixSocketTransport('/tmp/qlx.sock')\n"
                                                "    session = agent.session('.', opts)");
  // The path is only stored; whether a socket exists there is not looked at.
  unix_socket.def(py::init([](py::object path) { return PyUnixSocketTransport{str_arg(path, "path")}; }),
                  py::arg("path"));
  settable(
      unix_socket, "path", [](const PyUnixSocketTransport& t) { return t.path; },
      [](PyUnixSocketTransport& t, py::object v) { t.path = str_arg(v, "value"); });
  unix_socket.def("__repr__", [](const PyUnixSocketTransport& t) {
    return fmt::format("UnixSocketTransport(path={})", quoted_literal(t.path));
  });
}

namespace {

// == and != against the same class; anything else is NotImplemented, so
// == gives False. Defining __eq__ also leaves the class without a hash.
template <class T, class Key>
void equality(py::class_<T>& cls, Key key) {
  // The key function is captured by value because the Python method outlives this registration
  // call. NotImplemented is a shared object and the return hands a reference to Python, hence the
  // borrow, which adds one.
  cls.def("__eq__", [key](const T& a, const py::object& b) -> py::object {
    if (!py::isinstance<T>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(key(a) == key(b.cast<const T&>()));
  });
  // For another class Python falls back to comparing identity, so != gives True there.
  cls.def("__ne__", [key](const T& a, const py::object& b) -> py::object {
    if (!py::isinstance<T>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(key(a) != key(b.cast<const T&>()));
  });
}

}  // namespace

// Unlike the transports, these classes have no setters: a changed value means a new object. The
// context class takes and returns instances of Fact, MemorySummary and SessionStats, so all of
// them must be registered by the time it is used.
void register_qlx_data(py::module_& m) {
  py::options options;
  options.disable_function_signatures();

  py::class_<PyQlxEventType> event_type(m, "QlxEventType", "QlxEventType(event_type)\n--\n\nQLX event type.");
  event_type.def(py::init([](py::object t) { return PyQlxEventType{str_arg(t, "event_type")}; }),
                 py::arg("event_type"));
  // The event text has no attribute of its own; str() is the way to read it from Python.
  event_type.def("__str__", [](const PyQlxEventType& t) { return t.event_type; })
      .def("__repr__", [](const PyQlxEventType& t) { return "QlxEventType('" + t.event_type + "')"; });
  // Compares the exact text, so case matters. An event type never equals a plain str with the same
  // text, since that is another class.
  equality(event_type, [](const PyQlxEventType& t) { return t.event_type; });

  py::class_<PyFact> fact(m, "Fact", "Fact(content, source, confidence)\n--\n\nA factual memory item.");
  fact.def(py::init([](py::object content, py::object source, py::object confidence) {
             // Braces evaluate their parts from left to right, so with several bad arguments the
             // first one in the signature is reported.
             return PyFact{str_arg(content, "content"), str_arg(source, "source"), f32_arg(confidence, "confidence")};
           }),
           py::arg("content"), py::arg("source"), py::arg("confidence"));
  fact.def_readonly("content", &PyFact::content)
      .def_readonly("source", &PyFact::source)
      .def_readonly("confidence", &PyFact::confidence)
      .def("__repr__", [](const PyFact& f) {
        // The source is not shown, so two facts that differ only there print alike.
        return fmt::format("Fact(content={}, confidence={})", quoted_literal(f.content),
                           f32_display_text(f.confidence));
      });

  py::class_<PyMemorySummary> summary(
      m, "MemorySummary", "MemorySummary(memory_type, total_items, recent_topics)\n--\n\nMemory state summary.");
  summary.def(py::init([](py::object type, py::object items, py::object topics) {
                // The 64 is the width in bits of the field that receives the count.
                return PyMemorySummary{str_arg(type, "memory_type"), unsigned_arg(items, "total_items", 64),
                                       text_list_arg(topics, "recent_topics")};
              }),
              py::arg("memory_type"), py::arg("total_items"), py::arg("recent_topics"));
  // The topics come back as a new list on each read, so changing that list leaves the summary as
  // it was.
  summary.def_readonly("memory_type", &PyMemorySummary::memory_type)
      .def_readonly("total_items", &PyMemorySummary::total_items)
      .def_property_readonly("recent_topics", [](const PyMemorySummary& s) { return s.recent_topics; })
      .def("__repr__", [](const PyMemorySummary& s) {
        // Topics appear only as a count: type "notes" with 3 items and two topics prints
        // MemorySummary(type=notes, items=3, topics=2).
        return fmt::format("MemorySummary(type={}, items={}, topics={})", s.memory_type, s.total_items,
                           s.recent_topics.size());
      });

  py::class_<PySessionStats> stats(
      m, "SessionStats",
      "SessionStats(total_actions, total_tokens, duration_ms, error_count)\n--\n\nSession statistics.");
  stats.def(py::init([](py::object actions, py::object tokens, py::object duration, py::object errors) {
              PySessionStats s;
              s.total_actions = unsigned_arg(actions, "total_actions", 64);
              // Must stay with the 32-bit signed converter as long as the field has that type; the
              // 64-bit one used for its neighbours would let through values that the field cannot
              // hold.
              s.total_tokens = i32_arg(tokens, "total_tokens");
              s.duration_ms = unsigned_arg(duration, "duration_ms", 64);
              s.error_count = unsigned_arg(errors, "error_count", 64);
              return s;
            }),
            py::arg("total_actions"), py::arg("total_tokens"), py::arg("duration_ms"), py::arg("error_count"));
  stats.def_readonly("total_actions", &PySessionStats::total_actions)
      .def_readonly("total_tokens", &PySessionStats::total_tokens)
      .def_readonly("duration_ms", &PySessionStats::duration_ms)
      .def_readonly("error_count", &PySessionStats::error_count)
      .def("__repr__", [](const PySessionStats& s) {
        return fmt::format("SessionStats(actions={}, tokens={}, duration_ms={}, errors={})", s.total_actions,
                           s.total_tokens, s.duration_ms, s.error_count);
      });

  py::class_<PyIdleDecision> idle(m, "IdleDecision",
                                  "IdleDecision(decision, reason=None)\n--\n\nDecision from harness for idle events.");
  idle.def(py::init([](py::object decision, py::object reason) {
             return PyIdleDecision{str_arg(decision, "decision"), opt_str_arg(reason, "reason")};
           }),
           py::arg("decision"), py::arg("reason") = py::none());
  // Both tests match exactly, and they are not opposites: IdleDecision('later') or
  // IdleDecision('Allow') answers False to each. Code that reads "not allow" as "defer" would
  // misjudge such values.
  idle.def(
          "is_allow", [](const PyIdleDecision& d) { return d.decision == "allow"; },
          "is_allow($self)\n--\n\nWhether this decision allows idle processing.")
      .def(
          "is_defer", [](const PyIdleDecision& d) { return d.decision == "defer"; },
          "is_defer($self)\n--\n\nWhether this decision defers idle processing.")
      .def(
          "get_reason", [](const PyIdleDecision& d) { return d.reason; },
          "get_reason($self)\n--\n\nGet the defer reason if any.")
      .def("__str__", [](const PyIdleDecision& d) { return d.decision; })
      .def("__repr__", [](const PyIdleDecision& d) {
        // Tests whether a reason is present, not whether it has text, so an empty one would still
        // be printed.
        if (!d.reason) return "IdleDecision('" + d.decision + "')";
        return "IdleDecision('" + d.decision + "', reason=" + quoted_literal(*d.reason) + ")";
      });
  // The reason takes no part: IdleDecision('defer', 'busy') == IdleDecision('defer') is True.
  equality(idle, [](const PyIdleDecision& d) { return d.decision; });

  py::class_<PyQlxEventContext> context(m, "QlxEventContext",
                                        "QlxEventContext(recent_facts=None, memory_summary=None, session_stats=None, "
                                        "current_task=None, capabilities=None)\n--\n\nContext passed with QLX events.");
  context.def(py::init([](py::object facts, py::object summary, py::object stats, py::object task,
                          py::object capabilities) {
                // Filled step by step; if a conversion throws, this local is discarded and Python
                // gets no half-built context.
                PyQlxEventContext c;
                if (!facts.is_none()) {
                  c.recent_facts = list_arg<PyFact>(facts, "recent_facts", [](const py::handle& x) {
                    // Copies each fact into the context, and one item of another class fails the
                    // whole call.
                    return instance_arg<PyFact>(x, "recent_facts", "Fact");
                  });
                }
                // None has to be sorted out first, because instance_arg would reject it as the
                // wrong class.
                if (!summary.is_none())
                  c.memory_summary = instance_arg<PyMemorySummary>(summary, "memory_summary", "MemorySummary");
                if (!stats.is_none()) c.session_stats = instance_arg<PySessionStats>(stats, "session_stats", "SessionStats");
                // No None test here, as opt_str_arg handles that case itself.
                c.current_task = opt_str_arg(task, "current_task");
                if (!capabilities.is_none()) c.capabilities = capabilities_arg(capabilities, "capabilities");
                return c;
              }),
              py::arg("recent_facts") = py::none(), py::arg("memory_summary") = py::none(),
              py::arg("session_stats") = py::none(), py::arg("current_task") = py::none(),
              py::arg("capabilities") = py::none());
  // These getters build new Python objects on every read. As Fact defines no equality,
  // c.recent_facts == c.recent_facts is False for a list that is not empty, although the contents
  // match.
  context.def_property_readonly("recent_facts", [](const PyQlxEventContext& c) { return c.recent_facts; })
      .def_property_readonly("memory_summary", [](const PyQlxEventContext& c) { return c.memory_summary; })
      .def_property_readonly("session_stats", [](const PyQlxEventContext& c) { return c.session_stats; })
      .def_readonly("current_task", &PyQlxEventContext::current_task)
      .def_property_readonly("capabilities",
                             [](const PyQlxEventContext& c) -> py::object {
                               // Keeps "not given" apart from an empty dict, which comes back as
                               // {}.
                               if (!c.capabilities) return py::none();
                               py::dict out;
                               // Inserting in the stored order gives the caller's order back,
                               // since Python dicts keep insertion order.
                               for (const auto& [k, v] : *c.capabilities) out[py::str(k)] = py::str(v);
                               return out;
                             })
      .def("__repr__", [](const PyQlxEventContext& c) {
        // A summary of presence rather than content: a missing fact list and an empty one both
        // count 0, and an empty task counts as none. With no arguments it prints
        // QlxEventContext(facts=0, memory=false, stats=false, task=false), the booleans in fmt's
        // lower case. Capabilities are not shown.
        return fmt::format("QlxEventContext(facts={}, memory={}, stats={}, task={})",
                           c.recent_facts ? c.recent_facts->size() : 0, c.memory_summary.has_value(),
                           c.session_stats.has_value(), c.current_task && !c.current_task->empty());
      });
}

}  // namespace zuv::py_module
