// AgentEvent, the record of one streamed event, and EventType, the string
// constants that AgentEvent.type takes.
//
// A stream hands out one AgentEvent per event, so the class is a plain
// extension type rather than a bound C++ class: an event is one allocation
// holding its attributes as the Python objects they read as, made once when
// the event is (nullptr for those it does not carry, which read as None); no
// instance registry, no C++ holder, and reading an attribute makes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <structmember.h>

#include "classes.hpp"
#include "events.hpp"
#include "text.hpp"

namespace zuv::py_module {

namespace {

// These numbers index EventObject::fields and also travel as closures in kEventFields, so a new
// attribute needs an entry in both places. kFieldCount sizes the array and must stay last.
enum Field : std::size_t {
  kEventType,
  kText,
  kToolName,
  kToolId,
  kToolOutput,
  kExitCode,
  kTurn,
  kPrompt,
  kError,
  kTotalTokens,
  kQuestion,
  kAnswer,
  kStopReason,
  kFieldCount
};

// Each field is either nullptr or a reference the event owns. The fields hold only str and int
// objects, so an event cannot be part of a reference cycle and the type does without garbage
// collector support.
struct EventObject {
  PyObject_HEAD
  PyObject* fields[kFieldCount];
  // Head of the list of weak references to this event, managed by the interpreter, which finds it
  // through kEventMembers.
  PyObject* weakrefs;
};

// Null until register_agent_event has run, which must therefore come before the first
// make_agent_event.
PyTypeObject* g_event_type = nullptr;  // made with the module, kept for the life of the process

EventObject* as_event(PyObject* self) { return reinterpret_cast<EventObject*>(self); }

// The getter of one attribute: the field at the closure's index, None when absent.
PyObject* event_field(PyObject* self, void* closure) {
  // The closure is not a pointer to anything but the field's number cast to one. A getter must
  // return a new reference, for None as well.
  PyObject* value = as_event(self)->fields[reinterpret_cast<std::uintptr_t>(closure)];
  return Py_NewRef(value ? value : Py_None);
}

// Events of the class itself let go of, kept for the next ones made, as a
// stream makes one per event and its reader mostly lets each go before the
// next. Used under the interpreter lock.
constexpr std::size_t kSpareEvents = 16;
// Entries below g_spare_count are dead events whose memory is kept and whose fields are already
// released; entries from there on are stale and must not be read.
PyObject* g_spare_events[kSpareEvents];
std::size_t g_spare_count = 0;

// Weak references are cleared first, while the event is still whole, since their callbacks may run
// Python code. The type is read before the memory goes, because each instance of a heap type holds
// a reference to it that has to be dropped last. That holds for a spare too: PyObject_Init takes a
// new reference when the memory is used again.
void event_dealloc(PyObject* self) {
  EventObject* e = as_event(self);
  if (e->weakrefs) PyObject_ClearWeakRefs(self);
  for (PyObject*& field : e->fields) Py_CLEAR(field);
  PyTypeObject* type = Py_TYPE(self);
#ifndef Py_GIL_DISABLED
  // Only exact AgentEvents are kept, since a subclass instance may differ in size. With 16 spares
  // held, the next dead event goes to tp_free. Builds without the interpreter lock have nothing to
  // guard the array, so there each event is freed.
  if (type == g_event_type && g_spare_count < kSpareEvents) g_spare_events[g_spare_count++] = self;
  else
#endif
    type->tp_free(self);
  Py_DECREF(type);
}

// Without this slot the type would inherit object's tp_new and Python code could create empty
// events. make_agent_event allocates directly and does not pass through here.
PyObject* event_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for AgentEvent");
  return nullptr;
}

// The UTF-8 text of a str field, empty when absent.
std::string text_of(PyObject* field) {
  if (!field || field == Py_None) return {};
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(field, &size);
  // Thrown as a C++ exception, which event_repr turns back into the Python error.
  if (!data) throw py::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

// The interpreter calls this as a C function, so no C++ exception may leave it; a failure becomes
// a Python error and a nullptr result. Three types show one detail, such as AgentEvent(type='end',
// tokens=42), and the others show the type alone.
PyObject* event_repr(PyObject* self) {
  try {
    PyObject* const* f = as_event(self)->fields;
    const std::string type = text_of(f[kEventType]);
    std::string out;
    if (type == "end") {
      const std::uint64_t tokens = f[kTotalTokens] ? py::handle(f[kTotalTokens]).cast<std::uint64_t>() : 0;
      out = fmt::format("AgentEvent(type='end', tokens={})", tokens);
    } else if (type == "text_delta") {
      out = fmt::format("AgentEvent(type='text_delta', text={})", quoted_literal(text_of(f[kText])));
    } else if (type == "tool_start") {
      out = fmt::format("AgentEvent(type='tool_start', tool='{}')", text_of(f[kToolName]));
    } else {
      out = fmt::format("AgentEvent(type='{}')", type);
    }
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
  } catch (py::error_already_set& e) {
    // This handler has to precede the one for std::exception, which would also catch a Python
    // error and flatten it into a RuntimeError.
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// The nullptr in the setter's place makes the attribute read-only: assigning to it from Python
// raises AttributeError.
#define ZUV_EVENT_FIELD(name, field, doc) \
  { name, &event_field, nullptr, doc, reinterpret_cast<void*>(std::uintptr_t{field}) }

// The entry of nulls ends the table; the interpreter reads on until it finds it.
PyGetSetDef kEventFields[] = {
    ZUV_EVENT_FIELD("event_type", kEventType, ""),
    ZUV_EVENT_FIELD("text", kText, ""),
    ZUV_EVENT_FIELD("tool_name", kToolName, ""),
    ZUV_EVENT_FIELD("tool_id", kToolId, ""),
    ZUV_EVENT_FIELD("tool_output", kToolOutput, ""),
    ZUV_EVENT_FIELD("exit_code", kExitCode, ""),
    ZUV_EVENT_FIELD("turn", kTurn, ""),
    ZUV_EVENT_FIELD("prompt", kPrompt, ""),
    ZUV_EVENT_FIELD("error", kError, ""),
    ZUV_EVENT_FIELD("total_tokens", kTotalTokens, ""),
    ZUV_EVENT_FIELD("question", kQuestion, "For btw_answer event: the original question"),
    ZUV_EVENT_FIELD("answer", kAnswer, "For btw_answer event: the LLM's answer"),
    ZUV_EVENT_FIELD("stop_reason", kStopReason,
                    "For end event: why the last answer ended (\"refusal\": the text is the model's refusal)"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef ZUV_EVENT_FIELD

// PyType_FromSpec takes the place of the weak reference list from the member of this special name.
// Without it, weakref.ref(event) would raise TypeError.
PyMemberDef kEventMembers[] = {
    {"__weaklistoffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(EventObject, weakrefs)), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// A type name, made once and kept for the life of the process.
#define ZUV_EVENT_TYPE(name)                                     \
  [] {                                                           \
    static PyObject* const s = PyUnicode_InternFromString(name); \
    return s;                                                    \
  }()

// Sets a field to a new reference; a failed conversion (nullptr) raises.
void set(EventObject* e, Field field, PyObject* value) {
  // Takes over the reference and does not release an earlier value, so a field may be set only
  // once per event. Throwing midway is fine, as the object in make_agent_event already owns what
  // was set.
  if (!value) throw py::error_already_set();
  e->fields[field] = value;
}
// The bytes are decoded strictly, so text that is not valid UTF-8 raises and no event is made.
void set_str(EventObject* e, Field field, std::string_view s) {
  set(e, field, PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
// For unsigned counts only. Exit codes go through PyLong_FromLong instead, which keeps a sign.
void set_int(EventObject* e, Field field, std::uint64_t v) { set(e, field, PyLong_FromUnsignedLongLong(v)); }
// The type name stays owned by its static variable, so the event takes a reference of its own. A
// null from a failed interning passes through to set, which raises.
void set_type(EventObject* e, PyObject* interned) { set(e, kEventType, Py_XNewRef(interned)); }

// Fills a new event's fields from the core's record.
void fill(EventObject* e, const agent::AgentEvent& event) {
  namespace ev = agent::events;
  // The branch is chosen at compile time for each alternative of the variant. Whatever a branch
  // does not set stays nullptr and reads as None, and an alternative without a branch arrives as
  // "unknown".
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ev::TextDelta>) {
          set_type(e, ZUV_EVENT_TYPE("text_delta"));
          set_str(e, kText, k.text);
        } else if constexpr (std::is_same_v<K, ev::AgentStart>) {
          set_type(e, ZUV_EVENT_TYPE("start"));
          set_str(e, kPrompt, k.prompt);
        } else if constexpr (std::is_same_v<K, ev::TurnStart>) {
          set_type(e, ZUV_EVENT_TYPE("turn_start"));
          set_int(e, kTurn, k.turn);
        } else if constexpr (std::is_same_v<K, ev::ToolStart>) {
          set_type(e, ZUV_EVENT_TYPE("tool_start"));
          set_str(e, kToolId, k.id);
          set_str(e, kToolName, k.name);
        } else if constexpr (std::is_same_v<K, ev::ToolInputDelta>) {
          set_type(e, ZUV_EVENT_TYPE("tool_input_delta"));
          set_str(e, kText, k.delta);
        } else if constexpr (std::is_same_v<K, ev::ToolEnd>) {
          set_type(e, ZUV_EVENT_TYPE("tool_end"));
          set_str(e, kToolId, k.id);
          set_str(e, kToolName, k.name);
          set_str(e, kToolOutput, k.output);
          set(e, kExitCode, PyLong_FromLong(k.exit_code));
        } else if constexpr (std::is_same_v<K, ev::ToolOutputDelta>) {
          set_type(e, ZUV_EVENT_TYPE("tool_output_delta"));
          set_str(e, kToolId, k.id);
          set_str(e, kToolName, k.name);
          set_str(e, kText, k.delta);
        } else if constexpr (std::is_same_v<K, ev::TurnEnd>) {
          set_type(e, ZUV_EVENT_TYPE("turn_end"));
          set_int(e, kTurn, k.turn);
          set_int(e, kTotalTokens, k.usage.total_tokens);
        } else if constexpr (std::is_same_v<K, ev::AgentEnd>) {
          set_type(e, ZUV_EVENT_TYPE("end"));
          set_str(e, kText, std::string_view(k.text.data(), k.text.size()));
          set_int(e, kTotalTokens, k.usage.total_tokens);
          // Without a stop reason the field stays unset, so stop_reason reads as None rather than
          // as an empty string.
          if (k.stop_reason) set_str(e, kStopReason, *k.stop_reason);
        } else if constexpr (std::is_same_v<K, ev::Error>) {
          set_type(e, ZUV_EVENT_TYPE("error"));
          set_str(e, kError, k.message);
        } else if constexpr (std::is_same_v<K, ev::SubagentStart>) {
          // Subagent events have no attributes of their own and borrow those of tools: tool_id
          // holds the task id, tool_name the agent, text the session id and prompt the
          // description.
          set_type(e, ZUV_EVENT_TYPE("subagent_start"));
          set_str(e, kToolId, k.task_id);
          set_str(e, kText, k.session_id);
          set_str(e, kToolName, k.agent);
          set_str(e, kPrompt, k.description);
        } else if constexpr (std::is_same_v<K, ev::SubagentProgress>) {
          set_type(e, ZUV_EVENT_TYPE("subagent_progress"));
          set_str(e, kToolId, k.task_id);
          // Two values share one attribute here: session "s1" with status "running" gives the text
          // "s1: running".
          set_str(e, kText, k.session_id + ": " + k.status);
        } else if constexpr (std::is_same_v<K, ev::SubagentEnd>) {
          // The exit code is derived from the success flag, 0 for success and 1 for failure, so it
          // can be tested as for tool_end.
          set_type(e, ZUV_EVENT_TYPE("subagent_end"));
          set_str(e, kToolId, k.task_id);
          set_str(e, kText, k.session_id);
          set_str(e, kToolName, k.agent);
          set_str(e, kToolOutput, k.output);
          set(e, kExitCode, PyLong_FromLong(k.success ? 0 : 1));
        } else if constexpr (std::is_same_v<K, ev::BtwAnswer>) {
          set_type(e, ZUV_EVENT_TYPE("btw_answer"));
          set_str(e, kQuestion, k.question);
          set_str(e, kAnswer, k.answer);
          set_int(e, kTotalTokens, k.usage.total_tokens);
        } else if constexpr (std::is_same_v<K, ev::PermissionDenied> || std::is_same_v<K, ev::ConfirmationRequired> ||
                             std::is_same_v<K, ev::ConfirmationReceived> ||
                             std::is_same_v<K, ev::ConfirmationTimeout> ||
                             std::is_same_v<K, ev::ExternalTaskPending> ||
                             std::is_same_v<K, ev::ExternalTaskCompleted>) {
          // Only the type reaches Python for these kinds; the other attributes read as None. One
          // branch serves several kinds, so the name is asked of the event at run time and a new
          // string is made each time.
          set_str(e, kEventType, event.type());
        } else {
          set_type(e, ZUV_EVENT_TYPE("unknown"));
        }
      },
      event.value);
}
#undef ZUV_EVENT_TYPE

// An empty tag that gives py::class_ a C++ type to bind; the constants live on the Python class,
// and no instance is made.
struct PyEventType {};

constexpr const char* kEventTypeDoc =
    "String constants for `AgentEvent.type`.\n\n"
    "Use these instead of raw strings to avoid typos and enable IDE completion:\n\n"
    "```python\n"
    "from zuv_code import EventType\n\n"
    "for event in session.stream(\"Refactor this module\"):\n"
    "    if event.event_type == EventType.TEXT_DELTA:\n"
    "        print(event.text, end=\"\", flush=True)\n"
    "    elif event.event_type == EventType.END:\n"
    "        print(f\"\\nDone. Tokens: {event.total_tokens}\")\n"
    "```";

}  // namespace

// Needs the interpreter lock, as it takes from the spares that event_dealloc fills. The spare put
// back last is used first, and PyObject_Init gives it a reference count of one again.
py::object make_agent_event(const agent::AgentEvent& event) {
  auto* made = g_spare_count ? as_event(PyObject_Init(g_spare_events[--g_spare_count], g_event_type))
                             : PyObject_New(EventObject, g_event_type);
  if (!made) throw py::error_already_set();
  // Neither way of allocating clears what follows the object header. This must be done before
  // fill, because if fill throws, out releases the event and event_dealloc reads every field and
  // the weak reference head.
  for (PyObject*& field : made->fields) field = nullptr;
  made->weakrefs = nullptr;
  auto out = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(made));
  fill(made, event);
  return out;
}

void register_agent_event(py::module_& m) {
  static PyType_Slot slots[] = {{Py_tp_doc, const_cast<char*>("A single event from the agent's streaming output.")},
                                {Py_tp_new, reinterpret_cast<void*>(&event_new)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(&event_dealloc)},
                                {Py_tp_repr, reinterpret_cast<void*>(&event_repr)},
                                {Py_tp_getset, kEventFields},
                                {Py_tp_members, kEventMembers},
                                {0, nullptr}};
  // Open to subclasses, as the module's other classes are.
  static PyType_Spec spec = {"zuv_code.AgentEvent", sizeof(EventObject), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                             slots};
  // A second registration in the same process reuses the type, so events and spares made earlier
  // still match it.
  if (!g_event_type) {
    g_event_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (!g_event_type) throw py::error_already_set();
  }
  // The module takes its own reference; the one from PyType_FromSpec stays with g_event_type, so
  // the type outlives the module's attribute.
  m.attr("AgentEvent") = py::handle(reinterpret_cast<PyObject*>(g_event_type));
}

// The constants are plain Python strings that a reader compares with event_type by equality.
// Nothing ties them to the names fill writes, so changing a name there means changing it here as
// well.
void register_event_type(py::module_& m) {
  py::class_<PyEventType> cls(m, "EventType", kEventTypeDoc);
  no_constructor(cls, "EventType");
  static const char* const kNames[][2] = {
      {"START", "start"},
      {"TURN_START", "turn_start"},
      {"TEXT_DELTA", "text_delta"},
      {"TOOL_START", "tool_start"},
      {"TOOL_END", "tool_end"},
      {"TOOL_OUTPUT_DELTA", "tool_output_delta"},
      {"TURN_END", "turn_end"},
      {"END", "end"},
      {"ERROR", "error"},
      {"CONFIRMATION_REQUIRED", "confirmation_required"},
      {"CONFIRMATION_RECEIVED", "confirmation_received"},
      {"CONFIRMATION_TIMEOUT", "confirmation_timeout"},
      {"EXTERNAL_TASK_PENDING", "external_task_pending"},
      {"EXTERNAL_TASK_COMPLETED", "external_task_completed"},
      {"PERMISSION_DENIED", "permission_denied"},
  };
  for (const auto& [name, value] : kNames) cls.attr(name) = py::str(value);
}

}  // namespace zuv::py_module
