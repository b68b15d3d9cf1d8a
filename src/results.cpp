// AgentResult and BtwResult: read-only records of a run (AgentEvent is in events.cpp).
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "classes.hpp"
#include "events.hpp"
#include "text.hpp"

namespace zuv::py_module {

namespace {

// Holds the outcome of an agent run or a side question as read-only Python objects. The make
// functions move or copy the native record's fields into a small struct and cast it to Python,
// which needs the interpreter lock and works only once the matching register function has run.
// Neither class is meant to be constructed from Python.
struct PyAgentResult {
  py::object text;  // the str, made once
  std::uint64_t tool_calls_count = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<std::string> stop_reason;
};

// Keeps native strings, so each read of question or answer makes a new str, where AgentResult
// hands out the one it holds.
struct PyBtwResult {
  std::string question;
  std::string answer;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
};

}  // namespace

py::object make_agent_result(agent::AgentResult&& r) {
  // Built from pointer and length, so a zero byte inside the text does not cut it short.
  py::object text = py::str(r.text.data(), r.text.size());
  r.text = {};  // this holder lets go of the native text as soon as its str is made
  // The fields are filled by position, and the four counts share one type: swapping two here or in
  // the struct would still compile and report wrong figures.
  return py::cast(PyAgentResult{std::move(text), r.tool_calls_count, r.usage.prompt_tokens,
                                r.usage.completion_tokens, r.usage.total_tokens, std::move(r.stop_reason)});
}

py::object make_btw_result(const session::BtwResult& r) {
  return py::cast(
      PyBtwResult{r.question, r.answer, r.usage.prompt_tokens, r.usage.completion_tokens, r.usage.total_tokens});
}

void register_result_classes(py::module_& m) {
  py::class_<PyAgentResult> result(m, "AgentResult", "Result of a non-streaming agent execution.");
  no_constructor(result, "AgentResult");
  result.def_readonly("text", &PyAgentResult::text)
      .def_readonly("tool_calls_count", &PyAgentResult::tool_calls_count)
      .def_readonly("prompt_tokens", &PyAgentResult::prompt_tokens)
      .def_readonly("completion_tokens", &PyAgentResult::completion_tokens)
      .def_readonly("total_tokens", &PyAgentResult::total_tokens)
      .def_readonly("stop_reason", &PyAgentResult::stop_reason,
                    "Why the last answer ended, in its provider's words (\"refusal\": the text is the model's "
                    "refusal), or None")
      .def("__str__", [](const PyAgentResult& r) { return r.text; })
      .def("__repr__", [](const PyAgentResult& r) {
        // The first 81 characters hold the first 81 bytes the shortening looks at.
        const auto head = r.text[py::slice(0, 81, 1)].cast<std::string>();
        return fmt::format("AgentResult(text={}, tool_calls={}, tokens={})", quoted_literal(shorten_utf8(head, 80)),
                           r.tool_calls_count, r.total_tokens);
      });

  register_agent_event(m);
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
