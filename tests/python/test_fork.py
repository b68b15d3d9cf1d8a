"""Processes forked after the library has run: each child starts with a runtime
of its own and sends on the objects it inherited, while the parent goes on."""
import asyncio
import json
import multiprocessing
import os
import sys
import threading
import time
import traceback

import pytest

import zuv_code

sys.path.insert(0, os.path.dirname(__file__))
from conftest import config_for  # noqa: E402
from fixtures.model_server import text_turn, tool_turn  # noqa: E402

# Only a safety net against a hang: a child's two sends take milliseconds.
CHILD_LIMIT_S = 120
CHILDREN = 4
SENDS = 2


def _answers(server, count):
    server.add(*[text_turn("answer %d" % i) for i in range(count)])


def _send_in_child(session, sends=SENDS):
    """The body of a forked child: its exit code says how its sends went."""
    try:
        for i in range(sends):
            result = session.send("child %d, send %d" % (os.getpid(), i))
            if not result.text.startswith("answer"):
                sys.stderr.write("unexpected answer %r\n" % result.text)
                return 1
        return 0
    except BaseException:
        traceback.print_exc()
        return 1


def _wait_for_children(pids):
    """The exit codes of forked children (negative: the signal that ended one)."""
    codes = {}
    deadline = time.monotonic() + CHILD_LIMIT_S
    while len(codes) < len(pids):
        for pid in pids:
            if pid in codes:
                continue
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                codes[pid] = os.waitstatus_to_exitcode(status)
        if len(codes) < len(pids) and time.monotonic() > deadline:
            for pid in pids:
                if pid not in codes:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
            pytest.fail("forked children still running after %d s (hung): %s"
                        % (CHILD_LIMIT_S, sorted(set(pids) - set(codes))))
        time.sleep(0.01)
    return [codes[pid] for pid in pids]


def _fork(body):
    """A child that runs body() and exits with its code; its pid."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = body()
        finally:
            os._exit(code)
    return pid


def _fork_children(body):
    return [_fork(body) for _ in range(CHILDREN)]


def test_children_forked_after_a_send_send_on_the_inherited_session(server, agent, tmp_path):
    _answers(server, 1 + CHILDREN * SENDS + 1)
    session = agent.session(str(tmp_path))
    assert session.send("before the fork").text == "answer 0"

    codes = _wait_for_children(_fork_children(lambda: _send_in_child(session)))
    assert codes == [0] * CHILDREN
    # The parent goes on as before, with its own history.
    assert session.send("after the children").text.startswith("answer")
    texts = [block.get("text", "") for m in session.history() for block in m["content"]]
    assert any("after the children" in t for t in texts)
    assert not any(", send " in t for t in texts)  # nothing of the children's
    assert len(server.requests) == 1 + CHILDREN * SENDS + 1


def test_children_forked_while_a_stream_is_read_send_and_the_parent_reads_on(server, agent, tmp_path):
    # The stream's run is run by the parent's reads, on a loop of its own
    # that a child leaves untouched.
    session = agent.session(str(tmp_path))
    server.add([("text", "streamed "), ("text", "answer")])
    stream = session.stream("go")
    for event in stream:
        if event.event_type == "text_delta":
            break  # the stream's turn is taken
    _answers(server, CHILDREN * SENDS)
    codes = _wait_for_children(_fork_children(lambda: _send_in_child(session)))
    assert codes == [0] * CHILDREN
    rest = list(stream)
    assert rest[-1].event_type == "end" and rest[-1].text == "streamed answer"


def test_children_run_tools_through_the_lane_queue_they_inherited(server, agent, tmp_path):
    # The queue's scheduler ticks on the process timer: a child's timer takes it over.
    for _ in range(1 + CHILDREN):
        server.add(tool_turn("bash", {"command": "echo queued"}), text_turn("answer"))
    session = agent.session(str(tmp_path), queue_config=zuv_code.SessionQueueConfig(), permissive=True)
    assert session.send("before the fork").text == "answer"

    def child():
        result = session.send("child %d, send 0" % os.getpid())
        return 0 if result.text == "answer" and result.tool_calls_count == 1 else 1

    # One after the other: each takes the tool turn and the answer after it.
    for _ in range(CHILDREN):
        assert _wait_for_children([_fork(child)]) == [0]
    outputs = [m["content"] for _, body in server.requests[1::2] for m in body["messages"] if m["role"] == "tool"]
    assert outputs[-CHILDREN:] == ["queued\n"] * CHILDREN


def test_multiprocessing_fork_children_and_pool_after_a_send(server, agent, tmp_path):
    context = multiprocessing.get_context("fork")
    _answers(server, 1 + CHILDREN * SENDS + 8)
    session = agent.session(str(tmp_path))
    assert session.send("before the fork").text == "answer 0"

    processes = [context.Process(target=lambda: sys.exit(_send_in_child(session))) for _ in range(CHILDREN)]
    for p in processes:
        p.start()
    for p in processes:
        p.join(CHILD_LIMIT_S)
    hung = [p.pid for p in processes if p.is_alive()]
    for p in processes:
        if p.is_alive():
            p.kill()
            p.join()
    assert not hung, "multiprocessing children still running after %d s (hung)" % CHILD_LIMIT_S
    assert [p.exitcode for p in processes] == [0] * CHILDREN

    global _pool_session
    _pool_session = session
    with context.Pool(CHILDREN) as pool:
        pending = pool.map_async(_pool_send, range(8))
        try:
            answers = pending.get(CHILD_LIMIT_S)
        except multiprocessing.TimeoutError:
            pytest.fail("the fork pool's sends did not finish within %d s (hung)" % CHILD_LIMIT_S)
    assert all(a.startswith("answer") for a in answers), answers
    assert len(server.requests) == 1 + CHILDREN * SENDS + 8


_pool_session = None


def _pool_send(i):
    return _pool_session.send("pool task %d" % i).text


def test_a_fork_while_another_thread_sends_leaves_both_working(server, agent, tmp_path):
    # The first request is held until the child is done; the child's requests
    # take the answers after it.
    server.add([("text", "slow "), ("delay", CHILD_LIMIT_S), ("text", "answer")])
    busy = agent.session(str(tmp_path))
    idle = agent.session(str(tmp_path))
    outcome = {}

    def send_slowly():
        try:
            outcome["text"] = busy.send("in flight").text
        except BaseException as e:  # reported below
            outcome["error"] = e

    sender = threading.Thread(target=send_slowly)
    sender.start()
    assert server.stalled.wait(CHILD_LIMIT_S), "the first request never reached the server"
    _answers(server, 2)

    def child():
        # On a session made before the fork, then on one made in the child.
        code = _send_in_child(idle, sends=1)
        return code or _send_in_child(agent.session(str(tmp_path)), sends=1)

    pid = _fork(child)
    try:
        assert _wait_for_children([pid]) == [0]
    finally:
        server.release()
        sender.join(CHILD_LIMIT_S)
    assert not sender.is_alive(), "the parent's send in flight did not finish"
    assert outcome == {"text": "slow answer"}
    assert len(server.requests) == 3


FAULTY_MCP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "faulty_mcp_server.py")


def test_children_start_their_own_mcp_server_and_leave_the_parents_alone(agent, tmp_path):
    session = agent.session(str(tmp_path), permissive=True)
    assert session.add_mcp_server("faulty", command=sys.executable, args=[FAULTY_MCP], timeout_ms=10000) == 4
    parents_server = session.tool("mcp__faulty__pid", {}).output
    assert parents_server.isdigit()

    def child():
        # The inherited connection answers the parent: the child's first call starts a server of its own.
        result = session.tool("mcp__faulty__pid", {})
        again = session.tool("mcp__faulty__pid", {})
        (tmp_path / ("child-%d" % os.getpid())).write_text(
            json.dumps([result.exit_code, result.output, again.output, os.getpid()]))
        return 0

    answers = []
    for _ in range(3):
        pid = _fork(child)
        assert _wait_for_children([pid]) == [0]
        answers.append(json.loads((tmp_path / ("child-%d" % pid)).read_text()))
    for code, first, again, pid in answers:
        assert code == 0, first
        assert first.isdigit() and first != parents_server and again == first
    assert len({first for _, first, _, _ in answers}) == 3
    # The parent's server was neither used nor ended by the children.
    assert session.tool("mcp__faulty__pid", {}).output == parents_server
    assert session.mcp_status()["faulty"]["connected"] is True


def _read_inherited(stream, how):
    """Reads one event of a stream made before the fork: (what it raised, seconds it took)."""
    start = time.monotonic()
    try:
        if how == "for":
            next(stream)
        else:
            async def one():
                return await stream.__anext__()
            asyncio.run(one())
    except RuntimeError as e:
        return str(e), time.monotonic() - start
    return None, time.monotonic() - start


@pytest.mark.parametrize("how", ["for", "async for"])
def test_a_child_that_reads_a_stream_it_inherited_is_refused_at_once(how, server, agent, tmp_path):
    # The stream's run goes on in the parent, held at the server; a child has
    # no part of it, so its read fails rather than waiting for ever.
    session = agent.session(str(tmp_path))
    server.add([("text", "streamed "), ("delay", CHILD_LIMIT_S), ("text", "answer")])
    stream = session.stream("go")
    for event in stream:
        if event.event_type == "text_delta":
            break  # the run is under way, held at the server

    def child():
        error, took = _read_inherited(stream, how)
        if error is None or "forked" not in error or took > 5:
            sys.stderr.write("read of the inherited stream: %r after %.1f s\n" % (error, took))
            return 1
        return 0

    try:
        assert _wait_for_children([_fork(child)]) == [0]
    finally:
        server.release()
    # The parent reads on to the end.
    rest = list(stream)
    assert rest[-1].event_type == "end" and rest[-1].text == "streamed answer"
