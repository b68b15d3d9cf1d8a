import os
import subprocess
import sys
import tempfile
import threading

import pytest

import zuv_code

CONFIG = """
default_model = "openai/gpt-4o"
providers {
  name = "openai"
  api_key = "sk-test"
  base_url = "http://127.0.0.1:9"
  models { id = "gpt-4o" }
}
"""


def test_module_attributes_are_classes_in_order_then_builtin_skills():
    names = [n for n in vars(zuv_code) if not n.startswith("__")]
    assert names == ["Agent", "Session", "AgentResult", "AgentEvent", "ToolResult", "AgenticSearchScore",
                     "AgenticSearchMatch", "AgenticSearchSampledLine", "AgenticParseLlmBlockLocation",
                     "AgenticParseLlmBlock", "AgenticSearchResult", "BtwResult", "EventStream", "SkillInfo",
                     "FileMemoryStore", "FileSessionStore", "MemorySessionStore", "DefaultSecurityProvider",
                     "SkillPlugin", "StdioTransport", "HttpTransport", "WebSocketTransport", "UnixSocketTransport",
                     "SessionOptions", "SessionQueueConfig", "SearchConfig", "SearchEngineConfig",
                     "SearchHealthConfig", "EventType",
                     "TeamConfig", "TeamTask", "TeamRunResult", "TeamTaskBoard", "Team", "TeamRunner",
                     "Orchestrator", "SubAgentConfig", "AgentSlot", "SubAgentHandle", "SubAgentEventStream",
                     "SubAgentInfo", "SubAgentActivity",
                     "TaskId", "TaskStatus", "TaskType", "Task", "TaskResult",
                     "TaskTokenUsage", "ToolActivity", "AgentProgress", "ProgressTracker", "IdlePhase", "IdleToolCall",
                     "IdleTurn", "EpisodicEntry", "MemoryUpdate", "IdleTask", "QlxEventType", "Fact", "MemorySummary", "SessionStats",
                     "IdleDecision", "QlxEventContext", "builtin_skills"]


def test_builtin_skills_lists_nine_skills_with_known_kinds():
    first = zuv_code.builtin_skills()
    second = zuv_code.builtin_skills()
    assert len(first) == 9
    assert [s.name for s in first] == [s.name for s in second]
    assert {s.kind for s in first} <= {"instruction", "persona", "tool"}
    assert all(s.name and s.description for s in first)
    with pytest.raises(AttributeError):
        first[0].name = "x"


def test_skill_info_repr_shortens_long_descriptions_on_character_boundaries():
    skill = zuv_code.builtin_skills()[0]
    desc = skill.description
    shown = desc if len(desc.encode()) <= 60 else None
    text = repr(skill)
    assert text.startswith("SkillInfo(name='%s', kind='%s', description='" % (skill.name, skill.kind))
    if shown is not None:
        assert text.endswith(desc + "')")
    else:
        assert text.endswith("...')")
        kept = text[len("SkillInfo(name='%s', kind='%s', description='" % (skill.name, skill.kind)):-len("...')")]
        assert desc.startswith(kept) and len(kept.encode()) <= 60 and len(kept.encode()) > 56


@pytest.mark.parametrize("cls", ["Agent", "Session", "AgentResult", "AgentEvent", "ToolResult", "BtwResult", "EventStream",
                                 "SkillInfo", "EventType"])
def test_classes_without_constructor_refuse_calls(cls):
    with pytest.raises(TypeError, match="^No constructor defined for %s$" % cls):
        getattr(zuv_code, cls)()


def test_agent_create_from_hcl_text_and_from_file():
    agent = zuv_code.Agent.create(CONFIG)
    assert repr(agent) == "Agent(...)"
    agent.refresh_mcp_tools()
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "agent.hcl")
        with open(path, "w") as f:
            f.write(CONFIG)
        assert repr(zuv_code.Agent.create(path)) == "Agent(...)"


def test_agent_create_warns_of_what_the_configuration_ignores_and_where_keys_go(tmp_path, capfd):
    path = tmp_path / "agent.hcl"
    path.write_text(CONFIG.replace('base_url = "http://127.0.0.1:9"', 'base_ulr = "http://127.0.0.1:9"')
                    + 'providers {\n  name = "mistral"\n  api_key = "k"\n  models { id = "m" }\n}\n')
    capfd.readouterr()
    zuv_code.Agent.create(str(path))
    assert capfd.readouterr().err.splitlines() == [
        "zuv-code: unknown configuration attribute `base_ulr` in block `providers` at line 6 of %s \u2014 ignored"
        % path,
        "zuv-code: provider `mistral` has no base_url: its requests go to https://api.openai.com/v1/chat/completions",
    ]
    zuv_code.Agent.create(CONFIG)
    assert capfd.readouterr().err == ""


def test_agent_create_failures_carry_the_core_message():
    with pytest.raises(RuntimeError, match=r"^Failed to create agent: Config error: Config file not found: /nonexistent/x\.hcl$"):
        zuv_code.Agent.create("/nonexistent/x.hcl")
    with pytest.raises(TypeError):
        zuv_code.Agent.create(5)


def test_agent_create_from_several_threads_at_once():
    errors, agents = [], []

    def run():
        try:
            agents.append(zuv_code.Agent.create(CONFIG))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors and len(agents) == 4


def test_import_does_not_start_threads():
    # A fresh interpreter: importing alone must not build the shared runtime.
    code = (
        "import threading, os, zuv_code; "
        "print(len(os.listdir('/proc/self/task')))"
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(zuv_code.__file__))
    base = subprocess.run([sys.executable, "-c", "import os; print(len(os.listdir('/proc/self/task')))"],
                          capture_output=True, text=True, env=env, timeout=60)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert int(out.stdout) == int(base.stdout)


def test_event_type_constants_are_their_lower_case_names():
    names = ["START", "TURN_START", "TEXT_DELTA", "TOOL_START", "TOOL_END", "TOOL_OUTPUT_DELTA", "TURN_END", "END",
             "ERROR", "CONFIRMATION_REQUIRED", "CONFIRMATION_RECEIVED", "CONFIRMATION_TIMEOUT",
             "EXTERNAL_TASK_PENDING", "EXTERNAL_TASK_COMPLETED", "PERMISSION_DENIED"]
    assert [getattr(zuv_code.EventType, n) for n in names] == [n.lower() for n in names]
    assert zuv_code.EventType.__doc__.startswith("String constants for `AgentEvent.type`.")


def test_session_queue_config_settings_and_repr():
    c = zuv_code.SessionQueueConfig()
    assert repr(c) == "SessionQueueConfig(query=4, execute=2, generate=1, dlq=false, metrics=false)"
    c.set_query_concurrency(6)
    c.set_execute_concurrency(8)
    c.set_generate_concurrency(3)
    c.enable_dlq(5)
    c.enable_metrics()
    assert repr(c) == "SessionQueueConfig(query=6, execute=8, generate=3, dlq=true, metrics=true)"
    c.query_max_concurrency = 7
    assert c.query_max_concurrency == 7
    assert c.with_lane_features() is None
    c.set_lane_handler("execute", "external", timeout_ms=1000)
    c.set_timeout(500)


@pytest.mark.parametrize("call, exc, text", [
    (lambda c: c.set_lane_handler("Query", "internal"), ValueError,
     "Invalid lane 'Query'. Must be: control, query, execute, or generate"),
    (lambda c: c.set_lane_handler("query", "auto"), ValueError,
     "Invalid handler mode 'auto'. Must be: internal, external, or hybrid"),
    (lambda c: c.set_query_concurrency(-1), OverflowError, None),
    (lambda c: c.set_timeout(2 ** 64), OverflowError, None),
    (lambda c: c.set_query_concurrency("4"), TypeError, "argument 'n': "),
    (lambda c: c.set_lane_handler(1, "internal"), TypeError, "argument 'lane': "),
    (lambda c: c.set_lane_handler("query", None), TypeError, "argument 'mode': "),
    (lambda c: setattr(c, "query_max_concurrency", 1.5), TypeError, "argument 'value': "),
    (lambda c: delattr(c, "query_max_concurrency"), AttributeError, "can't delete attribute"),
])
def test_session_queue_config_refusals(call, exc, text):
    c = zuv_code.SessionQueueConfig()
    with pytest.raises(exc) as info:
        call(c)
    if text:
        assert str(info.value).startswith(text)
    assert repr(c) == "SessionQueueConfig(query=4, execute=2, generate=1, dlq=false, metrics=false)"


def test_session_options_setters_and_refusals():
    o = zuv_code.SessionOptions()
    assert o.model is None and o.builtin_skills is False and o.skill_dirs == []
    o.model = "openai/x"
    o.skill_dirs = ("a", "b")
    assert o.skill_dirs == ["a", "b"]
    store = zuv_code.MemorySessionStore()
    o.session_store = store
    assert o.session_store is store
    q = zuv_code.SessionQueueConfig()
    o.queue_config = q
    q.set_query_concurrency(9)
    assert "query=4" in repr(o.queue_config)
    with pytest.raises(TypeError, match="^argument 'value': "):
        o.builtin_skills = None
    with pytest.raises(TypeError, match="^argument 'value': Can't extract `str` to `Vec`$"):
        o.skill_dirs = "a"
    with pytest.raises(OverflowError):
        o.max_tool_rounds = -1
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del o.model
    assert repr(zuv_code.FileSessionStore('d"x')) == 'FileSessionStore(dir="d\\"x")'
    assert repr(zuv_code.MemorySessionStore()) == "MemorySessionStore()"


def test_session_options_numbers_and_prompt_texts():
    o = zuv_code.SessionOptions()
    o.temperature = 1
    assert o.temperature == 1.0
    o.auto_compact_threshold = 0.5
    o.max_parse_retries = 2 ** 32 - 1
    with pytest.raises(OverflowError):
        o.max_parse_retries = 2 ** 32
    o.tool_timeout_ms = 2 ** 64 - 1
    o.continuation_enabled = None
    o.continuation_enabled = False
    assert o.continuation_enabled is False
    o.role = "reviewer"
    o.role = None
    assert o.role is None
    with pytest.raises(TypeError, match="^argument 'value': "):
        o.temperature = "hot"


FIRST_STREAM = """
import asyncio, os, sys, tempfile, threading
import zuv_code
from conftest import config_for
from fixtures.model_server import ModelServer, text_turn

def library_threads():
    # The process's threads but those of Python's own making (the server's).
    return len(os.listdir('/proc/self/task')) - threading.active_count()

server = ModelServer().start()
server.add(*[text_turn("answer %d" % i) for i in range(3)])
agent = zuv_code.Agent.create(config_for(server))
workspace = tempfile.mkdtemp()
agent.session(workspace).send("first")
after_send = library_threads()
list(agent.session(workspace).stream("then a stream"))
after_stream = library_threads()
async def read():
    return [e async for e in agent.session(workspace).stream("then one in asyncio")]
asyncio.run(read())
print(after_send, after_stream, library_threads())
"""


def test_the_first_streams_start_few_threads_beyond_the_first_send():
    # Workers start as the work needs them, not all at the first stream: a
    # machine's worth of them would be 2 x its CPUs.
    here = os.path.dirname(__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(zuv_code.__file__), here]))
    out = subprocess.run([sys.executable, "-c", FIRST_STREAM], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr
    after_send, after_stream, after_async = map(int, out.stdout.split())
    assert after_stream - after_send <= 4, out.stdout
    assert after_async - after_send <= 4, out.stdout
