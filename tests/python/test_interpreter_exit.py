"""The interpreter exits cleanly while Python callbacks run on the library's
threads: a script starts work from a daemon thread whose callbacks are still
running (or still due) when the script ends. Each script runs several times in
child processes; every run must exit 0."""
import os
import subprocess
import sys
import textwrap

import pytest

import zuv_code

PRELUDE = """
import sys, threading, time
import zuv_code
from conftest import config_for
from fixtures.model_server import ModelServer

server = ModelServer().start()
agent = zuv_code.Agent.create(config_for(server))
server.intent = "Explore"

def in_daemon(work):
    started = threading.Event()
    def run():
        started.set()
        work()
    threading.Thread(target=run, daemon=True).start()
    started.wait()
"""

SCRIPTS = {
    "slash_command": """
session = agent.session(sys.argv[1], permissive=True)
def slow(args, ctx):
    time.sleep(0.5)
    return "done"
session.register_command("slow", "sleeps", slow)
in_daemon(lambda: session.send("/slow"))
time.sleep(0.2)
""",
    "submit": """
session = agent.session(sys.argv[1], queue_config=zuv_code.SessionQueueConfig(), permissive=True)
in_daemon(lambda: session.submit("query", lambda: time.sleep(0.5)))
time.sleep(0.2)
""",
    "submit_batch": """
session = agent.session(sys.argv[1], queue_config=zuv_code.SessionQueueConfig(), permissive=True)
in_daemon(lambda: session.submit_batch("query", [lambda i=i: i for i in range(400)]))
""",
    "hook_handler": """
session = agent.session(sys.argv[1], permissive=True)
def slow_hook(event):
    time.sleep(0.5)
session.register_hook("slow", "pre_prompt", handler=slow_hook)
in_daemon(lambda: session.send("hello"))
time.sleep(0.2)
""",
}

RUNS = 8


def start_child(code, workspace):
    here = os.path.dirname(__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(zuv_code.__file__), here]))
    return subprocess.Popen([sys.executable, "-c", PRELUDE + textwrap.dedent(code), str(workspace)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


@pytest.mark.parametrize("case", sorted(SCRIPTS))
def test_script_ends_while_callbacks_run_on_library_threads(case, tmp_path):
    children = []
    for i in range(RUNS):
        workspace = tmp_path / str(i)
        workspace.mkdir()
        children.append(start_child(SCRIPTS[case], workspace))
    failures = []
    for child in children:
        out, err = child.communicate(timeout=120)
        if child.returncode != 0:
            failures.append((child.returncode, err[-2000:]))
    assert failures == []


# A daemon thread reads a stream whose answer the server holds open; the
# script ends while that reader waits inside the stream (`for`, or `async for`
# in the daemon's own asyncio loop).
STREAM_READER = """
import asyncio
server.add([("text", "begun "), ("delay", 60), ("text", "never read")])
session = agent.session(sys.argv[1])
begun = threading.Event()

def read_sync():
    for event in session.stream("go"):
        if event.event_type == "text_delta":
            begun.set()

def read_async():
    async def read():
        async for event in session.stream("go"):
            if event.event_type == "text_delta":
                begun.set()
    asyncio.run(read())

in_daemon(read_sync if "%s" == "for" else read_async)
if not begun.wait(60):
    sys.exit(3)
"""

READER_RUNS = 24
AT_ONCE = 8  # children alive at a time: a 2-core machine runs them in turn


@pytest.mark.parametrize("how", ["for", "async for"])
def test_script_ends_while_a_daemon_thread_reads_a_stream(how, tmp_path):
    failures = []
    for first in range(0, READER_RUNS, AT_ONCE):
        children = []
        for i in range(first, min(first + AT_ONCE, READER_RUNS)):
            workspace = tmp_path / str(i)
            workspace.mkdir()
            children.append(start_child(STREAM_READER % how, workspace))
        for child in children:
            out, err = child.communicate(timeout=120)
            if child.returncode != 0:
                failures.append((child.returncode, err[-2000:]))
    assert failures == []
