"""Ctrl-C during a waiting call: SIGINT 0.7 s into a call whose model answers
only after 20 s (or whose tool or Python callback takes 20 s) raises
KeyboardInterrupt at once, the run is cancelled (no exchange in the history),
and the session answers the next prompt. A handler of the program's own
(SIGALRM) still runs, and raises, during such a call, and a wakeup fd the
program or its event loop set is left as it was. Each case runs in a child
process, whose main thread gets the signal."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import zuv_code

MODEL_DELAY = 20  # seconds before the model's first answer

PRELUDE = """
import asyncio, json, os, signal, subprocess, sys, threading, time, types
import zuv_code
from conftest import config_for
from fixtures.model_server import ModelServer, text_turn

DELAY = %d
SLOW = [("delay", DELAY), ("text", "too late")]
server = ModelServer().start()
agent = zuv_code.Agent.create(config_for(server))
server.intent = "Explore"  # no planned runs: each run is its turns alone
session = agent.session(sys.argv[1], permissive=True)
before = session.history()

# Set once the model server holds the slow turn's request, in the cases that
# script one: a signal before that would end the call before its request went
# out, and leave the slow turn to the next prompt.
MODEL_WAIT = None

def interrupted(call, signum=signal.SIGINT, raised=KeyboardInterrupt, after=None):
    # The signal comes once the model server holds the call's request and
    # `after` (an event that something the case started during the call sets)
    # is set, however long that takes on a busy machine; without either, 0.7 s
    # into the call.
    waits = [event for event in (MODEL_WAIT, after) if event is not None]
    if not waits:
        threading.Timer(0.7, os.kill, (os.getpid(), signum)).start()
    else:
        threading.Thread(target=lambda: all(event.wait() for event in waits) and os.kill(os.getpid(), signum),
                         daemon=True).start()
    start = time.monotonic()
    try:
        call()
    except raised:
        return time.monotonic() - start
    raise AssertionError("no " + raised.__name__)

# A callback that takes DELAY s in Python the first time, noting whether it
# ran on the main thread (where the Ctrl-C lands inside it).
def on_main_thread_once(record):
    def callback(*args):
        if not record:
            record.append(threading.current_thread() is threading.main_thread())
            time.sleep(DELAY)
        return "done"
    return callback
""" % MODEL_DELAY

REPORT = """
server.add(text_turn("second answer"))
report = {"elapsed": elapsed, "history_same": session.history() == before}
report["next"] = session.send("again").text
print(json.dumps(report))
server.close()
"""

CASES = {
    "send": "elapsed = interrupted(lambda: session.send('slow question'))",
    "stream": "elapsed = interrupted(lambda: [e for e in session.stream('slow question')])",
    "tool": "elapsed = interrupted(lambda: session.tool('bash', {'command': 'sleep %d' % DELAY}))",
    "bash": "elapsed = interrupted(lambda: session.bash('sleep %d' % DELAY))",
    "slash_command": """
ran = []
session.register_command("slow", "takes its time", on_main_thread_once(ran))
elapsed = interrupted(lambda: session.send('/slow'))
assert ran == [True], ran
""",
    "alarm_handler": """
session.tool('read', {'file_path': 'missing.txt'})  # before the handler: handlers change between calls
class TimedOut(Exception):
    pass
def on_alarm(signum, frame):
    raise TimedOut()
previous = signal.signal(signal.SIGALRM, on_alarm)
elapsed = interrupted(lambda: session.send('slow question'), signal.SIGALRM, TimedOut)
signal.signal(signal.SIGALRM, previous)
""",
    "wakeup_fd": """
import socket
reader, writer = socket.socketpair()
reader.setblocking(False)
writer.setblocking(False)
signal.set_wakeup_fd(writer.fileno())
elapsed = interrupted(lambda: session.send('slow question'))
assert signal.set_wakeup_fd(-1) == writer.fileno()
assert reader.recv(16) == bytes([signal.SIGINT])
""",
    "asyncio_loop": """
async def inside_loop():
    asyncio.get_running_loop().add_signal_handler(signal.SIGUSR1, lambda: None)
    fd = signal.set_wakeup_fd(-1)
    signal.set_wakeup_fd(fd)
    elapsed = interrupted(lambda: session.send('slow question'))
    return elapsed, fd, signal.set_wakeup_fd(fd)
loop = asyncio.new_event_loop()
elapsed, fd, after = loop.run_until_complete(inside_loop())
loop.close()
assert fd >= 0 and after == fd, (fd, after)
""",
    "asyncio_loop_gets_its_signals": """
# The loop's wakeup fd set (a signal handler of the loop's): the call waits
# off the main thread's own wakeup fd, and what comes meanwhile still reaches
# the loop, as the byte the signal wrote.
got = []
loop = asyncio.new_event_loop()
loop.add_signal_handler(signal.SIGUSR1, got.append, "usr1")
usr1_sent = threading.Event()
def send_usr1():
    os.kill(os.getpid(), signal.SIGUSR1)
    usr1_sent.set()
threading.Timer(0.3, send_usr1).start()
# Ctrl-C after SIGUSR1, however late a busy machine runs the timer.
elapsed = interrupted(lambda: session.send('slow question'), after=usr1_sent)
async def until_handled():
    end = time.monotonic() + 10
    while not got and time.monotonic() < end:
        await asyncio.sleep(0.01)
loop.run_until_complete(until_handled())
assert got == ["usr1"], got
loop.close()
""",
    "signal_bytes_passed_on_in_order": """
import socket
reader, writer = socket.socketpair()
reader.setblocking(False)
writer.setblocking(False)
signal.set_wakeup_fd(writer.fileno())
seen = []
for signum in (signal.SIGUSR1, signal.SIGUSR2):
    signal.signal(signum, lambda signum, frame: seen.append(signum))
sent = [signal.SIGUSR2, signal.SIGUSR1, signal.SIGUSR2]
all_handled = threading.Event()
def send_signals():
    # Each once the one before was handled, so that none merges into another.
    for i, signum in enumerate(sent):
        os.kill(os.getpid(), signum)
        while len(seen) <= i:
            time.sleep(0.01)
    all_handled.set()
threading.Timer(0.2, send_signals).start()
elapsed = interrupted(lambda: session.send('slow question'), after=all_handled)
assert signal.set_wakeup_fd(-1) == writer.fileno()
assert reader.recv(16) == bytes(sent + [signal.SIGINT])
assert seen == sent, seen
""",
    "custom_sigint_handler": """
# A SIGINT handler of the program's own runs on the main thread during the
# wait each time; the call goes on while it returns, and ends once it raises.
class Stop(Exception):
    pass
runs = []
first_ran = threading.Event()
def on_sigint(signum, frame):
    runs.append((time.monotonic(), threading.current_thread() is threading.main_thread()))
    first_ran.set()
    if len(runs) == 2:
        raise Stop()
signal.signal(signal.SIGINT, on_sigint)
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
# The second SIGINT once the first was handled: two close together would be one.
elapsed = interrupted(lambda: session.send('slow question'), raised=Stop, after=first_ran)
assert [main for _, main in runs] == [True, True], runs
assert runs[0][0] - start < DELAY / 2, runs
signal.signal(signal.SIGINT, signal.default_int_handler)
""",
    "handler_makes_a_waiting_call": """
# A waiting call made by a handler that runs during another's wait, then
# Ctrl-C for the first.
other = agent.session(sys.argv[1], permissive=True)
answers = []
inner_done = threading.Event()
def on_usr1(signum, frame):
    answers.append(other.tool("bash", {"command": "echo inner"}).output)
    inner_done.set()
signal.signal(signal.SIGUSR1, on_usr1)
threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGUSR1)).start()
# Ctrl-C once the handler's call has ended, however long starting bash takes.
elapsed = interrupted(lambda: session.send('slow question'), after=inner_done)
assert [a.strip() for a in answers] == ["inner"], answers
""",
    "async_stream": """
async def consume():
    async for event in session.stream('slow question'):
        pass
elapsed = interrupted(lambda: asyncio.run(consume()))
""",
    "stream_in_its_first_wait": """
server.add([("text", "first "), ("delay", DELAY), ("text", "too late")])
def consume():
    for event in session.stream('slow question'):
        if event.event_type == "text_delta":  # lands in the first moments of the next wait
            threading.Timer(0.002, os.kill, (os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
try:
    consume()
    raise AssertionError("no KeyboardInterrupt")
except KeyboardInterrupt:
    elapsed = time.monotonic() - start
assert signal.set_wakeup_fd(-1) == -1  # no wakeup fd of the library's left set
""",
    "subagent_wait": """
orchestrator = zuv_code.Orchestrator.create(agent)
handle = orchestrator.spawn_subagent(zuv_code.SubAgentConfig("general", "slow question"))
elapsed = interrupted(handle.wait)
""",
    "team_run": """
team = zuv_code.Team("crew")
team.add_member("lead", "lead")
runner = zuv_code.TeamRunner(team)
runner.bind_session("lead", agent.session(sys.argv[1], permissive=True))
elapsed = interrupted(lambda: runner.run_until_done("a slow goal"))
""",
}
# A stream's run is run by the waiting receive itself: on the main thread, or
# on a pooled thread while the main thread runs the program's handlers.
for _waited in ("alarm_handler", "wakeup_fd"):
    CASES["stream_" + _waited] = CASES[_waited].replace(
        "interrupted(lambda: session.send('slow question')",
        "interrupted(lambda: [e for e in session.stream('slow question')]")


# Cases whose slow part is not the model: no slow turn is scripted for them.
WITHOUT_MODEL = {"tool", "bash", "slash_command", "stream_in_its_first_wait"}


def run_child(code, workspace, timeout=90, slow_model=True, report=REPORT):
    here = os.path.dirname(__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(zuv_code.__file__), here]))
    script = PRELUDE + ("server.add(SLOW)\nMODEL_WAIT = server.stalled\n" if slow_model else "") + textwrap.dedent(code) + report
    return subprocess.run([sys.executable, "-c", script, str(workspace)], capture_output=True, text=True,
                          timeout=timeout, env=env)


@pytest.mark.parametrize("case", sorted(CASES))
def test_ctrl_c_cancels_the_waiting_call_and_the_session_goes_on(case, tmp_path):
    result = run_child(CASES[case], tmp_path, slow_model=case not in WITHOUT_MODEL)
    assert result.returncode == 0, result.stdout + result.stderr
    report = json.loads(result.stdout.splitlines()[-1])
    # Well before the model's answer (generous for a loaded machine).
    assert report["elapsed"] < MODEL_DELAY / 2, report
    assert report["history_same"], report
    assert report["next"] == "second answer", report


# The sleeper's model server: it answers a first prompt at once and the
# next after 3 s, and ends once its input is closed.
SERVE = """
import sys
from fixtures.model_server import ModelServer
server = ModelServer([[("text", "warm")], [("delay", 3), ("text", "late answer")]]).start()
server.intent = "Explore"
print(server.url, flush=True)
sys.stdin.read()
server.close()
"""


# The main thread's voluntary context switches over a waiting call whose model
# answers after 3 s: a call that waits in place sleeps until the answer comes
# (then a few switches for its events), where a wait that wakes to run the
# signal handlers makes ten a second. A streamed turn first starts the
# runtime's threads, whose starting the count leaves out. Whether the call waits in place or on a
# pool thread, the main thread wakes only for its work and for signals. The
# model server runs in a process of its own for this: a server thread beside
# the main one would make it wait for the interpreter lock, and on a busy
# machine each of those waits is a switch too.
SLEEPER = """
server.close()
peer = subprocess.Popen([sys.executable, "-c", SERVE_SCRIPT], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
session = zuv_code.Agent.create(config_for(types.SimpleNamespace(url=peer.stdout.readline().strip()))).session(
    sys.argv[1], permissive=True)
def switches():
    with open("/proc/self/task/%d/status" % threading.get_native_id()) as status:
        return next(int(line.split()[1]) for line in status if line.startswith("voluntary_ctxt_switches"))
list(session.stream("warm up"))
before = switches()
answer = CALL
print(json.dumps({"switches": switches() - before, "answer": answer}))
peer.stdin.close()
peer.wait()
""".replace("SERVE_SCRIPT", repr(SERVE))


# What the main thread has set before the call: nothing (the call waits in
# place), a handler of its own, or an event loop's wakeup fd (the call waits
# on a pool thread).
SETUPS = {
    "defaults": "",
    "own_handler": "signal.signal(signal.SIGUSR1, lambda signum, frame: None)",
    "loop_wakeup_fd": "loop = asyncio.new_event_loop(); loop.add_signal_handler(signal.SIGUSR1, print)",
}


@pytest.mark.parametrize("setup", sorted(SETUPS))
@pytest.mark.parametrize("call", ["session.send('slow question').text",
                                  "''.join(e.text for e in session.stream('slow question') if e.event_type == 'text_delta')"])
def test_a_waiting_call_on_the_main_thread_sleeps_until_its_answer(call, setup, tmp_path):
    result = run_child(SETUPS[setup] + "\n" + SLEEPER.replace("CALL", call), tmp_path, slow_model=False, report="")
    assert result.returncode == 0, result.stdout + result.stderr
    report = json.loads(result.stdout.splitlines()[-1])
    assert "late answer" in json.dumps(report["answer"]), report
    assert report["switches"] < 15, report
