// The orchestration classes: Orchestrator, SubAgentInfo, SubAgentActivity,
// SubAgentHandle, SubAgentEventStream, SubAgentConfig and AgentSlot. The
// long-lived core objects (orchestrator, handle, stream) sit behind a mutex of
// their own, taken with the interpreter lock released.
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "classes.hpp"
#include "agent_handle.hpp"
#include "convert.hpp"
#include "orchestrator/orchestrator.hpp"
#include "platform/json/json.hpp"
#include "py_queue_config.hpp"
#include "py_team.hpp"
#include "python_gate.hpp"
#include "runtime.hpp"
#include "text.hpp"
#include "value_classes.hpp"

namespace zuv::py_module {

namespace {

namespace orch = zuv::orchestrator;

// A plain copy of one activity, made by convert. It holds finished text and no link to the core,
// so reading it from Python needs no lock.
struct PySubAgentActivity {
  std::string activity_type;
  // JSON text, not a parsed object. An activity without data leaves this unset, which pybind11's
  // stl casters show to Python as None.
  std::optional<std::string> data;
};

// Holds the record by value, as it stood when list_subagents or get_subagent_info ran. It does not
// follow the sub-agent afterwards; a caller who wants a newer state must ask the orchestrator
// again.
struct PySubAgentInfo {
  orch::SubAgentInfo info;
};

// Has no mutex of its own, unlike the boxed types below. Its getters and setters run with the
// interpreter lock held, and spawn_subagent copies the record before that lock is released, so
// changes from other Python threads cannot overlap the copy.
struct PySubAgentConfig {
  orch::SubAgentConfig inner;
};

// Python can build a slot and print it, but no property is registered on it, so its content is
// fixed once the constructor returns. Spawning and team runs work on copies of inner.
struct PyAgentSlot {
  orch::AgentSlot inner;
};

// Pairs a core object with the mutex that its callers lock. The pairing is by convention: value is
// public, so new code must take mu itself wherever calls could overlap.
template <class T>
struct Guarded {
  // Builds the value in place from the forwarded arguments. A std::mutex can be neither copied nor
  // moved, so a finished Guarded cannot be either, and the value has to be constructed directly
  // inside its box.
  template <class... Args>
  explicit Guarded(Args&&... args) : value(std::forward<Args>(args)...) {}
  std::mutex mu;
  T value;
};

// Each Python object owns its box alone: a call holds its object until it
// returns, and its waits with the interpreter lock released end before that.
struct PySubAgentHandle {
  // On the heap because Guarded cannot move, while pybind11 has to move the wrapper when a
  // function returns it by value. The pointer also lets methods taking a const wrapper lock the
  // mutex and change the value, since const stops at the unique_ptr.
  std::unique_ptr<Guarded<orch::SubAgentHandle>> inner;
};

struct PySubAgentEventStream {
  std::unique_ptr<Guarded<orch::SubAgentEventStream>> inner;
};

using OrchestratorBox = Guarded<orch::AgentOrchestrator>;

struct PyOrchestrator {
  std::unique_ptr<OrchestratorBox> inner;
};

// Turns a core activity into the Python-facing pair of kind name and JSON text. It touches no
// Python object, so it may run with or without the interpreter lock.
PySubAgentActivity convert(const orch::SubAgentActivity& a) {
  auto data = orch::activity_data(a);
  return {orch::activity_kind_name(a.kind), data ? std::optional<std::string>(json::to_string(*data)) : std::nullopt};
}

// Formats an optional limit for the repr strings: 5 gives Some(5), an unset value gives None, and
// 0 gives Some(0), because the test is for presence and not for a nonzero number.
std::string optional_count(const std::optional<std::uint64_t>& n) {
  return n ? "Some(" + std::to_string(*n) + ")" : "None";
}

// These two overloads let fill reach the shared settings of either record: a config is its own
// settings, a slot carries them in config. They must stay declared above fill, because
// argument-dependent lookup at instantiation searches the records' own namespace and not this one.
orch::SubAgentConfig& fields(orch::SubAgentConfig& c) { return c; }
orch::SubAgentConfig& fields(orch::AgentSlot& s) { return s.config; }

// The constructor arguments both records share: plain fields set directly,
// then the builders, each only when the caller gave that value.
template <class Record>
Record fill(Record record, const py::object& description, const py::object& permissive,
            const py::object& permissive_deny, const py::object& max_steps, const py::object& timeout_ms,
            const py::object& parent_id, const py::object& workspace, const py::object& agent_dirs,
            const py::object& skill_dirs, const py::object& lane_config) {
  // Every argument is converted before anything is built, so the first bad
  // one is reported in signature order.
  auto desc = opt_str_arg(description, "description");
  // The one shared argument without an unset state. Its Python default is false, so it is
  // converted and assigned on each call, while the others are skipped when None.
  const bool perm = bool_arg(permissive, "permissive");
  // An optional around the list keeps None apart from an empty list: None leaves the record's
  // default alone, while an empty list is handed to the builder as a real value.
  std::optional<std::vector<std::string>> deny;
  if (!permissive_deny.is_none()) deny = str_list_arg(permissive_deny, "permissive_deny");
  std::optional<std::uint64_t> steps, timeout;
  if (!max_steps.is_none()) steps = unsigned_arg(max_steps, "max_steps", 64);
  if (!timeout_ms.is_none()) timeout = unsigned_arg(timeout_ms, "timeout_ms", 64);
  auto parent = opt_str_arg(parent_id, "parent_id");
  auto ws = opt_str_arg(workspace, "workspace");
  std::optional<std::vector<std::string>> agents, skills;
  if (!agent_dirs.is_none()) agents = str_list_arg(agent_dirs, "agent_dirs");
  if (!skill_dirs.is_none()) skills = str_list_arg(skill_dirs, "skill_dirs");
  std::optional<queue::SessionQueueConfig> lanes;
  if (!lane_config.is_none()) {
    // The type is checked by hand so that the error names the argument. The cast on the next line
    // relies on refuse_arg not returning.
    if (!py::isinstance<PySessionQueueConfig>(lane_config)) refuse_arg(lane_config, "lane_config", "SessionQueueConfig");
    // Copies the queue settings out of the Python object, so later changes to that
    // SessionQueueConfig do not reach this record.
    lanes = lane_config.cast<const PySessionQueueConfig&>().inner;
  }

  // A reference into record, so the assignments below write straight to the result. They come
  // before the builder steps, which move record out and assign it back.
  orch::SubAgentConfig& c = fields(record);
  if (desc) c.description = std::move(*desc);
  c.permissive = perm;
  // Tests whether a value was given, not whether it is nonzero: max_steps=0 is stored as 0, while
  // None keeps whatever the record's constructor set.
  if (steps) c.max_steps = steps;
  if (timeout) c.timeout_ms = timeout;
  if (parent) c.parent_id = std::move(parent);
  if (ws) c.workspace = std::move(*ws);
  // The builder is called on an rvalue and its result assigned back, so the fields set above
  // travel through the move. Dropping the assignment would lose the builder's result.
  if (deny) record = std::move(record).with_permissive_deny(std::move(*deny));
  if (agents) record = std::move(record).with_agent_dirs(std::move(*agents));
  if (skills) record = std::move(record).with_skill_dirs(std::move(*skills));
  if (lanes) record = std::move(record).with_lane_config(std::move(*lanes));
  return record;
}

// Shared by the max_steps and timeout_ms setters. None clears the limit, and a refused value is
// reported under the name value, as in the other property setters.
std::optional<std::uint64_t> opt_u64(const py::object& v) {
  if (v.is_none()) return std::nullopt;
  return unsigned_arg(v, "value", 64);
}

// Registers the two read-only result types. Python gets instances from the orchestrator and handle
// methods, since neither class has a usable constructor.
void register_info_classes(py::module_& m) {
  py::class_<PySubAgentInfo> info(m, "SubAgentInfo", "SubAgent information with metadata and current activity.");
  no_constructor(info, "SubAgentInfo");
  info.def_property_readonly("id", [](const PySubAgentInfo& i) { return i.info.id; })
      .def_property_readonly("agent_type", [](const PySubAgentInfo& i) { return i.info.agent_type; })
      .def_property_readonly("description", [](const PySubAgentInfo& i) { return i.info.description; })
      .def_property_readonly("state", [](const PySubAgentInfo& i) { return i.info.state; })
      .def_property_readonly("parent_id", [](const PySubAgentInfo& i) { return i.info.parent_id; })
      .def_property_readonly("created_at", [](const PySubAgentInfo& i) { return i.info.created_at; })
      .def_property_readonly("updated_at", [](const PySubAgentInfo& i) { return i.info.updated_at; })
      .def_property_readonly("current_activity",
                             [](const PySubAgentInfo& i) -> py::object {
                               // The null test must come before the dereference below. A sub-agent
                               // with no recorded activity shows None here, not an empty
                               // SubAgentActivity.
                               if (!i.info.current_activity) return py::none();
                               // Converts again on each read, so two reads of current_activity
                               // give two separate Python objects with equal content.
                               return py::cast(convert(*i.info.current_activity));
                             })
      .def("__repr__", [](const PySubAgentInfo& i) {
        return "SubAgentInfo(id=" + i.info.id + ", type=" + i.info.agent_type + ", state=" + i.info.state + ")";
      });

  py::class_<PySubAgentActivity> activity(m, "SubAgentActivity", "SubAgent activity type.");
  no_constructor(activity, "SubAgentActivity");
  activity
      .def_property_readonly(
          "activity_type", [](const PySubAgentActivity& a) { return a.activity_type; },
          "Get activity type (idle, calling_tool, requesting_llm, waiting_for_control).")
      .def_property_readonly(
          "data", [](const PySubAgentActivity& a) { return a.data; },
          "Get activity data (JSON string for tool args, etc.).")
      .def("__repr__", [](const PySubAgentActivity& a) { return "SubAgentActivity(type=" + a.activity_type + ")"; });
}

// Registers the handle, which controls one sub-agent, and the stream that its events method
// creates. Both do their core calls through run_core, so other Python threads can run during them.
void register_handle_classes(py::module_& m) {
  py::class_<PySubAgentHandle> handle(m, "SubAgentHandle", "SubAgent handle for control and monitoring.");
  no_constructor(handle, "SubAgentHandle");
  // Builds the shared body of pause, resume and cancel from an error prefix and a member function.
  // The inner lambda captures both by value because it outlives this call. The prefix is kept as a
  // bare pointer, so it must be a string literal or live as long as the module.
  auto signal = [](const char* prefix, void (orch::SubAgentHandle::*send)() const) {
    return [prefix, send](const PySubAgentHandle& h) {
      auto& inner = *h.inner;
      run_core(prefix, [&] {
        // Locked inside the run_core body, after the interpreter lock is released. Waiting for the
        // mutex while still holding the interpreter lock would stall the other Python threads.
        std::lock_guard lock(inner.mu);
        (inner.value.*send)();
      });
    };
  };
  handle.def_property_readonly("id", [](const PySubAgentHandle& h) { return h.inner->value.id(); })
      .def(
          "state",
          [](const PySubAgentHandle& h) {
            auto& inner = *h.inner;
            return run_core("", [&] {
              std::lock_guard lock(inner.mu);
              // A recorded final state wins over the current one; state() supplies the answer when
              // there is no final state yet. Both are read under one lock, so no other locked call
              // on this handle comes between them.
              return orch::state_text(inner.value.final_state().value_or(inner.value.state()));
            });
          },
          "state($self)\n--\n\nGet current state (non-blocking).")
      .def(
          "activity",
          [](const PySubAgentHandle& h) {
            auto& inner = *h.inner;
            // The activity is fetched under the lock and returned by value; the conversion to text
            // happens afterwards, so the mutex is not held while JSON is written.
            return convert(run_core("", [&] {
              std::lock_guard lock(inner.mu);
              return inner.value.activity();
            }));
          },
          "activity($self)\n--\n\nGet current activity.")
      .def("pause", signal("Pause failed: ", &orch::SubAgentHandle::pause), "pause($self)\n--\n\nPause execution.")
      .def("resume", signal("Resume failed: ", &orch::SubAgentHandle::resume),
           "resume($self)\n--\n\nResume execution.")
      .def("cancel", signal("Cancel failed: ", &orch::SubAgentHandle::cancel),
           "cancel($self)\n--\n\nCancel execution.")
      .def(
          "wait",
          [](const PySubAgentHandle& h) {
            // Without the handle's mutex: a pause or resume from another
            // thread must reach the sub-agent while this one waits.
            auto& inner = *h.inner;
            // The second callback cancels the sub-agent when the wait is interrupted, unlike the
            // orchestrator's wait_all, which leaves its sub-agents running. It can take the mutex
            // because the waiting body does not hold it; locking around block_on would make the
            // cancel wait for the very wait it has to end.
            return run_core(
                "Wait failed: ", [&] { return platform::block_on(inner.value.wait()); },
                [&] {
                  std::lock_guard lock(inner.mu);
                  inner.value.cancel();
                });
          },
          "wait($self)\n--\n\nWait for completion and get result.")
      .def(
          "events",
          [](const PySubAgentHandle& h) {
            auto& inner = *h.inner;
            auto stream = run_core("", [&] {
              std::lock_guard lock(inner.mu);
              // The stream is subscribed under the handle's mutex but gets a box and mutex of its
              // own. A long recv therefore does not hold up pause, cancel or state on the handle.
              return std::make_unique<Guarded<orch::SubAgentEventStream>>(inner.value.events());
            });
            return PySubAgentEventStream{std::move(stream)};
          },
          "events($self)\n--\n\nSubscribe to sub-agent events.")
      .def("__repr__", [](const PySubAgentHandle&) { return std::string("SubAgentHandle(...)"); });

  py::class_<PySubAgentEventStream> stream(m, "SubAgentEventStream",
                                           "SubAgent event stream for monitoring sub-agent events.");
  no_constructor(stream, "SubAgentEventStream");
  stream
      .def(
          "recv",
          [](const PySubAgentEventStream& s, const py::object& timeout_arg) -> py::object {
            // None means 1000 ms, not an endless wait. An explicit 0 is passed on as 0. The
            // conversion runs before any locking, so a bad argument is reported without waiting
            // for another receiver.
            const std::uint64_t timeout_ms = timeout_arg.is_none() ? 1000 : unsigned_arg(timeout_arg, "timeout_ms", 64);
            auto& inner = *s.inner;
            // The stream's mutex stays held until the event is converted; it
            // is taken on this thread, which the receive itself is not.
            std::unique_lock<std::mutex> lock(inner.mu, std::defer_lock);
            // The interpreter lock must be released for this wait. Another receiver keeps the
            // mutex while it converts its event, which needs the interpreter lock; if this thread
            // held that lock while waiting for the mutex, neither could go on.
            released([&] { lock.lock(); });
            auto event = run_core("", [&] {
              // The deadline is computed here, after the mutex is obtained, so time spent queuing
              // behind another receiver does not count. With two threads calling recv(1000) and no
              // events, the second can take about two seconds.
              return inner.value.recv(platform::deadline_after(std::chrono::milliseconds(timeout_ms)));
            });
            // No event is an ordinary outcome and not an error, so polling loops in Python must
            // test for None.
            if (!event) return py::none();
            // Two steps with their own try blocks, so the message tells whether building the JSON
            // value or writing it as text failed. pybind11 turns std::runtime_error into Python's
            // RuntimeError.
            Value value;
            try {
              value = orch::to_json(*event);
            } catch (const std::exception& e) {
              throw std::runtime_error(std::string("Failed to serialize event: ") + e.what());
            }
            std::string text;
            try {
              text = json::to_string(value);
            } catch (const std::exception& e) {
              throw std::runtime_error(std::string("Failed to encode event json: ") + e.what());
            }
            // Builds Python objects, so it has to run here, outside run_core, with the interpreter
            // lock held.
            return json_to_py(text);
          },
          py::arg("timeout_ms") = py::none(),
          "recv($self, timeout_ms=None)\n--\n\nReceive next event (blocking with timeout).")
      .def("__repr__", [](const PySubAgentEventStream&) { return std::string("SubAgentEventStream(...)"); });
}

// Registers the two input records. Both constructors convert their own leading arguments first and
// leave the shared ones to fill, so a new shared option must be added to fill, to both signatures
// and to both py::arg lists, in the same order.
void register_config_classes(py::module_& m) {
  py::class_<PySubAgentConfig> config(
      m, "SubAgentConfig",
      "SubAgentConfig(agent_type, prompt, description=None, permissive=False, permissive_deny=None, max_steps=None, "
      "timeout_ms=None, parent_id=None, workspace=None, agent_dirs=None, skill_dirs=None, lane_config=None)\n--\n\n"
      "SubAgent configuration for orchestrator.");
  // The parameters are plain Python objects, so pybind11 accepts whatever type is passed and the
  // helper functions report errors by argument name, in place of its general message about
  // incompatible arguments.
  config.def(py::init([](const py::object& agent_type, const py::object& prompt, const py::object& description,
                         const py::object& permissive, const py::object& permissive_deny, const py::object& max_steps,
                         const py::object& timeout_ms, const py::object& parent_id, const py::object& workspace,
                         const py::object& agent_dirs, const py::object& skill_dirs, const py::object& lane_config) {
                 std::string type = str_arg(agent_type, "agent_type");
                 std::string text = str_arg(prompt, "prompt");
                 orch::SubAgentConfig record(std::move(type), std::move(text));
                 record = fill(std::move(record), description, permissive, permissive_deny, max_steps,
                               timeout_ms, parent_id, workspace, agent_dirs, skill_dirs, lane_config);
                 return PySubAgentConfig{std::move(record)};
               }),
             py::arg("agent_type"), py::arg("prompt"), py::arg("description") = py::none(),
             py::arg("permissive") = false, py::arg("permissive_deny") = py::none(),
             py::arg("max_steps") = py::none(), py::arg("timeout_ms") = py::none(),
             py::arg("parent_id") = py::none(), py::arg("workspace") = py::none(),
             py::arg("agent_dirs") = py::none(), py::arg("skill_dirs") = py::none(),
             py::arg("lane_config") = py::none());
  using C = PySubAgentConfig;
  // In this setter and those below, the new value is converted before the assignment, so a refused
  // value leaves the field as it was.
  settable(
      config, "agent_type", [](const C& c) { return c.inner.agent_type; },
      [](C& c, const py::object& v) { c.inner.agent_type = str_arg(v, "value"); });
  settable(
      config, "description", [](const C& c) { return c.inner.description; },
      [](C& c, const py::object& v) { c.inner.description = str_arg(v, "value"); });
  settable(
      config, "prompt", [](const C& c) { return c.inner.prompt; },
      [](C& c, const py::object& v) { c.inner.prompt = str_arg(v, "value"); });
  settable(
      config, "permissive", [](const C& c) { return c.inner.permissive; },
      [](C& c, const py::object& v) { c.inner.permissive = bool_arg(v, "value"); });
  // The getter returns a copy, which becomes a new Python list. Appending to that list does not
  // change the config; the caller has to assign the whole list back. The same holds for agent_dirs
  // and skill_dirs.
  settable(
      config, "permissive_deny", [](const C& c) { return c.inner.permissive_deny; },
      [](C& c, const py::object& v) { c.inner.permissive_deny = str_list_arg(v, "value"); });
  // Reads None when no limit is set and accepts None to remove one, so a value read from one
  // config can be assigned to another unchanged.
  settable(
      config, "max_steps", [](const C& c) { return c.inner.max_steps; },
      [](C& c, const py::object& v) { c.inner.max_steps = opt_u64(v); });
  settable(
      config, "timeout_ms", [](const C& c) { return c.inner.timeout_ms; },
      [](C& c, const py::object& v) { c.inner.timeout_ms = opt_u64(v); });
  settable(
      config, "parent_id", [](const C& c) { return c.inner.parent_id; },
      [](C& c, const py::object& v) { c.inner.parent_id = opt_str_arg(v, "value"); });
  settable(
      config, "workspace", [](const C& c) { return c.inner.workspace; },
      [](C& c, const py::object& v) { c.inner.workspace = str_arg(v, "value"); });
  settable(
      config, "agent_dirs", [](const C& c) { return c.inner.agent_dirs; },
      [](C& c, const py::object& v) { c.inner.agent_dirs = str_list_arg(v, "value"); });
  settable(
      config, "skill_dirs", [](const C& c) { return c.inner.skill_dirs; },
      [](C& c, const py::object& v) { c.inner.skill_dirs = str_list_arg(v, "value"); });
  settable(
      config, "lane_config",
      [](const C& c) -> py::object {
        if (!c.inner.lane_config) return py::none();
        // Wraps a copy of the lane settings. Changing the returned object has no effect on this
        // config until it is assigned back to lane_config.
        return py::cast(PySessionQueueConfig{*c.inner.lane_config});
      },
      [](C& c, const py::object& v) {
        // None removes the lane settings. This must be handled before the type check, which would
        // refuse None.
        if (v.is_none()) {
          c.inner.lane_config.reset();
          return;
        }
        if (!py::isinstance<PySessionQueueConfig>(v)) refuse_arg(v, "value", "SessionQueueConfig");
        c.inner.lane_config = v.cast<const PySessionQueueConfig&>().inner;
      });
  // The text is not a Python expression: booleans are lower case and the limit keeps its wrapper,
  // as in permissive=false, max_steps=Some(5). The prompt is left out.
  config.def("__repr__", [](const C& c) {
    return "SubAgentConfig(agent_type=" + quoted_literal(c.inner.agent_type) +
           ", permissive=" + (c.inner.permissive ? "true" : "false") + ", max_steps=" + optional_count(c.inner.max_steps) +
           ")";
  });

  py::class_<PyAgentSlot> slot(
      m, "AgentSlot",
      "AgentSlot(agent_type, prompt, role=None, description=None, permissive=False, permissive_deny=None, "
      "max_steps=None, timeout_ms=None, parent_id=None, workspace=None, agent_dirs=None, skill_dirs=None, "
      "lane_config=None)\n--\n\n"
      "Unified agent slot \u2014 used for both standalone subagents and team members.\n\n"
      "When `role` is None the slot describes a standalone subagent.\n"
      "Valid role values: \"lead\", \"worker\", \"reviewer\".");
  slot.def(py::init([](const py::object& agent_type, const py::object& prompt, const py::object& role,
                       const py::object& description, const py::object& permissive, const py::object& permissive_deny,
                       const py::object& max_steps, const py::object& timeout_ms, const py::object& parent_id,
                       const py::object& workspace, const py::object& agent_dirs, const py::object& skill_dirs,
                       const py::object& lane_config) {
               std::string type = str_arg(agent_type, "agent_type");
               std::string text = str_arg(prompt, "prompt");
               // Read before fill because role stands third in the signature, ahead of the shared
               // arguments. This keeps the first bad argument the one that is reported.
               std::optional<std::string> role_name = opt_str_arg(role, "role");
               orch::AgentSlot record(std::move(type), std::move(text));
               // An unknown role text gives a slot without a role, not an error.
               if (role_name) record.role = agent_teams::parse_role(*role_name);
               record = fill(std::move(record), description, permissive, permissive_deny, max_steps, timeout_ms,
                             parent_id, workspace, agent_dirs, skill_dirs, lane_config);
               return PyAgentSlot{std::move(record)};
             }),
           py::arg("agent_type"), py::arg("prompt"), py::arg("role") = py::none(),
           py::arg("description") = py::none(), py::arg("permissive") = false,
           py::arg("permissive_deny") = py::none(), py::arg("max_steps") = py::none(),
           py::arg("timeout_ms") = py::none(), py::arg("parent_id") = py::none(), py::arg("workspace") = py::none(),
           py::arg("agent_dirs") = py::none(), py::arg("skill_dirs") = py::none(),
           py::arg("lane_config") = py::none());
  slot.def("__repr__", [](const PyAgentSlot& s) {
    const auto& c = s.inner.config;
    // The std::string around the second None gives both branches of the conditional a common type
    // with no dangling pointer. A slot without a role prints role=None.
    const std::string role =
        s.inner.role ? "Some(" + quoted_literal(agent_teams::role_text(*s.inner.role)) + ")" : std::string("None");
    return "AgentSlot(agent_type=" + quoted_literal(c.agent_type) + ", role=" + role +
           ", permissive=" + (c.permissive ? "true" : "false") + ", max_steps=" + optional_count(c.max_steps) + ")";
  });
}

// Runs `fn` on the core orchestrator under the orchestrator lock, with the
// interpreter lock released while it waits for either.
template <class F>
auto with_orchestrator(const PyOrchestrator& o, const char* prefix, F&& fn) {
  // The box is reached through a const wrapper, which is why methods taking a const PyOrchestrator
  // can still change the core.
  OrchestratorBox& box = *o.inner;
  // fn runs without the interpreter lock, so it must not create or touch Python objects; callers
  // copy their arguments out beforehand and build Python results afterwards. The result is
  // returned by value, so no reference into the core leaves the lock.
  return run_core(prefix, [&] {
    std::lock_guard lock(box.mu);
    return fn(box.value);
  });
}

// Boxes a handle just returned by the core. It is called after with_orchestrator has finished, so
// the orchestrator lock is already free.
PySubAgentHandle wrap(orch::SubAgentHandle h) {
  return PySubAgentHandle{std::make_unique<Guarded<orch::SubAgentHandle>>(std::move(h))};
}

// In these texts the part before the line with two dashes is read by Python as the signature.
// Nothing checks it against the py::arg lists, so a renamed argument or changed default must be
// edited in both places.
const char* const kCreateDoc =
    "create(agent=None)\n--\n\nCreate a new orchestrator.\n\nArgs:\n"
    "    agent: Optional `Agent` instance. When provided, spawned SubAgents\n"
    "           execute real LLM calls using the agent's configuration.\n"
    "           When omitted, SubAgents run in placeholder mode.";
const char* const kSpawnDoc =
    "spawn($self, slot)\n--\n\nSpawn a subagent from a unified `AgentSlot` declaration.\n\n"
    "Convenience wrapper over `spawn_subagent` that accepts the unified slot\n"
    "type.  The `role` field is ignored for standalone spawning \u2014 use\n"
    "`run_team` for team-based workflows.";
const char* const kRunTeamDoc =
    "run_team($self, goal, workspace, slots)\n--\n\n"
    "Run a goal through a Lead \u2192 Worker \u2192 Reviewer team built from AgentSlots.\n\n"
    "Requires the orchestrator to be created with `create(agent=...)` \u2014 returns\n"
    "an error if no backing Agent is configured.  Each slot's `role` field\n"
    "determines its position in the team; slots without a role default to Worker.\n\n"
    "Returns a `TeamRunResult` with `done_tasks`, `rejected_tasks`, and `rounds`.";
const char* const kPendingDoc =
    "pending_external_tasks_for($self, subagent_id)\n--\n\n"
    "Return any external tasks currently waiting for the given SubAgent.\n\n"
    "Each item is a dict with keys: `task_id`, `command_type`, `payload` (JSON string), `lane`.\n"
    "Returns an empty list when no tasks are pending or the SubAgent is not found.";
const char* const kCompleteDoc =
    "complete_external_task($self, subagent_id, task_id, success, result=None, error=None)\n--\n\n"
    "Complete an external task dispatched to a remote worker.\n\n"
    "Returns `True` if the task was found and completed, `False` if no\n"
    "session with the given `subagent_id` is currently registered.\n\n"
    "`result` should be a JSON-serializable object or `None`.";

// Registers the entry point. The methods share one pattern: convert arguments with the interpreter
// lock held, call the core through with_orchestrator, then build the Python result. wait_all
// departs from it because it must give up the lock between its checks.
void register_orchestrator_class(py::module_& m) {
  py::class_<PyOrchestrator> cls(m, "Orchestrator", "Agent Orchestrator for main-sub agent coordination.");
  no_constructor(cls, "Orchestrator");
  cls.def_static(
      "create",
      [](const py::object& agent) {
        // Stays a null pointer when no agent is given, and that null is passed to the core as the
        // sign that there is no backing agent.
        std::shared_ptr<const agent_api::Agent> core_agent;
        if (!agent.is_none()) {
          if (!py::isinstance<PyAgent>(agent)) refuse_arg(agent, "agent", "Agent");
          // Takes a share in the agent, so the orchestrator can go on using it after Python has
          // dropped its own Agent object.
          core_agent = agent.cast<const PyAgent&>().inner;
        }
        return PyOrchestrator{std::make_unique<OrchestratorBox>(orch::OrchestratorConfig{}, std::move(core_agent))};
      },
      py::arg("agent") = py::none(), kCreateDoc);
  cls.def(
      "spawn_subagent",
      [](const PyOrchestrator& o, const py::object& config) {
        if (!py::isinstance<PySubAgentConfig>(config)) refuse_arg(config, "config", "SubAgentConfig");
        // Copied while the interpreter lock is still held, because the config has setters that
        // another thread could call once it is released. The core may then consume the copy, and
        // the caller can reuse the same config for further spawns.
        orch::SubAgentConfig copy = config.cast<const PySubAgentConfig&>().inner;
        return wrap(with_orchestrator(o, "Spawn failed: ",
                                      [&](orch::AgentOrchestrator& core) { return core.spawn_subagent(std::move(copy)); }));
      },
      py::arg("config"), "spawn_subagent($self, config)\n--\n\nSpawn a new SubAgent.");
  cls.def(
      "spawn",
      [](const PyOrchestrator& o, const py::object& slot) {
        if (!py::isinstance<PyAgentSlot>(slot)) refuse_arg(slot, "slot", "AgentSlot");
        orch::AgentSlot copy = slot.cast<const PyAgentSlot&>().inner;
        return wrap(
            with_orchestrator(o, "Spawn failed: ", [&](orch::AgentOrchestrator& core) { return core.spawn(std::move(copy)); }));
      },
      py::arg("slot"), kSpawnDoc);
  cls.def(
      "active_count",
      [](const PyOrchestrator& o) {
        return with_orchestrator(o, "", [](orch::AgentOrchestrator& core) { return core.active_count(); });
      },
      "active_count($self)\n--\n\nGet active SubAgent count.");
  cls.def(
      "list_subagents",
      [](const PyOrchestrator& o) {
        auto infos = with_orchestrator(o, "", [](orch::AgentOrchestrator& core) { return core.list_subagents(); });
        // The list is built after the core call has returned, since creating Python objects needs
        // the interpreter lock.
        py::list out;
        for (auto& i : infos) out.append(py::cast(PySubAgentInfo{std::move(i)}));
        return out;
      },
      "list_subagents($self)\n--\n\nGet all SubAgent information list.");
  cls.def(
      "get_subagent_info",
      [](const PyOrchestrator& o, const py::object& id_arg) -> py::object {
        const std::string id = str_arg(id_arg, "id");
        auto info = with_orchestrator(o, "", [&](orch::AgentOrchestrator& core) { return core.get_subagent_info(id); });
        if (!info) return py::none();
        return py::cast(PySubAgentInfo{std::move(*info)});
      },
      py::arg("id"), "get_subagent_info($self, id)\n--\n\nGet specific SubAgent information.");
  cls.def(
      "get_active_activities",
      [](const PyOrchestrator& o) {
        auto all = with_orchestrator(o, "", [](orch::AgentOrchestrator& core) { return core.get_active_activities(); });
        py::list out;
        // Each entry is a tuple of id and SubAgentActivity, not a dict item, so a caller who wants
        // lookup by id can pass the list to dict().
        for (const auto& [id, a] : all) out.append(py::make_tuple(id, py::cast(convert(a))));
        return out;
      },
      "get_active_activities($self)\n--\n\nGet all active SubAgent activities.");
  cls.def(
      "get_all_states",
      [](const PyOrchestrator& o) {
        auto all = with_orchestrator(o, "", [](orch::AgentOrchestrator& core) { return core.get_all_states(); });
        py::list out;
        for (const auto& [id, state] : all) out.append(py::make_tuple(id, orch::state_text(state)));
        return out;
      },
      "get_all_states($self)\n--\n\nGet all SubAgent states.");
  // Makes the three control methods from an error prefix and a function that creates the signal. A
  // new signal is made for each call, under the orchestrator lock, and sent to the sub-agent with
  // the given id.
  auto control = [](const char* prefix, orch::ControlSignal (*make)()) {
    return [prefix, make](const PyOrchestrator& o, const py::object& id_arg) {
      const std::string id = str_arg(id_arg, "id");
      with_orchestrator(o, prefix, [&](orch::AgentOrchestrator& core) { core.send_control(id, make()); });
    };
  };
  cls.def("pause_subagent", control("Pause failed: ", &orch::ControlSignal::pause), py::arg("id"),
          "pause_subagent($self, id)\n--\n\nPause a SubAgent.");
  cls.def("resume_subagent", control("Resume failed: ", &orch::ControlSignal::resume), py::arg("id"),
          "resume_subagent($self, id)\n--\n\nResume a SubAgent.");
  cls.def("cancel_subagent", control("Cancel failed: ", &orch::ControlSignal::cancel), py::arg("id"),
          "cancel_subagent($self, id)\n--\n\nCancel a SubAgent.");
  cls.def(
      "wait_all",
      [](const PyOrchestrator& o) {
        OrchestratorBox& box = *o.inner;
        // The orchestrator lock is taken for each count only, so other calls
        // (a resume from another thread) run between the counts.
        // An interrupt (KeyboardInterrupt) ends the wait; the sub-agents go on.
        std::atomic<bool> interrupted{false};
        // Does not use with_orchestrator, which would hold the lock for the entire wait. Polling
        // also means that sub-agents spawned during the wait are counted, so the call returns at
        // the first check that finds none active.
        run_core(
            "Wait failed: ",
            [&] {
              // Tested once per round, so an interrupt that arrives during the sleep takes effect
              // when it ends, up to about 100 ms later. The flag is atomic because the callback
              // sets it while this loop runs.
              while (!interrupted.load()) {
                {
                  std::lock_guard lock(box.mu);
                  if (box.value.active_count() == 0) return;
                }
                // Outside the inner block on purpose: the lock guard is already gone, so the sleep
                // does not hold up other calls.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
              }
            },
            [&] { interrupted.store(true); });
      },
      "wait_all($self)\n--\n\nWait for all SubAgents to complete.");
  cls.def(
      "pending_external_tasks_for",
      [](const PyOrchestrator& o, const py::object& id_arg) {
        const std::string id = str_arg(id_arg, "subagent_id");
        auto tasks =
            with_orchestrator(o, "", [&](orch::AgentOrchestrator& core) { return core.pending_external_tasks_for(id); });
        py::list out;
        for (const auto& t : tasks) {
          py::dict d;
          d["task_id"] = t.task_id;
          d["command_type"] = t.command_type;
          // The payload goes out as JSON text, so the Python worker has to parse it. The lane is
          // given by name.
          d["payload"] = json::to_string(t.payload);
          d["lane"] = queue::session_lane_name(t.lane);
          out.append(d);
        }
        return out;
      },
      py::arg("subagent_id"), kPendingDoc);
  cls.def(
      "complete_external_task",
      [](const PyOrchestrator& o, const py::object& id_arg, const py::object& task_arg, const py::object& success_arg,
         const py::object& result_arg, const py::object& error_arg) {
        const std::string id = str_arg(id_arg, "subagent_id");
        const std::string task_id = str_arg(task_arg, "task_id");
        queue::ExternalTaskResult result;
        result.success = bool_arg(success_arg, "success");
        // The result is expected as JSON text, not as a Python object: a plain word such as done
        // must be passed with its own double quotes. None skips the parsing and leaves the field
        // at its default.
        if (auto text = opt_str_arg(result_arg, "result")) {
          try {
            result.result = json::from_str<Value>(*text);
          } catch (const std::exception& e) {
            // Raised as Python's ValueError, and before the core is called, so the task is
            // untouched and the caller can try again with corrected text.
            throw py::value_error(std::string("Invalid JSON: ") + e.what());
          }
        }
        result.error = opt_str_arg(error_arg, "error");
        return with_orchestrator(o, "", [&](orch::AgentOrchestrator& core) {
          return core.complete_external_task(id, task_id, std::move(result));
        });
      },
      py::arg("subagent_id"), py::arg("task_id"), py::arg("success"), py::arg("result") = py::none(),
      py::arg("error") = py::none(), kCompleteDoc);
  cls.def(
      "run_team",
      [](const PyOrchestrator& o, const py::object& goal_arg, const py::object& workspace_arg,
         const py::object& slots_arg) {
        const std::string goal = str_arg(goal_arg, "goal");
        const std::string workspace = str_arg(workspace_arg, "workspace");
        std::vector<orch::AgentSlot> slots;
        // The slots are checked and copied before the run starts. One wrong item refuses the whole
        // call, and no part of the team has started by then.
        for (const auto& item : object_list_arg(slots_arg, "slots")) {
          if (!py::isinstance<PyAgentSlot>(item)) refuse_arg(item, "slots", "AgentSlot");
          slots.push_back(item.cast<const PyAgentSlot&>().inner);
        }
        auto result = with_orchestrator(o, "Team run failed: ", [&](orch::AgentOrchestrator& core) {
          // The wait happens inside with_orchestrator, so the orchestrator lock is held for the
          // whole run. Calls such as active_count from other threads on the same object wait until
          // the team has finished, while unrelated Python threads go on.
          return platform::block_on(core.run_team(goal, workspace, slots));
        });
        return make_team_run_result(std::move(result));
      },
      py::arg("goal"), py::arg("workspace"), py::arg("slots"), kRunTeamDoc);
  cls.def("__repr__", [](const PyOrchestrator&) { return std::string("Orchestrator(...)"); });
}

}  // namespace

// Adds the classes to the module. The methods create objects of each other's types when they are
// called, not here, so the classes must all be registered before the first call.
void register_orchestrator(py::module_& m) {
  // The docs carry their own text signatures.
  py::options doc_options;
  // The setting lasts as long as doc_options does, and pybind11 restores the earlier one when it
  // is destroyed. It therefore has to be a named local that outlives the four calls below.
  doc_options.disable_function_signatures();
  register_orchestrator_class(m);
  register_config_classes(m);
  register_handle_classes(m);
  register_info_classes(m);
}

}  // namespace zuv::py_module
