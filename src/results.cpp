// AgentResult, AgentEvent and BtwResult: read-only records of a run.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "classes.hpp"
#include "events.hpp"
#include "text.hpp"

namespace zuv::py_module {

namespace {

struct PyAgentResult {
  py::object text;  // the str, made once
  std::uint64_t tool_calls_count = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
};

struct PyBtwResult {
  std::string question;
  std::string answer;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
};

// An event as Python sees it: every attribute is held as the Python object it
// reads as (None when absent), made once when the event is, so that making
// one is cheap and reading an attribute makes nothing.
struct PyAgentEvent {
  py::object event_type, text, tool_name, tool_id, tool_output, exit_code, turn, prompt, error, total_tokens,
      question, answer;
};

// A type name, made once and kept for the life of the process.
#define ZUV_EVENT_TYPE(name)                              \
  [] {                                                    \
    static PyObject* const s = PyUnicode_InternFromString(name); \
    return py::reinterpret_borrow<py::object>(s);         \
  }()

py::object str_of(std::string&& s) { return py::str(s); }
py::object int_of(std::uint64_t v) { return py::int_(v); }

PyAgentEvent convert(agent::AgentEvent&& event) {
  namespace ev = agent::events;
  PyAgentEvent out;
  for (py::object* f : {&out.text, &out.tool_name, &out.tool_id, &out.tool_output, &out.exit_code, &out.turn,
                        &out.prompt, &out.error, &out.total_tokens, &out.question, &out.answer})
    *f = py::none();
  const std::string_view kind = event.type();
  std::visit(
      [&](auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ev::TextDelta>) {
          out.event_type = ZUV_EVENT_TYPE("text_delta");
          out.text = str_of(std::move(k.text));
        } else if constexpr (std::is_same_v<K, ev::AgentStart>) {
          out.event_type = ZUV_EVENT_TYPE("start");
          out.prompt = str_of(std::move(k.prompt));
        } else if constexpr (std::is_same_v<K, ev::TurnStart>) {
          out.event_type = ZUV_EVENT_TYPE("turn_start");
          out.turn = int_of(k.turn);
        } else if constexpr (std::is_same_v<K, ev::ToolStart>) {
          out.event_type = ZUV_EVENT_TYPE("tool_start");
          out.tool_id = str_of(std::move(k.id));
          out.tool_name = str_of(std::move(k.name));
        } else if constexpr (std::is_same_v<K, ev::ToolInputDelta>) {
          out.event_type = ZUV_EVENT_TYPE("tool_input_delta");
          out.text = str_of(std::move(k.delta));
        } else if constexpr (std::is_same_v<K, ev::ToolEnd>) {
          out.event_type = ZUV_EVENT_TYPE("tool_end");
          out.tool_id = str_of(std::move(k.id));
          out.tool_name = str_of(std::move(k.name));
          out.tool_output = str_of(std::move(k.output));
          out.exit_code = py::int_(k.exit_code);
        } else if constexpr (std::is_same_v<K, ev::ToolOutputDelta>) {
          out.event_type = ZUV_EVENT_TYPE("tool_output_delta");
          out.tool_id = str_of(std::move(k.id));
          out.tool_name = str_of(std::move(k.name));
          out.text = str_of(std::move(k.delta));
        } else if constexpr (std::is_same_v<K, ev::TurnEnd>) {
          out.event_type = ZUV_EVENT_TYPE("turn_end");
          out.turn = int_of(k.turn);
          out.total_tokens = int_of(k.usage.total_tokens);
        } else if constexpr (std::is_same_v<K, ev::AgentEnd>) {
          out.event_type = ZUV_EVENT_TYPE("end");
          out.text = py::str(k.text.data(), k.text.size());
          out.total_tokens = int_of(k.usage.total_tokens);
        } else if constexpr (std::is_same_v<K, ev::Error>) {
          out.event_type = ZUV_EVENT_TYPE("error");
          out.error = str_of(std::move(k.message));
        } else if constexpr (std::is_same_v<K, ev::SubagentStart>) {
          out.event_type = ZUV_EVENT_TYPE("subagent_start");
          out.tool_id = str_of(std::move(k.task_id));
          out.text = str_of(std::move(k.session_id));
          out.tool_name = str_of(std::move(k.agent));
          out.prompt = str_of(std::move(k.description));
        } else if constexpr (std::is_same_v<K, ev::SubagentProgress>) {
          out.event_type = ZUV_EVENT_TYPE("subagent_progress");
          out.tool_id = str_of(std::move(k.task_id));
          out.text = str_of(k.session_id + ": " + k.status);
        } else if constexpr (std::is_same_v<K, ev::SubagentEnd>) {
          out.event_type = ZUV_EVENT_TYPE("subagent_end");
          out.tool_id = str_of(std::move(k.task_id));
          out.text = str_of(std::move(k.session_id));
          out.tool_name = str_of(std::move(k.agent));
          out.tool_output = str_of(std::move(k.output));
          out.exit_code = py::int_(k.success ? 0 : 1);
        } else if constexpr (std::is_same_v<K, ev::BtwAnswer>) {
          out.event_type = ZUV_EVENT_TYPE("btw_answer");
          out.question = str_of(std::move(k.question));
          out.answer = str_of(std::move(k.answer));
          out.total_tokens = int_of(k.usage.total_tokens);
        } else if constexpr (std::is_same_v<K, ev::PermissionDenied> || std::is_same_v<K, ev::ConfirmationRequired> ||
                             std::is_same_v<K, ev::ConfirmationReceived> ||
                             std::is_same_v<K, ev::ConfirmationTimeout> ||
                             std::is_same_v<K, ev::ExternalTaskPending> ||
                             std::is_same_v<K, ev::ExternalTaskCompleted>) {
          out.event_type = py::str(std::string(kind));
        } else {
          out.event_type = ZUV_EVENT_TYPE("unknown");
        }
      },
      event.value);
  return out;
}
#undef ZUV_EVENT_TYPE

}  // namespace

py::object make_agent_result(agent::AgentResult&& r) {
  py::object text = py::str(r.text.data(), r.text.size());
  r.text = {};  // this holder lets go of the native text as soon as its str is made
  return py::cast(PyAgentResult{std::move(text), r.tool_calls_count, r.usage.prompt_tokens,
                                r.usage.completion_tokens, r.usage.total_tokens});
}

py::object make_btw_result(const session::BtwResult& r) {
  return py::cast(
      PyBtwResult{r.question, r.answer, r.usage.prompt_tokens, r.usage.completion_tokens, r.usage.total_tokens});
}

py::object make_agent_event(agent::AgentEvent&& event) {
  // The class is looked up once, not by its C++ type name per event.
  static const py::detail::type_info* const type = py::detail::get_type_info(typeid(PyAgentEvent));
  auto made = std::make_unique<PyAgentEvent>(convert(std::move(event)));
  py::handle out = py::detail::type_caster_generic::cast(made.get(), py::return_value_policy::take_ownership, {},
                                                         type, nullptr, nullptr, nullptr);
  if (!out) throw py::error_already_set();
  made.release();  // owned by the Python object now
  return py::reinterpret_steal<py::object>(out);
}

namespace {

// An event's attribute as a C-level descriptor: reading it costs no
// dispatcher call, which is most of an event's cost in a tight loop.
template <py::object PyAgentEvent::*Field>
PyObject* event_field(PyObject* self, void*) {
  auto v_h = reinterpret_cast<py::detail::instance*>(self)->get_value_and_holder();
  if (!v_h.holder_constructed()) {
    PyErr_SetString(PyExc_RuntimeError, "AgentEvent without an event");
    return nullptr;
  }
  return (v_h.value_ptr<PyAgentEvent>()->*Field).inc_ref().ptr();
}

PyGetSetDef kEventFields[] = {
    {"event_type", &event_field<&PyAgentEvent::event_type>, nullptr, "", nullptr},
    {"text", &event_field<&PyAgentEvent::text>, nullptr, "", nullptr},
    {"tool_name", &event_field<&PyAgentEvent::tool_name>, nullptr, "", nullptr},
    {"tool_id", &event_field<&PyAgentEvent::tool_id>, nullptr, "", nullptr},
    {"tool_output", &event_field<&PyAgentEvent::tool_output>, nullptr, "", nullptr},
    {"exit_code", &event_field<&PyAgentEvent::exit_code>, nullptr, "", nullptr},
    {"turn", &event_field<&PyAgentEvent::turn>, nullptr, "", nullptr},
    {"prompt", &event_field<&PyAgentEvent::prompt>, nullptr, "", nullptr},
    {"error", &event_field<&PyAgentEvent::error>, nullptr, "", nullptr},
    {"total_tokens", &event_field<&PyAgentEvent::total_tokens>, nullptr, "", nullptr},
    {"question", &event_field<&PyAgentEvent::question>, nullptr, "For btw_answer event: the original question",
     nullptr},
    {"answer", &event_field<&PyAgentEvent::answer>, nullptr, "For btw_answer event: the LLM's answer", nullptr},
};

}  // namespace

void register_result_classes(py::module_& m) {
  py::class_<PyAgentResult> result(m, "AgentResult", "Result of a non-streaming agent execution.");
  no_constructor(result, "AgentResult");
  result.def_readonly("text", &PyAgentResult::text)
      .def_readonly("tool_calls_count", &PyAgentResult::tool_calls_count)
      .def_readonly("prompt_tokens", &PyAgentResult::prompt_tokens)
      .def_readonly("completion_tokens", &PyAgentResult::completion_tokens)
      .def_readonly("total_tokens", &PyAgentResult::total_tokens)
      .def("__str__", [](const PyAgentResult& r) { return r.text; })
      .def("__repr__", [](const PyAgentResult& r) {
        // The first 81 characters hold the first 81 bytes the shortening looks at.
        const auto head = r.text[py::slice(0, 81, 1)].cast<std::string>();
        return fmt::format("AgentResult(text={}, tool_calls={}, tokens={})", quoted_literal(shorten_utf8(head, 80)),
                           r.tool_calls_count, r.total_tokens);
      });

  py::class_<PyAgentEvent> event(m, "AgentEvent", "A single event from the agent's streaming output.");
  no_constructor(event, "AgentEvent");
  for (PyGetSetDef& field : kEventFields) {
    py::object descriptor =
        py::reinterpret_steal<py::object>(PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(event.ptr()), &field));
    if (!descriptor) throw py::error_already_set();
    event.attr(field.name) = descriptor;
  }
  event.def("__repr__", [](const PyAgentEvent& e) {
        const auto type = e.event_type.cast<std::string>();
        if (type == "end")
          return fmt::format("AgentEvent(type='end', tokens={})",
                             e.total_tokens.is_none() ? std::uint64_t{0} : e.total_tokens.cast<std::uint64_t>());
        if (type == "text_delta")
          return fmt::format("AgentEvent(type='text_delta', text={})",
                             quoted_literal(e.text.is_none() ? std::string() : e.text.cast<std::string>()));
        if (type == "tool_start")
          return fmt::format("AgentEvent(type='tool_start', tool='{}')",
                             e.tool_name.is_none() ? std::string() : e.tool_name.cast<std::string>());
        return fmt::format("AgentEvent(type='{}')", type);
      });
}

void register_btw_result(py::module_& m) {
  py::class_<PyBtwResult> cls(m, "BtwResult",
                              "Result of a `/btw` ephemeral side question.\n\n"
                              "The answer is never added to conversation history.");
  no_constructor(cls, "BtwResult");
  cls.def_readonly("question", &PyBtwResult::question)
      .def_readonly("answer", &PyBtwResult::answer)
      .def_readonly("prompt_tokens", &PyBtwResult::prompt_tokens)
      .def_readonly("completion_tokens", &PyBtwResult::completion_tokens)
      .def_readonly("total_tokens", &PyBtwResult::total_tokens)
      .def("__str__", [](const PyBtwResult& r) { return r.answer; })
      .def("__repr__", [](const PyBtwResult& r) {
        return fmt::format("BtwResult(question={}, answer={}, tokens={})", quoted_literal(r.question),
                           quoted_literal(shorten_utf8(r.answer, 60)), r.total_tokens);
      });
}

}  // namespace zuv::py_module
