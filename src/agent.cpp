// Agent: a loaded configuration that sessions are opened on.
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "agent_api/agent_api.hpp"
#include "agent_handle.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "base/base.hpp"
#include "platform/text.hpp"
#include "prompts/prompts.hpp"
#include "py_options.hpp"
#include "py_queue_config.hpp"
#include "python_gate.hpp"
#include "runtime.hpp"
#include "session/session.hpp"
#include "session_handle.hpp"
#include "subagent/subagent.hpp"

namespace zuv::py_module {

namespace {

// Keeps "not given" (None) apart from an explicit False, a difference the session method relies on
// when it decides whether any keyword was passed.
std::optional<bool> opt_bool(const py::handle& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return bool_arg(value, name);
}

// The bit width passed on comes from T, 32 for std::uint32_t and 64 for std::uint64_t, so the cast
// back to T loses nothing once the range check has passed.
template <class T>
std::optional<T> opt_unsigned(const py::handle& value, const char* name) {
  if (value.is_none()) return std::nullopt;
  return static_cast<T>(unsigned_arg(value, name, sizeof(T) * 8));
}

// None, or the SessionOptions object (copied by the caller's snapshot).
const PySessionOptions* options_arg_of(const py::handle& value, const char* name) {
  if (value.is_none()) return nullptr;
  if (!py::isinstance<PySessionOptions>(value)) refuse_arg(value, name, "SessionOptions");
  // Points into the Python object rather than at a copy, so it is valid only while the caller's
  // argument keeps that object alive.
  return &value.cast<const PySessionOptions&>();
}

}  // namespace

// Binds the agent and its session-opening methods to Python. The methods take plain Python objects
// and convert them by hand, so that errors carry the module's own wording. The session methods
// then copy the options into a snapshot, make the core call through run_core from those copies,
// and wrap the resulting session with make_session.
void register_agent(py::module_& m) {
  // The docs below carry their own text signatures.
  py::options doc_options;
  // Without this pybind11 would put its generated signature before each docstring, and Python
  // would no longer find the "name(...)\n--\n\n" header it reads the text signature from. The
  // setting lasts as long as doc_options is in scope.
  doc_options.disable_function_signatures();
  py::class_<PyAgent> cls(m, "Agent",
                          "AI coding agent. Create with `Agent.create()`, then call `agent.session()`.");
  no_constructor(cls, "Agent");
  cls.def_static(
      "create",
      [](const py::object& config_source_arg) {
        // Converted to a C++ string first, so the core call below does not touch the Python
        // object.
        std::string config_source = str_arg(config_source_arg, "config_source");
        std::shared_ptr<agent_api::Agent> agent = run_core(
            "Failed to create agent: ", [&] { return platform::block_on(agent_api::Agent::create(config_source)); });
        // The Python object shares ownership of the core agent through this pointer.
        return PyAgent{std::move(agent)};
      },
      py::arg("config_source"),
      "create(config_source)\n--\n\nCreate an Agent from a config file path or an inline HCL string.\n\n"
      "Args:\n    config_source: Path to a .hcl file, or the HCL text itself.");
  // Returns nothing to Python: the effect is on the agent's cache, which sessions opened later
  // read.
  cls.def(
      "refresh_mcp_tools",
      [](const PyAgent& a) { wait_released([&] { a.inner->refresh_mcp_tools(); }); },
      "refresh_mcp_tools($self)\n--\n\nRe-fetch the tool definitions from all connected global MCP servers and update\n"
      "the agent-level cache. Sessions created after the call see the refreshed tool list;\n"
      "existing sessions are unaffected.");
  // Opens a session from a workspace, an optional options object and single keywords. Everything
  // is converted and copied first; the build lambda then lays the keywords over the snapshot, and
  // its result goes to the core.
  cls.def(
      "session",
      [](const PyAgent& a, const py::object& workspace_arg, const py::object& options_arg, const py::object& model_arg,
         const py::object& builtin_skills_arg, const py::object& skill_dirs_arg, const py::object& agent_dirs_arg,
         const py::object& queue_config_arg, const py::object& permissive_arg, const py::object& planning_arg,
         const py::object& goal_tracking_arg, const py::object& max_parse_retries_arg,
         const py::object& tool_timeout_ms_arg, const py::object& circuit_breaker_threshold_arg) {
        // Converted in signature order with the module's own argument errors
        // (an out-of-range unsigned number is an OverflowError).
        std::string workspace = str_arg(workspace_arg, "workspace");
        // Only a pointer at this stage; the values are copied further down, after all the other
        // arguments have converted.
        const PySessionOptions* options = options_arg_of(options_arg, "options");
        std::optional<std::string> model = opt_str_arg(model_arg, "model");
        std::optional<bool> builtin_skills = opt_bool(builtin_skills_arg, "builtin_skills");
        std::optional<std::vector<std::string>> skill_dirs, agent_dirs;
        // None leaves the list unset, while an empty list counts as given even though it adds no
        // directory.
        if (!skill_dirs_arg.is_none()) skill_dirs = str_list_arg(skill_dirs_arg, "skill_dirs");
        if (!agent_dirs_arg.is_none()) agent_dirs = str_list_arg(agent_dirs_arg, "agent_dirs");
        std::optional<PySessionQueueConfig> queue_config;
        if (!queue_config_arg.is_none()) {
          if (!py::isinstance<PySessionQueueConfig>(queue_config_arg))
            refuse_arg(queue_config_arg, "queue_config", "SessionQueueConfig");
          // Assigning to the optional copies the configuration, so later changes to the Python
          // object do not reach this call.
          queue_config = queue_config_arg.cast<const PySessionQueueConfig&>();
        }
        std::optional<bool> permissive = opt_bool(permissive_arg, "permissive");
        std::optional<bool> planning = opt_bool(planning_arg, "planning");
        std::optional<bool> goal_tracking = opt_bool(goal_tracking_arg, "goal_tracking");
        // A negative number or one above 4294967295 is refused here; the timeout below has the
        // full 64-bit range.
        auto max_parse_retries = opt_unsigned<std::uint32_t>(max_parse_retries_arg, "max_parse_retries");
        auto tool_timeout_ms = opt_unsigned<std::uint64_t>(tool_timeout_ms_arg, "tool_timeout_ms");
        auto circuit_breaker_threshold =
            opt_unsigned<std::uint32_t>(circuit_breaker_threshold_arg, "circuit_breaker_threshold");
        // The core options are built from this copy, not from the live Python object, so later
        // changes to that object do not affect the session.
        std::optional<OptionsSnapshot> snap;
        if (options) snap = snapshot_options(*options);
        // Tests whether each keyword was given, not its value: permissive=False alone makes this
        // true, and the core then receives default options instead of none.
        bool any = model || builtin_skills || skill_dirs || agent_dirs || queue_config || permissive || planning ||
                   goal_tracking || max_parse_retries || tool_timeout_ms || circuit_breaker_threshold;
        // Keywords apply on top of the options when both are given.
        auto build = [&]() -> std::optional<agent_api::SessionOptions> {
          // With neither options nor keywords the core gets no options at all, which is distinct
          // from a default-constructed set.
          if (!snap && !any) return std::nullopt;
          agent_api::SessionOptions o = snap ? to_core(*snap) : agent_api::SessionOptions{};
          if (model) o.model = *model;
          // The switches only turn things on. False behaves like None here, so
          // builtin_skills=False does not undo what the options object enabled; the same goes for
          // permissive, planning and goal_tracking.
          if (builtin_skills.value_or(false)) o = std::move(o).with_builtin_skills();
          for (const auto& d : skill_dirs.value_or(std::vector<std::string>{})) o = std::move(o).with_skills_from_dir(d);
          // Added after the directories that came with the options, which stay in the list.
          for (const auto& d : agent_dirs.value_or(std::vector<std::string>{})) o.agent_dirs.emplace_back(d);
          if (queue_config) o = std::move(o).with_queue_config(queue_config->inner);
          if (permissive.value_or(false)) o = std::move(o).with_permissive_policy();
          if (planning.value_or(false)) o.planning_mode = prompts::PlanningMode::Enabled;
          if (goal_tracking.value_or(false)) o.goal_tracking = true;
          // The optional is tested, not the number, so an explicit 0 is passed on and replaces the
          // value from the options; the next two limits work the same way.
          if (max_parse_retries) o.max_parse_retries = max_parse_retries;
          if (tool_timeout_ms) o.tool_timeout_ms = tool_timeout_ms;
          if (circuit_breaker_threshold) o.circuit_breaker_threshold = circuit_breaker_threshold;
          return o;
        };
        // The build lambda runs inside the guarded call, so errors from applying options, such as
        // loading a skill directory, take the same route as those from opening the session.
        std::shared_ptr<session::AgentSession> s =
            run_core("", [&] { return platform::block_on(a.inner->session(workspace, build())); });
        return make_session(std::move(s));
      },
      py::arg("workspace"), py::arg("options") = py::none(), py::arg("model") = py::none(), py::arg("builtin_skills") = py::none(),
      py::arg("skill_dirs") = py::none(), py::arg("agent_dirs") = py::none(), py::arg("queue_config") = py::none(), py::arg("permissive") = py::none(),
      py::arg("planning") = py::none(), py::arg("goal_tracking") = py::none(),
      py::arg("max_parse_retries") = py::none(), py::arg("tool_timeout_ms") = py::none(),
      py::arg("circuit_breaker_threshold") = py::none(),
      "session($self, workspace, options=None, model=None, builtin_skills=None, skill_dirs=None, agent_dirs=None, "
      "queue_config=None, permissive=None, planning=None, goal_tracking=None, max_parse_retries=None, "
      "tool_timeout_ms=None, circuit_breaker_threshold=None)\n--\n\n"
      "Bind the agent to a workspace directory and return a Session.\n\n"
      "Args:\n    workspace: Path of the workspace directory\n"
      "    options: Optional SessionOptions\n"
      "    model: Optional model override, \"provider/model\"\n"
      "    builtin_skills: Enable the built-in skills (default False)\n"
      "    skill_dirs: Directories to scan for skill files\n"
      "    agent_dirs: Directories to scan for agent files\n"
      "    queue_config: Optional SessionQueueConfig for lane-based tool execution\n"
      "    permissive: Allow all tools without confirmation (default False)\n"
      "    planning: Enable planning mode\n    goal_tracking: Enable goal tracking\n"
      "    max_parse_retries: Maximum consecutive parse errors before abort\n"
      "    tool_timeout_ms: Per-tool execution timeout in milliseconds\n"
      "    circuit_breaker_threshold: Maximum LLM API failures before abort");
  // Reopens a saved session. Unlike the other two methods it requires an options object, because
  // the store to load from is named there.
  cls.def(
      "resume_session",
      [](const PyAgent& a, const py::object& session_id_arg, const py::object& options_arg) {
        std::string session_id = str_arg(session_id_arg, "session_id");
        // None fails this test too, so there is no empty case to handle below.
        if (!py::isinstance<PySessionOptions>(options_arg)) refuse_arg(options_arg, "options", "SessionOptions");
        // Copied before the core call, which converts the snapshot instead of reading the Python
        // object.
        OptionsSnapshot snap = snapshot_options(options_arg.cast<const PySessionOptions&>());
        std::shared_ptr<session::AgentSession> s = run_core("Failed to resume session: ", [&] {
          return a.inner->resume_session(session_id, to_core(snap));
        });
        return make_session(std::move(s));
      },
      py::arg("session_id"), py::arg("options"),
      "resume_session($self, session_id, options)\n--\n\nResume a previously saved session by id.\n\n"
      "`options.session_store` must point to the store where the session was saved.");
  // Opens a session from a named definition in two stages: first the lookup, run while other
  // Python threads may proceed, then the core call that combines the definition with the options.
  cls.def(
      "session_for_agent",
      [](const PyAgent& a, const py::object& workspace_arg, const py::object& agent_name_arg,
         const py::object& agent_dirs_arg, const py::object& options_arg) {
        std::string workspace = str_arg(workspace_arg, "workspace");
        std::string agent_name = str_arg(agent_name_arg, "agent_name");
        std::optional<std::vector<std::string>> agent_dirs;
        if (!agent_dirs_arg.is_none()) agent_dirs = str_list_arg(agent_dirs_arg, "agent_dirs");
        // A refused directory raises ValueError before any directory is read; the first one in the
        // list decides the message.
        for (const auto& dir : agent_dirs.value_or(std::vector<std::string>{}))
          if (auto refusal = platform::nul_refusal("agent_dirs", dir)) throw py::value_error(*refusal);
        const PySessionOptions* options = options_arg_of(options_arg, "options");
        std::optional<subagent::AgentDefinition> definition;
        // Carries the lookup's error text out of the released section, so the Python-facing
        // exception is raised only after that section has ended.
        std::string not_found;
        // Reading the directories is file work only; other Python threads run meanwhile.
        released([&] {
          try {
            // If this throws, definition stays empty, and that is what the check after the block
            // tests.
            definition = subagent::find_agent(agent_name, agent_dirs.value_or(std::vector<std::string>{}));
          } catch (const Error& e) {
            not_found = e.message();
          }
        });
        // pybind11 turns this into a Python RuntimeError with the lookup's message.
        if (!definition) throw std::runtime_error(not_found);
        std::optional<OptionsSnapshot> snap;
        // The pointer is still valid after the lookup, because the call's argument holds the
        // object. The copy is taken now, so a change made by another thread during the lookup is
        // included.
        if (options) snap = snapshot_options(*options);
        std::shared_ptr<session::AgentSession> s = run_core("", [&] {
          // Stays empty when no options were given, so the core can tell that apart from default
          // options.
          std::optional<agent_api::SessionOptions> core;
          if (snap) core = to_core(*snap);
          // The definition is moved out, which is fine because it is used only once; workspace
          // stays a local that outlives the blocking wait.
          return platform::block_on(a.inner->session_for_agent(workspace, std::move(*definition), std::move(core)));
        });
        return make_session(std::move(s));
      },
      py::arg("workspace"), py::arg("agent_name"), py::arg("agent_dirs") = py::none(), py::arg("options") = py::none(),
      "session_for_agent($self, workspace, agent_name, agent_dirs=None, options=None)\n--\n\n"
      "Create a session pre-configured from a named agent definition.\n\n"
      "The definition is looked up among the built-in agents and those loaded from\n"
      "`agent_dirs`; its permissions, system prompt, model and step limit are applied,\n"
      "and `options` are layered on top of the definition.\n\n"
      "Args:\n    workspace: Path of the workspace directory\n"
      "    agent_name: Name of the agent definition (e.g. \"explore\")\n"
      "    agent_dirs: Extra directories to load agent definition files from\n"
      "    options: Optional SessionOptions applied on top of the definition");
  // A fixed text that shows nothing of the configuration the agent was created from.
  cls.def("__repr__", [](const PyAgent&) { return std::string("Agent(...)"); });
}

}  // namespace zuv::py_module
