"""The runtime sizes its pools by the CPUs the process may use, not by the
host's: a process allowed one CPU runs many turns on a few threads."""
import json
import os
import subprocess
import sys
import textwrap

from conftest import config_for
from fixtures.model_server import text_turn, tool_turn

TURNS = 40

CHILD = textwrap.dedent("""
    import asyncio, json, os, sys, threading, time
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    import zuv_code

    def threads():
        with open("/proc/self/status") as f:
            return next(int(l.split()[1]) for l in f if l.startswith("Threads:"))

    agent = zuv_code.Agent.create(sys.argv[1])
    sessions = [agent.session(sys.argv[2], permissive=True) for _ in range(%(turns)d)]
    before = threads()
    peak = [before]
    busy = True

    def sample():
        while busy:
            peak[0] = max(peak[0], threads())
            time.sleep(0.002)

    async def run(s):
        kinds = [e.event_type async for e in s.stream("go")]
        return kinds[-1]

    async def main():
        return await asyncio.gather(*(run(s) for s in sessions))

    sampler = threading.Thread(target=sample)
    sampler.start()
    ends = asyncio.run(main())
    busy = False
    sampler.join()
    print(json.dumps({"before": before, "peak": peak[0], "ends": ends}))
""")


def test_a_process_allowed_one_cpu_runs_its_turns_within_two_threads_per_cpu_and_sixteen(server, tmp_path):
    # Every turn runs `bash` (a child, its pipes and its exit on the loop), then answers.
    for _ in range(TURNS):
        server.add(tool_turn("bash", {"command": "sleep 0.05; echo ran"}))
    server.add(*[text_turn("done") for _ in range(TURNS)])
    child = subprocess.run([sys.executable, "-c", CHILD % {"turns": TURNS}, config_for(server), str(tmp_path)],
                           capture_output=True, text=True, timeout=120,
                           env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert child.returncode == 0, child.stderr
    figures = json.loads(child.stdout.strip().splitlines()[-1])
    assert figures["ends"] == ["end"] * TURNS, figures
    # One CPU: 2 x 1 workers, and the rest of the process (Python, the timer,
    # the pools' few threads) within 16.
    assert figures["peak"] <= 2 * 1 + 16, figures
