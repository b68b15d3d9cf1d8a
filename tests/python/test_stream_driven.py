"""Streams made where no asyncio loop runs: their run goes on while a reader
waits for its events, on the reader's thread; unread for a while, read
elsewhere, awaited or let go of, it still goes on to its end, with every event
in order. Streams made in a running asyncio loop: the same, read there or
after it."""
import asyncio
import gc
import os
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from fixtures.model_server import text_turn, tool_turn  # noqa: E402

LIMIT_S = 60  # only a safety net against a hang


def tool_run(server, tmp_path):
    """A run that writes a file through a tool, then answers."""
    server.add(tool_turn("write", {"file_path": str(tmp_path / "made.txt"), "content": "made"}), text_turn("done"))


def seen(events):
    return [(e.event_type, e.text, e.tool_name) for e in events]


def until(kind, stream):
    """The events of `stream` up to and with the first of `kind`."""
    got = []
    for event in stream:
        got.append(event)
        if event.event_type == kind:
            break
    return got


def wait_for(condition, what):
    deadline = time.monotonic() + LIMIT_S
    while not condition():
        if time.monotonic() > deadline:
            pytest.fail("%s: not within %d s" % (what, LIMIT_S))
        time.sleep(0.005)


def test_a_stream_read_part_way_leaves_its_thread_free_for_other_waits(server, agent, tmp_path):
    # Between two reads the reader sends on another session, on the same
    # thread; the stream then reads on to its end.
    first, second = agent.session(str(tmp_path)), agent.session(str(tmp_path))
    server.add([("text", "streamed "), ("text", "answer")])
    stream = first.stream("go")
    head = until("text_delta", stream)  # the stream's turn is taken
    server.add(text_turn("sent"))
    assert second.send("meanwhile").text == "sent"
    rest = list(stream)
    assert head[-1].text == "streamed "
    assert rest[-1].event_type == "end" and rest[-1].text == "streamed answer"
    # The run's clean-up was done by the end: nothing is left to cancel.
    assert first.cancel() is False


def read_on_a_thread(stream, count=None):
    got = []

    def read():
        for event in stream:
            got.append(event)
            if count is not None and len(got) == count:
                break

    t = threading.Thread(target=read)
    t.start()
    t.join(LIMIT_S)
    assert not t.is_alive()
    return got


async def read_async(stream):
    return [event async for event in stream]


# How a stream made on this thread is read: each gives the events read.
READERS = {
    "on another thread": lambda stream: read_on_a_thread(stream),
    "here, then on a thread that ends, then here": lambda stream: (
        until("start", stream) + read_on_a_thread(stream, 2) + list(stream)),
    "with async for": lambda stream: asyncio.run(read_async(stream)),
    "here, then with async for": lambda stream: until("tool_start", stream) + asyncio.run(read_async(stream)),
}


@pytest.mark.parametrize("reader", list(READERS), ids=list(READERS))
def test_a_stream_read_elsewhere_gives_every_event_in_order(reader, server, agent, tmp_path):
    session = agent.session(str(tmp_path), permissive=True)
    tool_run(server, tmp_path)
    want = seen(session.stream("go"))
    tool_run(server, tmp_path)
    got = seen(READERS[reader](session.stream("go")))
    assert got == want
    server.add(text_turn("next answer"))
    assert session.send("again").text == "next answer"


@pytest.mark.parametrize("read", [0, 1], ids=["unread", "read part-way"])
def test_a_stream_let_go_of_runs_on_to_its_end(read, server, agent, tmp_path):
    session = agent.session(str(tmp_path), permissive=True)
    tool_run(server, tmp_path)
    stream = session.stream("go")
    for _ in range(read):
        next(stream)
    del stream
    gc.collect()
    # The tool ran and the model got its result, with no reader to run them.
    wait_for(lambda: len(server.requests) == 2 and session.cancel() is False, "the run's end")
    assert (tmp_path / "made.txt").read_text() == "made"
    server.add(text_turn("next answer"))
    assert session.send("again").text == "next answer"


@pytest.mark.parametrize("read", [0, 1], ids=["unread", "read part-way"])
def test_a_stream_held_unread_goes_on_by_itself(read, server, agent, tmp_path):
    session = agent.session(str(tmp_path), permissive=True)
    tool_run(server, tmp_path)
    want = seen(session.stream("go"))
    tool_run(server, tmp_path)
    stream = session.stream("go")
    head = [next(stream) for _ in range(read)]
    # Nobody reads: the tool runs and the model gets its result all the same.
    wait_for(lambda: len(server.requests) == 4, "the run's second request")
    assert seen(head + list(stream)) == want


# Streams made inside a running asyncio loop: the first few runs alive go on
# on that loop as its awaits wait for them, the rest on the workers; each
# stream still gets every event in order, read there or elsewhere.
async def made_and_read_async(session, count=None):
    stream = session.stream("go")
    got = []
    async for event in stream:
        got.append(event)
        if len(got) == count:
            break
    return stream, got


def test_a_stream_made_in_an_asyncio_loop_gives_every_event_there_or_after_it(server, agent, tmp_path):
    session = agent.session(str(tmp_path), permissive=True)
    tool_run(server, tmp_path)
    want = seen(session.stream("go"))
    tool_run(server, tmp_path)
    assert seen(asyncio.run(made_and_read_async(session))[1]) == want
    # Read part-way there; once that loop is gone, the rest is read here.
    tool_run(server, tmp_path)
    stream, head = asyncio.run(made_and_read_async(session, 2))
    gc.collect()
    assert seen(head + list(stream)) == want
    server.add(text_turn("next answer"))
    assert session.send("again").text == "next answer"


def test_more_streams_than_an_asyncio_loop_runs_itself_each_get_every_event(server, agent, tmp_path):
    count = 24  # past the runs an asyncio loop takes on itself
    sessions = []
    for i in range(count):
        os.makedirs(tmp_path / str(i))
        sessions.append(agent.session(str(tmp_path / str(i)), permissive=True))
    answer = [("text", "late "), ("delay", 0.05), ("text", "answer")]
    server.add(answer)
    want = seen(sessions[0].stream("go"))

    async def read(stream):
        return [event async for event in stream]

    async def together():
        streams = [session.stream("go") for session in sessions]
        return await asyncio.gather(*(read(stream) for stream in streams))

    server.add(*[answer] * count)
    assert [seen(got) for got in asyncio.run(together())] == [want] * count
