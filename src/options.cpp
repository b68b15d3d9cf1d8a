// SessionOptions: the Python bag of per-session settings and its conversion
// into core session options.
#include <pybind11/stl.h>

#include <fmt/format.h>

#include "classes.hpp"
#include "convert.hpp"
#include "platform/log.hpp"
#include "py_options.hpp"
#include "py_queue_config.hpp"
#include "skills/plugin.hpp"
#include "skills/skills.hpp"
#include "text.hpp"

namespace zuv::py_module {

namespace log = platform::log;

// Reads everything needed from the Python-facing options in one go. to_core works from the
// snapshot alone, so attributes assigned afterwards do not affect a conversion under way. The
// stores, provider and plugins may be any Python object, and this is where their classes are
// checked.
OptionsSnapshot snapshot_options(const PySessionOptions& options) {
  OptionsSnapshot snap;
  // Copies the OptionValues base of the options, which holds the plain settings. The members that
  // are Python objects belong to PySessionOptions itself and are translated one by one below.
  snap.values = static_cast<const OptionValues&>(options);
  // Objects of other classes mean nothing here and are ignored.
  if (py::isinstance<PyFileMemoryStore>(options.memory_store)) {
    snap.memory_dir = options.memory_store.cast<const PyFileMemoryStore&>().dir;
  }
  // One attribute serves both kinds of store, so at most one of file_store_dir and store is
  // filled, and to_core applies at most one of them.
  if (py::isinstance<PyFileSessionStore>(options.session_store)) {
    snap.file_store_dir = options.session_store.cast<const PyFileSessionStore&>().dir;
  } else if (py::isinstance<PyMemorySessionStore>(options.session_store)) {
    snap.store = options.session_store.cast<const PyMemorySessionStore&>().inner;
  }
  // Only the class of the provider counts; nothing is read from the object.
  snap.default_security = py::isinstance<PyDefaultSecurityProvider>(options.security_provider);
  for (const auto& p : options.plugins) {
    if (py::isinstance<PySkillPlugin>(p)) {
      const auto& plugin = p.cast<const PySkillPlugin&>();
      snap.plugins.emplace_back(PluginSpec{plugin.name, plugin.skills});
    } else {
      // An unknown plugin keeps its place as an empty entry, so that to_core can log one warning
      // for each when the options are used.
      snap.plugins.emplace_back(std::nullopt);
    }
  }
  snap.qlx_transport = qlx_transport_of(options.qlx_transport);
  return snap;
}

namespace {

// Registers the inline skills into the options' registry (made empty first
// when absent), so the built-in and directory skills stay beside them.
void add_inline_skills(agent_api::SessionOptions& o, const std::vector<InlineSkill>& inline_skills) {
  // A registry that is already there is added to in place. A new one is reached only through this
  // local until it is handed to the options at the end, which is why with_skill_registry is called
  // in both cases.
  auto registry = o.skill_registry ? o.skill_registry : skills::SkillRegistry::create();
  for (const auto& s : inline_skills) {
    // Builds the text of a skill file, with a header between the two "---" lines and then the
    // content, so inline skills go through the same parser as written ones. For add_persona the
    // header carries "kind: persona".
    auto parsed = skills::Skill::parse(fmt::format("---\nname: {}\nkind: {}\n---\n{}", s.name, s.kind, s.content));
    if (!parsed) {
      log::python_warning(fmt::format("failed to parse inline skill '{}' \u2014 skipping", s.name));
      // One skill that does not parse costs only itself; the rest of the list is still registered.
      continue;
    }
    registry->register_unchecked(std::make_shared<const skills::Skill>(std::move(*parsed)));
  }
  o = std::move(o).with_skill_registry(std::move(registry));
}

}  // namespace

// Starts from default core options and applies only what the snapshot has set, so an unset value
// leaves the core's default in force. The order matters for skills: the built-in and directory
// ones come before the inline ones, which join the registry found at that point.
agent_api::SessionOptions to_core(const OptionsSnapshot& snap) {
  const auto& v = snap.values;
  agent_api::SessionOptions o;
  // For the optional values the test is whether one was assigned, not what it is. A temperature of
  // 0.0 or a limit of 0 is therefore passed on, and only None or no assignment keeps the default.
  if (v.model) o.model = v.model;
  if (v.builtin_skills) o = std::move(o).with_builtin_skills();
  for (const auto& d : v.skill_dirs) o = std::move(o).with_skills_from_dir(d);
  for (const auto& d : v.agent_dirs) o = std::move(o).with_agent_dir(d);
  if (v.queue_config) o = std::move(o).with_queue_config(*v.queue_config);
  // The plain flags can only switch something on. False is the same as not set: it leaves the
  // core's value alone and does not force it off. This holds for planning, goal_tracking and
  // auto_save too.
  if (v.auto_compact) o.auto_compact = true;
  if (v.auto_compact_threshold) o = std::move(o).with_auto_compact_threshold(*v.auto_compact_threshold);
  if (snap.memory_dir) o.file_memory_dir = snap.memory_dir;
  if (snap.file_store_dir) o = std::move(o).with_file_session_store(*snap.file_store_dir);
  if (snap.store) o = std::move(o).with_session_store(snap.store);
  if (snap.default_security) o = std::move(o).with_default_security();
  for (const auto& p : snap.plugins) {
    if (!p) {
      log::python_warning("unknown plugin type \u2014 skipping");
      continue;
    }
    // The snapshot keeps only a name and skills for each plugin, so all of them are mounted with
    // the same version text.
    auto plugin = std::make_shared<plugin::SkillPlugin>(plugin::SkillPlugin(p->name, "1.0.0").with_skills(p->skills));
    o = std::move(o).with_plugin(std::move(plugin));
  }
  // The slots are handed over as soon as one of the four is set, and the others stay empty. An
  // empty string counts as set.
  if (v.role || v.guidelines || v.response_style || v.extra) {
    prompts::SystemPromptSlots slots;
    slots.role = v.role;
    slots.guidelines = v.guidelines;
    slots.response_style = v.response_style;
    slots.extra = v.extra;
    o = std::move(o).with_prompt_slots(std::move(slots));
  }
  if (!v.inline_skills.empty()) add_inline_skills(o, v.inline_skills);
  if (v.max_tool_rounds) o.max_tool_rounds = v.max_tool_rounds;
  if (v.planning) o.planning_mode = prompts::PlanningMode::Enabled;
  if (v.goal_tracking) o.goal_tracking = true;
  if (v.max_parse_retries) o.max_parse_retries = v.max_parse_retries;
  if (v.tool_timeout_ms) o.tool_timeout_ms = v.tool_timeout_ms;
  if (v.circuit_breaker_threshold) o.circuit_breaker_threshold = v.circuit_breaker_threshold;
  if (v.temperature) o.temperature = v.temperature;
  if (v.thinking_budget) o.thinking_budget = v.thinking_budget;
  // Unlike the plain flags this is an optional bool, so the test asks whether a choice was made.
  // An explicit False gets through and turns continuation off.
  if (v.continuation_enabled) o.continuation_enabled = v.continuation_enabled;
  if (v.max_continuation_turns) o.max_continuation_turns = v.max_continuation_turns;
  if (v.session_id) o.session_id = v.session_id;
  if (v.auto_save) o.auto_save = true;
  if (snap.qlx_transport) {
    // create_qlx_executor may return nothing, and then the options keep the hook executor setting
    // they had.
    if (auto executor = create_qlx_executor(*snap.qlx_transport)) o = std::move(o).with_hook_executor(std::move(executor));
  }
  return o;
}

namespace {

using O = PySessionOptions;

// Every attribute of SessionOptions is defined through this helper, directly or by way of the
// typed ones below, so that forbid_delete is applied to each. An attribute added with def_property
// alone would miss it.
template <class Get, class Set>
void property(py::class_<O>& cls, const char* name, Get get, Set set, const char* doc) {
  cls.def_property(name, get, set, doc);
  forbid_delete(cls, name);
}

// The attribute holds any object or None, returned as assigned.
void object_property(py::class_<O>& cls, const char* name, py::object O::*member, const char* doc) {
  property(
      cls, name, [member](const O& o) { return o.*member; }, [member](O& o, py::object v) { o.*member = std::move(v); },
      doc);
}

// The member pointer is captured by value, so the lambdas stay valid after this function returns.
// The setters take a py::object and convert it themselves; "value" is the argument name their
// errors show.
void str_property(py::class_<O>& cls, const char* name, std::optional<std::string> OptionValues::*member,
                  const char* doc) {
  property(
      cls, name, [member](const O& o) { return o.*member; },
      [member](O& o, const py::object& v) { o.*member = opt_str_arg(v, "value"); }, doc);
}

void bool_property(py::class_<O>& cls, const char* name, bool OptionValues::*member, const char* doc) {
  property(
      cls, name, [member](const O& o) { return o.*member; },
      [member](O& o, const py::object& v) { o.*member = bool_arg(v, "value"); }, doc);
}

// None clears the setting, which brings the core's default back. The width asked of unsigned_arg
// is that of the member, 32 for a four-byte type and 64 for an eight-byte one, and has to match
// the type in the cast.
template <class T>
void unsigned_property(py::class_<O>& cls, const char* name, std::optional<T> OptionValues::*member, const char* doc) {
  property(
      cls, name, [member](const O& o) { return o.*member; },
      [member](O& o, const py::object& v) {
        if (v.is_none()) (o.*member).reset();
        else o.*member = static_cast<T>(unsigned_arg(v, "value", sizeof(T) * 8));
      },
      doc);
}

void float_property(py::class_<O>& cls, const char* name, std::optional<float> OptionValues::*member, const char* doc) {
  property(
      cls, name, [member](const O& o) { return o.*member; },
      [member](O& o, const py::object& v) {
        if (v.is_none()) (o.*member).reset();
        else o.*member = static_cast<float>(float_arg(v, "value"));
      },
      doc);
}

// The getter builds a new list on each read. Appending to options.skill_dirs therefore changes
// only that temporary list; to change the setting, a whole list has to be assigned.
void dirs_property(py::class_<O>& cls, const char* name, std::vector<std::string> OptionValues::*member,
                   const char* doc) {
  property(
      cls, name, [member](const O& o) { return py::cast(o.*member); },
      [member](O& o, const py::object& v) { o.*member = str_list_arg(v, "value"); }, doc);
}

std::string some_or_none(bool present) { return present ? "Some(...)" : "None"; }

}  // namespace

void register_session_options(py::module_& m) {
  // The docs below carry their own text signatures.
  py::options doc_options;
  // CPython takes the text signature from a docstring whose first line is the signature, followed
  // by "--" and a blank line. A signature line added by pybind11 would come first and spoil that.
  // The setting lasts as long as doc_options, that is, to the end of this function.
  doc_options.disable_function_signatures();

  py::class_<O> cls(m, "SessionOptions",
                    "SessionOptions()\n--\n\n"
                    "Per-session configuration options.\n\nPass to `agent.session(workspace, options)` to override "
                    "defaults.");
  cls.def(py::init<>());
  str_property(cls, "model", &O::model, "Override the agent's default model, \"provider/model\".");
  bool_property(cls, "builtin_skills", &O::builtin_skills, "Enable the built-in skills.");
  dirs_property(cls, "skill_dirs", &O::skill_dirs, "Extra directories to scan for skill files.");
  dirs_property(cls, "agent_dirs", &O::agent_dirs, "Extra directories to scan for agent files.");
  property(
      cls, "queue_config",
      [](const O& o) -> py::object {
        // Reading gives a new object holding a copy of the settings, and assigning copies them in
        // again. A change made to the object that was read takes effect only once it is assigned
        // back.
        if (!o.queue_config) return py::none();
        return py::cast(PySessionQueueConfig{*o.queue_config});
      },
      [](O& o, const py::object& v) {
        if (v.is_none()) o.queue_config.reset();
        else if (py::isinstance<PySessionQueueConfig>(v)) o.queue_config = v.cast<const PySessionQueueConfig&>().inner;
        else refuse_arg(v, "value", "SessionQueueConfig");
      },
      "Queue settings for lane-based tool execution.");
  bool_property(cls, "auto_compact", &O::auto_compact, "Enable compaction when the context window fills up.");
  float_property(cls, "auto_compact_threshold", &O::auto_compact_threshold,
                 "Context usage (0.0 to 1.0) that triggers compaction.");
  // The setter takes an object of any class without complaint. snapshot_options later ignores one
  // it does not recognise, so a wrong class leaves the session without that store and raises
  // nothing.
  object_property(cls, "memory_store", &O::memory_store, "Long-term memory store: FileMemoryStore.");
  object_property(cls, "session_store", &O::session_store,
                  "Session persistence store: FileSessionStore (disk) or MemorySessionStore (ephemeral).");
  object_property(cls, "security_provider", &O::security_provider,
                  "Security provider: DefaultSecurityProvider enables taint tracking and output sanitisation.");
  // As with the directory lists, reading returns a new list, though its items are the same plugin
  // objects. Their classes are looked at only in snapshot_options.
  property(
      cls, "plugins", [](const O& o) { return py::cast(o.plugins); },
      [](O& o, const py::object& v) { o.plugins = object_list_arg(v, "value"); },
      "Plugins to mount onto the session, such as SkillPlugin.");
  str_property(cls, "role", &O::role, "Custom role or identity placed before the core agentic prompt.");
  str_property(cls, "guidelines", &O::guidelines, "Custom coding guidelines appended after the core prompt.");
  str_property(cls, "response_style", &O::response_style,
               "Custom response style replacing the default response-format section.");
  str_property(cls, "extra", &O::extra, "Freeform extra instructions appended at the end.");
  unsigned_property(cls, "max_tool_rounds", &O::max_tool_rounds, "Override the maximum number of tool-call rounds.");
  bool_property(cls, "planning", &O::planning, "Enable planning mode.");
  bool_property(cls, "goal_tracking", &O::goal_tracking, "Enable goal tracking.");
  unsigned_property(cls, "max_parse_retries", &O::max_parse_retries,
                    "Maximum consecutive parse errors before abort (default 2).");
  unsigned_property(cls, "tool_timeout_ms", &O::tool_timeout_ms, "Per-tool execution timeout in milliseconds.");
  unsigned_property(cls, "circuit_breaker_threshold", &O::circuit_breaker_threshold,
                    "Maximum LLM API failures before abort (default 3).");
  float_property(cls, "temperature", &O::temperature,
                 "Sampling temperature (0.0 to 1.0); applied only when model is set.");
  unsigned_property(cls, "thinking_budget", &O::thinking_budget,
                    "Extended-thinking token budget; applied only when model is set.");
  // Written out by hand because it has three states: None for the core's default, True and False.
  // bool_property handles only a plain bool and could not tell False from unset.
  property(
      cls, "continuation_enabled", [](const O& o) { return o.continuation_enabled; },
      [](O& o, const py::object& v) {
        if (v.is_none()) o.continuation_enabled.reset();
        else o.continuation_enabled = bool_arg(v, "value");
      },
      "Enable or disable continuation injection (default enabled).");
  unsigned_property(cls, "max_continuation_turns", &O::max_continuation_turns,
                    "Maximum continuation injections per execution (default 3).");
  str_property(cls, "session_id", &O::session_id,
               "The session's id; generated when unset. Set it to save and resume a session by name.");
  bool_property(cls, "auto_save", &O::auto_save, "Save the session after each turn.");
  object_property(cls, "qlx_transport", &O::qlx_transport,
                  "Harness transport for external supervision over the QLX protocol.");

  // Only stores the text; parsing waits until to_core, so content that cannot be parsed shows up
  // there as a logged warning and not as an exception here. Both arguments are converted before
  // the push, so a bad one adds nothing.
  cls.def(
      "add_instruction",
      [](O& o, const py::object& name, const py::object& content) {
        std::string n = str_arg(name, "name");
        std::string c = str_arg(content, "content");
        o.inline_skills.push_back({std::move(n), "instruction", std::move(c)});
      },
      py::arg("name"), py::arg("content"),
      "add_instruction($self, name, content)\n--\n\n"
      "Register an instruction skill programmatically.\n\n"
      "Instructions are injected into the system prompt at session start. Use this for\n"
      "simple, one-off guidance instead of writing skill files.\n\n"
      "Args:\n"
      "    name: Unique skill name (kebab-case recommended).\n"
      "    content: Markdown describing the instruction.");
  // Differs from add_instruction only in the kind. Both fill the same list, so instructions and
  // personas reach the registry in the order of the calls.
  cls.def(
      "add_persona",
      [](O& o, const py::object& name, const py::object& content) {
        std::string n = str_arg(name, "name");
        std::string c = str_arg(content, "content");
        o.inline_skills.push_back({std::move(n), "persona", std::move(c)});
      },
      py::arg("name"), py::arg("content"),
      "add_persona($self, name, content)\n--\n\n"
      "Register a persona skill programmatically.\n\n"
      "Personas replace the default role section of the system prompt. Only one persona\n"
      "is active at a time; the last registered one wins.\n\n"
      "Args:\n"
      "    name: Unique skill name (kebab-case recommended).\n"
      "    content: Markdown describing the persona.");
  // The stores, provider and transport show only whether they are set, so no
  // path, token or header of theirs reaches the text.
  cls.def("__repr__", [](const O& o) {
    // The flags are C++ bools formatted by fmt, so they read "true" and "false" and not Python's
    // "True" and "False". Inline skills appear only as a count, including any that will later fail
    // to parse.
    return fmt::format(
        "SessionOptions(model={}, builtin_skills={}, queue_config={}, auto_compact={}, memory_store={}, "
        "session_store={}, security_provider={}, inline_skills={})",
        o.model ? "Some(" + quoted_literal(*o.model) + ")" : std::string("None"), o.builtin_skills,
        some_or_none(o.queue_config.has_value()), o.auto_compact, some_or_none(!o.memory_store.is_none()),
        some_or_none(!o.session_store.is_none()), some_or_none(!o.security_provider.is_none()),
        o.inline_skills.size());
  });
}

}  // namespace zuv::py_module
