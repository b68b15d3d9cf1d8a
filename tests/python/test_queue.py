"""The session lane queue from Python: callables as commands, handler modes,
external tasks, statistics, dead letters and metrics, with and without a queue."""
import threading
import time

import pytest

import zuv_code
from fixtures.model_server import text_turn, tool_turn


def queued_session(agent, tmp_path, configure=None):
    cfg = zuv_code.SessionQueueConfig()
    if configure:
        configure(cfg)
    return agent.session(str(tmp_path), queue_config=cfg, permissive=True)


def test_without_a_queue(agent, tmp_path):
    session = agent.session(str(tmp_path))
    assert session.has_queue() is False
    called = []
    with pytest.raises(RuntimeError, match="^submit failed: No queue configured on this session$"):
        session.submit("query", lambda: called.append(1))
    with pytest.raises(RuntimeError, match="^submit_batch failed: No queue configured on this session$"):
        session.submit_batch("query", [])
    with pytest.raises(ValueError, match="Invalid lane 'Query'"):
        session.submit("Query", lambda: 1)
    assert called == []
    assert session.set_lane_handler("query", "external") is None
    assert session.queue_stats() == {"total_pending": 0, "total_active": 0, "external_pending": 0, "lanes": {}}
    assert session.queue_metrics() is None
    assert session.dead_letters() == [] and session.pending_external_tasks() == []
    assert session.complete_external_task("x") is False


def test_callables_run_on_lanes(agent, tmp_path):
    session = queued_session(agent, tmp_path, lambda c: c.enable_metrics())
    assert session.has_queue()
    assert session.submit("query", lambda: (1, 2)) == [1, 2]
    assert session.submit("control", lambda: {1: "a"}) == {"1": "a"}
    assert session.submit("generate", lambda: None) is None
    assert session.submit_batch("execute", [lambda: 1, lambda: "two", lambda: {"x": [3]}]) == [1, "two", {"x": [3]}]
    assert session.submit_batch("query", []) == []
    with pytest.raises(TypeError):
        session.submit_batch("query", "abc")

    def raises():
        raise ValueError("bad input")
    with pytest.raises(RuntimeError) as e:
        session.submit("query", raises)
    assert str(e.value).startswith("command failed: Command execution error: Python callable failed: ValueError: bad input")
    with pytest.raises(RuntimeError, match="^command failed: .*Failed to parse json: "):
        session.submit("query", lambda: float("nan"))
    with pytest.raises(RuntimeError, match="^command failed: .*Failed to serialize result: TypeError"):
        session.submit("query", lambda: {1, 2})

    # A lane counts a command active until just after its result went out.
    deadline = time.time() + 10
    while session.queue_stats()["total_active"] and time.time() < deadline:
        time.sleep(0.01)
    stats = session.queue_stats()
    assert sorted(stats["lanes"]) == ["Control", "Execute", "Generate", "Query"]
    assert stats["lanes"]["Query"] == {"lane": "Query", "pending": 0, "active": 0, "max_concurrency": 4,
                                       "handler_mode": "Internal"}
    metrics = session.queue_metrics()
    assert sorted(metrics) == ["counters", "gauges", "histograms"]


def test_batch_reports_the_first_failure_and_still_runs_the_rest(agent, tmp_path):
    session = queued_session(agent, tmp_path, lambda c: c.enable_dlq())
    ran = []

    def fail():
        raise RuntimeError("second")
    with pytest.raises(RuntimeError, match="^command failed: .*second"):
        session.submit_batch("query", [lambda: ran.append(1), fail, lambda: ran.append(3)])
    deadline = time.time() + 5
    while 3 not in ran and time.time() < deadline:
        time.sleep(0.01)
    assert 3 in ran
    letters = session.dead_letters()
    assert len(letters) == 1
    assert letters[0]["command_type"] == "python" and letters[0]["lane_id"] == "query"
    assert letters[0]["attempts"] == 4


def test_external_tasks_answered_from_python(agent, tmp_path):
    session = queued_session(agent, tmp_path)
    session.set_lane_handler("execute", "external", 5000)
    out = {}
    worker = threading.Thread(target=lambda: out.setdefault("v", session.submit("execute", lambda: "inside")))
    worker.start()
    deadline = time.time() + 5
    while not session.pending_external_tasks() and time.time() < deadline:
        time.sleep(0.01)
    [task] = session.pending_external_tasks()
    assert task["lane"] == "Execute" and task["command_type"] == "python" and task["payload"] == {}
    assert task["timeout_ms"] == 5000
    assert session.queue_stats()["external_pending"] == 1
    with pytest.raises(TypeError):
        session.complete_external_task(task["task_id"], result=[1])
    assert session.complete_external_task(task["task_id"]) is True
    assert session.complete_external_task(task["task_id"]) is False
    worker.join(5)
    assert out["v"] == {}


def test_queued_tool_call_with_a_python_handler(server, agent, tmp_path):
    (tmp_path / "a.txt").write_text("alpha\n")
    server.add(tool_turn("bash", {"command": "echo direct"}), text_turn("done"))
    session = queued_session(agent, tmp_path)
    session.set_lane_handler("execute", "external", 5000)
    seen = []

    def handler():
        deadline = time.time() + 10
        while time.time() < deadline:
            for task in session.pending_external_tasks():
                seen.append((task["command_type"], task["payload"]))
                session.complete_external_task(task["task_id"], result={"output": "from python", "exit_code": 0})
                return
            time.sleep(0.01)
    t = threading.Thread(target=handler)
    t.start()
    result = session.send("run it")
    t.join(5)
    assert result.text == "done"
    assert seen == [("bash", {"command": "echo direct"})]
    assert "from python" in str(server.requests[-1][1]["messages"])
    assert "direct\\n" not in str(server.requests[-1][1]["messages"])


def test_a_queued_session_runs_bash_write_and_ls(server, agent, tmp_path):
    server.add(tool_turn("write", {"file_path": "note.txt", "content": "queued\n"}),
               tool_turn("bash", {"command": "cat note.txt"}),
               tool_turn("ls", {"path": "."}),
               text_turn("all three ran"))
    session = queued_session(agent, tmp_path)
    result = session.send("review: write, cat and list")
    assert result.text == "all three ran"
    assert (tmp_path / "note.txt").read_text() == "queued\n"
    sent = str(server.requests[-1][1]["messages"])
    assert "not allowed by any active skill" not in sent
    assert "queued\\n" in sent and "note.txt" in sent
    assert session.dead_letters() == []


@pytest.mark.parametrize("set_limit", [lambda c: c.set_query_concurrency(0), lambda c: c.set_execute_concurrency(0),
                                       lambda c: c.set_generate_concurrency(0),
                                       lambda c: setattr(c, "query_max_concurrency", 0)])
def test_a_lane_limit_of_zero_is_refused(set_limit):
    cfg = zuv_code.SessionQueueConfig()
    with pytest.raises(ValueError, match="_max_concurrency must be at least 1$"):
        set_limit(cfg)
    assert "query=4, execute=2, generate=1" in repr(cfg)


def test_the_generate_lane_after_idle_starts_at_once(agent, tmp_path):
    session = queued_session(agent, tmp_path)
    time.sleep(1.5)  # idle ticks must not spend the lane's rate-limit tokens
    started = time.monotonic()
    assert session.submit_batch("generate", [lambda i=i: i for i in range(4)]) == [0, 1, 2, 3]
    # With the tokens spent while idle the four would start a second apart.
    assert time.monotonic() - started < 2.5


def test_a_timed_out_callable_is_not_run_again_while_it_still_runs(agent, tmp_path):
    session = queued_session(agent, tmp_path, lambda c: c.set_timeout(300))
    lock = threading.Lock()
    runs = []  # [start, end] of each run inside the callable

    def slow():
        with lock:
            runs.append([time.monotonic(), None])
            me = runs[-1]
        time.sleep(1.0)
        with lock:
            me[1] = time.monotonic()
        return "late"
    with pytest.raises(RuntimeError, match="^command failed: Command timed out after 300ms$"):
        session.submit("query", slow)
    deadline = time.time() + 10
    while time.time() < deadline:
        with lock:
            if runs and all(end is not None for _, end in runs):
                break
        time.sleep(0.05)
    with lock:
        assert runs and all(end is not None for _, end in runs)
        for (_, end), (start, _) in zip(runs, runs[1:]):
            assert start >= end, runs
