"""What a type checker makes of the shipped stubs: the names the module takes
and gives (event kinds, hook event kinds, lanes, handler modes, MCP
transports) are Literal types and its dicts (history messages and their
blocks, image attachments, mcp_status entries, queue, memory, command and
scheduler records, hook events and answers, sub-agent events) TypedDicts, so
mypy reports a misspelt name or key, while a program passing the forms the
module accepts type-checks clean and runs against the module, whose answers
have the shapes the stubs name."""
import ast
import os
import subprocess
import sys
import textwrap
import threading
import time

import zuv_code
from fixtures.model_server import text_turn, tool_turn

STUB = os.path.join(os.path.dirname(zuv_code.__file__), "zuv_code.pyi")


def mypy(tmp_path, source, strict=False):
    """mypy's errors on `source`, by line: {line: ["message  [code]", ...]}."""
    path = tmp_path / "user.py"
    path.write_text(source)
    env = dict(os.environ, MYPYPATH=os.path.dirname(STUB))
    # --strict-equality: comparing an event's kind with a name it never has is
    # then reported, as a user's checker set up strictly does; --strict is
    # all of a strict set-up.
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict" if strict else "--strict-equality",
                           "--show-error-codes", "--no-error-summary", "--cache-dir", os.devnull, str(path)],
                          env=env, cwd=str(tmp_path), capture_output=True, text=True, timeout=600)
    assert done.returncode in (0, 1), done.stdout + done.stderr
    errors = {}
    for line in done.stdout.splitlines():
        file, _, rest = line.partition(":")
        number, _, message = rest.partition(": error: ")
        if message:
            assert os.path.basename(file) == "user.py", done.stdout
            errors.setdefault(int(number), []).append(message)
    return errors, done.stdout


# One misspelt name or key per line, with the error mypy gives for it.
WRONG = [
    ('if event.event_type == "txt_delta": pass', "[comparison-overlap]", "Literal['txt_delta']"),
    ('if event.event_type == "pre_tool_use": pass', "[comparison-overlap]", "Literal['pre_tool_use']"),
    ('session.register_hook("h", "pre_tool_uze")', "[arg-type]", "\"Literal['pre_tool_uze']\""),
    ('session.send("p", history=[{"role": "user", "contents": [{"type": "text", "text": "hi"}]}])',
     "[typeddict-item]", 'Extra key "contents" for TypedDict "_Message"'),
    ('session.stream("p", history=[{"role": "user", "content": [{"type": "text", "txt": "hi"}]}])',
     "[list-item]", 'expected "Union[_TextBlock, _ImageBlock, '),
    ('session.send("p", history=[{"role": "user", "content": [{"type": "txt", "text": "hi"}]}])',
     "[typeddict-item]", "Literal['txt']"),
    ('session.send("p", history=[{"role": "user", "content": "hi"}])', "[typeddict-item]", 'TypedDict item "content"'),
    ('session.send_with_attachments("p", [{"data": b"x", "mediatype": "image/png"}])',
     "[typeddict-item]", 'Extra key "mediatype" for TypedDict "_Attachment"'),
    ('session.stream_with_attachments("p", [{"data": "text", "media_type": "image/png"}])',
     "[typeddict-item]", 'TypedDict item "data"'),
    ('session.mcp_status()["fs"]["conected"]', "[typeddict-item]", 'TypedDict "_McpServerStatus" has no key "conected"'),
    ('session.history()[0]["rol"]', "[typeddict-item]", 'TypedDict "_Message" has no key "rol"'),
    ('session.submit("queries", lambda: 1)', "[arg-type]", "\"Literal['queries']\""),
    ('session.submit_batch("Query", [])', "[arg-type]", "\"Literal['Query']\""),
    ('session.set_lane_handler("query", "externl")', "[arg-type]", "\"Literal['externl']\""),
    ('queue_config.set_lane_handler("exec", "internal")', "[arg-type]", "\"Literal['exec']\""),
    ('session.add_mcp_server("fs", "sse", url="http://127.0.0.1:9")', "[arg-type]", "\"Literal['sse']\""),
    ('session.queue_stats()["total_pendng"]', "[typeddict-item]", 'TypedDict "_QueueStats" has no key "total_pendng"'),
    ('session.queue_stats()["lanes"]["Query"]["pendng"]', "[typeddict-item]",
     'TypedDict "_LaneStatus" has no key "pendng"'),
    ('session.queue_stats()["lanes"]["query"]', "[index]", 'Invalid index type'),
    ('session.memory_stats()["long_term"]', "[typeddict-item]", 'TypedDict "_MemoryStats" has no key "long_term"'),
    ('session.memory_recent()[0]["contents"]', "[typeddict-item]", 'TypedDict "_MemoryItem" has no key "contents"'),
    ('session.dead_letters()[0]["lane"]', "[typeddict-item]", 'TypedDict "_DeadLetter" has no key "lane"'),
    ('session.pending_external_tasks()[0]["id"]', "[typeddict-item]", 'TypedDict "_ExternalTask" has no key "id"'),
    ('session.list_scheduled_tasks()[0]["interval"]', "[typeddict-item]",
     'TypedDict "_ScheduledTaskInfo" has no key "interval"'),
    ('session.list_commands()[0]["help"]', "[typeddict-item]", 'TypedDict "_CommandInfo" has no key "help"'),
    ('session.register_hook("h", "pre_tool_use", matcher={"tools": "bash"})', "[arg-type]",
     'expected "Optional[_HookMatcher]"'),
    ('session.register_hook("h", "pre_tool_use", config={"priorty": 1})', "[arg-type]",
     'expected "Optional[_HookConfig]"'),
    ('session.register_hook("h", "pre_tool_use", handler=lambda e: {"action": "deny"})', "[", "Literal['deny']"),
    ('session.register_hook("h", "pre_tool_use", handler=lambda e: print(e["payload"]["sesion_id"]))',
     "[typeddict-item]", 'TypedDict "_PreToolUsePayload" has no key "sesion_id"'),
    ('session.register_command("c", "d", lambda args, ctx: ctx["modle"])', "[typeddict-item]",
     'TypedDict "_CommandContext" has no key "modle"'),
    ('session.tool("t", {}).agentic_search_results_info[0]["path"]', "[index]",
     'Value of type "AgenticSearchResult" is not indexable'),
    ('session.submit("query", lambda: 1).upper()', "[attr-defined]", '"int" has no attribute "upper"'),
    ('session.submit_batch("query", [lambda: "a"])[0] + 1', "[operator]", 'Unsupported operand types for + ("str" and "int")'),
]


def test_checker_reports_misspelt_names_and_keys(tmp_path):
    head = textwrap.dedent("""\
        import zuv_code

        def use(session: zuv_code.Session, event: zuv_code.AgentEvent,
                queue_config: zuv_code.SessionQueueConfig) -> None:
        """)
    first = head.count("\n") + 1
    errors, out = mypy(tmp_path, head + "".join("    %s\n" % line for line, _, _ in WRONG))
    for i, (line, code, fragment) in enumerate(WRONG):
        got = errors.pop(first + i, [])
        assert any(code in m and fragment in m for m in got), "%s\n  gave: %s\n%s" % (line, got, out)
    assert errors == {}, out


# Sub-agent events are told apart by their kind, each kind its own shape,
# and the argument lists are lists or tuples: under --strict this checks clean.
STRICT_ACCEPTED = '''\
from typing import Any, Optional, cast

import zuv_code


def output_of(stream: zuv_code.SubAgentEventStream) -> Optional[str]:
    while (ev := stream.recv(100)) is not None:
        if ev["event_type"] == "sub_agent_completed":
            return ev["output"]
        if ev["event_type"] == "sub_agent_progress":
            print(ev["step"] + 1, ev["message"])
        elif ev["event_type"] == "sub_agent_internal_event" and ev["type"] == "text_delta":
            relayed = cast(dict[str, Any], ev)
            print(relayed["text"])
    return None


def servers(session: zuv_code.Session) -> int:
    return session.add_mcp_server("a", command="srv", args=["--root", "."]) + session.add_mcp_server(
        "b", command="srv", args=("--root", "."))
'''

# The same under --strict, each line wrong: a misspelt kind (which
# would never match) and an argument list given as one string.
STRICT_WRONG = [
    ('if ev["event_type"] == "sub_agent_complete": pass', "[comparison-overlap]", "Literal['sub_agent_complete']"),
    ('if ev["event_type"] == "sub_agent_completed": print(ev["outptu"])', "[typeddict-item]",
     'TypedDict "_SubAgentCompleted" has no key "outptu"'),
    ('session.add_mcp_server("fs", command="srv", args="--root .")', "[arg-type]", 'Argument "args"'),
]


def test_sub_agent_events_and_argument_lists_under_strict(tmp_path):
    errors, out = mypy(tmp_path, STRICT_ACCEPTED, strict=True)
    assert errors == {}, out
    head = textwrap.dedent("""\
        import zuv_code

        def use(session: zuv_code.Session, stream: zuv_code.SubAgentEventStream) -> None:
            ev = stream.recv(100)
            assert ev is not None
        """)
    first = head.count("\n") + 1
    errors, out = mypy(tmp_path, head + "".join("    %s\n" % line for line, _, _ in STRICT_WRONG), strict=True)
    for i, (line, code, fragment) in enumerate(STRICT_WRONG):
        got = errors.pop(first + i, [])
        assert any(code in m and fragment in m for m in got), "%s\n  gave: %s\n%s" % (line, got, out)
    assert errors == {}, out


def test_a_list_of_texts_given_as_one_string_is_refused_at_run_time(agent, tmp_path):
    # What the stub refuses (a str where it names _Texts), the module refuses too.
    session = agent.session(str(tmp_path))
    calls = {
        "args": lambda: session.add_mcp_server("fs", command="srv", args="--root ."),
        "tags": lambda: session.recall_by_tags("success"),
        "tools": lambda: session.remember_success("task", "read", "ok"),
        "skills": lambda: zuv_code.SkillPlugin("p", "name: x"),
        "args ": lambda: zuv_code.StdioTransport("/usr/bin/python3", "harness.py"),
    }
    for name, call in calls.items():
        try:
            call()
        except TypeError as e:
            assert name.strip() in str(e), (name, str(e))
        else:
            raise AssertionError("a str was taken for %s" % name)
    assert open(STUB).read().count("Sequence[str]") == 0


# A program that uses every shape and name the stubs type, in forms the
# module takes: the checker has nothing to say about it, and it runs.
ACCEPTED = '''\
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

import zuv_code
from zuv_code import EventType

if TYPE_CHECKING:
    from typing import Optional

    from zuv_code import _HookEvent, _HookResponse, _ImageSource, _Message


def refused(call: Callable[[], object]) -> str:
    try:
        call()
    except RuntimeError as e:
        return str(e)
    return ""


def use(session: zuv_code.Session, queue_config: zuv_code.SessionQueueConfig) -> dict[str, Any]:
    # Dicts built before the call are annotated: mypy would infer dict[str, str] and list[object].
    png: _ImageSource = {"type": "base64", "media_type": "image/png", "data": "iVBORw0KGgo="}
    history: list[_Message] = [
        {"role": "user", "content": [{"type": "text", "text": "look"}, {"type": "image", "source": png}]},
        {"role": "assistant", "reasoning_content": None, "content": [
            {"type": "thinking", "thinking": "hmm", "signature": "sig"},
            {"type": "redacted_thinking", "data": "opaque"},
            {"type": "tool_use", "id": "call_1", "name": "read", "input": {"file_path": "a.txt"}},
            {"type": "tool_use", "id": "call_2", "name": "read", "input": {"file_path": "b.txt"}},
        ]},
        # A tuple where the module takes a list; is_error left out, or None.
        {"role": "user", "content": (
            {"type": "tool_result", "tool_use_id": "call_1", "content": "1\\tok"},
            {"type": "tool_result", "tool_use_id": "call_2", "is_error": None,
             "content": [{"type": "text", "text": "an image"}, {"type": "image", "source": png}]},
        )},
        {"role": "assistant", "reasoning_content": "both read", "content": [{"type": "text", "text": "seen"}]},
    ]
    first = session.send("first", history=history)
    session.send("second")
    kinds = []
    for event in session.stream("streamed"):
        kinds.append(event.event_type)
        if event.event_type == EventType.TOOL_END or event.event_type == "tool_input_delta":
            pass
    session.send_with_attachments("third", [
        {"data": b"\\x89PNG", "media_type": "image/png"},
        {"data": bytearray(b"\\x89PNG"), "media_type": "image/png"},
        {"data": [137, 80, 78, 71], "media_type": "image/png"},
    ])
    # What history() gives goes back in as it is.
    session.send("fourth", history=session.history())
    session.register_hook("h", "pre_tool_use")
    session.register_hook("h2", "on_error", {"tool": "bash"}, {"priority": 1})
    session.set_lane_handler("generate", "hybrid")
    queue_config.set_lane_handler("execute", "external", 5000)
    queue_config.set_lane_handler("control", mode="internal")
    one: int = session.submit("query", lambda: 1)
    lanes = [one, session.submit_batch("execute", [lambda: 2])]
    stats = session.queue_stats()
    pending: int = stats["total_pending"] + stats["lanes"]["Query"]["pending"]
    commands = [c["name"] for c in session.list_commands() if c["usage"] is None or c["usage"]]

    def guard(event: "_HookEvent") -> "Optional[_HookResponse]":
        if event["event_type"] == "pre_tool_use" and event["payload"]["tool"] == "bash":
            return {"action": "block", "reason": "no shell"}
        if event["event_type"] == "on_error":
            return {"action": "retry", "delay_ms": 10}
        return {"action": "continue"}
    session.register_hook("guard", "pre_tool_use", {"tool": "bash", "command_pattern": "rm *"},
                          {"priority": 5, "timeout_ms": 100, "async_execution": False, "max_retries": 1}, guard)
    session.register_command("where", "tells", lambda args, ctx: ctx["workspace"] + str(ctx["history_len"]))
    failures = [refused(lambda: session.add_mcp_server("bad", "stdio")),
                refused(lambda: session.add_mcp_server("bad", "http")),
                refused(lambda: session.add_mcp_server("bad", "streamable-http")),
                refused(lambda: session.add_mcp_server("bad", transport="streamable_http"))]
    try:
        session.add_mcp_server("gone", command="/nonexistent/zuv-no-such-server")
    except RuntimeError:
        pass
    status = session.mcp_status()["gone"]
    connected: bool = status["connected"]
    tools: int = status["tool_count"]
    error = status["error"]
    if error is not None:
        error.upper()
    constants = [EventType.START, EventType.TURN_START, EventType.TEXT_DELTA, EventType.TOOL_START,
                 EventType.TOOL_END, EventType.TOOL_OUTPUT_DELTA, EventType.TURN_END, EventType.END,
                 EventType.ERROR, EventType.CONFIRMATION_REQUIRED, EventType.CONFIRMATION_RECEIVED,
                 EventType.CONFIRMATION_TIMEOUT, EventType.EXTERNAL_TASK_PENDING,
                 EventType.EXTERNAL_TASK_COMPLETED, EventType.PERMISSION_DENIED]
    return {"text": first.text, "kinds": kinds, "constants": constants, "history": session.history(),
            "status": session.mcp_status(), "lanes": lanes, "failures": failures,
            "connected": connected, "tools": tools, "pending": pending, "commands": commands}
'''


def stub_shapes():
    """The stub's TypedDicts as {name: {key: required}} and its Literal aliases as {name: {value, ...}}."""
    tree = ast.parse(open(STUB).read())
    shapes, literals = {}, {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and any(getattr(b, "id", None) == "TypedDict" for b in node.bases):
            shapes[node.name] = {
                f.target.id: not (isinstance(f.annotation, ast.Subscript)
                                  and getattr(f.annotation.value, "id", None) == "NotRequired")
                for f in node.body if isinstance(f, ast.AnnAssign)}
        elif (isinstance(node, ast.Assign) and isinstance(node.value, ast.Subscript)
              and getattr(node.value.value, "id", None) == "Literal"):
            values = node.value.slice.elts if isinstance(node.value.slice, ast.Tuple) else [node.value.slice]
            literals[node.targets[0].id] = {v.value for v in values}
    return shapes, literals


def assert_shape(value, shape, shapes, where):
    assert isinstance(value, dict), where
    keys = shapes[shape]
    assert set(value) <= set(keys), (where, value)
    assert {k for k, required in keys.items() if required} <= set(value), (where, value)


BLOCKS = {"text": "_TextBlock", "image": "_ImageBlock", "tool_use": "_ToolUseBlock",
          "tool_result": "_ToolResultBlock", "thinking": "_ThinkingBlock", "redacted_thinking": "_RedactedThinkingBlock"}


def test_checker_accepts_what_the_module_takes_and_the_module_gives_the_typed_shapes(server, agent, tmp_path):
    errors, out = mypy(tmp_path, ACCEPTED)
    assert errors == {}, out

    server.add(text_turn("first answer"))
    for _ in ("send", "stream"):
        server.add(tool_turn("read", {"file_path": "a.txt"}))
        server.add(text_turn("done"))
    server.add(text_turn("third answer"))
    server.add(text_turn("fourth answer"))
    (tmp_path / "ws").mkdir()
    (tmp_path / "ws" / "a.txt").write_text("ok\n")
    session = agent.session(str(tmp_path / "ws"), queue_config=zuv_code.SessionQueueConfig(), permissive=True)
    program = {}
    exec(compile(ACCEPTED, str(tmp_path / "user.py"), "exec"), program)
    got = program["use"](session, zuv_code.SessionQueueConfig())

    shapes, literals = stub_shapes()
    assert got["text"] == "first answer"
    # The history given was read whole: its last tool call reached the model.
    assert "call_2" in str(server.requests[0][1]["messages"])
    assert got["lanes"] == [1, [2]]
    # Each transport name is taken; only its missing command or url is refused.
    assert got["failures"] == ["'command' is required for stdio transport", "'url' is required for http transport",
                               "'url' is required for streamable-http transport",
                               "'url' is required for streamable-http transport"]
    assert set(got["constants"]) <= literals["_EventKind"]
    assert {"start", "tool_start", "tool_end", "end"} <= set(got["kinds"]) <= literals["_EventKind"]
    assert got["status"]["gone"] == {"connected": False, "tool_count": 0, "error": got["status"]["gone"]["error"]}
    assert isinstance(got["status"]["gone"]["error"], str)
    assert_shape(got["status"]["gone"], "_McpServerStatus", shapes, "mcp_status")

    # Every message and block the session gives back has its TypedDict's keys.
    seen = set()
    for i, message in enumerate(got["history"]):
        assert_shape(message, "_Message", shapes, "message %d" % i)
        for block in message["content"]:
            seen.add(block["type"])
            assert_shape(block, BLOCKS[block["type"]], shapes, "message %d" % i)
            if block["type"] == "image":
                assert_shape(block["source"], "_ImageSource", shapes, "image source")
            if block["type"] == "tool_result" and not isinstance(block["content"], str):
                for part in block["content"]:
                    assert_shape(part, BLOCKS[part["type"]], shapes, "tool result part")
    assert seen == {"text", "image", "tool_use", "tool_result"}


HOOK_EVENTS = {"pre_tool_use": "_PreToolUseEvent", "post_tool_use": "_PostToolUseEvent",
               "generate_start": "_GenerateStartEvent", "generate_end": "_GenerateEndEvent",
               "session_start": "_SessionStartEvent", "session_end": "_SessionEndEvent",
               "skill_load": "_SkillLoadEvent", "skill_unload": "_SkillUnloadEvent",
               "pre_prompt": "_PrePromptEvent", "post_response": "_PostResponseEvent", "on_error": "_OnErrorEvent"}
SUBAGENT_EVENTS = {"sub_agent_started": "_SubAgentStarted", "sub_agent_completed": "_SubAgentCompleted",
                   "sub_agent_state_changed": "_SubAgentStateChanged", "sub_agent_progress": "_SubAgentProgress",
                   "planning_started": "_PlanningStarted", "planning_completed": "_PlanningCompleted",
                   "tool_execution_started": "_ToolExecutionStarted",
                   "tool_execution_completed": "_ToolExecutionCompleted",
                   "control_signal_received": "_ControlSignalReceived",
                   "control_signal_applied": "_ControlSignalApplied",
                   "external_task_pending": "_SubAgentExternalTaskPending",
                   "external_task_completed": "_SubAgentExternalTaskCompleted"}


def payload_shape(shapes, event_shape):
    """The TypedDict name of an event TypedDict's payload."""
    tree = ast.parse(open(STUB).read())
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name == event_shape:
            for f in node.body:
                if isinstance(f, ast.AnnAssign) and f.target.id == "payload":
                    return f.annotation.id
    raise AssertionError(event_shape)


def test_the_module_gives_its_records_in_the_shapes_the_stubs_name(server, agent, tmp_path):
    shapes, literals = stub_shapes()
    ws = tmp_path / "ws"
    ws.mkdir()
    (ws / "a.txt").write_text("ok\n")
    queue_config = zuv_code.SessionQueueConfig()
    queue_config.enable_dlq()
    queue_config.enable_metrics()
    options = zuv_code.SessionOptions()
    options.memory_store = zuv_code.FileMemoryStore(str(tmp_path / "memory"))
    options.queue_config = queue_config
    session = agent.session(str(ws), options, permissive=True)

    # Hook events, as the handlers get them, and an answer of each kind taken.
    events = []
    for kind in ("pre_tool_use", "post_tool_use", "generate_start", "generate_end", "pre_prompt", "post_response"):
        session.register_hook("h-" + kind, kind, handler=lambda e: events.append(e) or {"action": "continue"})
    server.add(tool_turn("read", {"file_path": "a.txt"}))
    server.add(text_turn("done"))
    session.send("read it")
    # The post_* hooks fire in the background: they may come after send returns.
    kinds = {"pre_tool_use", "post_tool_use", "generate_start", "generate_end", "pre_prompt", "post_response"}
    deadline = time.time() + 30
    while not {e["event_type"] for e in events} >= kinds and time.time() < deadline:
        time.sleep(0.01)
    assert {e["event_type"] for e in events} >= kinds, events
    for e in list(events):
        event_shape = HOOK_EVENTS[e["event_type"]]
        assert_shape(e, event_shape, shapes, e["event_type"])
        assert_shape(e["payload"], payload_shape(shapes, event_shape), shapes, e["event_type"])
    post = next(e for e in events if e["event_type"] == "post_tool_use")
    assert_shape(post["payload"]["result"], "_HookToolResult", shapes, "tool result")
    end = next(e for e in events if e["event_type"] == "generate_end")
    assert_shape(end["payload"]["usage"], "_HookTokenUsage", shapes, "usage")

    # Commands, their handlers' context and scheduled prompts.
    contexts = []
    session.register_command("ctx", "records", lambda args, ctx: contexts.append(ctx) or "ok")
    session.send("/ctx")
    assert_shape(contexts[0], "_CommandContext", shapes, "command context")
    for c in session.list_commands():
        assert_shape(c, "_CommandInfo", shapes, "command")
    session.schedule_task("later", 3600)
    [task] = session.list_scheduled_tasks()
    assert_shape(task, "_ScheduledTaskInfo", shapes, "scheduled task")

    # Memory.
    session.remember_success("read a file", ["read"], "it said ok")
    items = session.memory_recent() + session.recall_similar("read") + session.get_short_term()
    items += session.recall_by_tags(["success"]) + session.get_working()
    assert items
    for item in items:
        assert_shape(item, "_MemoryItem", shapes, "memory item")
        assert item["memory_type"] in ("episodic", "semantic", "procedural", "working")
    assert_shape(session.memory_stats(), "_MemoryStats", shapes, "memory stats")

    # The queue: stats and lanes, metrics, a dead letter and an external task.
    def fail():
        raise RuntimeError("no")
    try:
        session.submit("query", fail)
    except RuntimeError:
        pass
    deadline = time.time() + 30
    while not session.dead_letters() and time.time() < deadline:
        time.sleep(0.01)
    letters = session.dead_letters()
    assert letters
    for letter in letters:
        assert_shape(letter, "_DeadLetter", shapes, "dead letter")
    session.set_lane_handler("execute", "external", 5000)
    out = {}
    worker = threading.Thread(target=lambda: out.setdefault("v", session.submit("execute", lambda: 1)))
    worker.start()
    deadline = time.time() + 30
    while not session.pending_external_tasks() and time.time() < deadline:
        time.sleep(0.01)
    [pending] = session.pending_external_tasks()
    assert_shape(pending, "_ExternalTask", shapes, "external task")
    assert pending["lane"] in literals["_LaneName"]
    stats = session.queue_stats()
    assert_shape(stats, "_QueueStats", shapes, "queue stats")
    for lane in stats["lanes"].values():
        assert_shape(lane, "_LaneStatus", shapes, "lane")
        assert lane["lane"] in literals["_LaneName"]
    session.complete_external_task(pending["task_id"])
    worker.join(10)
    metrics = session.queue_metrics()
    assert_shape(metrics, "_QueueMetrics", shapes, "metrics")
    for histogram in metrics["histograms"].values():
        assert_shape(histogram, "_Histogram", shapes, "histogram")

    # Sub-agent events.
    server.add(text_turn("sub answer"))
    orchestrator = zuv_code.Orchestrator.create(agent)
    handle = orchestrator.spawn_subagent(zuv_code.SubAgentConfig("general", "p", permissive=True, workspace=str(ws)))
    stream = handle.events()
    handle.wait()
    seen = set()
    while True:
        event = stream.recv(200)
        if event is None:
            break
        seen.add(event["event_type"])
        if event["event_type"] != "sub_agent_internal_event":
            assert_shape(event, SUBAGENT_EVENTS[event["event_type"]], shapes, event["event_type"])
        else:
            # The relayed event's own keys stand beside the ones the stub names.
            assert set(shapes["_SubAgentInternalEvent"]) <= set(event), event
            assert isinstance(event["type"], str) and isinstance(event["id"], str), event
    assert {"sub_agent_started", "sub_agent_completed"} <= seen, seen
