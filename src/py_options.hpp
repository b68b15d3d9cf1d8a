#pragma once
// SessionOptions with the conversion into core session options.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_api/agent_api.hpp"
#include "harness/src/client.hpp"
#include "queue/config.hpp"
#include "session/store.hpp"
#include "value_classes.hpp"

namespace zuv::py_module {

namespace py = pybind11;

// A skill registered through add_instruction / add_persona.
struct InlineSkill {
  std::string name;
  std::string kind;  // "instruction" or "persona"
  std::string content;
};

// The settings that hold no Python object, so they can be copied and read
// without the interpreter lock.
struct OptionValues {
  std::optional<std::string> model;
  bool builtin_skills = false;
  std::vector<std::string> skill_dirs;
  std::vector<std::string> agent_dirs;
  std::optional<queue::SessionQueueConfig> queue_config;
  bool auto_compact = false;
  std::optional<float> auto_compact_threshold;
  std::optional<std::string> role, guidelines, response_style, extra;
  std::optional<std::uint64_t> max_tool_rounds;
  bool planning = false;
  bool goal_tracking = false;
  std::optional<std::uint32_t> max_parse_retries;
  std::optional<std::uint64_t> tool_timeout_ms;
  std::optional<std::uint32_t> circuit_breaker_threshold;
  std::optional<float> temperature;
  std::optional<std::uint64_t> thinking_budget;
  std::optional<bool> continuation_enabled;
  std::optional<std::uint32_t> max_continuation_turns;
  std::optional<std::string> session_id;
  bool auto_save = false;
  std::vector<InlineSkill> inline_skills;
};

struct PySessionOptions : OptionValues {
  // Stored unchecked; the conversion decides what each object means.
  py::object memory_store = py::none();
  py::object session_store = py::none();
  py::object security_provider = py::none();
  std::vector<py::object> plugins;
  py::object qlx_transport = py::none();
};

// A SkillPlugin entry as read from Python.
struct PluginSpec {
  std::string name;
  std::vector<std::string> skills;
};

// What the conversion read from the Python objects, made with the
// interpreter lock held; to_core runs inside the runtime without it.
struct OptionsSnapshot {
  OptionValues values;
  std::optional<std::string> memory_dir;
  std::optional<std::string> file_store_dir;
  std::shared_ptr<store::SessionStore> store;
  bool default_security = false;
  std::vector<std::optional<PluginSpec>> plugins;  // nothing: not a SkillPlugin, skipped with a warning
  std::optional<zuv_qlx::Transport> qlx_transport;  // nothing: no harness transport object
};

OptionsSnapshot snapshot_options(const PySessionOptions& options);
// Never fails: what it cannot use is skipped, some of it with a "zuv-code: "
// warning on standard error.
agent_api::SessionOptions to_core(const OptionsSnapshot& snapshot);

void register_session_options(py::module_& m);

// The harness choice a qlx_transport object makes; nothing for an object
// that is none of the four transport classes.
std::optional<zuv_qlx::Transport> qlx_transport_of(const py::handle& object);
// Connects and greets the harness; null after the "failed to create QLX
// executor" warning when that fails.
std::shared_ptr<hooks::HookExecutor> create_qlx_executor(const zuv_qlx::Transport& transport);

}  // namespace zuv::py_module
