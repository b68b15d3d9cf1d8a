// EventType: the string constants that AgentEvent.type takes.
#include <string>

#include "classes.hpp"

namespace zuv::py_module {

namespace {
struct PyEventType {};

constexpr const char* kEventTypeDoc =
    "String constants for `AgentEvent.type`.\n\n"
    "Use these instead of raw strings to avoid typos and enable IDE completion:\n\n"
    "```python\n"
    "from zuv_code import EventType\n\n"
    "for event in session.stream(\"Refactor this module\"):\n"
    "    if event.type == EventType.TEXT_DELTA:\n"
    "        print(event.text, end=\"\", flush=True)\n"
    "    elif event.type == EventType.END:\n"
    "        print(f\"\\nDone. Tokens: {event.total_tokens}\")\n"
    "```";
}  // namespace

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
