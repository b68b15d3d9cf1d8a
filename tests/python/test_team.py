"""Teams from Python: TeamConfig, Team, TeamTaskBoard and TeamTask snapshots,
TeamRunner (bound to real sessions on the loopback model server, or built
from an agent) with its run result, and Session.run_team."""
import threading
import time

import pytest
import zuv_code
from fixtures.model_server import text_turn


def first_user_text(body):
    for m in body["messages"]:
        if m["role"] == "user":
            c = m["content"]
            return c if isinstance(c, str) else "".join(b.get("text", "") for b in c)
    return ""


# ---- TeamConfig ---------------------------------------------------------

def test_team_config_defaults_setters_and_errors():
    c = zuv_code.TeamConfig()
    assert (c.max_tasks, c.channel_buffer, c.max_rounds, c.poll_interval_ms) == (50, 128, 10, 200)
    assert repr(c) == "TeamConfig(max_tasks=50, max_rounds=10, poll_interval_ms=200)"
    c.channel_buffer = 7
    assert repr(c) == "TeamConfig(max_tasks=50, max_rounds=10, poll_interval_ms=200)"
    c2 = zuv_code.TeamConfig(1, 2, poll_interval_ms=5, max_rounds=3)
    assert (c2.max_tasks, c2.channel_buffer, c2.max_rounds, c2.poll_interval_ms) == (1, 2, 3, 5)
    for field in ("max_tasks", "channel_buffer", "max_rounds", "poll_interval_ms"):
        with pytest.raises(OverflowError):
            zuv_code.TeamConfig(**{field: -1})
        with pytest.raises(TypeError, match=field):
            zuv_code.TeamConfig(**{field: "3"})
        with pytest.raises(AttributeError, match="can't delete attribute"):
            delattr(c, field)
    with pytest.raises(ValueError, match="channel_buffer must be at least 1"):
        zuv_code.TeamConfig(channel_buffer=0)
    with pytest.raises(ValueError, match="channel_buffer must be at least 1"):
        c.channel_buffer = 0
    assert c.channel_buffer == 7
    assert zuv_code.TeamConfig.__text_signature__ == \
        "(max_tasks=50, channel_buffer=128, max_rounds=10, poll_interval_ms=200)"
    assert zuv_code.TeamConfig.__doc__.startswith("Team configuration.\n\nArgs:\n    max_tasks: ")
    # The attributes in the order of the constructor's arguments.
    attributes = [n for n, v in vars(zuv_code.TeamConfig).items() if isinstance(v, property)]
    assert attributes == ["max_tasks", "channel_buffer", "max_rounds", "poll_interval_ms"]


# ---- Team -----------------------------------------------------------------

def test_team_members_roles_and_repr():
    t = zuv_code.Team("t")
    assert t.member_count() == 0
    assert repr(t) == "Team(name='t', members=0)"
    t.add_member("a", "worker")
    t.add_member("a", "reviewer")
    t.add_member("lead", "lead")
    assert t.member_count() == 2
    for bad in ("Lead", "boss", ""):
        with pytest.raises(ValueError) as e:
            t.add_member("x", bad)
        assert str(e.value) == "Invalid role '%s'. Expected: lead, worker, reviewer" % bad
    assert t.member_count() == 2
    assert t.remove_member("nobody") is False
    assert t.remove_member("a") is True
    assert t.remove_member("a") is False
    assert repr(t) == "Team(name='t', members=1)"
    assert zuv_code.Team.__text_signature__ == "(name, config=None)"
    assert zuv_code.Team.__doc__.startswith("Multi-agent team coordinator.\n\n")
    with pytest.raises(TypeError, match="name"):
        zuv_code.Team(5)
    with pytest.raises(TypeError, match="config"):
        zuv_code.Team("t", config={"max_rounds": 1})


def test_team_copies_its_config_and_is_consumed_by_a_runner():
    config = zuv_code.TeamConfig(max_rounds=1)
    team = zuv_code.Team("c", config)
    config.max_rounds = 99  # the team keeps its copy
    team.add_member("lead", "lead")
    board = team.task_board()
    runner = zuv_code.TeamRunner(team)
    assert repr(runner) == "TeamRunner(...)"
    assert team.member_count() == 0
    assert team.remove_member("lead") is False
    assert repr(team) == "Team(consumed)"
    for call in (lambda: team.add_member("w", "worker"), team.task_board):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "Team has been consumed by a TeamRunner"
    with pytest.raises(ValueError, match="Invalid role 'Worker'"):
        team.add_member("w", "Worker")
    with pytest.raises(RuntimeError) as e:
        zuv_code.TeamRunner(team)
    assert str(e.value) == "Team has already been consumed by another TeamRunner"
    # The earlier board handle is the runner's board.
    board.post("kept", "lead")
    assert [t.description for t in runner.task_board().by_status("open")] == ["kept"]
    assert zuv_code.Team("n", None).member_count() == 0


# ---- TeamTaskBoard and TeamTask -------------------------------------------

def test_board_operations_and_snapshots():
    board = zuv_code.Team("b").task_board()
    assert len(board) == 0 and board.stats() == (0, 0, 0, 0, 0)
    assert board.by_status("done") == []
    assert board.post("first", "lead") == "task-1"
    assert board.post("second", "lead") == "task-2"
    assert board.post("mine", "lead", assign_to="w9") == "task-3"
    pre = board.get("task-3")
    assert (pre.status, pre.assigned_to, pre.result) == ("in_progress", "w9", None)

    claimed = board.claim("w1")
    assert (claimed.id, claimed.status, claimed.assigned_to) == ("task-1", "in_progress", "w1")
    assert board.complete("task-1", "r1") is True
    assert board.complete("task-99", "x") is False
    assert board.approve("task-2") is False  # still open
    assert board.reject("task-1") is True
    t1 = board.get("task-1")
    assert (t1.status, t1.assigned_to, t1.result) == ("rejected", None, "r1")
    assert board.by_assignee("w1") == []
    # The earlier rejected task is handed out before the later open one.
    assert board.claim("w2").id == "task-1"
    assert board.claim("w2").id == "task-2"
    assert board.claim("w2") is None
    board.complete("task-2", "r2")
    assert board.approve("task-2") is True and board.approve("task-2") is False
    assert board.complete("task-2", "again") is True and board.get("task-2").status == "in_review"
    assert board.stats() == (0, 2, 1, 0, 0)
    assert repr(board) == "TeamTaskBoard(total=3, open=0, in_progress=2, in_review=1, done=0, rejected=0)"
    assert [t.id for t in board.by_assignee("w2")] == ["task-1", "task-2"]
    assert board.get("nope") is None

    # Snapshots do not follow the board.
    snap = board.get("task-1")
    board.complete("task-1", "later")
    assert snap.status == "in_progress" and snap.result == "r1"
    assert isinstance(snap.created_at, int) and snap.updated_at >= snap.created_at > 1_700_000_000
    with pytest.raises(AttributeError):
        snap.status = "done"

    with pytest.raises(ValueError) as e:
        board.by_status("Open")
    assert str(e.value) == "Invalid task status 'Open'. Expected: open, in_progress, in_review, done, rejected"
    assert zuv_code.TeamTask.status.__doc__ == \
        'Task status string: "open", "in_progress", "in_review", "done", "rejected".'
    assert zuv_code.TeamTaskBoard.post.__text_signature__ == "($self, description, posted_by, assign_to=None)"
    for cls in (zuv_code.TeamTaskBoard, zuv_code.TeamTask, zuv_code.TeamRunResult):
        with pytest.raises(TypeError) as e:
            cls()
        assert str(e.value) == "No constructor defined for " + cls.__name__


def test_board_capacity_is_fifty():
    board = zuv_code.Team("full", zuv_code.TeamConfig(max_tasks=500)).task_board()
    ids = [board.post("t%d" % i, "lead") for i in range(50)]
    assert ids == ["task-%d" % i for i in range(1, 51)]
    assert board.post("overflow", "lead") is None
    assert board.post("overflow", "lead", "w") is None
    assert len(board) == 50


@pytest.mark.parametrize("description, shown", [
    ("a" * 60, '"' + "a" * 60 + '"'),
    ("a" * 61, '"' + "a" * 60 + '..."'),
    ("a" * 59 + "\u00e9x", '"' + "a" * 59 + '..."'),  # byte 60 falls inside the é
    ("line\nnext\t\"q\"\\", '"line\\nnext\\t\\"q\\"\\\\"'),
])
def test_team_task_repr(description, shown):
    board = zuv_code.Team("r").task_board()
    board.post(description, "lead")
    assert repr(board.get("task-1")) == "TeamTask(id='task-1', status='open', description=%s)" % shown


# ---- TeamRunner -------------------------------------------------------------

def test_runner_errors_without_bindings_or_context(agent, tmp_path):
    team = zuv_code.Team("crew")
    team.add_member("lead", "lead")
    team.add_member("worker-1", "worker")
    runner = zuv_code.TeamRunner(team)
    with pytest.raises(RuntimeError) as e:
        runner.run_until_done("goal")
    assert str(e.value) == "Team execution failed: no executor bound for lead member 'lead'"
    with pytest.raises(RuntimeError) as e:
        runner.add_lead("general")
    assert str(e.value) == "no default agent context; use TeamRunner::with_agent"
    session = agent.session(str(tmp_path))
    with pytest.raises(RuntimeError) as e:
        runner.bind_session("ghost", session)
    assert str(e.value) == "member 'ghost' not found in team 'crew'"
    with pytest.raises(RuntimeError) as e:
        runner.bind_agent("lead", agent, str(tmp_path), "nobody")
    assert str(e.value) == "agent 'nobody' not found in registry"
    with pytest.raises(TypeError, match="session"):
        runner.bind_session("lead", "not a session")
    runner.bind_agent("lead", agent, str(tmp_path), "explore")
    with pytest.raises(RuntimeError) as e:
        runner.bind_agent("ghost", agent, str(tmp_path), "explore")
    assert str(e.value) == "member 'ghost' not found in team 'crew'"

    leaderless = zuv_code.Team("none")
    leaderless.add_member("w", "worker")
    with pytest.raises(RuntimeError) as e:
        zuv_code.TeamRunner(leaderless).run_until_done("goal")
    assert str(e.value) == "Team execution failed: team has no Lead member"


def test_runner_create_and_add_members(agent, tmp_path):
    with pytest.raises(TypeError, match="agent_dirs"):
        zuv_code.TeamRunner.create(agent, str(tmp_path), agent_dirs=str(tmp_path))
    empty = tmp_path / "empty"
    empty.mkdir()
    runner = zuv_code.TeamRunner.create(agent, str(tmp_path), agent_dirs=[str(empty)])
    runner.add_worker("general")
    with pytest.raises(RuntimeError) as e:
        runner.add_worker("unknown")
    assert str(e.value) == "agent 'unknown' not found in registry"
    runner.add_worker("explore", max_tool_rounds=3, role="careful worker")
    runner.add_lead("general")
    runner.add_lead("plan", workspace=str(tmp_path))
    with pytest.raises(TypeError):
        runner.add_reviewer("general", "positional workspace")
    with pytest.raises(RuntimeError) as e:
        runner.bind_session("worker-2", agent.session(str(tmp_path)))
    assert str(e.value) == "member 'worker-2' not found in team 'team'"
    runner.bind_session("worker-3", agent.session(str(tmp_path)))
    assert zuv_code.TeamRunner.add_worker.__text_signature__ == (
        "($self, agent_name, *, workspace=None, model=None, role=None, guidelines=None, "
        "response_style=None, extra=None, max_tool_rounds=None)")
    assert zuv_code.TeamRunner.add_worker.__doc__.startswith(
        "Add a Worker member bound to the named agent definition.\n")
    assert zuv_code.TeamRunner.run_until_done.__text_signature__ == "($self, goal)"


def test_run_over_bound_sessions_with_a_rejecting_then_approving_reviewer(server, agent, tmp_path):
    server.intent = "Explore"  # each prompt is one turn
    server.add(
        text_turn('Here is the plan: {"tasks": ["write a", "write b"]} done'),
        text_turn("a written"),
        text_turn("b written"),
        text_turn("REJECTED: a is thin, even if parts would be APPROVED"),
        text_turn("APPROVED: b is fine"),
        text_turn("a written again"),
        text_turn("APPROVED: a is fine now"),
    )
    team = zuv_code.Team("duo", zuv_code.TeamConfig(max_rounds=3, poll_interval_ms=10))
    for member, role in (("lead", "lead"), ("worker-1", "worker"), ("reviewer", "reviewer")):
        team.add_member(member, role)
    board = team.task_board()
    runner = zuv_code.TeamRunner(team)
    sessions = {m: agent.session(str(tmp_path)) for m in ("lead", "worker-1", "reviewer")}
    for member, session in sessions.items():
        runner.bind_session(member, session)

    result = runner.run_until_done("write two notes")
    assert repr(result) == "TeamRunResult(done=2, rejected=0, rounds=3)"
    done = result.done_tasks
    assert [(t.id, t.description, t.result, t.status) for t in done] == [
        ("task-1", "write a", "a written again", "done"), ("task-2", "write b", "b written", "done")]
    assert all(t.posted_by == "lead" and t.assigned_to == "worker-1" for t in done)
    assert result.rejected_tasks == [] and result.rounds == 3
    assert result.done_tasks is not done and [t.id for t in result.done_tasks] == ["task-1", "task-2"]
    assert board.stats() == (0, 0, 0, 2, 0)
    # Prompts went through the bound sessions, whose histories grew.
    assert len(sessions["reviewer"].history()) == 6
    # (The lead's run plans: its first message is the plan's goal.)
    assert "You are the lead agent in a team. Your goal is: write two notes\n\n" in \
        first_user_text(server.requests[0][1])


def test_board_methods_work_while_a_run_waits(server, agent, tmp_path):
    server.intent = "Explore"
    server.add(text_turn('{"tasks": ["slow"]}'), [("stall",)])
    team = zuv_code.Team("live", zuv_code.TeamConfig(max_rounds=1, poll_interval_ms=10))
    team.add_member("lead", "lead")
    team.add_member("worker-1", "worker")
    runner = zuv_code.TeamRunner(team)
    runner.bind_session("lead", agent.session(str(tmp_path)))
    runner.bind_session("worker-1", agent.session(str(tmp_path)))
    board = runner.task_board()
    out = {}
    thread = threading.Thread(target=lambda: out.setdefault("result", runner.run_until_done("g")))
    thread.start()
    assert server.stalled.wait(20)
    # The run holds the runner: a second caller waits for it without holding
    # the interpreter lock, and the board needs no runner lock at all.
    waiter = threading.Thread(target=lambda: out.setdefault("board", runner.task_board()))
    waiter.start()
    time.sleep(0.3)
    assert waiter.is_alive()
    assert board.get("task-1").status == "in_progress"
    server.release()
    thread.join(30)
    waiter.join(30)
    assert not thread.is_alive() and not waiter.is_alive()
    assert len(out["board"]) == 1
    assert repr(out["result"]) == "TeamRunResult(done=0, rejected=0, rounds=0)"


# ---- Session.run_team ---------------------------------------------------

def test_session_run_team_reports_the_team_run(server, agent, tmp_path):
    server.intent = "Explore"
    server.add(
        text_turn('{"tasks": ["count files", "name dirs"]}'),
        text_turn("3 files"),
        text_turn("src, tests"),
        text_turn("APPROVED: right"),
        text_turn("APPROVED: right"),
    )
    session = agent.session(str(tmp_path))
    result = session.run_team("survey the workspace", max_steps=4)
    assert isinstance(result, zuv_code.ToolResult)
    assert (result.name, result.exit_code, result.metadata_json) == ("run_team", 0, None)
    assert result.output == (
        "Team run complete. Done: 2, Rejected: 0, Rounds: 0\n\n"
        "[DONE] count files\n  Result: 3 files\n\n"
        "[DONE] name dirs\n  Result: src, tests\n\n")
    assert "You are the lead agent in a team. Your goal is: survey the workspace\n" in \
        first_user_text(server.requests[0][1])


def test_session_run_team_arguments_and_failures(server, agent, tmp_path):
    session = agent.session(str(tmp_path))
    assert session.run_team.__text_signature__ == \
        '($self, goal, lead_agent="general", worker_agent="general", reviewer_agent="general", max_steps=None)'
    assert session.run_team.__doc__.startswith(
        "Run a goal through the built-in `run_team` tool.\n\n")
    with pytest.raises(TypeError, match="lead_agent"):
        session.run_team("g", lead_agent=None)
    with pytest.raises(OverflowError):
        session.run_team("g", max_steps=-1)
    with pytest.raises(TypeError, match="goal"):
        session.run_team(None)
    server.intent = "Explore"
    server.add(text_turn("no plan from me"))
    with pytest.raises(RuntimeError) as e:
        session.run_team("g")
    assert str(e.value).startswith("run_team failed: ")
    assert "Team run failed" in str(e.value)
    assert "lead response contains no JSON object: no plan from me" in str(e.value)
    # The tool reads the arguments a plain tool call gives it.
    with pytest.raises(RuntimeError, match="Invalid run_team parameters"):
        session.tool("run_team", {"lead_agent": "general"})
    with pytest.raises(RuntimeError, match="unknown_type"):
        session.run_team("g", lead_agent="unknown_type")
