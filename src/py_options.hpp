#pragma once
// SessionOptions and the session stores, with the conversion into core
// session options.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "queue_config.hpp"
#include "session/options.hpp"
#include "store.hpp"

namespace zuv::py_module {

namespace py = pybind11;

struct PyFileSessionStore {
  std::string dir;
};

// One object is one store: sessions saved and resumed through the same
// object share its contents.
struct PyMemorySessionStore {
  std::shared_ptr<store::MemorySessionStore> inner = store::MemorySessionStore::create();
};

struct PySessionOptions {
  std::optional<std::string> model;
  bool builtin_skills = false;
  std::vector<std::string> skill_dirs;
  std::vector<std::string> agent_dirs;
  std::optional<queue::SessionQueueConfig> queue_config;
  py::object session_store = py::none();
  std::optional<std::uint64_t> max_tool_rounds;
  bool planning = false;
  bool goal_tracking = false;
  std::optional<std::string> session_id;
  bool auto_save = false;
  bool auto_compact = false;
  std::optional<float> auto_compact_threshold;
  std::optional<std::string> role, guidelines, response_style, extra;
  std::optional<std::uint32_t> max_parse_retries;
  std::optional<std::uint64_t> tool_timeout_ms;
  std::optional<std::uint32_t> circuit_breaker_threshold;
  std::optional<float> temperature;
  std::optional<std::uint64_t> thinking_budget;
  std::optional<bool> continuation_enabled;
  std::optional<std::uint32_t> max_continuation_turns;
};

// What the conversion read from the Python objects, made with the
// interpreter lock held; to_core runs inside the runtime without it.
struct OptionsSnapshot {
  PySessionOptions values;
  std::optional<std::string> file_store_dir;
  std::shared_ptr<store::SessionStore> store;
};

OptionsSnapshot snapshot_options(const PySessionOptions& options);
agent_api::SessionOptions to_core(const OptionsSnapshot& snapshot);

void register_stores(py::module_& m);
void register_session_options(py::module_& m);

}  // namespace zuv::py_module
