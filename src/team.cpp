// The team classes: TeamConfig, TeamTask, TeamRunResult, TeamTaskBoard, Team
// and TeamRunner. They convert and forward; the board, the team and the run
// are the core's. A Team and a TeamRunner each guard their core object with a
// mutex of their own, and every wait for the runner's mutex happens with the
// interpreter lock released, since a run holds it for its whole length.
#include "py_team.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <pybind11/stl.h>

#include "agent_handle.hpp"
#include "base/base.hpp"
#include "classes.hpp"
#include "convert.hpp"
#include "python_gate.hpp"
#include "runtime.hpp"
#include "session_handle.hpp"
#include "subagent/subagent.hpp"
#include "team/team.hpp"
#include "text.hpp"
#include "value_classes.hpp"

namespace zuv::py_module {

namespace {

using agent_teams::AgentTeam;
using agent_teams::TeamRunner;
using agent_teams::TeamTask;

// Plain numbers that Python may change at any time. A Team reads them once, in its constructor, so
// later changes to the TeamConfig do not reach a team already built.
struct PyTeamConfig {
  std::uint64_t max_tasks = 50;
  std::uint64_t channel_buffer = 128;
  std::uint64_t max_rounds = 10;
  std::uint64_t poll_interval_ms = 200;

  // The values are matched by position. All four have the same type, so a changed order here or in
  // the core struct would compile and silently swap settings.
  agent_teams::TeamConfig core() const { return {max_tasks, channel_buffer, max_rounds, poll_interval_ms}; }
};

// A member channel needs room for one message at least.
std::uint64_t channel_buffer_arg(const py::handle& value) {
  // Shared by the constructor and the attribute setter, so neither way can store a 0; 1 is the
  // smallest value kept.
  std::uint64_t n = unsigned_arg(value, "channel_buffer", 64);
  if (n == 0) throw py::value_error("channel_buffer must be at least 1");
  return n;
}

// Owns a copy of the core task, taken when the object was made. Later changes on the board do not
// show in it; call get() again to see them.
struct PyTeamTask {
  TeamTask task;
};

// Keeps core tasks, not Python objects; task_list converts them when an attribute is read.
struct PyTeamRunResult {
  std::vector<TeamTask> done_tasks;
  std::vector<TeamTask> rejected_tasks;
  std::uint64_t rounds = 0;
};

// Shares ownership of the core board, so the Python object stays usable after the Team or
// TeamRunner that handed it out is gone. Two objects with the same inner pointer see the same
// tasks.
struct PyTeamTaskBoard {
  std::shared_ptr<agent_teams::TeamTaskBoard> inner;
};

// Empty once a TeamRunner has taken the team.
struct TeamSlot {
  // Each method of Team takes this mutex before it looks at team, and so does the TeamRunner
  // constructor when it takes the team out. Testing and using the optional under one lock keeps a
  // runner from emptying it in between.
  std::mutex mu;
  std::optional<AgentTeam> team;
};

// A mutex cannot be moved, but the pybind11 factory returns PyTeam by value. Keeping the slot
// behind a pointer makes the object movable while the mutex stays at one address.
struct PyTeam {
  std::unique_ptr<TeamSlot> slot;
};

// Unlike TeamSlot, this always holds its object: the runner is moved in on construction and stays
// until the slot is destroyed. The explicit constructor is needed because the mutex rules out
// building the slot from a finished copy.
struct RunnerSlot {
  explicit RunnerSlot(TeamRunner r) : runner(std::move(r)) {}
  std::mutex mu;
  TeamRunner runner;
};

// A call holds its Python object, and so the slot, until it returns: the
// waits with the interpreter lock released end before the call does.
struct PyTeamRunner {
  std::unique_ptr<RunnerSlot> slot;
};

// Raised by add_member and task_board. remove_member and member_count answer False and 0 on a
// consumed team instead.
constexpr const char* kConsumed = "Team has been consumed by a TeamRunner";

// Copies each task into a TeamTask object of its own and keeps the order of the vector; an empty
// vector gives an empty list.
py::list task_list(const std::vector<TeamTask>& tasks) {
  py::list out;
  for (const auto& t : tasks) out.append(py::cast(PyTeamTask{t}));
  return out;
}

// Turns an absent task into None, which is how claim and get report that there is nothing to
// return. The task is taken by value so that its strings can be moved, not copied, into the Python
// object.
py::object optional_task(std::optional<TeamTask> task) {
  if (!task) return py::none();
  return py::cast(PyTeamTask{std::move(*task)});
}

// Takes the runner's mutex, letting other Python threads run while it waits.
std::unique_lock<std::mutex> lock_runner(RunnerSlot& slot) {
  // When the mutex is free this takes it at once and spares the cost of giving up and regaining
  // the interpreter lock.
  std::unique_lock<std::mutex> lk(slot.mu, std::try_to_lock);
  if (lk.owns_lock()) return lk;
  // Blocking here with the interpreter lock held could deadlock: the thread that owns the mutex
  // may need that lock to finish its run. On return the caller holds both, so what it does next
  // should be short.
  released([&] { lk.lock(); });
  return lk;
}

// The reference points into the Python object, so it is valid only while value is alive. The
// callers pass on an argument of their own call, which Python keeps until the call returns.
const PyAgent& agent_arg(const py::object& value) {
  if (!py::isinstance<PyAgent>(value)) refuse_arg(value, "agent", "Agent");
  return value.cast<const PyAgent&>();
}

// The built-in definitions plus those of each directory, in order; the
// directories are read with the interpreter lock released.
std::shared_ptr<subagent::AgentRegistry> registry_from(const py::object& agent_dirs_arg) {
  // The Python list is turned into C++ strings before the interpreter lock is released, because
  // the loop below must not touch Python objects. None leaves the list empty, so only the built-in
  // definitions are registered.
  std::vector<std::string> dirs;
  if (!agent_dirs_arg.is_none()) dirs = str_list_arg(agent_dirs_arg, "agent_dirs");
  auto registry = std::make_shared<subagent::AgentRegistry>();
  released([&] {
    for (const auto& dir : dirs)
      for (auto& d : subagent::load_agents_from_dir(dir)) registry->register_agent(std::move(d));
  });
  return registry;
}

void register_config(py::module_& m) {
  using C = PyTeamConfig;
  py::class_<C> cls(m, "TeamConfig",
                    "TeamConfig(max_tasks=50, channel_buffer=128, max_rounds=10, poll_interval_ms=200)\n--\n\n"
                    "Team configuration.\n\n"
                    "Args:\n"
                    "    max_tasks: Maximum concurrent tasks on the board (default: 50)\n"
                    "    channel_buffer: Message channel buffer size (default: 128)\n"
                    "    max_rounds: Maximum coordinator rounds before run_until_done exits (default: 10)\n"
                    "    poll_interval_ms: Worker/Reviewer polling interval in ms (default: 200)");
  cls.def(py::init([](const py::object& max_tasks, const py::object& channel_buffer, const py::object& max_rounds,
                      const py::object& poll_interval_ms) {
            // channel_buffer goes through its own check, the others through unsigned_arg alone.
            // The order must match the members of PyTeamConfig, as the values are assigned by
            // position.
            return C{unsigned_arg(max_tasks, "max_tasks", 64), channel_buffer_arg(channel_buffer),
                     unsigned_arg(max_rounds, "max_rounds", 64), unsigned_arg(poll_interval_ms, "poll_interval_ms", 64)};
          }),
          py::arg("max_tasks") = 50, py::arg("channel_buffer") = 128, py::arg("max_rounds") = 10,
          py::arg("poll_interval_ms") = 200);
  // The attributes in the order of the constructor's arguments.
  for (auto [name, member] : {std::pair{"max_tasks", &C::max_tasks}, std::pair{"channel_buffer", &C::channel_buffer},
                              std::pair{"max_rounds", &C::max_rounds},
                              std::pair{"poll_interval_ms", &C::poll_interval_ms}}) {
    // Comparing member pointers picks out the one attribute with a lower bound, once, at
    // registration. Setting channel_buffer to 0 raises ValueError, while the other three have no
    // such minimum.
    const bool buffer = member == &C::channel_buffer;
    cls.def_property(
        name, [member = member](const C& c) { return c.*member; },
        [member = member, name = name, buffer](C& c, const py::object& v) {
          // The check runs before the assignment, so a refused value leaves the attribute as it
          // was.
          c.*member = buffer ? channel_buffer_arg(v) : unsigned_arg(v, name, 64);
        },
        "");
    forbid_delete(cls, name);
  }
  cls.def("__repr__", [](const C& c) {
    return fmt::format("TeamConfig(max_tasks={}, max_rounds={}, poll_interval_ms={})", c.max_tasks, c.max_rounds,
                       c.poll_interval_ms);
  });
}

void register_task(py::module_& m) {
  py::class_<PyTeamTask> cls(m, "TeamTask", "A task on the team board (read-only snapshot).");
  no_constructor(cls, "TeamTask");
  // The getters read from the stored copy and never go back to the board, so all attributes of one
  // object belong to the same moment.
  cls.def_property_readonly("id", [](const PyTeamTask& t) { return t.task.id; }, "")
      .def_property_readonly("description", [](const PyTeamTask& t) { return t.task.description; }, "")
      .def_property_readonly("posted_by", [](const PyTeamTask& t) { return t.task.posted_by; }, "")
      .def_property_readonly("assigned_to", [](const PyTeamTask& t) { return t.task.assigned_to; }, "")
      .def_property_readonly(
          "status", [](const PyTeamTask& t) { return std::string(agent_teams::status_text(t.task.status)); },
          "Task status string: \"open\", \"in_progress\", \"in_review\", \"done\", \"rejected\".")
      .def_property_readonly("result", [](const PyTeamTask& t) { return t.task.result; }, "")
      .def_property_readonly("created_at", [](const PyTeamTask& t) { return t.task.created_at; }, "")
      .def_property_readonly("updated_at", [](const PyTeamTask& t) { return t.task.updated_at; }, "");
  cls.def("__repr__", [](const PyTeamTask& t) {
    // The description is shortened to a limit of 60 before it is quoted, so the quotes stay whole.
    return fmt::format("TeamTask(id='{}', status='{}', description={})", t.task.id,
                       agent_teams::status_text(t.task.status), quoted_literal(shorten_utf8(t.task.description, 60)));
  });
}

void register_result(py::module_& m) {
  py::class_<PyTeamRunResult> cls(m, "TeamRunResult", "Result returned by `TeamRunner.run_until_done()`.");
  no_constructor(cls, "TeamRunResult");
  // The list is built anew on each read, with new TeamTask objects in it. Code that reads
  // done_tasks repeatedly should keep the list, and changes made to it do not reach the result.
  cls.def_property_readonly("done_tasks", [](const PyTeamRunResult& r) { return task_list(r.done_tasks); }, "")
      .def_property_readonly("rejected_tasks", [](const PyTeamRunResult& r) { return task_list(r.rejected_tasks); }, "")
      .def_property_readonly("rounds", [](const PyTeamRunResult& r) { return r.rounds; }, "");
  cls.def("__repr__", [](const PyTeamRunResult& r) {
    return fmt::format("TeamRunResult(done={}, rejected={}, rounds={})", r.done_tasks.size(), r.rejected_tasks.size(),
                       r.rounds);
  });
}

// The methods go straight to the shared core board and take neither the Team's nor the runner's
// mutex. A board object obtained before a run can therefore be used while run_until_done holds the
// runner.
void register_board(py::module_& m) {
  using B = PyTeamTaskBoard;
  py::class_<B> cls(m, "TeamTaskBoard", "Shared task board for team coordination.");
  no_constructor(cls, "TeamTaskBoard");
  cls.def(
      "post",
      [](const B& b, const py::object& description, const py::object& posted_by, const py::object& assign_to) {
        // Each argument gets a statement of its own because C++ leaves the order of evaluation of
        // call arguments open. This way a wrong description is always reported before a wrong
        // posted_by.
        std::string d = str_arg(description, "description");
        std::string p = str_arg(posted_by, "posted_by");
        return b.inner->post(d, p, opt_str_arg(assign_to, "assign_to"));
      },
      py::arg("description"), py::arg("posted_by"), py::arg("assign_to") = py::none(),
      "post($self, description, posted_by, assign_to=None)\n--\n\n"
      "Post a new task. Returns the task ID, or None if the board is full.\n\n"
      "Args:\n"
      "    description: Task description\n"
      "    posted_by: Member ID posting the task\n"
      "    assign_to: Optional member ID to pre-assign the task to");
  cls.def(
      "claim",
      [](const B& b, const py::object& member_id) { return optional_task(b.inner->claim(str_arg(member_id, "member_id"))); },
      py::arg("member_id"), "claim($self, member_id)\n--\n\nClaim the next open or rejected task for a member.");
  cls.def(
      "complete",
      [](const B& b, const py::object& task_id, const py::object& result) {
        // Converted ahead of the call for a fixed order: task_id is checked before result.
        std::string id = str_arg(task_id, "task_id");
        return b.inner->complete(id, str_arg(result, "result"));
      },
      py::arg("task_id"), py::arg("result"),
      "complete($self, task_id, result)\n--\n\nMark a task as complete with a result. Returns True if found.");
  cls.def(
      "approve", [](const B& b, const py::object& task_id) { return b.inner->approve(str_arg(task_id, "task_id")); },
      py::arg("task_id"),
      "approve($self, task_id)\n--\n\nApprove a task (reviewer action). Returns True if found in InReview state.");
  cls.def(
      "reject", [](const B& b, const py::object& task_id) { return b.inner->reject(str_arg(task_id, "task_id")); },
      py::arg("task_id"), "reject($self, task_id)\n--\n\nReject a task back to open (reviewer action). Returns True if found.");
  cls.def(
      "get", [](const B& b, const py::object& task_id) { return optional_task(b.inner->get(str_arg(task_id, "task_id"))); },
      py::arg("task_id"), "get($self, task_id)\n--\n\nGet a task by ID.");
  cls.def(
      "by_status",
      [](const B& b, const py::object& status_arg) {
        // The text is kept in a variable because the error message below quotes it. An unknown
        // word raises ValueError before the board is asked, so it cannot be confused with a valid
        // status that has no tasks, which gives an empty list.
        std::string text = str_arg(status_arg, "status");
        auto status = agent_teams::parse_status(text);
        if (!status)
          throw py::value_error(fmt::format(
              "Invalid task status '{}'. Expected: open, in_progress, in_review, done, rejected", text));
        return task_list(b.inner->by_status(*status));
      },
      py::arg("status"),
      "by_status($self, status)\n--\n\nGet all tasks with a given status string.\n\n"
      "Args:\n"
      "    status: One of \"open\", \"in_progress\", \"in_review\", \"done\", or \"rejected\"");
  cls.def(
      "by_assignee",
      [](const B& b, const py::object& member_id) { return task_list(b.inner->by_assignee(str_arg(member_id, "member_id"))); },
      py::arg("member_id"), "by_assignee($self, member_id)\n--\n\nGet all tasks assigned to a member.");
  cls.def(
      "stats",
      [](const B& b) {
        auto s = b.inner->stats();
        // Callers unpack this tuple by position, so the order is part of the interface and must
        // stay the one named in the docstring.
        return py::make_tuple(s.open, s.in_progress, s.in_review, s.done, s.rejected);
      },
      "stats($self)\n--\n\nSummary stats as (open, in_progress, in_review, done, rejected).");
  cls.def("__len__", [](const B& b) { return b.inner->len(); });
  cls.def("__repr__", [](const B& b) {
    const std::size_t total = b.inner->len();
    const auto s = b.inner->stats();
    return fmt::format("TeamTaskBoard(total={}, open={}, in_progress={}, in_review={}, done={}, rejected={})", total,
                       s.open, s.in_progress, s.in_review, s.done, s.rejected);
  });
}

void register_team(py::module_& m) {
  py::class_<PyTeam> cls(m, "Team",
                         "Team(name, config=None)\n--\n\n"
                         "Multi-agent team coordinator.\n\n"
                         "Create the team, add members, then pass it to `TeamRunner` to execute.\n\n"
                         "Args:\n"
                         "    name: Team name\n"
                         "    config: Optional `TeamConfig` (uses defaults if not provided)\n\n"
                         "Example::\n\n"
                         "    team = Team(\"refactor-auth\")\n"
                         "    team.add_member(\"lead\", \"lead\")\n"
                         "    team.add_member(\"worker-1\", \"worker\")\n"
                         "    team.add_member(\"reviewer\", \"reviewer\")\n"
                         "    runner = TeamRunner(team)\n"
                         "    runner.bind_session(\"lead\", session)\n"
                         "    result = runner.run_until_done(\"Refactor the auth module\")");
  cls.def(py::init([](const py::object& name_arg, const py::object& config_arg) {
            std::string name = str_arg(name_arg, "name");
            // Starts from the defaults of PyTeamConfig, which stay in force when config is None.
            PyTeamConfig config;
            if (!config_arg.is_none()) {
              // The type test comes before the cast so that a wrong object is reported by
              // refuse_arg with the argument's name, not by a general pybind11 cast error.
              if (!py::isinstance<PyTeamConfig>(config_arg)) refuse_arg(config_arg, "config", "TeamConfig");
              config = config_arg.cast<const PyTeamConfig&>();
            }
            auto slot = std::make_unique<TeamSlot>();
            // Only the building of the core team is covered, so a CodeError from it becomes
            // ValueError. The slot is still local at this point: if the constructor throws, it is
            // freed and no half-built Team reaches Python.
            try {
              slot->team.emplace(std::move(name), config.core());
            } catch (const CodeError& e) {
              throw py::value_error(e.detail());
            }
            return PyTeam{std::move(slot)};
          }),
          py::arg("name"), py::arg("config") = py::none());
  cls.def(
      "add_member",
      [](const PyTeam& t, const py::object& member_id, const py::object& role_arg) {
        std::string id = str_arg(member_id, "member_id");
        std::string role_text = str_arg(role_arg, "role");
        // The role is parsed before the mutex is taken, so an invalid role raises ValueError even
        // on a consumed team, and the lock is held only for the change itself.
        auto role = agent_teams::parse_role(role_text);
        if (!role) throw py::value_error(fmt::format("Invalid role '{}'. Expected: lead, worker, reviewer", role_text));
        std::lock_guard lk(t.slot->mu);
        // Tested under the same lock as the call below; otherwise a TeamRunner could take the team
        // between the two and leave the optional empty.
        if (!t.slot->team) throw std::runtime_error(kConsumed);
        t.slot->team->add_member(id, *role);
      },
      py::arg("member_id"), py::arg("role"),
      "add_member($self, member_id, role)\n--\n\nAdd a member to the team.\n\n"
      "Args:\n"
      "    member_id: Unique member identifier\n"
      "    role: \"lead\", \"worker\", or \"reviewer\"");
  cls.def(
      "remove_member",
      [](const PyTeam& t, const py::object& member_id) {
        std::string id = str_arg(member_id, "member_id");
        std::lock_guard lk(t.slot->mu);
        // A consumed team has no members to remove, so the answer is False, the same as for an
        // unknown member.
        return t.slot->team ? t.slot->team->remove_member(id) : false;
      },
      py::arg("member_id"),
      "remove_member($self, member_id)\n--\n\nRemove a member from the team. Returns True if the member was found.");
  cls.def(
      "member_count",
      [](const PyTeam& t) {
        std::lock_guard lk(t.slot->mu);
        // Counts as 0 once the team is consumed, so a 0 does not tell an empty team from a
        // consumed one; repr() does.
        return t.slot->team ? t.slot->team->member_count() : std::size_t{0};
      },
      "member_count($self)\n--\n\nNumber of registered members.");
  cls.def(
      "task_board",
      [](const PyTeam& t) {
        std::lock_guard lk(t.slot->mu);
        if (!t.slot->team) throw std::runtime_error(kConsumed);
        // Hands out the core's shared board and not a copy, so tasks posted through this object
        // are on the team's own board.
        return PyTeamTaskBoard{t.slot->team->task_board()};
      },
      "task_board($self)\n--\n\nGet the shared task board (can be used to inspect tasks after creation).");
  cls.def("__repr__", [](const PyTeam& t) {
    std::lock_guard lk(t.slot->mu);
    // Checked first because name and member_count need a team. A consumed team still has a
    // printable form and does not raise.
    if (!t.slot->team) return std::string("Team(consumed)");
    return fmt::format("Team(name='{}', members={})", t.slot->team->name(), t.slot->team->member_count());
  });
}

// The member options of the add methods; none when every keyword is None.
std::optional<agent_teams::TeamMemberOptions> member_options(const py::object& workspace, const py::object& model,
                                                             const py::object& role, const py::object& guidelines,
                                                             const py::object& response_style, const py::object& extra,
                                                             const py::object& max_tool_rounds) {
  // Each field stays empty unless its keyword was given, which keeps "not given" apart from a
  // given value all the way to the core.
  agent_teams::TeamMemberOptions o;
  o.workspace = opt_str_arg(workspace, "workspace");
  o.model = opt_str_arg(model, "model");
  prompts::SystemPromptSlots slots;
  slots.role = opt_str_arg(role, "role");
  slots.guidelines = opt_str_arg(guidelines, "guidelines");
  slots.response_style = opt_str_arg(response_style, "response_style");
  slots.extra = opt_str_arg(extra, "extra");
  // The slots are attached only if at least one was given. With role alone, prompt_slots is set
  // and its other three fields are empty; with none of the four, prompt_slots itself stays empty
  // and does not count as an option in the test below.
  if (slots.role || slots.guidelines || slots.response_style || slots.extra) o.prompt_slots = std::move(slots);
  // The test is for None and not for zero, so max_tool_rounds=0 is passed on as an explicit 0.
  if (!max_tool_rounds.is_none()) o.max_tool_rounds = unsigned_arg(max_tool_rounds, "max_tool_rounds", 64);
  // Reached with nothing set when all keywords were None; the core then receives no options object
  // at all instead of one with empty fields.
  if (!o.workspace && !o.model && !o.prompt_slots && !o.max_tool_rounds) return std::nullopt;
  return o;
}

using AddMember = platform::Async<void> (TeamRunner::*)(std::string, std::optional<agent_teams::TeamMemberOptions>);

// Registers one Python method for whichever core member function is passed, so add_lead,
// add_worker and add_reviewer share their argument handling. pybind11 copies the docstring, so doc
// may be a temporary.
void def_add(py::class_<PyTeamRunner>& cls, const char* name, AddMember add, const std::string& doc) {
  cls.def(
      name,
      [add](const PyTeamRunner& r, const py::object& agent_name_arg, const py::object& workspace,
            const py::object& model, const py::object& role, const py::object& guidelines,
            const py::object& response_style, const py::object& extra, const py::object& max_tool_rounds) {
        // Everything that reads Python objects happens before run_core. The function given to it
        // works on C++ values only, as it runs without the interpreter lock.
        std::string agent_name = str_arg(agent_name_arg, "agent_name");
        auto options = member_options(workspace, model, role, guidelines, response_style, extra, max_tool_rounds);
        RunnerSlot& slot = *r.slot;
        run_core("", [&] {
          // Taken inside the function and not before run_core, so that a wait for a long run does
          // not keep other Python threads from running.
          std::lock_guard lk(slot.mu);
          // The parentheses are required, since a call binds tighter than .* does. block_on
          // returns only when the operation has finished, so the locals captured by reference
          // outlive it.
          platform::block_on((slot.runner.*add)(agent_name, options));
        });
      },
      py::arg("agent_name"), py::kw_only(), py::arg("workspace") = py::none(), py::arg("model") = py::none(),
      py::arg("role") = py::none(), py::arg("guidelines") = py::none(), py::arg("response_style") = py::none(),
      py::arg("extra") = py::none(), py::arg("max_tool_rounds") = py::none(), doc.c_str());
}

// The text has to begin with the method name and its argument list, closed by a line holding only
// "--": CPython reads the signature shown by help() from that form. The list repeats the arguments
// declared in def_add, so a new keyword must be added in both places.
std::string add_doc(const std::string& method, const std::string& role_name, const std::string& member_line) {
  return method +
         "($self, agent_name, *, workspace=None, model=None, role=None, guidelines=None, response_style=None, "
         "extra=None, max_tool_rounds=None)\n--\n\n"
         "Add a " + role_name + " member bound to the named agent definition.\n\n"
         "The runner must come from `TeamRunner.create`. " + member_line + "\n"
         "Omitted arguments fall back to the agent definition, then to the agent's configuration:\n\n"
         "    per-call kwarg  \u2192  AgentDefinition (.yaml/.md)  \u2192  Agent (config.hcl)\n\n"
         "Args:\n"
         "    agent_name: Name of the agent definition (built-in or from agent_dirs)\n"
         "    workspace: Workspace of the member's session (default: the runner's workspace)\n"
         "    model: Model override in \"provider/model\" form\n"
         "    role: System prompt role slot\n"
         "    guidelines: System prompt guidelines slot\n"
         "    response_style: System prompt response style slot\n"
         "    extra: Extra system prompt text\n"
         "    max_tool_rounds: Maximum tool rounds per prompt";
}

void register_runner(py::module_& m) {
  py::class_<PyTeamRunner> cls(m, "TeamRunner",
                               "TeamRunner(team)\n--\n\n"
                               "Binds an agent team to real `Session` executors and runs the workflow.\n\n"
                               "The team is consumed on construction (it cannot be used after creating a runner).\n\n"
                               "Example::\n\n"
                               "    runner = TeamRunner(team)\n"
                               "    runner.bind_session(\"lead\", lead_session)\n"
                               "    runner.bind_session(\"worker-1\", worker_session)\n"
                               "    runner.bind_session(\"reviewer\", reviewer_session)\n"
                               "    result = runner.run_until_done(\"Build the feature\")\n"
                               "    for task in result.done_tasks:\n"
                               "        print(task.id, task.result)");
  cls.def(py::init([](const py::object& team_arg) {
            if (!py::isinstance<PyTeam>(team_arg)) refuse_arg(team_arg, "team", "Team");
            const PyTeam& team = team_arg.cast<const PyTeam&>();
            std::optional<AgentTeam> taken;
            {
              std::lock_guard lk(team.slot->mu);
              // Swapping with an empty optional leaves the slot truly empty. Moving the value out
              // would leave the optional engaged with a moved-from team, and the consumed checks
              // in Team would still pass.
              taken.swap(team.slot->team);
            }
            // When two threads build a runner from the same Team, the first swap gets the team and
            // the second gets an empty optional, so exactly one of them succeeds.
            if (!taken) throw std::runtime_error("Team has already been consumed by another TeamRunner");
            return PyTeamRunner{std::make_unique<RunnerSlot>(TeamRunner(std::move(*taken)))};
          }),
          py::arg("team"));
  cls.def_static(
      "create",
      [](const py::object& agent_arg_obj, const py::object& workspace_arg, const py::object& agent_dirs) {
        // All arguments are checked and the directories read before the runner is made, so a
        // refused argument leaves nothing behind.
        const PyAgent& agent = agent_arg(agent_arg_obj);
        std::string workspace = str_arg(workspace_arg, "workspace");
        auto registry = registry_from(agent_dirs);
        // The runner starts with a team of its own that has no Python Team object. It uses the
        // default values of the core TeamConfig; create takes no configuration argument.
        return PyTeamRunner{std::make_unique<RunnerSlot>(TeamRunner::with_agent(
            AgentTeam("team", agent_teams::TeamConfig{}), agent.inner, std::move(workspace), std::move(registry)))};
      },
      py::arg("agent"), py::arg("workspace"), py::arg("agent_dirs") = py::none(),
      "create(agent, workspace, agent_dirs=None)\n--\n\n"
      "Create a runner with a default agent context.\n\n"
      "The agent, workspace and agent directories are stored once and used by later\n"
      "`add_lead`, `add_worker` and `add_reviewer` calls.\n\n"
      "Args:\n"
      "    agent: The `Agent` whose sessions the members run on\n"
      "    workspace: Default workspace of the member sessions\n"
      "    agent_dirs: Optional directories of agent definition files");
  // The three calls differ only in the core function and the text, so a change to the handling of
  // options belongs in def_add.
  def_add(cls, "add_lead", &TeamRunner::add_lead, add_doc("add_lead", "Lead", "The member id is `lead`."));
  def_add(cls, "add_worker", &TeamRunner::add_worker,
          add_doc("add_worker", "Worker",
                  "Member ids are `worker-1`, `worker-2` and so on. Give each worker its own git\n"
                  "worktree as its workspace so that concurrent writes do not conflict."));
  def_add(cls, "add_reviewer", &TeamRunner::add_reviewer,
          add_doc("add_reviewer", "Reviewer", "The member id is `reviewer`."));
  cls.def(
      "bind_session",
      [](const PyTeamRunner& r, const py::object& member_id, const py::object& session_arg) {
        std::string id = str_arg(member_id, "member_id");
        if (!py::isinstance<PySession>(session_arg)) refuse_arg(session_arg, "session", "Session");
        // The executor is made before the mutex is requested, so a wrong session argument raises
        // at once, even while a run is in progress.
        auto executor = agent_teams::session_executor(session_arg.cast<const PySession&>().inner);
        // This method does not go through run_core, so it needs lock_runner to wait without the
        // interpreter lock. During a run the wait lasts until the run ends.
        auto lk = lock_runner(*r.slot);
        // A core error leaves as RuntimeError with its display text, as every std::exception does.
        r.slot->runner.bind_session(id, std::move(executor));
      },
      py::arg("member_id"), py::arg("session"),
      "bind_session($self, member_id, session)\n--\n\n"
      "Bind a `Session` to a team member.\n\n"
      "The session acts as the LLM executor for the member's role.\n\n"
      "Args:\n"
      "    member_id: Id of a member of the team\n"
      "    session: The `Session` that answers the member's prompts");
  cls.def(
      "bind_agent",
      [](const PyTeamRunner& r, const py::object& member_id, const py::object& agent_arg_obj,
         const py::object& workspace_arg, const py::object& agent_name_arg, const py::object& agent_dirs) {
        std::string id = str_arg(member_id, "member_id");
        const PyAgent& agent = agent_arg(agent_arg_obj);
        std::string workspace = str_arg(workspace_arg, "workspace");
        std::string agent_name = str_arg(agent_name_arg, "agent_name");
        // Built before the mutex is taken, so reading the directories does not hold up other users
        // of the runner. The registry serves this call only; it does not replace the one given to
        // create.
        auto registry = registry_from(agent_dirs);
        RunnerSlot& slot = *r.slot;
        // A reference into the Agent object is enough: the agent argument is held by this Python
        // call, and run_core returns before the call does.
        const agent_api::Agent& core_agent = *agent.inner;
        run_core("", [&] {
          // Held until the binding is complete, so a run started from another thread sees the
          // member either before or after the change, never halfway.
          std::lock_guard lk(slot.mu);
          platform::block_on(slot.runner.bind_agent(id, core_agent, workspace, agent_name, *registry));
        });
      },
      py::arg("member_id"), py::arg("agent"), py::arg("workspace"), py::arg("agent_name"),
      py::arg("agent_dirs") = py::none(),
      "bind_agent($self, member_id, agent, workspace, agent_name, agent_dirs=None)\n--\n\n"
      "Bind a team member to a named agent definition.\n\n"
      "The definition is taken from the built-in agents and those in `agent_dirs`; a session with\n"
      "the definition's permissions, system prompt, model and step limit is created and bound.\n\n"
      "Args:\n"
      "    member_id: Id of a member of the team\n"
      "    agent: The `Agent` the session is opened on\n"
      "    workspace: Workspace of the session\n"
      "    agent_name: Name of the agent definition\n"
      "    agent_dirs: Optional directories of agent definition files");
  cls.def(
      "task_board",
      [](const PyTeamRunner& r) {
        // The mutex is needed only to fetch the pointer, but a run holds it throughout. To watch
        // tasks during a run, get the board before calling run_until_done; asking for it
        // afterwards waits for the run to end.
        auto lk = lock_runner(*r.slot);
        return PyTeamTaskBoard{r.slot->runner.task_board()};
      },
      "task_board($self)\n--\n\nGet the shared task board for inspection.");
  cls.def(
      "run_until_done",
      [](const PyTeamRunner& r, const py::object& goal_arg) {
        std::string goal = str_arg(goal_arg, "goal");
        RunnerSlot& slot = *r.slot;
        // Shared by the two functions below: the first passes it to the run, the second cancels
        // it. It is a local of this call, so each run has a token of its own and cancelling one
        // cannot affect a later run.
        platform::CancellationToken cancel;
        agent_teams::TeamRunResult result = run_core(
            "Team execution failed: ",
            [&] {
              // Covers the whole run, which limits a runner to one run at a time. Adding or
              // binding members, or starting a second run, from another thread waits here or in
              // its own lock until this one ends.
              std::lock_guard lk(slot.mu);
              return platform::block_on(slot.runner.run_until_done(goal, cancel));
            },
            [&] { cancel.cancel(); });
        // Done after run_core has returned, because creating Python objects needs the interpreter
        // lock.
        return make_team_run_result(std::move(result));
      },
      py::arg("goal"),
      "run_until_done($self, goal)\n--\n\n"
      "Run the Lead \u2192 Worker \u2192 Reviewer workflow until all tasks are done.\n\n"
      "1. The Lead decomposes the goal into tasks (answering with JSON).\n"
      "2. Workers claim and execute tasks concurrently.\n"
      "3. The Reviewer approves or rejects each completed task.\n"
      "4. Rejected tasks re-enter the work queue.\n\n"
      "Args:\n"
      "    goal: The goal for the team\n\n"
      "Returns:\n"
      "    `TeamRunResult` with done_tasks, rejected_tasks and rounds");
  // Fixed text that reads nothing from the runner, so it needs no mutex and printing a runner
  // never waits for a run.
  cls.def("__repr__", [](const PyTeamRunner&) { return std::string("TeamRunner(...)"); });
}

}  // namespace

// Placed outside the unnamed namespace so that other source files can build a TeamRunResult
// without seeing PyTeamRunResult. The argument is taken by value and its two lists are moved, so a
// caller that passes an rvalue avoids copying the tasks.
py::object make_team_run_result(agent_teams::TeamRunResult result) {
  return py::cast(PyTeamRunResult{std::move(result.done_tasks), std::move(result.rejected_tasks), result.rounds});
}

void register_team_classes(py::module_& m) {
  // Must stay alive across the calls below: pybind11 restores the previous docstring settings when
  // it is destroyed.
  py::options doc_options;
  doc_options.disable_function_signatures();
  // The order of these calls is free. No default argument is an object of these classes, so each
  // class has to exist only by the time a method first returns or receives one.
  register_config(m);
  register_task(m);
  register_result(m);
  register_board(m);
  register_team(m);
  register_runner(m);
}

}  // namespace zuv::py_module
