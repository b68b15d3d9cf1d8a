#!/usr/bin/env python3
"""N tool turns at once from Python, and the threads they take.

The Node model server of the turn benchmark (bench/peers/model_server.mjs, its /tool/ kind)
answers each run's first request with a call to the built-in `read` tool of a small file in
the workspace, and the request that carries the tool's result with a short text. For each
build, a fresh Python process makes one Agent (OpenAI-compatible provider, or --wire
anthropic), N permissive sessions on that workspace, and awaits `asyncio.gather` of N
coroutines, each reading `session.stream(prompt)` with `async for` to its end: N turns of
request, `read`, request, all at once. It reports:
  wall        the gather's wall time
  ok          runs whose answer came complete
  tool runs   tool results the server saw that carry the file's first line (the tool ran)
  threads     the process's thread count before the gather and its peak during it
              (/proc/self/status, sampled every 5 ms from a thread), against the bound
              2 x the CPUs the process may use + 16

  /usr/bin/python3 bench/tool_turns.py [--turns 1000] [--builds BUILD_DIR[,BUILD_DIR...]]
      [--wire openai|anthropic]
--builds defaults to $ZUV_BUILD_DIR or ./build; with several, each runs in turn.
"""
import argparse
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_waits import raise_descriptor_limit  # noqa: E402
from turn_kinds import CONFIG  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NODE = os.environ.get("NODE", "node")
PROMPT = "Look for the notes and read them to me."
ANSWER = "Hello! The workspace is ready."


def threads():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("Threads:"))


def server_stats(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/stats" % port) as reply:
        return json.load(reply)


def child(n, wire, port, workspace):
    """Runs in a fresh process: the N turns, then their figures as one JSON line."""
    import zuv_code

    async def run(session):
        text = ""
        async for event in session.stream(PROMPT, history=[]):
            if event.event_type == "text_delta":
                text += event.text
            elif event.event_type == "error":
                return event.error
        return ANSWER in text or "incomplete answer: %r" % text

    agent = zuv_code.Agent.create(CONFIG % {"wire": wire, "url": "http://127.0.0.1:%d/tool" % port})
    sessions = [agent.session(workspace, permissive=True) for _ in range(n)]
    # One turn first, so that one-off set-up (runtime, pools) stays out of the figures.
    first = asyncio.run(run(sessions[0]))
    if first is not True:
        raise SystemExit("the first turn failed: %s" % first)
    before = threads()
    peak = [before]
    busy = threading.Event()
    busy.set()

    def sample():
        while busy.is_set():
            peak[0] = max(peak[0], threads())
            time.sleep(0.005)

    sampler = threading.Thread(target=sample)
    marked = server_stats(port)["marked_results"]

    async def gather():
        return await asyncio.gather(*(run(s) for s in sessions))

    sampler.start()
    start = time.perf_counter()
    results = asyncio.run(gather())
    wall = time.perf_counter() - start
    busy.clear()
    sampler.join()
    errors = sorted({r for r in results if r is not True})
    print(json.dumps({"wall_ms": round(wall * 1000), "ok": results.count(True),
                      "tool_runs": server_stats(port)["marked_results"] - marked,
                      "threads_before": before, "peak_threads": peak[0], "errors": errors[:3]}))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-n", "--turns", type=int, default=1000, help="tool turns at once")
    parser.add_argument("--builds", default=os.environ.get("ZUV_BUILD_DIR", os.path.join(ROOT, "build")),
                        help="comma-separated build directories whose python/ has zuv_code")
    parser.add_argument("--wire", default="openai", choices=["openai", "anthropic"])
    parser.add_argument("--timeout", type=int, default=600, help="s one build may take")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    raise_descriptor_limit()
    sys.stdout.reconfigure(line_buffering=True)
    if opts.child:
        child(int(opts.child[0]), opts.child[1], int(opts.child[2]), opts.child[3])
        return

    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    bound = 2 * len(os.sched_getaffinity(0)) + 16
    with tempfile.TemporaryDirectory() as workspace:
        workspace = os.path.realpath(workspace)
        file = os.path.join(workspace, "notes.txt")
        with open(file, "w") as f:
            f.write("peer-bench-marker: the file the benchmark's tool call reads\n")
            f.write("".join("line %d of the notes\n" % i for i in range(2, 21)))
        server = subprocess.Popen([NODE, os.path.join(ROOT, "bench", "peers", "model_server.mjs"), file],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = json.loads(server.stdout.readline())["port"]
        print("%d tool turns at once (%s wire); %d cores, load average %.1f; thread bound 2 x the CPUs the process may use + 16 = %d" % (
            opts.turns, opts.wire, len(os.sched_getaffinity(0)), os.getloadavg()[0], bound))
        try:
            for build in (os.path.abspath(b) for b in opts.builds.split(",")):
                cmd = [sys.executable, os.path.abspath(__file__), "--child", str(opts.turns), opts.wire, str(port),
                       workspace]
                proc = subprocess.run(cmd, capture_output=True, text=True, timeout=opts.timeout,
                                      env=dict(env, PYTHONPATH=os.path.join(build, "python")))
                lines = proc.stdout.strip().splitlines()
                if proc.returncode != 0 or not lines:
                    print("  %s: failed, exit %d: %s" % (build, proc.returncode, (proc.stderr or proc.stdout)[-800:]))
                    continue
                r = json.loads(lines[-1])
                print("  %s: %d ms, %d ok, %d tool runs; threads %d before, peak %d (%s the bound %d)" % (
                    build, r["wall_ms"], r["ok"], r["tool_runs"], r["threads_before"], r["peak_threads"],
                    "within" if r["peak_threads"] <= bound else "OVER", bound))
                for error in r["errors"]:
                    print("    error: %s" % error)
        finally:
            server.stdin.close()
            server.wait(10)


if __name__ == "__main__":
    main()
