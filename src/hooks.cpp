// Hooks from Python: Session.register_hook / unregister_hook / hook_count,
// and the hook handler that calls a Python function. Registration runs with
// the interpreter lock held; the handler takes the lock through the gate on
// whatever thread fires the event, and never lets a Python failure reach the
// core.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "classes.hpp"
#include "convert.hpp"
#include "hooks/hooks.hpp"
#include "py_callback.hpp"
#include "python_gate.hpp"
#include "session_handle.hpp"
#include "value_classes.hpp"

namespace zuv::py_module {

namespace {

// Counts on OnError being the last enumerator and on the values running from 0 without gaps,
// because event_type_arg casts each integer below this count to the enum.
constexpr int kEventTypeCount = static_cast<int>(hooks::HookEventType::OnError) + 1;

// Compares the name with the JSON name of each event type in turn, so the match is exact and
// case-sensitive. The names in the error text are written out by hand and have to be kept in step
// with the enum.
hooks::HookEventType event_type_arg(const std::string& name) {
  for (int i = 0; i < kEventTypeCount; ++i) {
    auto t = static_cast<hooks::HookEventType>(i);
    if (name == hooks::json_name(t)) return t;
  }
  throw py::value_error(fmt::format(
      "Invalid hook event type: '{}'. Expected one of: pre_tool_use, post_tool_use, generate_start, generate_end, "
      "session_start, session_end, skill_load, skill_unload, pre_prompt, post_response, on_error",
      name));
}

// A dict (a subclass too) or None.
std::optional<py::dict> dict_arg(const py::handle& v, const char* name) {
  if (v.is_none()) return std::nullopt;
  if (!PyDict_Check(v.ptr())) {
    throw py::type_error(fmt::format("argument '{}': '{}' object cannot be converted to 'PyDict'", name,
                                     Py_TYPE(v.ptr())->tp_name));
  }
  return py::reinterpret_borrow<py::dict>(v);
}

// The value under `key`, or nothing; a failing lookup raises.
py::object item(const py::dict& d, const char* key) {
  // PyDict_GetItemWithError returns a borrowed reference, and null both for a missing key and for
  // a failed lookup; only the pending error tells the two apart. The result takes its own
  // reference, so it outlives a change to the dict.
  PyObject* v = PyDict_GetItemWithError(d.ptr(), py::str(key).ptr());
  if (!v && PyErr_Occurred()) throw py::error_already_set();
  return v ? py::reinterpret_borrow<py::object>(v) : py::object();
}

// A key that is missing leaves its field unset. A key that is present with the value None is not
// missing: item returns the None object, which tests true, and it goes on to str_arg. Keys other
// than these five are ignored.
hooks::HookMatcher matcher_of(const py::dict& d) {
  hooks::HookMatcher m;
  auto read = [&](const char* key, std::optional<std::string>& field) {
    if (py::object v = item(d, key)) field = str_arg(v, key);
  };
  read("tool", m.tool);
  read("path_pattern", m.path_pattern);
  read("command_pattern", m.command_pattern);
  read("session_id", m.session_id);
  read("skill", m.skill);
  return m;
}

// Starts from the core's default HookConfig and overwrites only the fields whose keys are present,
// so a partial dict keeps the other defaults. The widths 64 and 32 go with the fields they fill.
hooks::HookConfig config_of(const py::dict& d) {
  hooks::HookConfig c;
  if (py::object v = item(d, "priority")) c.priority = i32_arg(v, "priority");
  if (py::object v = item(d, "timeout_ms")) c.timeout_ms = unsigned_arg(v, "timeout_ms", 64);
  if (py::object v = item(d, "async_execution")) c.async_execution = bool_arg(v, "async_execution");
  if (py::object v = item(d, "max_retries")) c.max_retries = static_cast<std::uint32_t>(unsigned_arg(v, "max_retries", 32));
  return c;
}

// The handler's answer: a dict with "action" (and "reason" or "delay_ms");
// anything else, or an action not known, continues.
hooks::HookResponse parse_hook_response(PyObject* answer) {
  hooks::HookResponse r;
  if (!PyDict_Check(answer)) return r;
  // PyDict_GetItemString gives a borrowed reference or null and leaves no exception behind, so a
  // missing "action" reaches utf8 as null and ends in the default response.
  auto action = callback::utf8(PyDict_GetItemString(answer, "action"));
  if (!action) return r;
  if (*action == "skip") {
    r.action = hooks::HookAction::Skip;
  } else if (*action == "block") {
    r.action = hooks::HookAction::Block;
    r.reason = callback::utf8(PyDict_GetItemString(answer, "reason")).value_or("Blocked by hook");
  } else if (*action == "retry") {
    PyObject* delay = PyDict_GetItemString(answer, "delay_ms");
    std::uint64_t ms = 1000;
    // Only a Python int replaces the default: 250 gives 250 ms, while -5, the string "250" or a
    // missing key all leave 1000. A bool passes this check as well, being a subclass of int, so
    // True gives 1 ms.
    if (delay && PyLong_Check(delay)) {
      unsigned long long v = PyLong_AsUnsignedLongLong(delay);
      if (PyErr_Occurred()) PyErr_Clear();  // negative or too large: the default stays
      else ms = v;
    }
    r.action = hooks::HookAction::Retry;
    r.retry_delay_ms = ms;
  }
  return r;
}

// Holds one strong reference to the Python handler, which is not checked
// for being callable.
class PythonCallbackHandler final : public hooks::HookHandler {
 public:
  // The reference taken here is the one the destructor gives back through release_reference.
  // Copying is deleted because two handlers holding the same pointer would give it back twice.
  explicit PythonCallbackHandler(const py::object& handler) : handler_(handler.inc_ref().ptr()) {}
  ~PythonCallbackHandler() override { release_reference(handler_); }
  PythonCallbackHandler(const PythonCallbackHandler&) = delete;
  PythonCallbackHandler& operator=(const PythonCallbackHandler&) = delete;

  hooks::HookResponse handle(const hooks::HookEvent& event) override;

 private:
  PyObject* handler_;
};

// Writes the event as JSON, loads that into a Python object and calls the handler with it, then
// reads the answer through parse_hook_response. Every early return gives a default HookResponse,
// the same result as an answer that is not a dict.
hooks::HookResponse PythonCallbackHandler::handle(const hooks::HookEvent& event) {
  std::string text;
  try {
    text = event.to_json();
  } catch (const std::exception&) {
    return {};
  }
  // An optional lets the lock be taken inside the try block and still be held until the method
  // returns. It must stay declared before event_dict and answer: locals are destroyed in reverse
  // order, so both references are dropped while the lock is held.
  std::optional<PythonLock> lock;
  try {
    lock.emplace();
  } catch (const InterpreterExiting&) {
    return {};  // the interpreter is exiting: the handler is skipped
  }
  Ref event_dict = callback::json("loads", callback::text(text).get());
  Ref answer = callback::call(handler_, {event_dict.get()});
  // The handler's failure counts as continue and is not reported.
  if (!answer) {
    // Without this the exception would stay pending on the thread and surface in some later,
    // unrelated Python call.
    PyErr_Clear();
    return {};
  }
  return parse_hook_response(answer.get());
}

}  // namespace

void register_session_hooks(py::class_<PySession>& cls) {
  cls.def(
      "register_hook",
      [](const PySession& s, const py::object& hook_id_arg, const py::object& event_type_arg_, const py::object& matcher,
         const py::object& config, const py::object& handler) {
        // Every argument is converted before the registry is touched, so a bad one raises and
        // registers nothing. Both dict checks come before the event name is looked up, so a
        // matcher of the wrong type is reported ahead of an unknown event type.
        std::string hook_id = str_arg(hook_id_arg, "hook_id");
        std::string type_name = str_arg(event_type_arg_, "event_type");
        auto matcher_dict = dict_arg(matcher, "matcher");
        auto config_dict = dict_arg(config, "config");
        hooks::HookEventType type = event_type_arg(type_name);
        hooks::Hook hook(hook_id, type);
        if (matcher_dict) hook = std::move(hook).with_matcher(matcher_of(*matcher_dict));
        if (config_dict) hook.config = config_of(*config_dict);
        s.inner->registries().register_hook(std::move(hook));
        // hook_id is still usable here because the Hook was built from it without moving it. With
        // no handler the hook is registered alone.
        if (!handler.is_none()) s.inner->registries().register_hook_handler(hook_id, std::make_shared<PythonCallbackHandler>(handler));
      },
      py::arg("hook_id"), py::arg("event_type"), py::arg("matcher") = py::none(), py::arg("config") = py::none(),
      py::arg("handler") = py::none(),
      "register_hook($self, hook_id, event_type, matcher=None, config=None, handler=None)\n--\n\n"
      "Register a hook for lifecycle event interception.\n\n"
      "Args:\n"
      "    hook_id: Unique hook identifier\n"
      "    event_type: One of pre_tool_use, post_tool_use, generate_start, generate_end, session_start,\n"
      "        session_end, skill_load, skill_unload, pre_prompt, post_response, on_error\n"
      "    matcher: Optional dict with keys: tool, path_pattern, command_pattern, session_id, skill\n"
      "    config: Optional dict with keys: priority, timeout_ms, async_execution, max_retries\n"
      "    handler: Optional callable taking the event dict and returning a dict or None.\n"
      "        {\"action\": \"block\", \"reason\": \"...\"} cancels the operation, {\"action\": \"skip\"} skips the\n"
      "        remaining hooks, {\"action\": \"retry\", \"delay_ms\": N} asks for a retry, and None or\n"
      "        {\"action\": \"continue\"} lets execution proceed.");
  cls.def(
      "unregister_hook",
      [](const PySession& s, const py::object& hook_id_arg) {
        std::string hook_id = str_arg(hook_id_arg, "hook_id");
        // The handler is removed first, whether or not a hook has this id. The result depends on
        // the hook alone, so an id that has only a handler gives False.
        s.inner->registries().unregister_hook_handler(hook_id);
        return s.inner->registries().unregister_hook(hook_id).has_value();
      },
      py::arg("hook_id"),
      "unregister_hook($self, hook_id)\n--\n\nUnregister a hook by ID.\n\n"
      "Returns True if the hook was found and removed, False otherwise.");
  cls.def(
      "hook_count", [](const PySession& s) { return s.inner->registries().hook_count(); },
      "hook_count($self)\n--\n\nGet the number of registered hooks.");
}

}  // namespace zuv::py_module
