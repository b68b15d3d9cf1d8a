// The web-search setting classes: SearchConfig holding its health and engine
// settings by value, SearchEngineConfig and SearchHealthConfig.
#include <pybind11/stl.h>

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "classes.hpp"
#include "config/config.hpp"
#include "convert.hpp"
#include "value_classes.hpp"

namespace zuv::py_module {

namespace {

// Each of the three wrapper structs owns its core settings by value, and the bindings below copy
// `inner` in both directions. A health or engine object handed to a SearchConfig is therefore not
// linked to it: a later change to that object leaves the SearchConfig as it was until the object
// is set again.
struct PySearchEngineConfig {
  config::SearchEngineConfig inner;
};

struct PySearchHealthConfig {
  config::SearchHealthConfig inner;
};

struct PySearchConfig {
  config::SearchConfig inner;
};

// The shortest decimal text that reads back as `v`, never with an exponent:
// 1.0 -> "1", 0.5 -> "0.5", NaN -> "NaN", infinity -> "inf".
std::string weight_text(double v) {
  // NaN and the infinities are answered before to_chars, which would spell NaN in lower case and
  // might add a sign.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];  // the longest fixed form of a double is about 330 characters
  // With no precision given, to_chars picks the shortest digits that round-trip, and the fixed
  // format rules out an exponent: 1e21 comes out as a 1 followed by 21 zeros.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  // to_chars writes no terminating zero, so the text is cut at `end`.
  return std::string(buf, end);
}

// None means "not set" and becomes an empty optional; 0 is a value like the others and stays
// distinct from it.
std::optional<std::uint64_t> opt_u64(const py::handle& v, const char* name) {
  if (v.is_none()) return std::nullopt;
  return unsigned_arg(v, name, 64);
}

config::SearchHealthConfig health_arg(const py::handle& v, const char* name) {
  // Checked before the cast so that a wrong type is reported through refuse_arg with the expected
  // class name, not as pybind11's own cast error.
  if (!py::isinstance<PySearchHealthConfig>(v)) refuse_arg(v, name, "SearchHealthConfig");
  return v.cast<const PySearchHealthConfig&>().inner;
}

std::optional<config::SearchHealthConfig> opt_health_arg(const py::handle& v, const char* name) {
  if (v.is_none()) return std::nullopt;
  return health_arg(v, name);
}

}  // namespace

void register_search_config(py::module_& m) {
  // The docs below carry their own text signatures.
  py::options doc_options;
  // The option lasts as long as `doc_options` lives, so that object has to stay in scope until the
  // last def below.
  doc_options.disable_function_signatures();

  py::class_<PySearchConfig> search(m, "SearchConfig",
                                    "SearchConfig(timeout=10, health=None)\n--\n\n"
                                    "Search engine configuration (zuv-search integration).");
  py::class_<PySearchEngineConfig> engine(m, "SearchEngineConfig",
                                          "SearchEngineConfig(enabled=True, weight=1.0, timeout=None)\n--\n\n"
                                          "Configuration for a search engine.");
  py::class_<PySearchHealthConfig> health(m, "SearchHealthConfig",
                                          "SearchHealthConfig(max_failures=3, suspend_seconds=60)\n--\n\n"
                                          "Health monitor configuration for search engines.");

  // The arguments arrive as plain objects so that the helpers, not pybind11's casters, convert and
  // refuse them. They are converted in turn: with both wrong, `timeout` is the one reported.
  search.def(py::init([](const py::object& timeout, const py::object& health_value) {
               PySearchConfig c;
               c.inner.timeout = unsigned_arg(timeout, "timeout", 64);
               c.inner.health = opt_health_arg(health_value, "health");
               return c;
             }),
             py::arg("timeout") = 10, py::arg("health") = py::none());
  // Setters pass "value" as the argument name where the constructor passes the field's own name.
  settable(
      search, "timeout", [](const PySearchConfig& c) { return c.inner.timeout; },
      [](PySearchConfig& c, const py::object& v) { c.inner.timeout = unsigned_arg(v, "value", 64); });
  settable(
      search, "health",
      [](const PySearchConfig& c) -> py::object {
        if (!c.inner.health) return py::none();
        // The caller gets a fresh copy. `cfg.health.max_failures = 5` changes only that temporary;
        // to change the config, take the object, edit it and assign it back to `cfg.health`.
        return py::cast(PySearchHealthConfig{*c.inner.health});
      },
      [](PySearchConfig& c, const py::object& v) { c.inner.health = opt_health_arg(v, "value"); });
  search.def(
      "set_engine",
      [](PySearchConfig& c, const py::object& name, const py::object& config_value) {
        // Both arguments are checked before the map is touched, so a refused call leaves the
        // engines as they were.
        std::string n = str_arg(name, "name");
        if (!py::isinstance<PySearchEngineConfig>(config_value)) refuse_arg(config_value, "config", "SearchEngineConfig");
        // Inserts or overwrites: setting the same name twice keeps the later settings, and the
        // engine count goes up by one only.
        c.inner.engine[n] = config_value.cast<const PySearchEngineConfig&>().inner;
      },
      py::arg("name"), py::arg("config"), "set_engine($self, name, config)\n--\n\nSet engine configuration.");
  search.def(
      "get_engine",
      [](const PySearchConfig& c, const py::object& name) -> py::object {
        // Uses find rather than operator[], so that asking for an unknown name gives None and adds
        // no entry.
        auto it = c.inner.engine.find(str_arg(name, "name"));
        if (it == c.inner.engine.end()) return py::none();
        return py::cast(PySearchEngineConfig{it->second});
      },
      py::arg("name"), "get_engine($self, name)\n--\n\nGet engine configuration.");
  search.def(
      "engine_names",
      [](const PySearchConfig& c) {
        // The list is built anew on each call, in the map's iteration order; changing it does not
        // affect the config.
        py::list names;
        for (const auto& [name, _] : c.inner.engine) names.append(py::str(name));
        return names;
      },
      "engine_names($self)\n--\n\nGet all engine names.");
  search.def("__repr__", [](const PySearchConfig& c) {
    // Engines are shown as a count and health only as set or not. With timeout 10, two engines and
    // no health this gives `SearchConfig(timeout=10, engines=2, health=false)`.
    return fmt::format("SearchConfig(timeout={}, engines={}, health={})", c.inner.timeout, c.inner.engine.size(),
                       c.inner.health.has_value());
  });

  engine.def(py::init([](const py::object& enabled, const py::object& weight, const py::object& timeout) {
               PySearchEngineConfig c;
               c.inner.enabled = bool_arg(enabled, "enabled");
               c.inner.weight = float_arg(weight, "weight");
               c.inner.timeout = opt_u64(timeout, "timeout");
               return c;
             }),
             py::arg("enabled") = true, py::arg("weight") = 1.0, py::arg("timeout") = py::none());
  settable(
      engine, "enabled", [](const PySearchEngineConfig& c) { return c.inner.enabled; },
      [](PySearchEngineConfig& c, const py::object& v) { c.inner.enabled = bool_arg(v, "value"); });
  settable(
      engine, "weight", [](const PySearchEngineConfig& c) { return c.inner.weight; },
      [](PySearchEngineConfig& c, const py::object& v) { c.inner.weight = float_arg(v, "value"); });
  // The getter returns the optional itself; the caster from pybind11/stl.h turns an empty one into
  // None.
  settable(
      engine, "timeout", [](const PySearchEngineConfig& c) { return c.inner.timeout; },
      [](PySearchEngineConfig& c, const py::object& v) { c.inner.timeout = opt_u64(v, "value"); });
  engine.def("__repr__", [](const PySearchEngineConfig& c) {
    // With weight 1.0 and timeout 30 the text ends in `weight=1, timeout=Some(30)`; without a
    // timeout it ends in `timeout=None`.
    return fmt::format("SearchEngineConfig(enabled={}, weight={}, timeout={})", c.inner.enabled,
                       weight_text(c.inner.weight),
                       c.inner.timeout ? fmt::format("Some({})", *c.inner.timeout) : std::string("None"));
  });

  health.def(py::init([](const py::object& max_failures, const py::object& suspend_seconds) {
               PySearchHealthConfig c;
               // The cast narrows to the field's 32 bits and relies on the 32 passed to
               // unsigned_arg as the width; the two must change together, here and in the setter.
               c.inner.max_failures = static_cast<std::uint32_t>(unsigned_arg(max_failures, "max_failures", 32));
               c.inner.suspend_seconds = unsigned_arg(suspend_seconds, "suspend_seconds", 64);
               return c;
             }),
             py::arg("max_failures") = 3, py::arg("suspend_seconds") = 60);
  settable(
      health, "max_failures", [](const PySearchHealthConfig& c) { return c.inner.max_failures; },
      [](PySearchHealthConfig& c, const py::object& v) {
        c.inner.max_failures = static_cast<std::uint32_t>(unsigned_arg(v, "value", 32));
      });
  settable(
      health, "suspend_seconds", [](const PySearchHealthConfig& c) { return c.inner.suspend_seconds; },
      [](PySearchHealthConfig& c, const py::object& v) { c.inner.suspend_seconds = unsigned_arg(v, "value", 64); });
  health.def("__repr__", [](const PySearchHealthConfig& c) {
    // Built with the default arguments, the object prints as `SearchHealthConfig(max_failures=3,
    // suspend_seconds=60)`.
    return fmt::format("SearchHealthConfig(max_failures={}, suspend_seconds={})", c.inner.max_failures,
                       c.inner.suspend_seconds);
  });
}

}  // namespace zuv::py_module
