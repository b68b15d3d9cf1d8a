// The task, progress and idle data classes: plain values held on the Python
// side (TaskId .. EpisodicEntry). Only TaskId and TaskTokenUsage can be built
// from Python; every getter hands out a copy.
#include <pybind11/stl.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "classes.hpp"
#include "convert.hpp"
#include "float_text.hpp"
#include "session/session.hpp"
#include "text.hpp"
#include "value_classes.hpp"

namespace zuv::py_module {

namespace {

// The one text class here that is both comparable and hashable: __eq__ and __hash__ both read id,
// so equal ids hash alike and a TaskId can serve as a dict key.
struct PyTaskId {
  std::string id;
};
// Only name shows in __str__; data appears in __repr__, through optional_literal.
struct PyTaskType {
  std::string name;
  std::optional<std::string> data;
};
struct PyTaskStatus {
  std::string status;
};
// output reaches Python as None when the optional is empty.
struct PyTaskResult {
  std::string task_id;
  std::optional<std::string> output;
  std::uint64_t duration_ms = 0;
};
// Holds its kind and status by value, so a Task depends on no other object and can be copied
// freely. The optional members read as None from Python when empty.
struct PyTask {
  std::string id;
  PyTaskType kind;
  PyTaskStatus status;
  std::string description;
  std::optional<std::string> tool_use_id;
  std::optional<std::string> parent_id;
  std::vector<std::string> child_ids;
  std::optional<std::string> error;
};
struct PyTaskTokenUsage {
  std::uint64_t input_tokens = 0, output_tokens = 0, cache_read_tokens = 0, cache_write_tokens = 0;
  // Four 64-bit counts can add up past 2^64: the sum is kept exact.
  unsigned __int128 total() const {
    // Casting the first operand is enough: + groups from the left, so each later count is widened
    // before it is added. Two counts of 2^64 - 1 give 2^65 - 2 here; in 64 bits the sum would wrap
    // to 2^64 - 2. Four such counts stay below 2^66, well inside 128 bits.
    return static_cast<unsigned __int128>(input_tokens) + output_tokens + cache_read_tokens + cache_write_tokens;
  }
};
struct PyToolActivity {
  std::string tool_name;
  std::string timestamp;
  std::string args_summary;
  bool success = false;
};
struct PyAgentProgress {
  // A std::map iterates in key order, so the dict built from it is filled in byte order of the
  // tool names.
  std::map<std::string, std::size_t> tool_counts;
  std::size_t total_tool_calls = 0;
  PyTaskTokenUsage token_usage;
  std::vector<PyToolActivity> recent_activities;
  std::uint64_t elapsed_ms = 0;
  bool running = false;
};
// Totals only. progress() builds a PyAgentProgress from these three values.
struct PyProgressTracker {
  std::size_t total_tool_calls = 0;
  PyTaskTokenUsage token_usage;
  std::uint64_t elapsed_ms = 0;
};
struct PyIdlePhase {
  std::string phase;
};
struct PyIdleToolCall {
  std::string name;
  std::string args_summary;
  bool success = false;
};
struct PyIdleTurn {
  std::string text;
  std::vector<PyIdleToolCall> tool_calls;
  std::vector<std::string> touched_files;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};
struct PyIdleTask {
  std::string id;
  PyIdlePhase phase;
  std::string reason;
  // Oldest turn first: recent_turns takes the tail of this list, so a new turn belongs at the end.
  std::vector<PyIdleTurn> turns;
  std::vector<std::string> touched_files;
  std::optional<std::string> error;
};
struct PyEpisodicEntry {
  std::string timestamp;
  std::string description;
  std::vector<std::string> related_files;
  // Kept in single precision; the getter widens it for Python, while __repr__ formats the float
  // itself.
  float importance = 0.0f;
};
struct PyMemoryUpdate {
  std::vector<std::string> semantic_facts;
  std::vector<PyEpisodicEntry> episodic_entries;
  std::vector<std::string> procedural_updates;
  std::uint64_t total_tokens = 0;
  std::uint64_t duration_ms = 0;
};

// Marks a present value with Some(...), so a text that happens to read None cannot be mistaken for
// a missing one.
std::string optional_literal(const std::optional<std::string>& v) {
  return v ? "Some(" + quoted_literal(*v) + ")" : "None";
}
// Cuts first and quotes second, so the limit applies to the raw text and the closing quote is
// never cut off.
std::string cut_literal(const std::string& text, std::size_t limit) { return quoted_literal(shorten_utf8(text, limit)); }
// The reprs show these lower-case words, not Python's True and False.
const char* bool_text(bool b) { return b ? "true" : "false"; }

// A read-only attribute answering a copy of the member.
template <class C, class M>
void copy_getter(py::class_<C>& cls, const char* name, M C::*member) {
  // The lambda returns M by value, and pybind11 turns vectors and maps into new Python lists and
  // dicts. Appending to task.child_ids therefore changes a list that only the caller holds, and
  // the next read starts again from the member.
  cls.def_property_readonly(name, [member](const C& c) { return M(c.*member); }, "");
}

// ==/!= between objects of the class by one text member; others are NotImplemented.
template <class C>
void text_equality(py::class_<C>& cls, std::string C::*member) {
  // NotImplemented lets Python ask the other operand and then fall back to identity, so comparing
  // a TaskId with a plain str ends as False instead of raising. Subclasses of the class pass the
  // isinstance test.
  cls.def("__eq__", [member](const C& self, const py::object& other) -> py::object {
    // Py_NotImplemented is a borrowed reference here, so reinterpret_borrow must add a count;
    // stealing it would give away a reference this code does not own.
    if (!py::isinstance<C>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(self.*member == other.cast<const C&>().*member);
  });
  // Uses the same type test and the same member as __eq__, so the two stay exact opposites for
  // objects of the class. A change to one must be made in the other.
  cls.def("__ne__", [member](const C& self, const py::object& other) -> py::object {
    if (!py::isinstance<C>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return py::bool_(self.*member != other.cast<const C&>().*member);
  });
}

// Reading Task.kind or Task.status creates a TaskType or TaskStatus object, which works only once
// those classes are registered. They are set up here beside Task for that reason.
void register_tasks(py::module_& m) {
  py::class_<PyTaskId> task_id(m, "TaskId", "TaskId(id)\n--\n\nUnique task identifier (8-char hex string in Python).");
  // Taking a py::object bypasses pybind11's own string conversion, so str_arg alone decides which
  // values are accepted and knows the argument's name.
  task_id.def(py::init([](const py::object& id) { return PyTaskId{str_arg(id, "id")}; }), py::arg("id"));
  text_equality(task_id, &PyTaskId::id);
  // Fixed across processes: SipHash-1-3 (keys zero) of the id and 0xFF.
  task_id.def("__hash__", [](const PyTaskId& t) {
    // Python hashes are signed, so the 64 bits are reinterpreted: 2^64 - 1 becomes -1, the case
    // the next line handles.
    auto h = static_cast<std::int64_t>(scheduler::siphash13(t.id + '\xFF'));
    // CPython reserves -1 as the error mark of its hash slot and replaces it by -2 itself. Doing
    // the same here makes a direct t.__hash__() call agree with hash(t).
    return h == -1 ? std::int64_t{-2} : h;
  });
  task_id.def("__str__", [](const PyTaskId& t) { return t.id; });
  task_id.def("__repr__", [](const PyTaskId& t) { return "TaskId('" + t.id + "')"; });

  py::class_<PyTaskStatus> status(m, "TaskStatus", "Task execution status.");
  no_constructor(status, "TaskStatus");
  text_equality(status, &PyTaskStatus::status);
  // Statuses compare by text but are not hashable: hash(status) raises TypeError, so str(status)
  // is what can go into a set or serve as a dict key.
  status.attr("__hash__") = py::none();
  status.def("__str__", [](const PyTaskStatus& s) { return s.status; });
  status.def("__repr__", [](const PyTaskStatus& s) { return "TaskStatus('" + s.status + "')"; });

  py::class_<PyTaskType> task_type(m, "TaskType", "Task type variants.");
  no_constructor(task_type, "TaskType");
  task_type.def("__str__", [](const PyTaskType& t) { return t.name; });
  task_type.def("__repr__", [](const PyTaskType& t) {
    return fmt::format("TaskType('{}', data={})", t.name, optional_literal(t.data));
  });

  py::class_<PyTask> task(m, "Task", "Base task with lifecycle management.");
  no_constructor(task, "Task");
  copy_getter(task, "id", &PyTask::id);
  copy_getter(task, "kind", &PyTask::kind);
  copy_getter(task, "status", &PyTask::status);
  copy_getter(task, "description", &PyTask::description);
  copy_getter(task, "tool_use_id", &PyTask::tool_use_id);
  copy_getter(task, "parent_id", &PyTask::parent_id);
  copy_getter(task, "child_ids", &PyTask::child_ids);
  copy_getter(task, "error", &PyTask::error);
  task.def("__repr__", [](const PyTask& t) {
    // Kind and status print as bare words; the description alone is quoted, after being cut to a
    // limit of 40.
    return fmt::format("Task(id='{}', type={}, status={}, description={})", t.id, t.kind.name, t.status.status,
                       cut_literal(t.description, 40));
  });
  py::class_<PyTaskResult> result(m, "TaskResult", "Result of a completed task.");
  no_constructor(result, "TaskResult");
  copy_getter(result, "task_id", &PyTaskResult::task_id);
  copy_getter(result, "output", &PyTaskResult::output);
  copy_getter(result, "duration_ms", &PyTaskResult::duration_ms);
  // The whole output goes into __str__, however long it is, while __repr__ leaves it out and shows
  // the duration instead.
  result.def("__str__", [](const PyTaskResult& r) {
    return fmt::format("TaskResult(task_id='{}', output={})", r.task_id, optional_literal(r.output));
  });
  result.def("__repr__", [](const PyTaskResult& r) {
    return fmt::format("TaskResult(task_id='{}', duration_ms={})", r.task_id, r.duration_ms);
  });
}

void register_progress(py::module_& m) {
  using U = PyTaskTokenUsage;
  py::class_<U> usage(m, "TaskTokenUsage",
                      "TaskTokenUsage(input_tokens=0, output_tokens=0, cache_read_tokens=0, cache_write_tokens=0)\n--\n\n"
                      "Token usage statistics for a task.");
  usage.def(py::init([](const py::object& in, const py::object& out, const py::object& read, const py::object& write) {
              // A braced list is evaluated from left to right, so the counts are converted in the
              // order of the arguments. They must also stay in the order of the struct's members,
              // since four values of one type would swap silently.
              return U{unsigned_arg(in, "input_tokens", 64), unsigned_arg(out, "output_tokens", 64),
                       unsigned_arg(read, "cache_read_tokens", 64), unsigned_arg(write, "cache_write_tokens", 64)};
            }),
            py::arg("input_tokens") = 0, py::arg("output_tokens") = 0, py::arg("cache_read_tokens") = 0,
            py::arg("cache_write_tokens") = 0);
  // One getter and setter pair serves four attributes. The init captures below copy name and
  // member, because C++17 does not let a lambda capture a structured binding by its plain name.
  // The names are string literals, so the stored pointers stay valid for the life of the module.
  for (auto [name, member] : {std::pair{"input_tokens", &U::input_tokens}, std::pair{"output_tokens", &U::output_tokens},
                              std::pair{"cache_read_tokens", &U::cache_read_tokens},
                              std::pair{"cache_write_tokens", &U::cache_write_tokens}}) {
    // The value is converted before the assignment, so a conversion that throws leaves the old
    // count in place. Setting a count on progress.token_usage changes only the copy that the
    // getter handed out, not the AgentProgress.
    usage.def_property(
        name, [member = member](const U& u) { return u.*member; },
        [member = member, name = name](U& u, const py::object& v) { u.*member = unsigned_arg(v, name, 64); }, "");
    forbid_delete(usage, name);
  }
  usage.def(
      "total",
      [](const U& u) {
        // The total may need more than 64 bits, so it travels as decimal digits: 2^65 - 2 is
        // passed as 36893488147419103230 and becomes a Python int of that size.
        const std::string digits = fmt::format("{}", u.total());
        // PyLong_FromString returns a new reference, which steal takes over; borrowing it would
        // leak one int per call.
        return py::reinterpret_steal<py::int_>(PyLong_FromString(digits.c_str(), nullptr, 10));
      },
      "total($self)\n--\n\nTotal tokens used.");
  usage.def("__repr__", [](const U& u) {
    // fmt prints the 128-bit total directly, so the text agrees with total() even past 2^64.
    return fmt::format("TaskTokenUsage(input={}, output={}, cache_read={}, cache_write={}, total={})", u.input_tokens,
                       u.output_tokens, u.cache_read_tokens, u.cache_write_tokens, u.total());
  });

  py::class_<PyToolActivity> activity(m, "ToolActivity", "Record of a single tool activity.");
  no_constructor(activity, "ToolActivity");
  copy_getter(activity, "tool_name", &PyToolActivity::tool_name);
  copy_getter(activity, "timestamp", &PyToolActivity::timestamp);
  copy_getter(activity, "args_summary", &PyToolActivity::args_summary);
  copy_getter(activity, "success", &PyToolActivity::success);
  activity.def("__repr__", [](const PyToolActivity& a) {
    return fmt::format("ToolActivity(tool='{}', success={}, args={})", a.tool_name, bool_text(a.success),
                       cut_literal(a.args_summary, 40));
  });

  py::class_<PyAgentProgress> progress(m, "AgentProgress", "Snapshot of agent execution progress.");
  no_constructor(progress, "AgentProgress");
  copy_getter(progress, "tool_counts", &PyAgentProgress::tool_counts);
  copy_getter(progress, "total_tool_calls", &PyAgentProgress::total_tool_calls);
  copy_getter(progress, "token_usage", &PyAgentProgress::token_usage);
  copy_getter(progress, "recent_activities", &PyAgentProgress::recent_activities);
  copy_getter(progress, "elapsed_ms", &PyAgentProgress::elapsed_ms);
  copy_getter(progress, "running", &PyAgentProgress::running);
  progress.def("__repr__", [](const PyAgentProgress& p) {
    // Prints the summed token count only; the breakdown is reached through token_usage.
    return fmt::format("AgentProgress(tool_calls={}, tokens={}, elapsed_ms={}, running={})", p.total_tool_calls,
                       p.token_usage.total(), p.elapsed_ms, bool_text(p.running));
  });

  py::class_<PyProgressTracker> tracker(m, "ProgressTracker",
                                        "Real-time progress tracker for agent execution.\n\n"
                                        "Note: ProgressTracker is owned by the Agent/Session internally.\n"
                                        "Use `session.get_progress()` to get a progress snapshot.");
  no_constructor(tracker, "ProgressTracker");
  copy_getter(tracker, "total_tool_calls", &PyProgressTracker::total_tool_calls);
  copy_getter(tracker, "token_usage", &PyProgressTracker::token_usage);
  copy_getter(tracker, "elapsed_ms", &PyProgressTracker::elapsed_ms);
  tracker.def(
      "progress",
      [](const PyProgressTracker& t) {
        // The tracker keeps no per-tool data, so tool_counts and recent_activities stay empty in
        // this snapshot. It is a separate value: later changes to the tracker do not show in it.
        PyAgentProgress p;
        p.total_tool_calls = t.total_tool_calls;
        p.token_usage = t.token_usage;
        p.elapsed_ms = t.elapsed_ms;
        p.running = true;
        return p;
      },
      "progress($self)\n--\n\nGet current progress snapshot.");
  tracker.def("__repr__", [](const PyProgressTracker& t) {
    return fmt::format("ProgressTracker(tool_calls={}, tokens={}, elapsed_ms={})", t.total_tool_calls,
                       t.token_usage.total(), t.elapsed_ms);
  });
}

// IdleTask and MemoryUpdate hand out phases, turns and entries, and a turn hands out tool calls,
// so the classes of these parts are registered here together with their holders.
void register_idle(py::module_& m) {
  py::class_<PyIdlePhase> phase(m, "IdlePhase", "Phase of an idle task.");
  no_constructor(phase, "IdlePhase");
  text_equality(phase, &PyIdlePhase::phase);
  // As with TaskStatus, comparison by text comes without hashing.
  phase.attr("__hash__") = py::none();
  phase.def("__str__", [](const PyIdlePhase& p) { return p.phase; });
  phase.def("__repr__", [](const PyIdlePhase& p) { return "IdlePhase('" + p.phase + "')"; });

  py::class_<PyIdleToolCall> call(m, "IdleToolCall", "Tool call recorded during an idle turn.");
  no_constructor(call, "IdleToolCall");
  copy_getter(call, "name", &PyIdleToolCall::name);
  copy_getter(call, "args_summary", &PyIdleToolCall::args_summary);
  copy_getter(call, "success", &PyIdleToolCall::success);
  call.def("__repr__", [](const PyIdleToolCall& c) {
    return fmt::format("IdleToolCall(name='{}', success={})", c.name, bool_text(c.success));
  });

  py::class_<PyIdleTurn> turn(m, "IdleTurn", "A single turn in idle execution.");
  no_constructor(turn, "IdleTurn");
  copy_getter(turn, "text", &PyIdleTurn::text);
  copy_getter(turn, "tool_calls", &PyIdleTurn::tool_calls);
  copy_getter(turn, "touched_files", &PyIdleTurn::touched_files);
  copy_getter(turn, "input_tokens", &PyIdleTurn::input_tokens);
  copy_getter(turn, "output_tokens", &PyIdleTurn::output_tokens);
  turn.def("__repr__", [](const PyIdleTurn& t) {
    // The text is cut to a limit of 30; the two lists appear as their lengths only.
    return fmt::format("IdleTurn(text={}, tool_calls={}, files={})", cut_literal(t.text, 30), t.tool_calls.size(),
                       t.touched_files.size());
  });

  py::class_<PyEpisodicEntry> entry(m, "EpisodicEntry", "Episodic memory entry from idle.");
  no_constructor(entry, "EpisodicEntry");
  copy_getter(entry, "timestamp", &PyEpisodicEntry::timestamp);
  copy_getter(entry, "description", &PyEpisodicEntry::description);
  copy_getter(entry, "related_files", &PyEpisodicEntry::related_files);
  // Widening to double is exact but makes the float's rounding visible: a stored 0.1f reads as
  // 0.10000000149011612 in Python.
  entry.def_property_readonly("importance", [](const PyEpisodicEntry& e) { return static_cast<double>(e.importance); }, "");
  entry.def("__repr__", [](const PyEpisodicEntry& e) {
    return fmt::format("EpisodicEntry(description={}, importance={})", cut_literal(e.description, 40),
                       f32_display_text(e.importance));
  });

  py::class_<PyMemoryUpdate> update(m, "MemoryUpdate", "Memory update produced by idle completion.");
  no_constructor(update, "MemoryUpdate");
  copy_getter(update, "semantic_facts", &PyMemoryUpdate::semantic_facts);
  copy_getter(update, "episodic_entries", &PyMemoryUpdate::episodic_entries);
  copy_getter(update, "procedural_updates", &PyMemoryUpdate::procedural_updates);
  copy_getter(update, "total_tokens", &PyMemoryUpdate::total_tokens);
  copy_getter(update, "duration_ms", &PyMemoryUpdate::duration_ms);
  update.def("__repr__", [](const PyMemoryUpdate& u) {
    return fmt::format("MemoryUpdate(facts={}, episodes={}, tokens={})", u.semantic_facts.size(),
                       u.episodic_entries.size(), u.total_tokens);
  });

  py::class_<PyIdleTask> idle(m, "IdleTask", "Idle (memory consolidation) task state.");
  no_constructor(idle, "IdleTask");
  copy_getter(idle, "id", &PyIdleTask::id);
  copy_getter(idle, "phase", &PyIdleTask::phase);
  copy_getter(idle, "reason", &PyIdleTask::reason);
  copy_getter(idle, "turns", &PyIdleTask::turns);
  copy_getter(idle, "touched_files", &PyIdleTask::touched_files);
  copy_getter(idle, "error", &PyIdleTask::error);
  idle.def(
      "recent_turns",
      [](const PyIdleTask& t, const py::object& count) {
        // The width is that of std::size_t in bits, 64 on a 64-bit platform, so a count accepted
        // by unsigned_arg fits the cast unchanged.
        const auto n = static_cast<std::size_t>(unsigned_arg(count, "count", sizeof(std::size_t) * 8));
        // The comparison comes first because the subtraction is unsigned and would wrap for a
        // large n. With 5 turns, n = 2 starts at index 3 and gives the last two; n = 9 starts at 0
        // and gives all five; n = 0 starts at 5 and gives an empty list.
        const std::size_t from = t.turns.size() > n ? t.turns.size() - n : 0;
        return std::vector<PyIdleTurn>(t.turns.begin() + static_cast<std::ptrdiff_t>(from), t.turns.end());
      },
      py::arg("count"), "recent_turns($self, count)\n--\n\nGet recent turns (most recent last).");
  idle.def("__repr__", [](const PyIdleTask& t) {
    return fmt::format("IdleTask(id='{}', phase={}, reason={})", t.id, t.phase.phase, cut_literal(t.reason, 30));
  });
}

}  // namespace

void register_task_classes(py::module_& m) {
  // The setting holds until doc_options is destroyed at the end of this function, so the three
  // calls below must run while it lives. Docstrings here carry their own signature line before the
  // "--" mark, and generated signatures would come in front of it.
  py::options doc_options;
  doc_options.disable_function_signatures();
  register_tasks(m);
  register_progress(m);
  register_idle(m);
}

}  // namespace zuv::py_module
