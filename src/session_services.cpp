// Session services besides the conversation: the memory operations, slash
// commands implemented in Python, and scheduled prompts. They are added to the
// Session class that session.cpp defines.
#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "classes.hpp"
#include "agent_memory/agent_memory.hpp"
#include "base/base.hpp"
#include "convert.hpp"
#include "memory/memory_json.hpp"
#include "platform/json/json.hpp"
#include "py_callback.hpp"
#include "python_gate.hpp"
#include "runtime.hpp"
#include "session/session.hpp"
#include "session_handle.hpp"
#include "value_classes.hpp"

namespace zuv::py_module {

namespace {

// ---- memory ------------------------------------------------------------------

// The session's memory, which the session keeps while the Python call holds it.
memory::AgentMemory* memory_of(const PySession& s) {
  memory::AgentMemory* m = s.inner->config().memory.get();
  // This check runs before memory_call(), so its message carries none of the "Recall failed: "
  // style prefixes, and the operations below need no null check of their own.
  if (!m) throw std::runtime_error("Memory not configured for this session");
  return m;
}

// Runs one memory operation with the interpreter lock released; a failure
// raises RuntimeError with `prefix` and the error's own message.
template <class F>
auto memory_call(const char* prefix, F&& fn) -> decltype(fn()) {
  // The failure leaves the unlocked section as plain text. It is thrown as a new RuntimeError only
  // after wait_released() has returned, so nothing about the error is raised from inside the wait.
  std::optional<std::string> failure;
  using R = decltype(fn());
  // An optional cannot hold void, so a void operation reports `true` for done. The optional is
  // empty only when the operation threw. For example, clear_working() gives an engaged
  // optional<bool>, and stats() gives an optional of its own result type.
  auto guarded = [&]() -> std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        return true;
      } else {
        return fn();
      }
    } catch (const std::exception& e) {
      // Only exceptions derived from std::exception become a prefixed message; anything else
      // passes through to wait_released() unchanged.
      failure = error_message(e);
      return std::nullopt;
    }
  };
  auto out = wait_released(guarded);
  // This must come before `*out` is read, because `out` is empty whenever `failure` is set. With
  // the prefix "Recall failed: " and the message "disk full", Python sees "Recall failed: disk
  // full"; with an empty prefix it sees "disk full" alone.
  if (failure) throw std::runtime_error(prefix + *failure);
  if constexpr (!std::is_void_v<R>) return std::move(*out);
}

// A core value as Python sees it: JSON text through the interpreter's json
// module, which must give a list (or a dict for `want_dict`).
template <class T>
py::object crossed(const T& value, bool want_dict) {
  // The callers pass the finished result of memory_call(), so the interpreter lock is held again
  // here, as building Python objects requires.
  std::string text;
  try {
    text = json::to_string(value);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("Serialization error: ") + e.what());
  }
  py::object v = json_to_py(text);
  // The shape is checked because the callers promise a list or a dict in their docs. If the
  // statistics came out as a JSON array, the error would read "Unexpected result: 'list' object
  // cannot be converted to 'PyDict'".
  const bool fits = want_dict ? py::isinstance<py::dict>(v) : py::isinstance<py::list>(v);
  if (!fits) {
    throw std::runtime_error(std::string("Unexpected result: '") + Py_TYPE(v.ptr())->tp_name +
                             "' object cannot be converted to '" + (want_dict ? "PyDict" : "PyList") + "'");
  }
  return v;
}

// The bit width passed on is that of std::size_t, 8 * 8 = 64 on a 64-bit build, so that the range
// asked for and the target of the cast agree.
std::size_t limit_arg(const py::handle& v) {
  return static_cast<std::size_t>(unsigned_arg(v, "limit", sizeof(std::size_t) * 8));
}

// The methods with arguments share one order: they turn the Python arguments into C++ values, look
// up the memory, then run the operation unlocked. A bad argument is therefore reported even when
// the session has no memory. The lambdas may capture the locals by reference because memory_call()
// returns only once the operation is over.
void register_memory(py::class_<PySession>& cls) {
  // This is the one memory member that does not go through memory_of(), so it answers False where
  // the others raise.
  cls.def_property_readonly(
      "has_memory", [](const PySession& s) { return static_cast<bool>(s.inner->config().memory); },
      "Check if memory is configured for this session.");
  cls.def(
      "remember_success",
      [](const PySession& s, const py::object& task, const py::object& tools, const py::object& result) {
        // The arguments are copied into C++ strings while the interpreter lock is held; the
        // operation below runs without it and must not touch a Python object.
        std::string t = str_arg(task, "task");
        std::vector<std::string> names = str_list_arg(tools, "tools");
        std::string r = str_arg(result, "result");
        auto m = memory_of(s);
        memory_call("Remember failed: ", [&] { m->remember_success(t, names, r); });
      },
      py::arg("task"), py::arg("tools"), py::arg("result"),
      "remember_success($self, task, tools, result)\n--\n\nRemember a successful task execution.\n\nArgs:\n"
      "    task: The task that was performed\n    tools: Names of the tools used\n    result: What came of it");
  cls.def(
      "remember_failure",
      [](const PySession& s, const py::object& task, const py::object& error, const py::object& tools) {
        // The tools come last here but second in remember_success(), which matters to callers that
        // pass arguments by position. Both methods report failures under the same prefix.
        std::string t = str_arg(task, "task");
        std::string e = str_arg(error, "error");
        std::vector<std::string> names = str_list_arg(tools, "tools");
        auto m = memory_of(s);
        memory_call("Remember failed: ", [&] { m->remember_failure(t, e, names); });
      },
      py::arg("task"), py::arg("error"), py::arg("tools"),
      "remember_failure($self, task, error, tools)\n--\n\nRemember a failed task execution.\n\nArgs:\n"
      "    task: The task that was attempted\n    error: What went wrong\n    tools: Names of the tools tried");
  cls.def(
      "recall_similar",
      [](const PySession& s, const py::object& query, const py::object& limit) {
        std::string q = str_arg(query, "query");
        std::size_t n = limit_arg(limit);
        auto m = memory_of(s);
        // The inner call finishes the unlocked recall before crossed() starts on its result, so a
        // recall error and a conversion error keep separate messages.
        return crossed(memory_call("Recall failed: ", [&] { return m->recall_similar(q, n); }), false);
      },
      py::arg("query"), py::arg("limit") = 5,
      "recall_similar($self, query, limit=5)\n--\n\nRecall memories similar to a query.\n\nArgs:\n"
      "    query: Text to match\n    limit: Most items to return\n\nReturns:\n    A list of memory item dicts");
  cls.def(
      "recall_by_tags",
      [](const PySession& s, const py::object& tags, const py::object& limit) {
        std::vector<std::string> t = str_list_arg(tags, "tags");
        std::size_t n = limit_arg(limit);
        auto m = memory_of(s);
        return crossed(memory_call("Recall failed: ", [&] { return m->recall_by_tags(t, n); }), false);
      },
      py::arg("tags"), py::arg("limit") = 10,
      "recall_by_tags($self, tags, limit=10)\n--\n\nRecall memories by tags.\n\nArgs:\n"
      "    tags: Tags to match\n    limit: Most items to return\n\nReturns:\n    A list of memory item dicts");
  cls.def(
      "memory_recent",
      [](const PySession& s, const py::object& limit) {
        std::size_t n = limit_arg(limit);
        auto m = memory_of(s);
        return crossed(memory_call("Recall failed: ", [&] { return m->get_recent(n); }), false);
      },
      py::arg("limit") = 10,
      "memory_recent($self, limit=10)\n--\n\nGet recent memory items.\n\nArgs:\n"
      "    limit: Most items to return\n\nReturns:\n    A list of memory item dicts, newest first");
  cls.def(
      "memory_stats",
      [](const PySession& s) {
        auto m = memory_of(s);
        // The statistics are the one result here that crosses as a dict; the item queries all pass
        // `false` for a list.
        return crossed(memory_call("Stats failed: ", [&] { return m->stats(); }), true);
      },
      "memory_stats($self)\n--\n\nGet memory statistics.\n\nReturns:\n"
      "    A dict with long_term_count, short_term_count and working_count");
  cls.def(
      "get_working",
      [](const PySession& s) {
        auto m = memory_of(s);
        return crossed(memory_call("", [&] { return m->get_working(); }), false);
      },
      "get_working($self)\n--\n\nGet current working memory items.");
  cls.def(
      "clear_working",
      [](const PySession& s) {
        auto m = memory_of(s);
        memory_call("", [&] { m->clear_working(); });
      },
      "clear_working($self)\n--\n\nClear working memory.");
  cls.def(
      "get_short_term",
      [](const PySession& s) {
        auto m = memory_of(s);
        return crossed(memory_call("", [&] { return m->get_short_term(); }), false);
      },
      "get_short_term($self)\n--\n\nGet current short-term memory items.\n\nReturns:\n"
      "    A list of memory item dicts, oldest first");
  cls.def(
      "clear_short_term",
      [](const PySession& s) {
        auto m = memory_of(s);
        memory_call("", [&] { m->clear_short_term(); });
      },
      "clear_short_term($self)\n--\n\nClear short-term memory for this session.");
}

// ---- slash commands ------------------------------------------------------------

// A command whose body is a Python callable: handler(args, ctx) -> str. The
// registry calls it on the dispatching thread, holding none of its locks, so
// the handler may list or register the session's commands itself.
class PySlashCommand final : public commands::SlashCommand {
 public:
  // release() hands over the reference that the py::object held, so no count changes here. The
  // member is a raw pointer because a py::object would drop its reference on whichever thread
  // destroys the command, with or without the interpreter lock.
  PySlashCommand(std::string name, std::string description, py::object handler)
      : name_(std::move(name)), description_(std::move(description)), handler_(handler.release().ptr()) {}
  // The last reference may go on a core thread: the handler is handed back
  // to the interpreter from there.
  ~PySlashCommand() override { release_reference(handler_); }
  // A copy would hold the same single reference and release it a second time.
  PySlashCommand(const PySlashCommand&) = delete;
  PySlashCommand& operator=(const PySlashCommand&) = delete;

  // These two read only C++ strings, so they can be called without the interpreter lock.
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }

  // A Python failure does not leave as an exception: it becomes an answer that starts with
  // "Command error: ". The steps are to take the interpreter lock, build the ctx dict, call the
  // handler and check that it answered text.
  commands::CommandOutput execute(const std::string& args, const commands::CommandContext& ctx) override {
    // The optional lets the lock be taken inside the `try` and still be held until the method
    // returns. It is declared before `context` and `out`, so those drop their references first,
    // while the lock is still held.
    std::optional<PythonLock> lock;
    try {
      lock.emplace();
    } catch (const InterpreterExiting& e) {
      // The lock was not obtained, so this path uses the C++ exception's text and touches no
      // Python object.
      return commands::CommandOutput::text_only(std::string("Command error: ") + e.what());
    }
    Ref context = context_dict(ctx);
    // When the dict could not be built the handler is not called, and the Python error that
    // context_dict() left set is the one reported below. The temporary holding the argument text
    // lives until the call has returned.
    Ref out = context ? callback::call(handler_, {callback::text(args).get(), context.get()}) : Ref();
    if (!out) return commands::CommandOutput::text_only("Command error: " + callback::take_error(false));
    // Only a str is accepted, with no conversion through str(). A handler that ends without a
    // return statement answers None and gets this message.
    if (!PyUnicode_Check(out.get())) {
      return commands::CommandOutput::text_only("Command error: TypeError: '" + callback::type_name(out.get()) +
                                                "' object cannot be converted to 'PyString'");
    }
    if (auto text = callback::utf8(out.get())) return commands::CommandOutput::text_only(std::move(*text));
    return commands::CommandOutput::text_only("Command error: UnicodeEncodeError: the answer is not valid text");
  }

 private:
  // The handler's ctx dict; empty with the error set on failure.
  static Ref context_dict(const commands::CommandContext& ctx) {
    Ref d(PyDict_New());
    Ref names(PyList_New(0));
    if (!d || !names) return {};
    for (const auto& n : ctx.tool_names) {
      Ref name = callback::text(n);
      // PyList_Append takes a reference of its own, so `name` lets go of its reference at the end
      // of each turn.
      if (!name || PyList_Append(names.get(), name.get()) != 0) return {};
    }
    // The values are created together and checked one by one in the loop below, where an empty Ref
    // means its creation failed. PyDict_SetItemString does not take over a reference, so the array
    // keeps its own and releases them on return.
    const std::pair<const char*, Ref> items[] = {
        {"session_id", callback::text(ctx.session_id)},
        {"workspace", callback::text(ctx.workspace)},
        {"model", callback::text(ctx.model)},
        {"history_len", Ref(PyLong_FromUnsignedLongLong(ctx.history_len))},
        {"total_tokens", Ref(PyLong_FromUnsignedLongLong(ctx.total_tokens))},
        {"total_cost", Ref(PyFloat_FromDouble(ctx.total_cost))},
        {"tool_names", std::move(names)},
    };
    for (const auto& [key, value] : items)
      if (!value || PyDict_SetItemString(d.get(), key, value.get()) != 0) return {};
    return d;
  }

  std::string name_;
  std::string description_;
  // One owned reference, held from construction until the destructor hands it back.
  PyObject* handler_;
};

void register_session_commands(py::class_<PySession>& cls) {
  cls.def(
      "list_commands",
      [](const PySession& s) {
        // The rows are a C++ copy of the registry's list, so building the dicts below is
        // unaffected by commands registered later.
        std::vector<commands::CommandInfo> rows = s.inner->registries().command_registry()->list_full();
        py::list out;
        for (const auto& r : rows) {
          py::dict d;
          d["name"] = py::str(r.name);
          d["description"] = py::str(r.description);
          // Both branches are wrapped in py::object because the conditional needs one common type;
          // a command without usage text shows None.
          d["usage"] = r.usage ? py::object(py::str(*r.usage)) : py::object(py::none());
          out.append(d);
        }
        return out;
      },
      "list_commands($self)\n--\n\nList all registered slash commands.\n\nReturns:\n"
      "    A list of dicts with name, description and usage, sorted by name");
  cls.def(
      "register_command",
      [](const PySession& s, const py::object& name, const py::object& description, py::object handler) {
        std::string n = str_arg(name, "name");
        std::string d = str_arg(description, "description");
        // The handler is stored as given. One that cannot be called is not refused here but shows
        // up as a "Command error: " answer when the command runs.
        s.inner->registries().register_command(std::make_shared<PySlashCommand>(std::move(n), std::move(d), std::move(handler)));
      },
      py::arg("name"), py::arg("description"), py::arg("handler"),
      "register_command($self, name, description, handler)\n--\n\nRegister a custom slash command with a Python "
      "callback.\n\nArgs:\n    name: The command's name, without the slash\n    description: Shown by /help\n"
      "    handler: Called as handler(args, ctx) and answering the output text; ctx is a dict with session_id,\n"
      "        workspace, model, history_len, total_tokens, total_cost and tool_names");
}

// ---- scheduled prompts ---------------------------------------------------------

void register_scheduled_prompts(py::class_<PySession>& cls) {
  cls.def(
      "schedule_task",
      [](const PySession& s, const py::object& prompt, const py::object& interval_secs) {
        std::string p = str_arg(prompt, "prompt");
        std::uint64_t secs = unsigned_arg(interval_secs, "interval_secs", 64);
        // The `try` covers both the conversion of the interval and the creation of the task, so a
        // failure of either reaches Python as a RuntimeError. The argument conversions stay
        // outside and keep their own exception types.
        try {
          return s.inner->cron_scheduler().create_task(p, scheduler::interval_of_secs(secs), true);
        } catch (const std::exception& e) {
          throw std::runtime_error(error_message(e));
        }
      },
      py::arg("prompt"), py::arg("interval_secs"),
      "schedule_task($self, prompt, interval_secs)\n--\n\nSchedule a recurring prompt to fire at a given "
      "interval.\n\nThe prompt runs at the end of a later send once it has fallen due.\n\nArgs:\n"
      "    prompt: The prompt to send\n    interval_secs: Seconds between fires (0: at every pass of the "
      "one-second ticker; at most 9223372036)\n\nReturns:\n"
      "    The task id (8 hexadecimal characters)");
  cls.def(
      "list_scheduled_tasks",
      [](const PySession& s) {
        py::list out;
        // Each dict is a snapshot: its fire count and remaining seconds do not change as the task
        // goes on firing, so a caller has to list again to see progress.
        for (const auto& t : s.inner->cron_scheduler().list_tasks()) {
          py::dict d;
          d["id"] = py::str(t.id);
          d["prompt"] = py::str(t.prompt);
          d["interval_secs"] = py::int_(t.interval_secs);
          d["recurring"] = py::bool_(t.recurring);
          d["fire_count"] = py::int_(t.fire_count);
          d["next_fire_in_secs"] = py::int_(t.next_fire_in_secs);
          out.append(d);
        }
        return out;
      },
      "list_scheduled_tasks($self)\n--\n\nList all active scheduled tasks for this session.\n\nReturns:\n"
      "    A list of dicts with id, prompt, interval_secs, recurring, fire_count and next_fire_in_secs");
  cls.def(
      "cancel_scheduled_task",
      [](const PySession& s, const py::object& task_id) {
        return s.inner->cron_scheduler().cancel_task(str_arg(task_id, "task_id"));
      },
      py::arg("task_id"),
      "cancel_scheduled_task($self, task_id)\n--\n\nCancel a scheduled task by ID.\n\nReturns:\n"
      "    True when a task was removed");
}

}  // namespace

// The module must already have its Session attribute, since the lookup below raises otherwise; the
// class itself has to be registered first.
void register_session_services(py::module_& m) {
  py::options doc_options;
  // The docs below begin with their own signature line followed by "--", which Python reads as the
  // text signature; a signature generated by pybind11 in front would spoil that. The setting ends
  // with `doc_options`, at the end of this function.
  doc_options.disable_function_signatures();
  // This wraps the existing type with a new reference. Constructing a second py::class_ for
  // PySession would fail, because pybind11 allows one registration per C++ type.
  auto cls = py::reinterpret_borrow<py::class_<PySession>>(m.attr("Session"));
  register_memory(cls);
  register_session_commands(cls);
  register_scheduled_prompts(cls);
}

}  // namespace zuv::py_module
