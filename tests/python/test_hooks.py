"""Hooks from Python: registration, and what each handler answer does to a
run (a block refuses the tool call; block, retry and skip end the chain, so
a later hook is not called; anything else goes on)."""
import copy
import os
import sys
import threading
import time

import pytest

import zuv_code

sys.path.insert(0, os.path.dirname(__file__))
from fixtures.model_server import text_turn, tool_turn  # noqa: E402


@pytest.fixture
def session(agent, tmp_path):
    return agent.session(str(tmp_path), permissive=True)


def test_registration_and_its_refusals(session):
    with pytest.raises(ValueError, match=r"^Invalid hook event type: 'PreToolUse'\. Expected one of: pre_tool_use, "):
        session.register_hook("h", "PreToolUse")
    for kw, exc in [({"matcher": {"tool": None}}, TypeError), ({"matcher": ["tool"]}, TypeError),
                    ({"config": {"async_execution": 1}}, TypeError), ({"config": {"max_retries": -1}}, OverflowError),
                    ({"config": {"priority": 2 ** 31}}, OverflowError), ({"config": "fast"}, TypeError)]:
        with pytest.raises(exc):
            session.register_hook("h", "pre_tool_use", **kw)
    assert session.hook_count() == 0
    session.register_hook("h", "pre_tool_use", {"tool": "bash"}, {"priority": -3, "timeout_ms": 5})
    session.register_hook("h", "post_tool_use", matcher=None, config=None, handler=None)
    assert session.hook_count() == 1
    session.register_hook("other", "on_error")
    assert session.hook_count() == 2
    assert session.unregister_hook("h") is True
    assert session.unregister_hook("h") is False
    assert session.hook_count() == 1
    assert zuv_code.Session.register_hook.__text_signature__ == (
        "($self, hook_id, event_type, matcher=None, config=None, handler=None)")
    assert zuv_code.Session.register_hook.__doc__.startswith("Register a hook for lifecycle event interception.")


def run_one_write(server, session, tmp_path, name="w.txt"):
    server.add(tool_turn("write", {"file_path": name, "content": "w"}), text_turn("done"))
    assert session.send("go").text == "done"
    return (tmp_path / name).exists()


# answer -> (the write is blocked, the later hook is still called)
ANSWERS = [
    ({"action": "block", "reason": "nope"}, True, False),
    ({"action": "block"}, True, False),
    ({"action": "block", "reason": 42}, True, False),
    ({"action": "retry", "delay_ms": 250}, False, False),
    ({"action": "retry", "delay_ms": -5}, False, False),
    ({"action": "retry", "delay_ms": "5"}, False, False),
    ({"action": "skip"}, False, False),
    ({"action": "Skip"}, False, True),
    ({"action": "continue"}, False, True),
    ({"action": ""}, False, True),
    ({}, False, True),
    (["block"], False, True),
    (None, False, True),
]


@pytest.mark.parametrize("answer,blocked,later_called", ANSWERS)
def test_each_answer_in_a_run(answer, blocked, later_called, server, session, tmp_path):
    later = []
    session.register_hook("first", "pre_tool_use", config={"priority": 1}, handler=lambda ev: answer)
    session.register_hook("later", "pre_tool_use", config={"priority": 2}, handler=lambda ev: later.append(ev))
    assert run_one_write(server, session, tmp_path) is not blocked
    assert bool(later) is later_called
    texts = str(server.requests[1][1]["messages"])
    if blocked:
        reason = answer["reason"] if isinstance(answer.get("reason"), str) else "Blocked by hook"
        assert "Tool 'write' blocked by hook: %s" % reason in texts


def test_handlers_get_the_event_dict_on_a_thread_holding_the_lock(server, session, tmp_path, capfd):
    seen = []

    def handler(event):
        seen.append((copy.deepcopy(event), threading.current_thread() is threading.main_thread()))
        event["payload"]["tool"] = "bash"  # changes nothing in the core
        event.clear()

    session.register_hook("look", "pre_tool_use", {"tool": "write"}, handler=handler)
    session.register_hook("miss", "pre_tool_use", {"tool": "bash"}, handler=lambda ev: {"action": "block"})
    assert run_one_write(server, session, tmp_path)
    [(event, on_main)] = seen
    assert not on_main
    assert event["event_type"] == "pre_tool_use"
    assert list(event["payload"]) == ["session_id", "tool", "args", "working_directory", "recent_tools"]
    assert event["payload"]["tool"] == "write"
    assert event["payload"]["args"] == {"file_path": "w.txt", "content": "w"}
    assert capfd.readouterr().err == ""


def test_a_raising_handler_lets_the_run_go_on_silently(server, session, tmp_path, capfd):
    def boom(event):
        raise RuntimeError("handler exploded")

    session.register_hook("boom", "pre_tool_use", handler=boom)
    session.register_hook("not_callable", "post_tool_use", handler=42)
    assert run_one_write(server, session, tmp_path)
    assert "handler exploded" not in capfd.readouterr().err


def test_rebinding_and_removal_of_handlers(server, session, tmp_path):
    calls = []
    session.register_hook("h", "pre_tool_use", handler=lambda ev: calls.append("first"))
    session.register_hook("h", "pre_tool_use", {"tool": "write"})  # no handler: the first one stays
    assert run_one_write(server, session, tmp_path, "a.txt")
    assert calls == ["first"]
    session.unregister_hook("h")
    session.register_hook("h", "pre_tool_use")  # the handler went with the hook
    assert run_one_write(server, session, tmp_path, "b.txt")
    assert calls == ["first"]


def test_other_event_types_reach_their_handlers(server, session, tmp_path):
    got = {}
    for name in ("post_tool_use", "pre_prompt", "generate_start", "generate_end"):
        session.register_hook(name, name, handler=lambda ev, name=name: got.setdefault(name, ev["event_type"]))
    assert run_one_write(server, session, tmp_path)
    end = time.time() + 10  # post_tool_use is fired in the background
    while "post_tool_use" not in got and time.time() < end:
        time.sleep(0.02)
    assert got == {n: n for n in ("post_tool_use", "pre_prompt", "generate_start", "generate_end")}
