// AgentResult, AgentEvent and BtwResult: read-only records of a run.
#include <cstdint>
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
  std::string text;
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

struct PyAgentEvent {
  std::string event_type;
  std::optional<std::string> text;
  std::optional<std::string> tool_name;
  std::optional<std::string> tool_id;
  std::optional<std::string> tool_output;
  std::optional<std::int32_t> exit_code;
  std::optional<std::uint64_t> turn;
  std::optional<std::string> prompt;
  std::optional<std::string> error;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::string> question;
  std::optional<std::string> answer;
};

PyAgentEvent convert(const agent::AgentEvent& event) {
  namespace ev = agent::events;
  PyAgentEvent out;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ev::AgentStart>) {
          out.event_type = "start";
          out.prompt = k.prompt;
        } else if constexpr (std::is_same_v<K, ev::TurnStart>) {
          out.event_type = "turn_start";
          out.turn = k.turn;
        } else if constexpr (std::is_same_v<K, ev::TextDelta>) {
          out.event_type = "text_delta";
          out.text = k.text;
        } else if constexpr (std::is_same_v<K, ev::ToolStart>) {
          out.event_type = "tool_start";
          out.tool_id = k.id;
          out.tool_name = k.name;
        } else if constexpr (std::is_same_v<K, ev::ToolInputDelta>) {
          out.event_type = "tool_input_delta";
          out.text = k.delta;
        } else if constexpr (std::is_same_v<K, ev::ToolEnd>) {
          out.event_type = "tool_end";
          out.tool_id = k.id;
          out.tool_name = k.name;
          out.tool_output = k.output;
          out.exit_code = k.exit_code;
        } else if constexpr (std::is_same_v<K, ev::ToolOutputDelta>) {
          out.event_type = "tool_output_delta";
          out.tool_id = k.id;
          out.tool_name = k.name;
          out.text = k.delta;
        } else if constexpr (std::is_same_v<K, ev::TurnEnd>) {
          out.event_type = "turn_end";
          out.turn = k.turn;
          out.total_tokens = k.usage.total_tokens;
        } else if constexpr (std::is_same_v<K, ev::AgentEnd>) {
          out.event_type = "end";
          out.text = k.text;
          out.total_tokens = k.usage.total_tokens;
        } else if constexpr (std::is_same_v<K, ev::Error>) {
          out.event_type = "error";
          out.error = k.message;
        } else if constexpr (std::is_same_v<K, ev::SubagentStart>) {
          out.event_type = "subagent_start";
          out.tool_id = k.task_id;
          out.text = k.session_id;
          out.tool_name = k.agent;
          out.prompt = k.description;
        } else if constexpr (std::is_same_v<K, ev::SubagentProgress>) {
          out.event_type = "subagent_progress";
          out.tool_id = k.task_id;
          out.text = k.session_id + ": " + k.status;
        } else if constexpr (std::is_same_v<K, ev::SubagentEnd>) {
          out.event_type = "subagent_end";
          out.tool_id = k.task_id;
          out.text = k.session_id;
          out.tool_name = k.agent;
          out.tool_output = k.output;
          out.exit_code = k.success ? 0 : 1;
        } else if constexpr (std::is_same_v<K, ev::BtwAnswer>) {
          out.event_type = "btw_answer";
          out.question = k.question;
          out.answer = k.answer;
          out.total_tokens = k.usage.total_tokens;
        } else if constexpr (std::is_same_v<K, ev::PermissionDenied> || std::is_same_v<K, ev::ConfirmationRequired> ||
                             std::is_same_v<K, ev::ConfirmationReceived> ||
                             std::is_same_v<K, ev::ConfirmationTimeout> ||
                             std::is_same_v<K, ev::ExternalTaskPending> ||
                             std::is_same_v<K, ev::ExternalTaskCompleted>) {
          out.event_type = std::string(event.type());
        } else {
          out.event_type = "unknown";
        }
      },
      event.value);
  return out;
}

}  // namespace

py::object make_agent_result(const agent::AgentResult& r) {
  return py::cast(PyAgentResult{r.text, r.tool_calls_count, r.usage.prompt_tokens, r.usage.completion_tokens,
                                r.usage.total_tokens});
}

py::object make_btw_result(const session::BtwResult& r) {
  return py::cast(
      PyBtwResult{r.question, r.answer, r.usage.prompt_tokens, r.usage.completion_tokens, r.usage.total_tokens});
}

py::object make_agent_event(const agent::AgentEvent& event) { return py::cast(convert(event)); }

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
        return fmt::format("AgentResult(text={}, tool_calls={}, tokens={})", quoted_literal(shorten_utf8(r.text, 80)),
                           r.tool_calls_count, r.total_tokens);
      });

  py::class_<PyAgentEvent> event(m, "AgentEvent", "A single event from the agent's streaming output.");
  no_constructor(event, "AgentEvent");
  event.def_readonly("event_type", &PyAgentEvent::event_type)
      .def_readonly("text", &PyAgentEvent::text)
      .def_readonly("tool_name", &PyAgentEvent::tool_name)
      .def_readonly("tool_id", &PyAgentEvent::tool_id)
      .def_readonly("tool_output", &PyAgentEvent::tool_output)
      .def_readonly("exit_code", &PyAgentEvent::exit_code)
      .def_readonly("turn", &PyAgentEvent::turn)
      .def_readonly("prompt", &PyAgentEvent::prompt)
      .def_readonly("error", &PyAgentEvent::error)
      .def_readonly("total_tokens", &PyAgentEvent::total_tokens)
      .def_readonly("question", &PyAgentEvent::question, "For btw_answer event: the original question")
      .def_readonly("answer", &PyAgentEvent::answer, "For btw_answer event: the LLM's answer")
      .def("__repr__", [](const PyAgentEvent& e) {
        if (e.event_type == "end") return fmt::format("AgentEvent(type='end', tokens={})", e.total_tokens.value_or(0));
        if (e.event_type == "text_delta")
          return fmt::format("AgentEvent(type='text_delta', text={})", quoted_literal(e.text.value_or("")));
        if (e.event_type == "tool_start")
          return fmt::format("AgentEvent(type='tool_start', tool='{}')", e.tool_name.value_or(""));
        return fmt::format("AgentEvent(type='{}')", e.event_type);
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
