import importlib
import importlib.util
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import zuv_code
from conftest import needs_peer

# The final registration order; classes of parts not built yet are absent,
# the rest keep their places.
CLASS_ORDER = [
    "Agent", "Session", "AgentResult", "AgentEvent", "ToolResult", "AgenticSearchScore", "AgenticSearchMatch",
    "AgenticSearchSampledLine", "AgenticParseLlmBlockLocation", "AgenticParseLlmBlock", "AgenticSearchResult",
    "BtwResult", "EventStream", "SkillInfo", "FileMemoryStore", "FileSessionStore", "MemorySessionStore",
    "DefaultSecurityProvider", "SkillPlugin", "StdioTransport", "HttpTransport", "WebSocketTransport",
    "UnixSocketTransport", "SessionOptions", "SessionQueueConfig", "SearchConfig", "SearchEngineConfig",
    "SearchHealthConfig", "EventType", "TeamConfig", "TeamTask", "TeamRunResult", "TeamTaskBoard", "Team",
    "TeamRunner", "Orchestrator", "SubAgentConfig", "AgentSlot", "SubAgentHandle", "SubAgentEventStream",
    "SubAgentInfo", "SubAgentActivity", "TaskId", "TaskStatus", "TaskType", "Task", "TaskResult", "TaskTokenUsage",
    "ToolActivity", "AgentProgress", "ProgressTracker", "IdlePhase", "IdleToolCall", "IdleTurn", "EpisodicEntry",
    "MemoryUpdate", "IdleTask", "QlxEventType", "Fact", "MemorySummary", "SessionStats", "IdleDecision",
    "QlxEventContext",
]
# Built so far: these must be present.
BUILT = CLASS_ORDER
STANDARD_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def run_python(code, timeout=60):
    """Runs code in a fresh interpreter that finds the module where this one did."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(zuv_code.__file__))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)


def test_module_imports_with_its_doc():
    assert zuv_code.__doc__ == "ZUV Code - Native AI coding agent library for Python."
    assert zuv_code.__name__ == "zuv_code"


def test_attributes_are_the_classes_in_order_then_builtin_skills():
    names = [n for n in vars(zuv_code) if not n.startswith("__")]
    assert names[-1] == "builtin_skills"
    classes = names[:-1]
    assert [n for n in CLASS_ORDER if n in classes] == classes, "a class outside the list or out of order"
    assert [n for n in BUILT if n not in classes] == []
    assert all(isinstance(getattr(zuv_code, n), type) for n in classes)
    assert {n for n in vars(zuv_code) if n.startswith("__")} <= STANDARD_ATTRIBUTES


def test_reimport_returns_the_same_module_without_running_the_body_again():
    first = sys.modules["zuv_code"]
    agent_class = first.Agent
    del sys.modules["zuv_code"]
    try:
        again = importlib.import_module("zuv_code")
        assert again is first
        assert again.Agent is agent_class
        # A loader creating the module anew from its spec gets the same object too.
        spec = importlib.util.spec_from_file_location("zuv_code", first.__file__)
        made = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(made)
        assert made is first and made.Agent is agent_class
        assert importlib.reload(first) is first and first.Agent is agent_class
    finally:
        sys.modules["zuv_code"] = first


@pytest.mark.parametrize("main_first", [True, False], ids=["main_first", "sub_interpreter_first"])
def test_second_interpreter_gets_import_error(main_first):
    # Refused at once also when no import in the main interpreter came first
    # (the time limit catches a hang); the main interpreter's import works.
    result = run_python("""
        if %r:
            import zuv_code
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import zuv_code")
        except interpreters.RunFailedError as e:
            print("refused:", e)
        else:
            print("imported")
        interpreters.destroy(interp)
        import zuv_code
        print(len(zuv_code.builtin_skills()))
    """ % main_first, timeout=30)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("refused: <class 'ImportError'>: "), result.stdout
    assert "another interpreter" in lines[0] and "sub-interpreter" in lines[0]
    assert lines[1] == "9"


def test_import_starts_no_thread():
    result = run_python("""
        import threading, os
        before = len(os.listdir("/proc/self/task"))
        import zuv_code
        zuv_code.builtin_skills()
        print(before, len(os.listdir("/proc/self/task")))
    """)
    assert result.returncode == 0, result.stderr
    before, after = result.stdout.split()
    assert before == after


@needs_peer(shutil.which("nm") is None, reason="nm is not installed")
def test_only_the_entry_point_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", zuv_code.__file__], capture_output=True, text=True,
                         check=True).stdout
    exported = [line.split()[-1] for line in out.splitlines() if line.strip()]
    assert exported == ["PyInit_zuv_code"]


def test_every_class_has_a_docstring():
    # The README says so; help() shows it.
    missing = [n for n in CLASS_ORDER if not (getattr(zuv_code, n).__doc__ or "").strip()]
    assert missing == []


def test_the_event_type_example_uses_what_an_event_has():
    import ast
    doc = zuv_code.EventType.__doc__
    code = doc.split("```python\n", 1)[1].split("```", 1)[0]
    used = {n.attr for n in ast.walk(ast.parse(code))
            if isinstance(n, ast.Attribute) and isinstance(n.value, ast.Name) and n.value.id == "event"}
    assert used and used <= set(dir(zuv_code.AgentEvent)), used - set(dir(zuv_code.AgentEvent))
