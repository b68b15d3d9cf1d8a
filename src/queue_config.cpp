// SessionQueueConfig: lane concurrency, dead letters, metrics, alerts, time-outs
// and per-lane handler modes of a session's lane queue.
#include <optional>
#include <string>

#include <fmt/format.h>

#include "classes.hpp"
#include "convert.hpp"
#include "py_queue_config.hpp"
#include "value_classes.hpp"

namespace zuv::py_module {

// Lets Python code fill in the native queue configuration that PySessionQueueConfig holds as
// inner. Methods that take arguments convert and check them first and write to inner afterwards,
// so a refused argument raises and leaves the configuration as it was. Lane and mode names are
// matched exactly, in lower case, and an unknown one raises ValueError instead of falling back to
// a default. The session's own queue methods parse names with the same functions, so both places
// accept the same ones.
queue::SessionLane parse_lane(const std::string& lane) {
  if (lane == "control") return queue::SessionLane::Control;
  if (lane == "query") return queue::SessionLane::Query;
  if (lane == "execute") return queue::SessionLane::Execute;
  if (lane == "generate") return queue::SessionLane::Generate;
  throw py::value_error("Invalid lane '" + lane + "'. Must be: control, query, execute, or generate");
}

// A new mode needs a branch here and a place in the error text, which spells out the accepted
// names by hand.
queue::TaskHandlerMode parse_mode(const std::string& mode) {
  if (mode == "internal") return queue::TaskHandlerMode::Internal;
  if (mode == "external") return queue::TaskHandlerMode::External;
  if (mode == "hybrid") return queue::TaskHandlerMode::Hybrid;
  throw py::value_error("Invalid handler mode '" + mode + "'. Must be: internal, external, or hybrid");
}

namespace {

// A lane's limit: 0 would leave the lane's commands waiting for ever.
std::uint64_t lane_limit(const py::object& n, const char* arg, const char* setting) {
  const std::uint64_t v = unsigned_arg(n, arg, 64);
  // The message names the configuration field, not the Python argument: set_query_concurrency(0)
  // raises "query_max_concurrency must be at least 1". The argument's name goes to unsigned_arg
  // for its own errors.
  if (v == 0) throw py::value_error(fmt::format("{} must be at least 1", setting));
  return v;
}

}  // namespace

void register_session_queue_config(py::module_& m) {
  using C = PySessionQueueConfig;
  // The docs below carry their own text signatures.
  py::options doc_options;
  // The setting lasts as long as doc_options does, so it covers the definitions below and is
  // undone when this function returns.
  doc_options.disable_function_signatures();
  py::class_<C> cls(m, "SessionQueueConfig",
                    "SessionQueueConfig()\n--\n\n"
                    "Configuration for the session lane queue.\n\n"
                    "Enables priority-based tool scheduling with parallel execution\n"
                    "of read-only tools, DLQ, metrics, and external task handling.");
  cls.def(py::init<>());
  // Overwrites the dead-letter size and the default timeout along with the switches, so order
  // matters: set_timeout(5000) followed by with_lane_features() leaves 60000, while the reverse
  // order leaves 5000.
  cls.def(
      "with_lane_features",
      [](C& c) {
        c.inner.enable_dlq = true;
        c.inner.enable_metrics = true;
        c.inner.enable_alerts = true;
        c.inner.dlq_max_size = 1000;
        c.inner.default_timeout_ms = 60000;
      },
      "with_lane_features($self)\n--\n\nEnable all lane features (DLQ, metrics, alerts) with sensible defaults.");
  cls.def(
      "set_query_concurrency",
      [](C& c, py::object n) { c.inner.query_max_concurrency = lane_limit(n, "n", "query_max_concurrency"); },
      py::arg("n"),
      "set_query_concurrency($self, n)\n--\n\nSet max concurrency for Query lane (default: 4).");
  cls.def(
      "set_execute_concurrency",
      [](C& c, py::object n) { c.inner.execute_max_concurrency = lane_limit(n, "n", "execute_max_concurrency"); },
      py::arg("n"),
      "set_execute_concurrency($self, n)\n--\n\nSet max concurrency for Execute lane (default: 2).");
  cls.def(
      "set_generate_concurrency",
      [](C& c, py::object n) { c.inner.generate_max_concurrency = lane_limit(n, "n", "generate_max_concurrency"); },
      py::arg("n"),
      "set_generate_concurrency($self, n)\n--\n\nSet max concurrency for Generate lane (default: 1).");
  cls.def(
      "enable_dlq",
      [](C& c, py::object max_size) {
        std::optional<std::uint64_t> size;
        // Converted before either field is written, so a bad size does not leave the dead letter
        // queue switched on. None stores an empty size and drops an earlier one: after
        // with_lane_features(), a plain enable_dlq() replaces 1000 with no size.
        if (!max_size.is_none()) size = unsigned_arg(max_size, "max_size", 64);
        c.inner.enable_dlq = true;
        c.inner.dlq_max_size = size;
      },
      py::arg("max_size") = py::none(),
      "enable_dlq($self, max_size=None)\n--\n\nEnable dead letter queue with optional max size.");
  cls.def(
      "enable_metrics", [](C& c) { c.inner.enable_metrics = true; },
      "enable_metrics($self)\n--\n\nEnable metrics collection.");
  cls.def(
      "enable_alerts", [](C& c) { c.inner.enable_alerts = true; }, "enable_alerts($self)\n--\n\nEnable queue alerts.");
  // Goes straight to unsigned_arg and not through lane_limit, so the minimum of 1 that holds for
  // the concurrency settings is not applied to the timeout.
  cls.def(
      "set_timeout",
      [](C& c, py::object timeout_ms) { c.inner.default_timeout_ms = unsigned_arg(timeout_ms, "timeout_ms", 64); },
      py::arg("timeout_ms"), "set_timeout($self, timeout_ms)\n--\n\nSet default timeout for commands (ms).");
  cls.def(
      "set_lane_handler",
      [](C& c, const py::object& lane_arg, const py::object& mode_arg, py::object timeout_ms) {
        std::string lane = str_arg(lane_arg, "lane");
        std::string mode = str_arg(mode_arg, "mode");
        std::uint64_t timeout = unsigned_arg(timeout_ms, "timeout_ms", 64);
        auto parsed_lane = parse_lane(lane);
        auto parsed_mode = parse_mode(mode);
        // Assigning through the index replaces the lane's earlier entry, mode and timeout
        // together. A second call for "query" without timeout_ms therefore sets that lane back to
        // 60000 and does not keep the earlier timeout.
        c.inner.lane_handlers[parsed_lane] = queue::LaneHandlerConfig{parsed_mode, timeout};
      },
      py::arg("lane"), py::arg("mode"), py::arg("timeout_ms") = 60000,
      "set_lane_handler($self, lane, mode, timeout_ms=60000)\n--\n\n"
      "Configure how a specific lane handles tasks.\n\nArgs:\n"
      "    lane: \"control\", \"query\", \"execute\" or \"generate\"\n"
      "    mode: \"internal\", \"external\" or \"hybrid\"\n"
      "    timeout_ms: Timeout for external tasks in milliseconds (default 60000).");
  cls.def_property(
      "query_max_concurrency", [](const C& c) { return c.inner.query_max_concurrency; },
      [](C& c, py::object value) {
        // Has the same check as set_query_concurrency, so assigning to the property cannot store a
        // 0 either; only the argument name used in conversion errors differs.
        c.inner.query_max_concurrency = lane_limit(value, "value", "query_max_concurrency");
      },
      "Set max concurrency for Query lane (default: 4).");
  forbid_delete(cls, "query_max_concurrency");
  // fmt prints a bool as true or false, so the text reads dlq=true and not Python's dlq=True.
  cls.def("__repr__", [](const C& c) {
    return fmt::format("SessionQueueConfig(query={}, execute={}, generate={}, dlq={}, metrics={})",
                       c.inner.query_max_concurrency, c.inner.execute_max_concurrency,
                       c.inner.generate_max_concurrency, c.inner.enable_dlq, c.inner.enable_metrics);
  });
}

}  // namespace zuv::py_module
