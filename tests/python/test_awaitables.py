"""What the stubs declare `async def` is a coroutine at run time: asyncio's
create_task, ensure_future and wait_for take it, whether its result is there
already or still to come, a task made of it can be cancelled, and a checker
types `asyncio.create_task(anext(stream))` from the stubs."""
import ast
import asyncio
import collections.abc
import os
import textwrap
import threading

import zuv_code
from fixtures.model_server import text_turn
from test_stub_types import STUB, mypy

# An answer whose events come one at a time, so that each await waits, and
# one whose events are all there before the first await.
LATE = [("text", "a "), ("delay", 0.05), ("text", "b "), ("delay", 0.05), ("text", "c")]


def kinds(events):
    return [(e.event_type, e.text) for e in events]


def stub_async_defs():
    """{(class, method)} of every `async def` in the stubs."""
    found = set()
    for node in ast.parse(open(STUB).read()).body:
        if isinstance(node, ast.ClassDef):
            found |= {(node.name, f.name) for f in node.body if isinstance(f, ast.AsyncFunctionDef)}
        elif isinstance(node, ast.AsyncFunctionDef):
            found.add(("", node.name))
    return found


def test_every_async_def_of_the_stubs_gives_a_coroutine(server, agent, tmp_path):
    # Each is checked below; one added to the stubs must be added here. And
    # every class of the module whose instances give awaitables says so.
    assert stub_async_defs() == {("EventStream", "__anext__")}
    awaitable_makers = {(name, attr) for name, cls in vars(zuv_code).items() if isinstance(cls, type)
                        for attr in ("__anext__", "__await__") if hasattr(cls, attr)}
    assert awaitable_makers == stub_async_defs()
    session = agent.session(str(tmp_path))
    server.add(LATE)

    async def check():
        stream = session.stream("go")
        awaitable = anext(stream)
        assert asyncio.iscoroutine(awaitable)
        assert isinstance(awaitable, collections.abc.Coroutine)
        assert isinstance(stream.__anext__(), collections.abc.Coroutine)
        first = await awaitable
        return [first] + [e async for e in stream]

    assert [e.event_type for e in asyncio.run(check())][-1] == "end"


def test_create_task_of_anext_reads_the_stream_as_sync_iteration_does(server, agent, tmp_path):
    session = agent.session(str(tmp_path))
    for answer in (LATE, text_turn("all at once")):
        server.add(answer)
        want = kinds(session.stream("go"))

        async def by_tasks():
            stream, got = session.stream("go"), []
            while True:
                task = asyncio.create_task(anext(stream))
                try:
                    got.append(await task)
                except StopAsyncIteration:
                    return got

        async def by_wait_for():
            stream, got = session.stream("go"), []
            while True:
                try:
                    got.append(await asyncio.wait_for(anext(stream), 30))
                except StopAsyncIteration:
                    return got

        for read in (by_tasks, by_wait_for):
            server.add(answer)
            assert kinds(asyncio.run(read())) == want, read.__name__


def test_a_cancelled_task_of_anext_cancels_the_run(server, agent, tmp_path):
    session = agent.session(str(tmp_path))
    server.add([("text", "partial "), ("stall",)])

    async def cancel_midway():
        stream = session.stream("hang")
        async for event in stream:
            if event.event_type == "text_delta":
                break
        task = asyncio.create_task(anext(stream))
        await asyncio.sleep(0)  # the task waits for the next event
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        assert task.cancelled()
        return [e async for e in stream]

    rest = asyncio.run(cancel_midway())
    assert "end" not in [e.event_type for e in rest]
    server.add(text_turn("next answer"))
    assert session.send("again").text == "next answer"


def test_a_task_cancelled_before_it_starts_raises_cancelled(server, agent, tmp_path):
    # A task cancelled before its first step throws into the coroutine, which
    # raises what it is given, whether its event is there already or not; an
    # await given up so cancels the run, as a cancelled await does, and the
    # stream reads on to the run's end.
    session = agent.session(str(tmp_path))
    answered = threading.Event()
    session.register_hook("answered", "generate_end", handler=lambda event: answered.set())

    async def cancel_first(wait_for_events):
        answered.clear()
        stream = session.stream("go")
        if wait_for_events:
            # The model has answered: the run's first events are there.
            assert await asyncio.to_thread(answered.wait, 60), "the model never answered"
        else:
            async for event in stream:
                if event.event_type == "text_delta":
                    break  # the answer stalls after it: the next await waits
        task = asyncio.create_task(anext(stream))
        task.cancel()
        try:
            await task
            outcome = "not cancelled"
        except asyncio.CancelledError:
            outcome = "cancelled"
        return outcome, [e.event_type async for e in stream]

    server.add(text_turn("answer"))
    outcome, rest = asyncio.run(cancel_first(True))
    assert outcome == "cancelled" and rest[-1] == "end", rest
    server.add([("text", "partial "), ("stall",)])
    outcome, rest = asyncio.run(cancel_first(False))
    assert outcome == "cancelled" and "end" not in rest, rest
    server.add(text_turn("next answer"))
    assert session.send("again").text == "next answer"


def test_each_anext_takes_the_loop_running_it_then(server, agent, tmp_path):
    # One stream read on one event loop, then outside any, then on a second
    # loop while another thread and a child forked from the loop each try: an
    # __anext__ outside a running loop raises RuntimeError, whether the next
    # event is there already or not, and takes no event.
    session = agent.session(str(tmp_path))
    answered = threading.Event()
    session.register_hook("answered", "generate_end", handler=lambda event: answered.set())
    server.add(text_turn("the answer"))
    want = kinds(session.stream("go"))
    server.add(text_turn("the answer"))
    answered.clear()
    stream = session.stream("go")
    assert answered.wait(60), "the model never answered"  # the first events are there
    refused = []

    def outside_a_loop():
        try:
            stream.__anext__()
        except RuntimeError as e:
            refused.append(str(e))

    def on_another_thread():
        thread = threading.Thread(target=outside_a_loop)
        thread.start()
        thread.join()

    def in_a_forked_child():
        pid = os.fork()
        if pid == 0:
            try:
                stream.__anext__()
                code = 1
            except RuntimeError:
                code = 0
            except BaseException:
                code = 2
            os._exit(code)
        return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

    async def first_loop():
        return [await anext(stream), await anext(stream)]

    async def second_loop():
        got = [await anext(stream)]
        on_another_thread()
        child = in_a_forked_child()
        return child, got + [e async for e in stream]

    got = asyncio.run(first_loop())
    outside_a_loop()
    child, rest = asyncio.run(second_loop())
    assert refused == ["no running event loop"] * 2
    assert child == 0
    assert kinds(got + rest) == want


def test_an_anext_awaited_again_gives_its_event_again(server, agent, tmp_path):
    # Whether its event was there at once or had to be waited for, as a done
    # future's await does.
    server.add(LATE)
    session = agent.session(str(tmp_path))

    async def twice():
        stream = session.stream("go")
        pairs = []
        while True:
            step = stream.__anext__()
            try:
                first = await step
            except StopAsyncIteration:
                return pairs
            pairs.append((first, await step))

    pairs = asyncio.run(twice())
    assert pairs and all(a is b for a, b in pairs)


def test_the_checker_types_create_task_of_anext(tmp_path):
    errors, out = mypy(tmp_path, textwrap.dedent("""\
        import asyncio
        import zuv_code

        async def first(stream: zuv_code.EventStream) -> zuv_code.AgentEvent:
            task: asyncio.Task[zuv_code.AgentEvent] = asyncio.create_task(anext(stream))
            return await task
        """))
    assert errors == {}, out
