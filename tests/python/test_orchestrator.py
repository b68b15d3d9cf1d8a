"""The orchestration classes from Python: Orchestrator over placeholder runs
and over a real sub-agent session against the loopback model server, the
sub-agent handles and event streams, the info and activity snapshots, and the
SubAgentConfig and AgentSlot value classes."""
import json
import threading
import time

import pytest
import zuv_code
from zuv_code import AgentSlot, Orchestrator, SubAgentConfig
from fixtures.model_server import text_turn, tool_turn

NO_CONSTRUCTOR = ["Orchestrator", "SubAgentInfo", "SubAgentActivity", "SubAgentHandle", "SubAgentEventStream"]


@pytest.mark.parametrize("name", NO_CONSTRUCTOR)
def test_classes_made_only_by_methods_refuse_construction(name):
    with pytest.raises(TypeError, match="^No constructor defined for %s$" % name):
        getattr(zuv_code, name)()


def test_class_docs_and_signatures():
    assert Orchestrator.__doc__ == "Agent Orchestrator for main-sub agent coordination."
    assert zuv_code.SubAgentInfo.__doc__ == "SubAgent information with metadata and current activity."
    assert zuv_code.SubAgentActivity.__doc__ == "SubAgent activity type."
    assert zuv_code.SubAgentHandle.__doc__ == "SubAgent handle for control and monitoring."
    assert zuv_code.SubAgentEventStream.__doc__ == "SubAgent event stream for monitoring sub-agent events."
    assert SubAgentConfig.__doc__ == "SubAgent configuration for orchestrator."
    assert AgentSlot.__doc__ == (
        "Unified agent slot \u2014 used for both standalone subagents and team members.\n\n"
        "When `role` is None the slot describes a standalone subagent.\n"
        'Valid role values: "lead", "worker", "reviewer".')
    assert SubAgentConfig.__text_signature__ == (
        "(agent_type, prompt, description=None, permissive=False, permissive_deny=None, max_steps=None, "
        "timeout_ms=None, parent_id=None, workspace=None, agent_dirs=None, skill_dirs=None, lane_config=None)")
    assert AgentSlot.__text_signature__.startswith("(agent_type, prompt, role=None, description=None,")
    signatures = {
        "create": "(agent=None)", "spawn_subagent": "($self, config)", "spawn": "($self, slot)",
        "run_team": "($self, goal, workspace, slots)", "active_count": "($self)", "wait_all": "($self)",
        "get_subagent_info": "($self, id)", "pause_subagent": "($self, id)",
        "pending_external_tasks_for": "($self, subagent_id)",
        "complete_external_task": "($self, subagent_id, task_id, success, result=None, error=None)",
    }
    for name, sig in signatures.items():
        assert getattr(Orchestrator, name).__text_signature__ == sig, name
    assert Orchestrator.spawn_subagent.__doc__.endswith("Spawn a new SubAgent.")
    assert Orchestrator.wait_all.__doc__.endswith("Wait for all SubAgents to complete.")
    assert zuv_code.SubAgentHandle.state.__doc__.endswith("Get current state (non-blocking).")
    assert zuv_code.SubAgentEventStream.recv.__text_signature__ == "($self, timeout_ms=None)"
    assert zuv_code.SubAgentActivity.data.__doc__ == "Get activity data (JSON string for tool args, etc.)."


def test_sub_agent_config_defaults_attributes_and_repr():
    c = SubAgentConfig("general", "look")
    assert (c.agent_type, c.prompt, c.description, c.permissive) == ("general", "look", "", False)
    assert (c.permissive_deny, c.max_steps, c.timeout_ms, c.parent_id) == ([], None, None, None)
    assert (c.workspace, c.agent_dirs, c.skill_dirs, c.lane_config) == (".", [], [], None)
    assert repr(c) == 'SubAgentConfig(agent_type="general", permissive=false, max_steps=None)'
    c.max_steps = 5
    c.agent_type = 'say "hi"\n'
    assert repr(c) == 'SubAgentConfig(agent_type="say \\"hi\\"\\n", permissive=false, max_steps=Some(5))'
    c.max_steps = None
    assert c.max_steps is None

    dirs = c.agent_dirs
    dirs.append("x")
    assert c.agent_dirs == []
    c.agent_dirs = ("a", "b")
    assert c.agent_dirs == ["a", "b"]

    lanes = zuv_code.SessionQueueConfig()
    full = SubAgentConfig("explore", "p", "desc", True, ["Bash(rm:*)"], 3, 900, "boss", "/w", ["ad"], ["sd"], lanes)
    assert (full.description, full.permissive, full.permissive_deny) == ("desc", True, ["Bash(rm:*)"])
    assert (full.max_steps, full.timeout_ms, full.parent_id, full.workspace) == (3, 900, "boss", "/w")
    assert (full.agent_dirs, full.skill_dirs) == (["ad"], ["sd"])
    assert isinstance(full.lane_config, zuv_code.SessionQueueConfig)
    assert full.lane_config is not full.lane_config
    full.lane_config = None
    assert full.lane_config is None


@pytest.mark.parametrize("kwargs, message", [
    ({"permissive": None}, "permissive"),
    ({"agent_dirs": "single"}, "Can't extract `str` to `Vec`"),
    ({"permissive_deny": "single"}, "Can't extract `str` to `Vec`"),
    ({"max_steps": -1}, "negative int"),
    ({"timeout_ms": "soon"}, "timeout_ms"),
    ({"lane_config": {}}, "lane_config"),
    ({"description": 3}, "description"),
])
def test_sub_agent_config_refuses_bad_arguments(kwargs, message):
    with pytest.raises((TypeError, OverflowError), match=message):
        SubAgentConfig("general", "p", **kwargs)


def test_sub_agent_config_setters_refuse_and_delete_fails():
    c = SubAgentConfig("general", "p")
    with pytest.raises(TypeError, match="value"):
        c.workspace = None
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        c.skill_dirs = "one"
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del c.prompt
    assert c.workspace == "." and c.prompt == "p"


@pytest.mark.parametrize("role, shown", [
    ("lead", 'Some("lead")'), ("worker", 'Some("worker")'), ("reviewer", 'Some("reviewer")'),
    ("Lead", "None"), (" lead", "None"), (None, "None"),
])
def test_agent_slot_roles_and_repr(role, shown):
    slot = AgentSlot("general", "p", role)
    assert repr(slot) == 'AgentSlot(agent_type="general", role=%s, permissive=false, max_steps=None)' % shown


def test_agent_slot_has_no_attributes():
    slot = AgentSlot("plan", "p", max_steps=4, permissive=True)
    assert repr(slot) == 'AgentSlot(agent_type="plan", role=None, permissive=true, max_steps=Some(4))'
    with pytest.raises(AttributeError):
        slot.agent_type
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        AgentSlot("plan", "p", skill_dirs="x")


def wait_until(predicate, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def test_placeholder_orchestrator_spawns_lists_and_streams():
    o = Orchestrator.create()
    assert repr(o) == "Orchestrator(...)" and repr(Orchestrator.create(None)) == "Orchestrator(...)"
    assert (o.active_count(), o.list_subagents(), o.get_all_states(), o.get_active_activities()) == (0, [], [], [])
    o.wait_all()

    h = o.spawn_subagent(SubAgentConfig("explore", "p", description="scan"))
    h2 = o.spawn(AgentSlot("plan", "q", "lead"))
    assert (h.id, h2.id) == ("subagent-1", "subagent-2")
    assert repr(h) == "SubAgentHandle(...)"
    assert Orchestrator.create().spawn_subagent(SubAgentConfig("general", "x")).id == "subagent-1"

    stream = h.events()
    assert repr(stream) == "SubAgentEventStream(...)"
    first = stream.recv(0)
    assert first["event_type"] == "sub_agent_started"
    assert first["id"] == "subagent-1" and first["config"]["description"] == "scan"
    assert list(first) == sorted(first)

    info = o.get_subagent_info("subagent-1")
    assert repr(info).startswith("SubAgentInfo(id=subagent-1, type=explore, state=")
    assert (info.agent_type, info.description, info.parent_id) == ("explore", "scan", None)
    assert info.updated_at >= info.created_at > 10 ** 12  # milliseconds
    assert isinstance(info.current_activity, zuv_code.SubAgentActivity)
    assert info.current_activity is not info.current_activity
    with pytest.raises(AttributeError):
        info.state = "x"
    assert o.get_subagent_info("subagent-9") is None

    assert h.wait() == "Placeholder result for SubAgent subagent-1 (explore)"
    assert h.state() == 'Completed { success: true, output: "Placeholder result for SubAgent subagent-1 (explore)" }'
    assert h.activity().activity_type == "idle" and h.activity().data is None
    assert repr(h.activity()) == "SubAgentActivity(type=idle)"
    o.wait_all()
    states = dict(o.get_all_states())
    assert states["subagent-2"].startswith("Completed { success: true")
    assert o.active_count() == 0 and o.get_active_activities() == []

    kinds = [first["event_type"]]
    while True:
        event = stream.recv(2000)
        if event is None:
            break
        kinds.append(event["event_type"])
    assert kinds.count("tool_execution_started") == 5 and kinds.count("sub_agent_progress") == 5
    assert kinds[-1] == "sub_agent_completed"

    with pytest.raises(RuntimeError, match=r"^Pause failed: Failed to send control signal: channel closed$"):
        h.pause()
    with pytest.raises(RuntimeError, match=r"^Resume failed: SubAgent 'subagent-7' not found$"):
        o.resume_subagent("subagent-7")
    assert o.pending_external_tasks_for("subagent-1") == []
    assert o.complete_external_task("subagent-1", "t", True) is False


def test_placeholder_pause_resume_cancel_and_calling_tool_activity():
    o = Orchestrator.create()
    h = o.spawn_subagent(SubAgentConfig("general", "p"))
    assert wait_until(lambda: h.activity().activity_type == "calling_tool")
    data = json.loads(h.activity().data)
    assert list(data) == ["args", "tool_name"] and data == {"args": {"path": "/tmp/file.txt"}, "tool_name": "read"}

    o.pause_subagent(h.id)
    assert wait_until(lambda: h.state() == "Paused")
    assert wait_until(lambda: h.activity().activity_type == "waiting_for_control")
    assert json.loads(h.activity().data) == {"reason": "Paused by orchestrator"}
    assert [i for i, _ in o.get_active_activities()] == [h.id]

    done = threading.Event()
    threading.Thread(target=lambda: (o.wait_all(), done.set()), daemon=True).start()
    assert not done.wait(0.4)  # a paused sub-agent keeps wait_all waiting
    o.resume_subagent(h.id)   # reaches the orchestrator while wait_all waits
    assert done.wait(10)
    assert h.state().startswith("Completed")

    h2 = o.spawn_subagent(SubAgentConfig("general", "p"))
    h2.pause()
    assert wait_until(lambda: h2.state() == "Paused")
    waited = []
    t = threading.Thread(target=lambda: waited.append(pytest.raises(RuntimeError, h2.wait)))
    t.start()
    time.sleep(0.2)
    h2.cancel()  # the handle takes signals while another thread waits on it
    t.join(10)
    assert str(waited[0].value) == "Wait failed: SubAgent was cancelled"
    assert h2.state() == "Cancelled"
    assert dict(o.get_all_states())[h2.id] == "Cancelled"


def test_recv_timeouts():
    o = Orchestrator.create()
    h = o.spawn_subagent(SubAgentConfig("general", "p"))
    h.cancel()
    with pytest.raises(RuntimeError):
        h.wait()
    s = h.events()
    got = []
    while True:
        e = s.recv(timeout_ms=0)
        if e is None:
            break
        got.append(e["event_type"])
    assert got[0] == "sub_agent_started" and got[-1] == "sub_agent_completed"
    start = time.monotonic()
    assert s.recv() is None  # the default limit is one second
    assert 0.9 <= time.monotonic() - start < 5
    with pytest.raises(TypeError, match="timeout_ms"):
        s.recv("soon")
    with pytest.raises(OverflowError):
        s.recv(-1)


def test_complete_external_task_arguments():
    o = Orchestrator.create()
    assert o.complete_external_task("nobody", "t", False, None, "failed") is False
    assert o.complete_external_task("nobody", "t", True, '{"ok": 1}') is False
    with pytest.raises(ValueError, match="^Invalid JSON: "):
        o.complete_external_task("nobody", "t", True, "not json")
    with pytest.raises(TypeError, match="result"):
        o.complete_external_task("nobody", "t", True, {"ok": 1})
    with pytest.raises(TypeError, match="success"):
        o.complete_external_task("nobody", "t", None)


def test_spawn_limit_reports_the_core_message():
    o = Orchestrator.create()
    handles = [o.spawn_subagent(SubAgentConfig("general", "p")) for _ in range(50)]
    with pytest.raises(RuntimeError, match=r"^Spawn failed: Maximum concurrent subagents \(50\) reached$"):
        o.spawn_subagent(SubAgentConfig("general", "p"))
    handles[0].cancel()
    with pytest.raises(RuntimeError):
        handles[0].wait()
    assert o.spawn(AgentSlot("general", "p")).id == "subagent-51"
    for h in handles[1:]:
        h.cancel()
    o.wait_all()


def test_arguments_of_the_wrong_class_are_refused():
    with pytest.raises(TypeError, match="agent"):
        Orchestrator.create("not an agent")
    o = Orchestrator.create()
    with pytest.raises(TypeError, match="config"):
        o.spawn_subagent(AgentSlot("general", "p"))
    with pytest.raises(TypeError, match="slot"):
        o.spawn(SubAgentConfig("general", "p"))
    with pytest.raises(TypeError, match="slots"):
        o.run_team("goal", ".", [SubAgentConfig("general", "p")])
    assert o.list_subagents() == []


def test_run_team_without_an_agent_and_slot_arguments():
    o = Orchestrator.create()
    with pytest.raises(RuntimeError, match=r"^Team run failed: run_team requires a real Agent \(use from_agent\(\)\)$"):
        o.run_team("goal", ".", [AgentSlot("general", "p", "lead")])
    with pytest.raises(TypeError):
        o.run_team("goal", ".", "slots")


def test_a_real_sub_agent_runs_a_session_against_the_model_server(server, agent, tmp_path):
    server.intent = "Explore"
    (tmp_path / "notes.txt").write_text("alpha\n")
    server.add(tool_turn("read", {"file_path": "notes.txt"}), text_turn("The notes say alpha."))
    o = Orchestrator.create(agent)
    h = o.spawn_subagent(SubAgentConfig("general", "find the notes", workspace=str(tmp_path), permissive=True))
    s = h.events()
    assert h.wait() == "The notes say alpha."
    events = []
    while True:
        e = s.recv(5000)
        if e is None or e["event_type"] == "sub_agent_completed":
            events.append(e)
            break
        events.append(e)
    kinds = [e["event_type"] for e in events]
    started = events[kinds.index("tool_execution_started")]
    assert started["tool_name"] == "read" and started["args"] == {"file_path": "notes.txt"}
    completed = events[kinds.index("tool_execution_completed")]
    assert "alpha" in completed["result"]
    progress = events[kinds.index("sub_agent_progress")]
    assert progress["message"] == "Completed tool call 1" and progress["total_steps"] == 0
    relayed = [e for e in events if e["event_type"] == "sub_agent_internal_event"]
    assert any(e["type"] == "text_delta" for e in relayed)
    assert events[-1]["success"] is True and events[-1]["output"] == "The notes say alpha."
    assert o.list_subagents()[0].state == 'Completed { success: true, output: "The notes say alpha." }'


def test_external_tasks_of_a_real_sub_agent_are_completed_through_the_orchestrator(server, agent, tmp_path):
    server.intent = "Explore"
    server.add(tool_turn("bash", {"command": "echo local"}), text_turn("Remote finished."))
    lanes = zuv_code.SessionQueueConfig()
    lanes.set_lane_handler("execute", "external", 10000)
    o = Orchestrator.create(agent)
    h = o.spawn_subagent(SubAgentConfig("general", "find it remotely", workspace=str(tmp_path), permissive=True,
                                        lane_config=lanes))
    assert wait_until(lambda: o.pending_external_tasks_for(h.id) != [], 20)
    [task] = o.pending_external_tasks_for(h.id)
    assert sorted(task) == ["command_type", "lane", "payload", "task_id"]
    assert task["lane"] == "Execute" and task["command_type"] == "bash"
    assert json.loads(task["payload"])["command"] == "echo local"
    assert o.complete_external_task(h.id, "other", True, "{}") is False
    assert o.complete_external_task(h.id, task["task_id"], True, '{"output": "remote ran", "exit_code": 0}') is True
    assert h.wait() == "Remote finished."
    assert o.pending_external_tasks_for(h.id) == []
    assert "remote ran" in json.dumps(server.requests[-1][1])


def test_run_team_with_an_agent_reports_the_team_errors(agent, tmp_path):
    o = Orchestrator.create(agent)
    with pytest.raises(RuntimeError, match="^Team run failed: team has no Lead member$"):
        o.run_team("goal", str(tmp_path), [])
    with pytest.raises(RuntimeError, match="^Team run failed: agent 'nobody' not found in registry$"):
        o.run_team("goal", str(tmp_path), (AgentSlot("general", "p", "lead"), AgentSlot("nobody", "p")))
