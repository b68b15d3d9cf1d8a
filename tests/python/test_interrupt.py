"""Ctrl-C during a waiting call: SIGINT 0.7 s into a call whose model answers
only after 20 s raises KeyboardInterrupt at once, the run is cancelled (no
exchange in the history), and the session answers the next prompt. Each case
runs in a child process, whose main thread gets the signal."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

import zuv_code

MODEL_DELAY = 20  # seconds before the model's first answer

PRELUDE = """
import asyncio, json, os, signal, sys, threading, time
import zuv_code
from conftest import config_for
from fixtures.model_server import ModelServer, text_turn

server = ModelServer([[("delay", %d), ("text", "too late")]]).start()
agent = zuv_code.Agent.create(config_for(server))
server.intent = "Explore"  # no planned runs: each run is its turns alone
session = agent.session(sys.argv[1], permissive=True)
before = session.history()

def interrupted(call):
    threading.Timer(0.7, os.kill, (os.getpid(), signal.SIGINT)).start()
    start = time.monotonic()
    try:
        call()
    except KeyboardInterrupt:
        return time.monotonic() - start
    raise AssertionError("no KeyboardInterrupt")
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
    "async_stream": """
async def consume():
    async for event in session.stream('slow question'):
        pass
elapsed = interrupted(lambda: asyncio.run(consume()))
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


def run_child(code, workspace, timeout=90):
    here = os.path.dirname(__file__)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(zuv_code.__file__), here]))
    script = PRELUDE + textwrap.dedent(code) + REPORT
    return subprocess.run([sys.executable, "-c", script, str(workspace)], capture_output=True, text=True,
                          timeout=timeout, env=env)


@pytest.mark.parametrize("case", sorted(CASES))
def test_ctrl_c_cancels_the_waiting_call_and_the_session_goes_on(case, tmp_path):
    result = run_child(CASES[case], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    report = json.loads(result.stdout.splitlines()[-1])
    # Well before the model's answer (generous for a loaded machine).
    assert report["elapsed"] < MODEL_DELAY / 2, report
    assert report["history_same"], report
    assert report["next"] == "second answer", report
