"""Idle sessions cost neither descriptors nor threads: 10,000 live sessions
in one process limited to 4,096 descriptors all answer a first and a second
prompt. The sessions live in a child process (with the limit); the loopback
model runs in this one."""
import json
import os
import subprocess
import sys
import threading

import pytest

from conftest import config_for
from fixtures.model_server import ModelServer

pytestmark = pytest.mark.slow

SESSIONS = 10_000
FD_LIMIT = 4096

CHILD = r'''
import collections, concurrent.futures, json, os, resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (%d, %d))
import zuv_code

config, workspace, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
agent = zuv_code.Agent.create(config)
sessions = [agent.session(workspace) for _ in range(n)]
answers = collections.Counter()
# A few prompts at a time (send lets go of the interpreter while it waits).
with concurrent.futures.ThreadPoolExecutor(8) as pool:
    for round in ("first", "second"):
        answers.update(pool.map(lambda s: s.send("%%s prompt" %% round).text, sessions))
        print(json.dumps({"round": round, "fds": len(os.listdir("/proc/self/fd")),
                          "threads": len(os.listdir("/proc/self/task"))}), flush=True)
history = json.dumps(sessions[-1].history())
print(json.dumps({"answers": answers, "history": [p in history for p in ("first prompt", "second prompt")]}))
''' % (FD_LIMIT, FD_LIMIT)


def forget_requests(server, done):
    # The server keeps every request it answers; 30,000 of them are not needed here.
    while not done.wait(0.5):
        with server._lock:
            server.requests.clear()
            server.planning_requests.clear()


def test_ten_thousand_idle_sessions_answer_under_a_descriptor_limit(tmp_path):
    with ModelServer() as server:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        child = subprocess.Popen([sys.executable, "-c", CHILD, config_for(server), str(tmp_path), str(SESSIONS)],
                                 env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        done = threading.Event()
        forget = threading.Thread(target=forget_requests, args=(server, done))
        forget.start()
        try:
            out, err = child.communicate(timeout=3000)
        except subprocess.TimeoutExpired:
            child.kill()
            raise
        finally:
            done.set()
            forget.join()
    assert child.returncode == 0, out[-2000:] + err[-4000:]
    *rounds, last = [json.loads(line) for line in out.splitlines()]
    assert last["answers"] == {"(no scripted reply)": 2 * SESSIONS}
    assert last["history"] == [True, True]  # a session keeps both exchanges
    for r in rounds:
        # Far below one per session: what is open is shared by them all.
        assert r["fds"] < 256, r
        assert r["threads"] < 256, r
