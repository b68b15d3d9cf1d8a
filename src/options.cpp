// SessionOptions, FileSessionStore and MemorySessionStore.
#include <pybind11/stl.h>

#include "classes.hpp"
#include "convert.hpp"
#include "py_options.hpp"
#include "py_queue_config.hpp"
#include "text.hpp"

namespace zuv::py_module {

OptionsSnapshot snapshot_options(const PySessionOptions& options) {
  OptionsSnapshot snap;
  snap.values.model = options.model;
  snap.values.builtin_skills = options.builtin_skills;
  snap.values.skill_dirs = options.skill_dirs;
  snap.values.agent_dirs = options.agent_dirs;
  snap.values.queue_config = options.queue_config;
  snap.values.max_tool_rounds = options.max_tool_rounds;
  snap.values.planning = options.planning;
  snap.values.goal_tracking = options.goal_tracking;
  snap.values.session_id = options.session_id;
  snap.values.auto_save = options.auto_save;
  snap.values.auto_compact = options.auto_compact;
  snap.values.auto_compact_threshold = options.auto_compact_threshold;
  snap.values.role = options.role;
  snap.values.guidelines = options.guidelines;
  snap.values.response_style = options.response_style;
  snap.values.extra = options.extra;
  snap.values.max_parse_retries = options.max_parse_retries;
  snap.values.tool_timeout_ms = options.tool_timeout_ms;
  snap.values.circuit_breaker_threshold = options.circuit_breaker_threshold;
  snap.values.temperature = options.temperature;
  snap.values.thinking_budget = options.thinking_budget;
  snap.values.continuation_enabled = options.continuation_enabled;
  snap.values.max_continuation_turns = options.max_continuation_turns;
  // Objects of other classes mean nothing here and are ignored.
  if (py::isinstance<PyFileSessionStore>(options.session_store)) {
    snap.file_store_dir = options.session_store.cast<const PyFileSessionStore&>().dir;
  } else if (py::isinstance<PyMemorySessionStore>(options.session_store)) {
    snap.store = options.session_store.cast<const PyMemorySessionStore&>().inner;
  }
  snap.values.session_store = py::none();  // the snapshot holds no Python object
  return snap;
}

agent_api::SessionOptions to_core(const OptionsSnapshot& snap) {
  const auto& v = snap.values;
  agent_api::SessionOptions o;
  if (v.model) o.model = v.model;
  if (v.builtin_skills) o = std::move(o).with_builtin_skills();
  for (const auto& d : v.skill_dirs) o = std::move(o).with_skills_from_dir(d);
  for (const auto& d : v.agent_dirs) o = std::move(o).with_agent_dir(d);
  if (v.queue_config) o = std::move(o).with_queue_config(*v.queue_config);
  if (v.auto_compact) o.auto_compact = true;
  if (v.auto_compact_threshold) o = std::move(o).with_auto_compact_threshold(*v.auto_compact_threshold);
  if (snap.file_store_dir) o = std::move(o).with_file_session_store(*snap.file_store_dir);
  if (snap.store) o = std::move(o).with_session_store(snap.store);
  if (v.role || v.guidelines || v.response_style || v.extra) {
    prompts::SystemPromptSlots slots;
    slots.role = v.role;
    slots.guidelines = v.guidelines;
    slots.response_style = v.response_style;
    slots.extra = v.extra;
    o = std::move(o).with_prompt_slots(std::move(slots));
  }
  if (v.max_tool_rounds) o.max_tool_rounds = v.max_tool_rounds;
  if (v.planning) o.planning_mode = prompts::PlanningMode::Enabled;
  if (v.goal_tracking) o.goal_tracking = true;
  if (v.max_parse_retries) o.max_parse_retries = v.max_parse_retries;
  if (v.tool_timeout_ms) o.tool_timeout_ms = v.tool_timeout_ms;
  if (v.circuit_breaker_threshold) o.circuit_breaker_threshold = v.circuit_breaker_threshold;
  if (v.temperature) o.temperature = v.temperature;
  if (v.thinking_budget) o.thinking_budget = v.thinking_budget;
  if (v.continuation_enabled) o.continuation_enabled = v.continuation_enabled;
  if (v.max_continuation_turns) o.max_continuation_turns = v.max_continuation_turns;
  if (v.session_id) o.session_id = v.session_id;
  if (v.auto_save) o.auto_save = true;
  return o;
}

void register_stores(py::module_& m) {
  py::class_<PyFileSessionStore> file(m, "FileSessionStore",
                                      "File-backed session store — persists sessions to disk for later resumption.\n\n"
                                      "Pass to ``SessionOptions.session_store``:\n\n.. code-block:: python\n\n"
                                      "    opts = SessionOptions()\n"
                                      "    opts.session_store = FileSessionStore('./sessions')\n"
                                      "    opts.session_id = 'my-session'\n    opts.auto_save = True\n"
                                      "    session = agent.session('.', opts)");
  file.def(py::init([](const std::string& dir) { return PyFileSessionStore{dir}; }), py::arg("dir"),
           "__init__(dir)\n--\n\n")
      .def_readwrite("dir", &PyFileSessionStore::dir)
      .def("__repr__", [](const PyFileSessionStore& s) { return "FileSessionStore(dir=" + quoted_literal(s.dir) + ")"; });
  forbid_delete(file, "dir");

  py::class_<PyMemorySessionStore> memory(m, "MemorySessionStore",
                                          "In-memory (non-persistent) session store.\n\n"
                                          "Useful for testing, ephemeral runs, and CI pipelines where no disk state is "
                                          "needed.\n\n.. code-block:: python\n\n    opts = SessionOptions()\n"
                                          "    opts.session_store = MemorySessionStore()");
  memory.def(py::init<>(), "__init__()\n--\n\n").def("__repr__", [](const PyMemorySessionStore&) {
    return std::string("MemorySessionStore()");
  });
}

namespace {

template <class Cls, class Get, class Set>
void property(Cls& cls, const char* name, Get get, Set set, const char* doc) {
  cls.def_property(name, get, set, doc);
  forbid_delete(cls, name);
}

bool bool_value(const py::object& value) {
  if (!PyBool_Check(value.ptr())) {
    throw py::type_error(std::string("argument 'value': '") + Py_TYPE(value.ptr())->tp_name +
                         "' object cannot be converted to 'PyBool'");
  }
  return value.ptr() == Py_True;
}

std::optional<std::string> opt_str(const py::object& value) {
  if (value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(value.ptr())) {
    throw py::type_error(std::string("argument 'value': '") + Py_TYPE(value.ptr())->tp_name +
                         "' object cannot be converted to 'PyString'");
  }
  return value.cast<std::string>();
}

std::vector<std::string> str_list(const py::object& value) {
  if (PyUnicode_Check(value.ptr())) throw py::type_error("argument 'value': Can't extract `str` to `Vec`");
  if (!PySequence_Check(value.ptr())) {
    throw py::type_error(std::string("argument 'value': '") + Py_TYPE(value.ptr())->tp_name +
                         "' object cannot be converted to 'Sequence'");
  }
  std::vector<std::string> out;
  for (auto item : value) out.push_back(opt_str(py::reinterpret_borrow<py::object>(item)).value_or(""));
  return out;
}

std::optional<std::uint64_t> opt_unsigned(const py::object& value, unsigned bits) {
  if (value.is_none()) return std::nullopt;
  return unsigned_arg(value, "value", bits);
}

std::optional<float> opt_float(const py::object& value) {
  if (value.is_none()) return std::nullopt;
  if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr())) {
    throw py::type_error(std::string("argument 'value': '") + Py_TYPE(value.ptr())->tp_name +
                         "' object cannot be converted to 'PyFloat'");
  }
  return static_cast<float>(value.cast<double>());
}

}  // namespace

void register_session_options(py::module_& m) {
  using O = PySessionOptions;
  py::class_<O> cls(m, "SessionOptions",
                    "Per-session configuration options.\n\nPass to `agent.session(workspace, options)` to override "
                    "defaults.");
  cls.def(py::init<>(), "__init__()\n--\n\n");
  property(
      cls, "model", [](const O& o) { return o.model; }, [](O& o, py::object v) { o.model = opt_str(v); },
      "Override the agent's default model, \"provider/model\".");
  property(
      cls, "builtin_skills", [](const O& o) { return o.builtin_skills; },
      [](O& o, py::object v) { o.builtin_skills = bool_value(v); }, "Enable the built-in skills.");
  property(
      cls, "skill_dirs", [](const O& o) { return o.skill_dirs; }, [](O& o, py::object v) { o.skill_dirs = str_list(v); },
      "Extra directories to scan for skill files.");
  property(
      cls, "agent_dirs", [](const O& o) { return o.agent_dirs; }, [](O& o, py::object v) { o.agent_dirs = str_list(v); },
      "Extra directories to scan for agent files.");
  property(
      cls, "queue_config",
      [](const O& o) -> py::object {
        if (!o.queue_config) return py::none();
        return py::cast(PySessionQueueConfig{*o.queue_config});
      },
      [](O& o, py::object v) {
        if (v.is_none()) {
          o.queue_config.reset();
        } else if (py::isinstance<PySessionQueueConfig>(v)) {
          o.queue_config = v.cast<const PySessionQueueConfig&>().inner;
        } else {
          throw py::type_error(std::string("argument 'value': '") + Py_TYPE(v.ptr())->tp_name +
                               "' object cannot be converted to 'SessionQueueConfig'");
        }
      },
      "Queue settings for lane-based tool execution.");
  property(
      cls, "session_store", [](const O& o) { return o.session_store; }, [](O& o, py::object v) { o.session_store = v; },
      "Session persistence store: FileSessionStore (disk) or MemorySessionStore (ephemeral).");
  property(
      cls, "max_tool_rounds", [](const O& o) { return o.max_tool_rounds; },
      [](O& o, py::object v) {
        o.max_tool_rounds = v.is_none() ? std::nullopt : std::optional<std::uint64_t>(unsigned_arg(v, "value", 64));
      },
      "Override the maximum number of tool-call rounds.");
  property(
      cls, "planning", [](const O& o) { return o.planning; }, [](O& o, py::object v) { o.planning = bool_value(v); },
      "Enable planning mode.");
  property(
      cls, "goal_tracking", [](const O& o) { return o.goal_tracking; },
      [](O& o, py::object v) { o.goal_tracking = bool_value(v); }, "Enable goal tracking.");
  property(
      cls, "session_id", [](const O& o) { return o.session_id; }, [](O& o, py::object v) { o.session_id = opt_str(v); },
      "The session's id; generated when unset. Set it to save and resume a session by name.");
  property(
      cls, "auto_save", [](const O& o) { return o.auto_save; }, [](O& o, py::object v) { o.auto_save = bool_value(v); },
      "Save the session after each turn.");
  property(
      cls, "auto_compact", [](const O& o) { return o.auto_compact; },
      [](O& o, py::object v) { o.auto_compact = bool_value(v); }, "Enable compaction when the context window fills up.");
  property(
      cls, "auto_compact_threshold", [](const O& o) { return o.auto_compact_threshold; },
      [](O& o, py::object v) { o.auto_compact_threshold = opt_float(v); },
      "Context usage (0.0 to 1.0) that triggers compaction.");
  property(
      cls, "role", [](const O& o) { return o.role; }, [](O& o, py::object v) { o.role = opt_str(v); }, "Custom role or identity placed before the core agentic prompt.");
  property(
      cls, "guidelines", [](const O& o) { return o.guidelines; }, [](O& o, py::object v) { o.guidelines = opt_str(v); }, "Custom coding guidelines appended after the core prompt.");
  property(
      cls, "response_style", [](const O& o) { return o.response_style; }, [](O& o, py::object v) { o.response_style = opt_str(v); }, "Custom response style replacing the default response-format section.");
  property(
      cls, "extra", [](const O& o) { return o.extra; }, [](O& o, py::object v) { o.extra = opt_str(v); }, "Freeform extra instructions appended at the end.");
  property(
      cls, "max_parse_retries", [](const O& o) { return o.max_parse_retries; },
      [](O& o, py::object v) {
        auto n = opt_unsigned(v, 32);
        o.max_parse_retries = n ? std::optional<decltype(o.max_parse_retries)::value_type>(*n) : std::nullopt;
      },
      "Maximum consecutive parse errors before abort (default 2).");
  property(
      cls, "tool_timeout_ms", [](const O& o) { return o.tool_timeout_ms; },
      [](O& o, py::object v) {
        auto n = opt_unsigned(v, 64);
        o.tool_timeout_ms = n ? std::optional<decltype(o.tool_timeout_ms)::value_type>(*n) : std::nullopt;
      },
      "Per-tool execution timeout in milliseconds.");
  property(
      cls, "circuit_breaker_threshold", [](const O& o) { return o.circuit_breaker_threshold; },
      [](O& o, py::object v) {
        auto n = opt_unsigned(v, 32);
        o.circuit_breaker_threshold = n ? std::optional<decltype(o.circuit_breaker_threshold)::value_type>(*n) : std::nullopt;
      },
      "Maximum LLM API failures before abort (default 3).");
  property(
      cls, "thinking_budget", [](const O& o) { return o.thinking_budget; },
      [](O& o, py::object v) {
        auto n = opt_unsigned(v, 64);
        o.thinking_budget = n ? std::optional<decltype(o.thinking_budget)::value_type>(*n) : std::nullopt;
      },
      "Extended-thinking token budget; applied only when model is set.");
  property(
      cls, "max_continuation_turns", [](const O& o) { return o.max_continuation_turns; },
      [](O& o, py::object v) {
        auto n = opt_unsigned(v, 32);
        o.max_continuation_turns = n ? std::optional<decltype(o.max_continuation_turns)::value_type>(*n) : std::nullopt;
      },
      "Maximum continuation injections per execution (default 3).");
  property(
      cls, "temperature", [](const O& o) { return o.temperature; },
      [](O& o, py::object v) { o.temperature = opt_float(v); },
      "Sampling temperature (0.0 to 1.0); applied only when model is set.");
  property(
      cls, "continuation_enabled", [](const O& o) { return o.continuation_enabled; },
      [](O& o, py::object v) {
        o.continuation_enabled = v.is_none() ? std::nullopt : std::optional<bool>(bool_value(v));
      },
      "Enable or disable continuation injection (default enabled).");
}

}  // namespace zuv::py_module
