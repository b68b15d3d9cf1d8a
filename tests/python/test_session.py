import asyncio
import contextvars
import gc
import json
import os
import sys
import threading
import time
import types
import weakref

import pytest

import zuv_code

sys.path.insert(0, os.path.dirname(__file__))
from fixtures.model_server import ModelServer, text_turn, tool_turn  # noqa: E402
from conftest import config_for  # noqa: E402


def test_full_run_writes_and_runs_a_program(server, agent, tmp_path):
    server.add(tool_turn("write", {"file_path": "hello.py", "content": "print('hello from zuv')\n"}),
               tool_turn("bash", {"command": "python3 hello.py"}),
               text_turn("The program printed its greeting."))
    session = agent.session(str(tmp_path), permissive=True)
    assert repr(session) == "Session(id='%s', workspace='%s')" % (session.session_id, session.workspace)
    result = session.send("Write hello.py and run it")
    assert result.text == "The program printed its greeting."
    assert str(result) == result.text
    assert result.tool_calls_count == 2
    assert (tmp_path / "hello.py").read_text() == "print('hello from zuv')\n"
    # The prompt was classified and planned first (one step: the prompt itself).
    assert server.planning_kinds() == ["intent", "plan"]
    assert server.planning_requests[0][2]["messages"][-1]["content"] == "Write hello.py and run it"
    # The bash output went back to the model in the third turn.
    assert "hello from zuv" in str(server.requests[2][1]["messages"])
    history = session.history()
    assert [m["role"] for m in history[:2]] == ["user", "user"]
    assert history[0]["content"][0]["text"].startswith("Goal: Write hello.py and run it\n\n")
    assert history[1]["content"][0] == {"type": "text", "text": "Execute step 1: Write hello.py and run it\n"}
    assert history[-1]["role"] == "assistant"


@pytest.mark.parametrize("text, shown", [
    ("short answer", "short answer"),
    ("\u00e9" * 100, "\u00e9" * 40 + "..."),        # cut after 80 bytes, at a character's start
    ("a" + "\u20ac" * 30, "a" + "\u20ac" * 26 + "..."),
    ("x" * 80, "x" * 80),
])
def test_result_text_str_and_repr(server, agent, tmp_path, text, shown):
    server.add(text_turn(text))
    result = agent.session(str(tmp_path)).send("find the answer")
    assert result.text == text
    assert result.text is result.text  # one str, made once
    assert str(result) == text
    assert repr(result).startswith('AgentResult(text="%s", tool_calls=0, tokens=' % shown)


def test_history_argument_is_checked(agent, tmp_path):
    session = agent.session(str(tmp_path))
    with pytest.raises(TypeError, match="^Invalid history format: "):
        session.send("hi", history=[{"role": "user", "content": "not blocks"}])
    with pytest.raises(TypeError, match="history"):
        session.send("hi", history="nope")


def test_stream_sync_yields_events_up_to_end(server, agent, tmp_path):
    server.add(text_turn("streamed answer"))
    session = agent.session(str(tmp_path))
    stream = session.stream("say something")
    assert iter(stream) is stream
    events = list(stream)
    kinds = [e.event_type for e in events]
    # planning_start, planning_end and step_start come before the step's turn;
    # they have no Python event type of their own.
    assert kinds[:4] == ["unknown", "unknown", "unknown", zuv_code.EventType.START]
    assert kinds[-2:] == ["unknown", zuv_code.EventType.END]  # step_end, then the planned run's end
    assert "".join(e.text for e in events if e.event_type == "text_delta") == "streamed answer"
    assert events[-1].text == "streamed answer"
    assert repr(events[-1]) == "AgentEvent(type='end', tokens=%d)" % events[-1].total_tokens
    with pytest.raises(StopIteration, match="stream exhausted"):
        next(stream)


ANTHROPIC_CONFIG = """
default_model = "anthropic/demo"
providers {
  name = "anthropic"
  api_key = "sk-test"
  base_url = "%s"
  models { id = "demo" }
}
"""


@pytest.mark.parametrize("provider", ["openai", "anthropic"])
def test_a_long_stream_arrives_whole_and_in_order(server, agent, tmp_path, provider):
    # Events reach Python in batches: every delta must still come once, in
    # order, with the event's attributes as plain values, and the end last.
    pieces = ["d%d " % i for i in range(3000)]
    pieces[7] = 'quote " backslash \\ newline \n tab \t'
    pieces[8] = "caf\u00e9 \u20ac \U0001F600"
    server.add([("text", p) for p in pieces])
    if provider == "anthropic":
        agent = zuv_code.Agent.create(ANTHROPIC_CONFIG % server.url)
    stream = agent.session(str(tmp_path)).stream("go")
    events = list(stream)
    deltas = [e for e in events if e.event_type == "text_delta"]
    assert [e.text for e in deltas] == pieces
    first = deltas[0]
    assert (first.tool_name, first.tool_id, first.turn, first.total_tokens, first.exit_code) == (None,) * 5
    with pytest.raises(AttributeError):
        first.text = "x"
    turn_start = next(e for e in events if e.event_type == "turn_start")
    assert turn_start.turn == 1 and turn_start.text is None
    assert events[-1].event_type == "end"
    assert events[-1].text == "".join(pieces)
    assert isinstance(events[-1].total_tokens, int)
    assert repr(deltas[1]) == 'AgentEvent(type=\'text_delta\', text="d1 ")'
    with pytest.raises(StopIteration):
        next(stream)


# What each kind of event carries, in the order of EVENT_ATTRIBUTES; the
# attributes it does not carry read None.
EVENT_ATTRIBUTES = ("text", "tool_name", "tool_id", "tool_output", "exit_code", "turn", "prompt", "error",
                    "total_tokens", "question", "answer")
CARRIED = {
    "unknown": (),
    "start": ("prompt",),
    "turn_start": ("turn",),
    "tool_start": ("tool_name", "tool_id"),
    "tool_input_delta": ("text",),
    "tool_end": ("tool_name", "tool_id", "tool_output", "exit_code"),
    "turn_end": ("turn", "total_tokens"),
    "text_delta": ("text",),
    "end": ("text", "total_tokens"),
    "btw_answer": ("total_tokens", "question", "answer"),
}
WHOLE_NUMBERS = {"exit_code", "turn", "total_tokens"}


def test_each_kind_of_event_carries_its_attributes_and_no_others(server, agent, tmp_path):
    server.add(tool_turn("write", {"file_path": "a.txt", "content": "x\n"}), text_turn("done"), text_turn("side"))
    session = agent.session(str(tmp_path), permissive=True)
    events = list(session.stream("go")) + list(session.stream("/btw what?"))
    assert {e.event_type for e in events} == set(CARRIED)
    for e in events:
        carried = tuple(name for name in EVENT_ATTRIBUTES if getattr(e, name) is not None)
        assert carried == CARRIED[e.event_type], (e.event_type, carried)
        for name in carried:
            assert type(getattr(e, name)) is (int if name in WHOLE_NUMBERS else str), (e.event_type, name)
    tool_end = next(e for e in events if e.event_type == "tool_end")
    assert (tool_end.tool_name, tool_end.exit_code) == ("write", 0)
    assert tool_end.tool_output.startswith("Wrote 2 bytes")
    btw = next(e for e in events if e.event_type == "btw_answer")
    assert (btw.question, btw.answer, events[-1].text) == ("what?", "side", "side")
    # Events can be weakly referenced, and the class subclassed, as the module's other classes can.
    assert weakref.ref(events[0])() is events[0]
    assert issubclass(type("Mine", (zuv_code.AgentEvent,), {}), zuv_code.AgentEvent)


def sync_events(server, session):
    server.add(text_turn("async answer"))
    return list(session.stream("go"))


def test_stream_async_matches_sync(server, agent, tmp_path):
    server.add(text_turn("async answer"))
    session = agent.session(str(tmp_path))

    async def collect():
        return [e async for e in session.stream("go")]

    events = asyncio.run(collect())
    assert [e.event_type for e in events] == [e.event_type for e in sync_events(server, session)]
    assert events[-1].event_type == "end"
    assert events[-1].text == "async answer"


def test_anext_without_running_loop_raises(server, agent, tmp_path):
    server.add(text_turn("x"))
    stream = agent.session(str(tmp_path)).stream("go")
    with pytest.raises(RuntimeError):
        stream.__anext__()


def test_a_stream_read_on_across_loops_awaits_on_the_running_one(server, agent, tmp_path):
    # A stream is read in part on one loop and on to its end on a second; in
    # between, with no loop running, its __anext__ raises as asyncio does.
    session = agent.session(str(tmp_path))
    answer = LATE_ANSWERS["every event late"]
    server.add(answer)
    want = seen(session.stream("go"))
    stream = session.stream("go")

    async def read(count):
        got = []
        while count is None or len(got) < count:
            try:
                got.append(await stream.__anext__())
            except StopAsyncIteration:
                break
        return got, asyncio.get_running_loop()

    server.add(answer)
    first, first_loop = asyncio.run(read(3))
    with pytest.raises(RuntimeError):
        stream.__anext__()
    rest, second_loop = asyncio.run(read(None))
    assert second_loop is not first_loop
    assert seen(first + rest) == want


def test_cancel_from_another_thread_during_a_stalled_stream(server, agent, tmp_path):
    server.add([("text", "partial "), ("stall",)])
    session = agent.session(str(tmp_path))
    assert session.cancel() is False
    stream = session.stream("hang")
    got = []

    def cancel_when_stalled():
        server.stalled.wait(30)
        got.append(session.cancel())

    t = threading.Thread(target=cancel_when_stalled)
    t.start()
    started = time.monotonic()
    events = list(stream)
    elapsed = time.monotonic() - started
    t.join(30)
    assert got == [True]
    # The stream ended on the cancellation, not on the server's 60 s stall.
    assert elapsed < 30
    kinds = [e.event_type for e in events]
    assert "start" in kinds and "end" not in kinds


def test_a_second_reader_of_a_waiting_stream_is_refused(server, agent, tmp_path):
    # Two threads take the next event of one stream while the answer stalls:
    # whichever comes second is refused while the first waits.
    server.add([("text", "partial "), ("stall",)])
    session = agent.session(str(tmp_path))
    stream = session.stream("hang")
    while next(stream).event_type != "text_delta":
        pass
    outcomes = []
    refused = threading.Event()

    def read():
        try:
            outcomes.append(next(stream).event_type)
        except RuntimeError as e:
            outcomes.append("refused: %s" % e)
            refused.set()
        except StopIteration:
            outcomes.append("end")

    readers = [threading.Thread(target=read) for _ in range(2)]
    for reader in readers:
        reader.start()
    assert refused.wait(30)
    assert session.cancel() is True
    for reader in readers:
        reader.join(30)
    # The first reader goes on to the cancelled run's last event.
    assert len(outcomes) == 2 and outcomes.count("refused: Already borrowed") == 1, outcomes


# A waiting entry point and what it gives: the answer's text.
ENTRIES = {
    "send": lambda session, prompt: session.send(prompt).text,
    "stream": lambda session, prompt: [e for e in session.stream(prompt)][-1].text,
}


def on_thread(call):
    """Starts call on a thread of its own; join() gives its value or raises its error."""
    out = {}

    def run():
        try:
            out["value"] = call()
        except BaseException as e:  # handed to the joiner
            out["error"] = e

    t = threading.Thread(target=run)
    t.start()

    def join(timeout=60):
        t.join(timeout)
        assert not t.is_alive(), "the call did not return"
        if "error" in out:
            raise out["error"]
        return out["value"]

    return join


@pytest.mark.parametrize("where", ["main", "thread"])
@pytest.mark.parametrize("entry", sorted(ENTRIES))
def test_a_callback_inside_a_run_cannot_wait_on_its_session(entry, where, server, agent, tmp_path):
    # The hook runs inside the run, wherever the run is carried out: a waiting
    # call from there is refused, and the run goes on.
    session = agent.session(str(tmp_path), permissive=True)
    refused = []

    def nested(event):
        try:
            session.send("nested")
        except RuntimeError as e:
            refused.append(str(e))

    session.register_hook("nested", "pre_tool_use", handler=nested)
    server.add(tool_turn("write", {"file_path": "w.txt", "content": "w"}), text_turn("done"))
    call = lambda: ENTRIES[entry](session, "go")  # noqa: E731
    answer = call() if where == "main" else on_thread(call)()
    assert answer == "done"
    assert refused == ["a waiting zuv_code method cannot be called from a runtime thread"]
    assert (tmp_path / "w.txt").read_text() == "w"


@pytest.mark.parametrize("entry", sorted(ENTRIES))
def test_cancel_ends_a_call_waiting_on_another_thread(entry, server, agent, tmp_path):
    server.add([("text", "partial "), ("stall",)], text_turn("next answer"))
    session = agent.session(str(tmp_path))
    started = time.monotonic()
    join = on_thread(lambda: ENTRIES[entry](session, "hang"))
    assert server.stalled.wait(30)
    assert session.cancel() is True
    try:
        join()
    except RuntimeError as e:  # a cancelled send fails
        assert entry == "send" and str(e).startswith("Agent execution failed: "), e
    # Ended on the cancellation, not on the server's 60 s stall.
    assert time.monotonic() - started < 30
    assert session.send("again").text == "next answer"


def test_async_iteration_of_a_long_answer_matches_sync(server, agent, tmp_path):
    # Many deltas come in batches: the waiting ones are handed out at once,
    # in order, between waits in the executor.
    pieces = ["p%d " % i for i in range(3000)]
    session = agent.session(str(tmp_path))

    async def collect():
        return [(e.event_type, e.text) async for e in session.stream("go")]

    server.add([("text", p) for p in pieces])
    got = asyncio.run(collect())
    server.add([("text", p) for p in pieces])
    want = [(e.event_type, e.text) for e in session.stream("go")]
    assert got == want
    assert [text for kind, text in got if kind == "text_delta"] == pieces


def seen(events):
    return [(e.event_type, e.text, e.error) for e in events]


# Answers that make every await of the next event wait: each event comes
# after a pause, or the answer breaks off after one.
LATE_ANSWERS = {
    "every event late": [step for i in range(6) for step in (("delay", 0.05), ("text", "late%d " % i))],
    "cut off mid-way": [("text", "partial "), ("delay", 0.3), ("cut",)],
}


class LoopWithoutReaders(asyncio.SelectorEventLoop):
    """A loop that cannot watch descriptors, as some loops cannot."""

    def add_reader(self, fd, callback, *args):
        raise NotImplementedError


@pytest.mark.parametrize("loop", [asyncio.new_event_loop, LoopWithoutReaders], ids=["selector loop", "no add_reader"])
@pytest.mark.parametrize("case", sorted(LATE_ANSWERS))
def test_async_iteration_that_waits_for_each_event_gives_what_sync_gives(case, loop, server, agent, tmp_path):
    session = agent.session(str(tmp_path))

    async def collect():
        return seen([e async for e in session.stream("go")])

    server.add(LATE_ANSWERS[case])
    want = seen(session.stream("go"))
    server.add(LATE_ANSWERS[case])
    with asyncio.Runner(loop_factory=loop) as runner:
        assert runner.run(collect()) == want
    if case == "cut off mid-way":
        assert want[-1] == ("error", None, "LLM call failed: Stream ended without final response")
    else:
        assert [text for kind, text, _ in want if kind == "text_delta"] == ["late%d " % i for i in range(6)]
        assert want[-1][0] == "end"


def sync_answer_and_sessions(server, agent, tmp_path, answer, count):
    """What a sync iteration of `answer` gives, and `count` sessions, each in a workspace of its own."""
    server.add(answer)
    want = seen(agent.session(str(tmp_path / "sync")).stream("go"))
    sessions = []
    for i in range(count):
        os.makedirs(tmp_path / str(i))
        sessions.append(agent.session(str(tmp_path / str(i))))
    return want, sessions


def test_streams_awaited_at_once_each_get_what_sync_gives(server, agent, tmp_path):
    # Three streams whose every event comes late, read together: on one loop
    # (their awaits wait on it at the same time) and on loops of their own
    # threads.
    late = LATE_ANSWERS["every event late"]
    want, sessions = sync_answer_and_sessions(server, agent, tmp_path, late, 3)

    async def read(session):
        return seen([e async for e in session.stream("go")])

    async def together():
        return await asyncio.gather(*(read(session) for session in sessions))

    server.add(*[late] * 3)
    assert asyncio.run(together()) == [want] * 3

    got = [None] * 3

    def on_own_loop(i):
        got[i] = asyncio.run(read(sessions[i]))

    server.add(*[late] * 3)
    threads = [threading.Thread(target=on_own_loop, args=(i,)) for i in range(3)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert got == [want] * 3


def test_tasks_woken_by_their_streams_run_in_their_own_context(server, agent, tmp_path):
    # Each task sets its own value of a context variable, then awaits events
    # that each come late: woken for every one, it sees its own value still.
    late = LATE_ANSWERS["every event late"]
    want, sessions = sync_answer_and_sessions(server, agent, tmp_path, late, 3)
    mine = contextvars.ContextVar("mine", default="none")

    async def read(i):
        mine.set("task %d" % i)
        events = []
        async for event in sessions[i].stream("go"):
            assert mine.get() == "task %d" % i, (i, event.event_type)
            events.append(event)
        return seen(events)

    async def together():
        mine.set("outside")
        got = await asyncio.gather(*(read(i) for i in range(3)))
        assert mine.get() == "outside"
        return got

    server.add(*[late] * 3)
    assert asyncio.run(together()) == [want] * 3


def test_a_task_raising_out_of_the_loop_leaves_the_other_awaits_their_events(server, agent, tmp_path):
    # Two streams' next events come while the loop is held up, so that one
    # round of the loop wakes both awaits; the first task woken raises
    # KeyboardInterrupt out of the loop. The other task, the loop run on,
    # gets every event of its stream.
    answer = [("text", "first "), ("delay", 0.3), ("text", "second ")]
    want, sessions = sync_answer_and_sessions(server, agent, tmp_path, answer, 2)
    firsts, raised = [], []

    async def read(i):
        events = []
        async for event in sessions[i].stream("go"):
            events.append(event)
            if event.text == "first ":
                firsts.append(i)
            if event.text == "second " and not raised:
                raised.append(i)
                raise KeyboardInterrupt
        return seen(events)

    async def hold_up():
        while len(firsts) < 2:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0)  # both wait for "second " by now
        time.sleep(1.5)  # which comes meanwhile, for both

    server.add(answer, answer)
    loop = asyncio.new_event_loop()
    try:
        tasks = [loop.create_task(read(i)) for i in range(2)]
        with pytest.raises(KeyboardInterrupt):
            loop.run_until_complete(asyncio.wait([*tasks, loop.create_task(hold_up())]))
        assert isinstance(tasks[raised[0]].exception(), KeyboardInterrupt)
        other = tasks[1 - raised[0]]
        assert loop.run_until_complete(asyncio.wait_for(other, 30)) == want
    finally:
        loop.close()


def test_awaits_made_together_get_the_events_in_their_order(server, agent, tmp_path):
    session = agent.session(str(tmp_path))
    server.add(LATE_ANSWERS["every event late"])
    want = seen(session.stream("go"))

    async def in_pairs():
        stream, got = session.stream("go"), []

        async def one():
            return await stream.__anext__()

        while True:
            for result in await asyncio.gather(one(), one(), return_exceptions=True):
                if isinstance(result, StopAsyncIteration):
                    return got
                assert not isinstance(result, BaseException), result
                got.append(result)

    server.add(LATE_ANSWERS["every event late"])
    assert seen(asyncio.run(in_pairs())) == want


def test_a_timed_out_await_cancels_the_run_and_loses_no_event(server, agent, tmp_path):
    # The answer stalls after its first delta: the await of the next event
    # times out, which cancels the run; iterating on gives the rest of the
    # run's events, as a sync iteration cancelled at the same point does.
    session = agent.session(str(tmp_path))
    server.add([("text", "partial "), ("stall",)])
    want = []
    for event in session.stream("hang"):
        want.append(event)
        if event.event_type == "text_delta":
            assert session.cancel() is True

    async def cancelled_midway():
        stream = session.stream("hang")
        events = []
        async for event in stream:
            events.append(event)
            if event.event_type == "text_delta":
                break
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(stream.__anext__(), 1.0)
        return events + [e async for e in stream]

    server.add([("text", "partial "), ("stall",)])
    got = asyncio.run(cancelled_midway())
    assert seen(got) == seen(want)
    assert "end" not in [e.event_type for e in got]
    assert len(got) > [e.event_type for e in got].index("text_delta") + 1  # the run's last event came
    server.add(text_turn("next answer"))
    assert session.send("again").text == "next answer"


def test_an_await_cancelled_as_its_event_comes_leaves_the_event(server, agent, tmp_path):
    # The next event comes while the loop is held up; the await waiting for
    # it is cancelled in the loop's next round, just before the loop reads
    # that the event came. The cancel stops the run, and the event is among
    # what iterating on gives.
    session = agent.session(str(tmp_path))
    server.add([("text", "first "), ("delay", 0.2), ("text", "second "), ("stall",)])

    async def cancelled_as_it_comes():
        stream = session.stream("go")
        async for event in stream:
            if event.event_type == "text_delta":
                break
        waiting = asyncio.ensure_future(stream.__anext__())
        await asyncio.sleep(0)  # the await waits
        time.sleep(2)  # holds the loop up while "second " comes
        asyncio.get_running_loop().call_soon(waiting.cancel)
        await asyncio.sleep(0.5)  # not back before the loop has read it
        assert waiting.cancelled()
        return [e async for e in stream]

    rest = asyncio.run(cancelled_as_it_comes())
    assert ("text_delta", "second ") in [(e.event_type, e.text) for e in rest], seen(rest)
    server.add(text_turn("next answer"))
    assert session.send("again").text == "next answer"


@pytest.mark.parametrize("whole", [True, False], ids=["read to the end", "left after a wait"])
def test_async_iteration_leaves_no_descriptor_open(whole, server, agent, tmp_path):
    session = agent.session(str(tmp_path))

    def open_fds():
        # Sockets aside: the model server and the HTTP client open and close
        # those on their own schedule.
        gc.collect()
        kinds = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                kinds.append(os.readlink("/proc/self/fd/" + fd))
            except OSError:  # the listing's own descriptor, closed by now
                pass
        return len([kind for kind in kinds if not kind.startswith("socket:")])

    async def streams(n):
        # Counted while the loop runs on: a stream left mid-way must not keep
        # what the loop watched for it.
        for i in range(n):
            server.add([("delay", 0.01), ("text", "answer %d" % i)])
            stream = session.stream("go")
            async for event in stream:
                if event.event_type == "text_delta":
                    assert event.text == "answer %d" % i
                    if not whole:
                        break
            del stream
        for _ in range(3):
            await asyncio.sleep(0)
        return open_fds()

    before = asyncio.run(streams(5))  # the runtime's own threads and descriptors are made by now
    assert asyncio.run(streams(100)) <= before


def test_btw_answers_without_changing_history(server, agent, tmp_path):
    server.add(text_turn("first answer"), text_turn("side answer"))
    session = agent.session(str(tmp_path))
    session.send("hello")
    before = session.history()
    result = session.btw("what now?")
    assert result.question == "what now?" and result.answer == "side answer"
    assert result.total_tokens == 15
    assert repr(result) == 'BtwResult(question="what now?", answer="side answer", tokens=15)'
    assert str(result) == "side answer"
    assert session.history() == before
    with pytest.raises(RuntimeError, match="^btw query failed: Session error: btw: question cannot be empty$"):
        session.btw("   ")


def test_save_without_store_is_a_no_op(agent, tmp_path):
    assert agent.session(str(tmp_path)).save() is None


def test_two_sessions_in_threads_at_once(server, agent, tmp_path):
    # Both requests stall until released, so both sends must be waiting at once.
    server.add([("text", "one"), ("stall",)], [("text", "two"), ("stall",)])
    results, errors = [], []

    def run(i):
        try:
            s = agent.session(str(tmp_path / str(i)))
            results.append([e.event_type for e in s.stream("go %d" % i)])
        except Exception as e:  # pragma: no cover
            errors.append(e)

    (tmp_path / "0").mkdir()
    (tmp_path / "1").mkdir()
    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for _ in range(600):
        if len(server.requests) == 2:
            break
        threading.Event().wait(0.05)
    assert len(server.requests) == 2
    server.release()
    for t in threads:
        t.join(60)
    assert not errors and len(results) == 2


def test_direct_tool_calls(agent, tmp_path):
    (tmp_path / "notes.txt").write_text("alpha\nbeta needle\n")
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "x.py").write_text("print(1)\n")
    session = agent.session(str(tmp_path), permissive=True)
    assert "beta needle" in session.read_file("notes.txt")
    assert session.bash("echo direct-ok").strip().endswith("direct-ok")
    paths = session.glob("**/*.py")
    assert isinstance(paths, list) and all(isinstance(p, str) and p and "\n" not in p for p in paths)
    assert paths[0] == "sub/x.py"  # the tool's lines, in its order

    result = session.tool("write", {"file_path": "made.txt", "content": "made"})
    assert (result.name, result.exit_code) == ("write", 0)
    assert repr(result) == "ToolResult(name='write', exit_code=0)"
    assert (tmp_path / "made.txt").read_text() == "made"
    if result.metadata_json is not None:
        import json
        assert result.metadata == json.loads(result.metadata_json)

    unknown = session.tool("no_such_tool", {})
    assert (unknown.exit_code, unknown.output, unknown.metadata_json) == (1, "Unknown tool: no_such_tool", None)
    with pytest.raises(TypeError, match="args"):
        session.tool("read", ["notes.txt"])
    with pytest.raises(ValueError, match="^Invalid JSON args: "):
        session.tool("read", {"file_path": float("nan")})


@pytest.mark.parametrize("make_store", [lambda d: zuv_code.FileSessionStore(str(d / "sessions")),
                                        lambda d: zuv_code.MemorySessionStore()])
def test_save_and_resume_through_a_store(server, agent, tmp_path, make_store):
    server.add(text_turn("remembered"))
    opts = zuv_code.SessionOptions()
    opts.session_store = make_store(tmp_path)
    opts.session_id = "resume-me"
    session = agent.session(str(tmp_path), opts)
    assert session.session_id == "resume-me"
    session.send("keep this")
    session.save()
    resumed = agent.resume_session("resume-me", opts)
    assert resumed.session_id == "resume-me"
    assert resumed.history() == session.history()
    with pytest.raises(RuntimeError, match="^Failed to resume session: "):
        agent.resume_session("no-such-session", opts)
    with pytest.raises(RuntimeError, match="^Failed to resume session: "):
        agent.resume_session("resume-me", zuv_code.SessionOptions())


def test_keywords_apply_on_top_of_options(server, agent, tmp_path):
    server.add(tool_turn("write", {"file_path": "k.txt", "content": "k"}), text_turn("ok"))
    opts = zuv_code.SessionOptions()
    opts.session_id = "kw"
    session = agent.session(str(tmp_path), opts, permissive=True)
    assert session.session_id == "kw"
    assert session.send("write k").tool_calls_count == 1
    assert (tmp_path / "k.txt").read_text() == "k"


def test_send_with_attachments_sends_the_image(server, agent, tmp_path):
    server.add(text_turn("a red pixel"))
    session = agent.session(str(tmp_path))
    result = session.send_with_attachments("what is this?", [{"data": b"\x89PNG", "media_type": "image/png"}])
    assert result.text == "a red pixel"
    assert "image/png" in str(server.requests[0][1]["messages"])


@pytest.mark.parametrize("attachments, exc, text", [
    ("abc", TypeError, "argument 'attachments': Can't extract `str` to `Vec`"),
    ([1], TypeError, "argument 'attachments': "),
    ([{"media_type": "image/png"}], ValueError, "Attachment missing 'data' field"),
    ([{"data": "text"}], TypeError, "Can't extract `str` to `Vec`"),
    ([{"data": b"x"}], ValueError, "Attachment missing 'media_type' field"),
    ([{"data": [1, 300], "media_type": "image/png"}], (TypeError, OverflowError), None),
])
def test_attachment_refusals(agent, tmp_path, attachments, exc, text):
    session = agent.session(str(tmp_path))
    with pytest.raises(exc) as info:
        session.stream_with_attachments("p", attachments)
    if text:
        assert str(info.value).startswith(text)


def _child(code, timeout=300, args=()):
    """Runs code in a fresh interpreter that finds the module and the test fixtures."""
    import subprocess
    import textwrap
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(zuv_code.__file__), here]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                          timeout=timeout, env=env)


def _auto_saved_options(store_dir, session_id):
    opts = zuv_code.SessionOptions()
    opts.session_store = zuv_code.FileSessionStore(str(store_dir))
    opts.session_id = session_id
    opts.auto_save = True
    return opts


def test_auto_save_is_on_disk_when_send_returns(server, agent, tmp_path):
    store_dir = tmp_path / "sessions"
    session = agent.session(str(tmp_path), _auto_saved_options(store_dir, "on-disk"))
    for i in range(3):
        server.add(text_turn("answer %d" % i))
        session.send("review turn %d" % i)
        saved = json.loads((store_dir / "on-disk.json").read_text())
        assert len(saved["messages"]) == len(session.history()) == 2 * (i + 1)
        assert "answer %d" % i in json.dumps(saved["messages"])


@pytest.mark.parametrize("mode", ["send", "stream"])
def test_a_long_answer_is_whole_in_the_result_the_history_and_the_session_file(server, agent, tmp_path, mode):
    # Chunks that all differ, with characters of two and three bytes: a few MB.
    chunks = ["part %d \u00e9\u20ac " % i + "x" * 1000 + "\n" for i in range(3000)]
    answer = "".join(chunks)
    server.add([("text", c) for c in chunks], text_turn("nothing more"))
    store_dir = tmp_path / "sessions"
    session = agent.session(str(tmp_path), _auto_saved_options(store_dir, "long"))
    if mode == "send":
        text = session.send("write it all").text
    else:
        deltas, ends = [], []
        for event in session.stream("write it all"):
            if event.event_type == "text_delta":
                deltas.append(event.text)
            elif event.event_type == "end":
                ends.append(event.text)
        assert "".join(deltas) == answer
        assert len(ends) == 1
        text = ends[0]
    assert text == answer
    if mode == "stream":
        return  # a stream leaves the session history as it was
    # The next turn sends the answer back as it came; the history and the
    # file keep it.
    assert session.send("anything more?").text == "nothing more"
    sent = [m["content"] for m in server.requests[1][1]["messages"] if m["role"] == "assistant"]
    assert sent == [answer]
    reply = {"role": "assistant", "content": [{"type": "text", "text": answer}]}
    saved = json.loads((store_dir / "long.json").read_text())
    for messages in (session.history(), saved["messages"]):
        assert [m for m in messages if m["role"] == "assistant"][0] == reply


def test_a_process_that_exits_right_after_its_turns_leaves_them_saved(tmp_path):
    store_dir = tmp_path / "sessions"
    out = _child("""
        import os
        from conftest import config_for
        from fixtures.model_server import ModelServer, text_turn
        import zuv_code
        server = ModelServer([text_turn("answer %%d" %% i) for i in range(3)]).start()
        agent = zuv_code.Agent.create(config_for(server))
        opts = zuv_code.SessionOptions()
        opts.session_store = zuv_code.FileSessionStore(%r)
        opts.session_id = "exits"
        opts.auto_save = True
        session = agent.session(%r, opts)
        for i in range(3):
            session.send("review turn %%d" %% i)
        os._exit(0)
    """ % (str(store_dir), str(tmp_path)), timeout=120)
    assert out.returncode == 0, out.stderr
    saved = json.loads((store_dir / "exits.json").read_text())
    text = json.dumps(saved["messages"])
    assert len(saved["messages"]) == 6
    assert all("answer %d" % i in text for i in range(3))
    assert [p.name for p in store_dir.iterdir()] == ["exits.json"]


def test_many_large_answers_do_not_grow_the_process(tmp_path):
    out = _child("""
        import ctypes
        from conftest import config_for
        from fixtures.model_server import ModelServer, text_turn
        import zuv_code
        answer = text_turn("x" * (1 << 20))
        server = ModelServer([answer] * 200).start()
        agent = zuv_code.Agent.create(config_for(server))
        session = agent.session(%r)
        libc = ctypes.CDLL("libc.so.6")

        def resident():
            libc.malloc_trim(0)
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096
        assert len(session.send("review 0", history=[]).text) == 1 << 20
        first = resident()
        for i in range(1, 200):
            session.send("review %%d" %% i, history=[])
            server.requests.clear()  # the fixture's own records of each request
        print(resident() - first)
    """ % str(tmp_path))
    assert out.returncode == 0, out.stderr
    grown = int(out.stdout.split()[-1])
    assert grown < 24 << 20, "the process grew by %d bytes over 199 answers of 1 MB" % grown


def test_a_failed_request_shows_the_transports_reason(tmp_path):
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    # Nothing listens on the port any more.
    agent = zuv_code.Agent.create(config_for(types.SimpleNamespace(url="http://127.0.0.1:%d" % port)))
    session = agent.session(str(tmp_path))
    with pytest.raises(RuntimeError) as e:
        session.send("review this")
    assert "Failed to connect to 127.0.0.1 port %d" % port in str(e.value)
    assert "(Connection refused)" in str(e.value)


def test_a_process_out_of_descriptors_is_told_so(server):
    # The model server lives in this process and closes each streamed answer's
    # connection after it. The run may end on the answer's last event before
    # that close is read; the rest of the body is then read while the calling
    # thread next waits on the library. The child makes such waits (a file
    # read) until none of its sockets is still connected to the server, then
    # takes every descriptor left.
    server.add(text_turn("first"))
    out = _child("""
        import os
        import resource
        import sys
        import time
        import zuv_code
        port = int(sys.argv[2])

        def server_sockets():
            inodes = set()
            for name in ("/proc/net/tcp", "/proc/net/tcp6"):
                try:
                    lines = open(name).read().splitlines()[1:]
                except OSError:
                    continue
                for line in lines:
                    fields = line.split()
                    if int(fields[2].rsplit(":", 1)[1], 16) == port:
                        inodes.add(fields[9])
            mine = 0
            for fd in os.listdir("/proc/self/fd"):
                try:
                    target = os.readlink("/proc/self/fd/" + fd)
                except OSError:
                    continue
                if target.startswith("socket:[") and target[8:-1] in inodes:
                    mine += 1
            return mine

        session = zuv_code.Agent.create(sys.argv[1]).session("/")
        assert session.send("review first").text == "first"
        deadline = time.monotonic() + 60
        while server_sockets():
            assert time.monotonic() < deadline, "the first exchange's connection stayed open"
            session.read_file("/proc/self/stat")
        resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        held = []
        try:
            while True:
                held.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            pass
        try:
            session.send("review second")
        except RuntimeError as e:
            print(e)
    """, timeout=120, args=[config_for(server), str(server._httpd.server_address[1])])
    assert "Couldn't connect to server (Too many open files)" in out.stdout, out.stdout


KEY = "sk-zuv-SECRET-4242"


@pytest.mark.parametrize("call", ["send", "btw"])
@pytest.mark.parametrize("provider", ["openai", "anthropic"])
def test_a_key_that_the_provider_echoes_stays_out_of_the_error(tmp_path, provider, call):
    from fixtures.answering_server import AnsweringServer

    def refuse(request):
        # 401 in the provider's error shape, its message echoing the credential headers.
        echoed = "Invalid credentials: Authorization: %s, x-api-key: %s" % (
            request.headers.get("Authorization"), request.headers.get("x-api-key"))
        if request.path.endswith("/messages"):
            body = {"type": "error", "error": {"type": "authentication_error", "message": echoed}}
        else:
            body = {"error": {"message": echoed, "type": "invalid_request_error", "code": "invalid_api_key"}}
        return 401, "application/json", json.dumps(body)

    with AnsweringServer(refuse) as peer:
        config = ANTHROPIC_CONFIG % peer.url if provider == "anthropic" else config_for(peer)
        session = zuv_code.Agent.create(config.replace("sk-test", KEY)).session(str(tmp_path))
        with pytest.raises(Exception) as e:
            getattr(session, call)("hi")
    text = str(e.value)
    assert "Invalid credentials" in text, text
    assert KEY not in text and "SECRET-4242" not in text, text
    assert ("x-api-key: ***" if provider == "anthropic" else "Authorization: Bearer ***") in text, text
