"""Idle sessions cost neither descriptors nor threads: 10,000 live sessions
in one process limited to 4,096 descriptors all answer a first and a second
prompt. The sessions live in a child process (with the limit); the loopback
model runs in this one."""
import json
import os
import subprocess
import sys

import pytest

from conftest import config_for
from fixtures.model_server import ModelServer

pytestmark = pytest.mark.slow

SESSIONS = 10_000
FD_LIMIT = 4096

CHILD = r'''
import json, os, resource, sys
resource.setrlimit(resource.RLIMIT_NOFILE, (%d, %d))
import zuv_code

config, workspace, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
agent = zuv_code.Agent.create(config)
sessions = [agent.session(workspace) for _ in range(n)]
answers = {}
for round in ("first", "second"):
    for s in sessions:
        text = s.send("%%s prompt" %% round).text
        answers[text] = answers.get(text, 0) + 1
    print(json.dumps({"round": round, "fds": len(os.listdir("/proc/self/fd")),
                      "threads": len(os.listdir("/proc/self/task"))}), flush=True)
print(json.dumps({"answers": answers, "history": len(sessions[-1].history())}))
''' % (FD_LIMIT, FD_LIMIT)


def test_ten_thousand_idle_sessions_answer_under_a_descriptor_limit(tmp_path):
    with ModelServer() as server:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        done = subprocess.run([sys.executable, "-c", CHILD, config_for(server), str(tmp_path), str(SESSIONS)],
                              env=env, capture_output=True, text=True, timeout=3000)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    *rounds, last = [json.loads(line) for line in done.stdout.splitlines()]
    assert last["answers"] == {"(no scripted reply)": 2 * SESSIONS}
    assert last["history"] == 4  # two exchanges
    for r in rounds:
        # Far below one per session: what is open is shared by them all.
        assert r["fds"] < 256, r
        assert r["threads"] < 256, r
