#!/usr/bin/env python3
"""N runs waiting on their model at once, end to end from Python, beside Node's plain fetch.

A Node model server on 127.0.0.1 (tests/node/slow_model.mjs: OpenAI chat-completions,
streamed, one thread, keep-alive) answers every request after --delay ms. For each size N,
a fresh Python process makes one Agent with an OpenAI-compatible provider pointed at it,
N sessions, and awaits `asyncio.gather` of N coroutines, each reading
`session.stream("hi")` (or --prompt) with `async for` to its end. It reports:
  wall            the gather's wall time
  ok              runs whose answer came complete
  requests/run    requests the server answered during the gather, over N ("hi" has the run
                  classify it and plan first; a prompt of clear style, e.g. "Review this
                  greeting and answer it.", makes a run one request, as Node's are)
  threads         the process's thread count before the gather and its peak while the
                  runs wait (/proc/self/status, sampled every 50 ms from a thread)
  RSS             before the sessions, after they are made and the peak while waiting;
                  KB/run = (peak while waiting - after sessions made) / N
Then Node's fetch sends the same N streamed requests at once against the same server
(bench/peers/fetch_burst.mjs): its wall time, and the ratio ours/Node.
The descriptor limit is raised (to 65,536 where allowed, else to the hard limit) for every
process here.

  /usr/bin/python3 bench/run_waits.py [--sizes 1000,2000,10000] [--delay MS]
      [--builds BUILD_DIR[,BUILD_DIR...]] [--port PORT] [--prompt TEXT]
--builds defaults to $ZUV_BUILD_DIR or ./build; with several, each runs in turn per size.
--port uses a model server already listening there (e.g. `node tests/node/slow_model.mjs
2000`) instead of starting one; --delay is then that server's own.
"""
import argparse
import asyncio
import json
import os
import resource
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NODE = os.environ.get("NODE", "node")
ANSWER = "Hello after the wait."
CONFIG = """
default_model = "openai/slow"
providers {
  name = "openai"
  api_key = "sk-bench"
  base_url = "%s"
  models { id = "slow" }
}
"""


def raise_descriptor_limit():
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = hard if hard == resource.RLIM_INFINITY else max(hard, 65536)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def status():
    """(threads, RSS in KB) of this process, or None when no descriptor is left to read them."""
    try:
        with open("/proc/self/status") as f:
            fields = dict(line.split(":", 1) for line in f)
    except OSError:
        return None
    return int(fields["Threads"]), int(fields["VmRSS"].split()[0])


def server_stats(url):
    with urllib.request.urlopen(url + "/stats") as reply:
        return json.load(reply)


def child(n, url, prompt):
    """Runs in a fresh process: the N runs, then their figures as one JSON line."""
    import zuv_code

    async def run(session):
        text = ""
        async for event in session.stream(prompt):
            if event.event_type == "text_delta":
                text += event.text
            elif event.event_type == "error":
                return event.error
        return ANSWER in text or "incomplete answer: %r" % text

    agent = zuv_code.Agent.create(CONFIG % url)
    with tempfile.TemporaryDirectory() as workspace:
        # One run first, so that one-off set-up (runtime, pools) stays out of the figures.
        asyncio.run(run(agent.session(workspace)))
        threads_before, rss_before = status()
        sessions = [agent.session(workspace) for _ in range(n)]
        rss_sessions = status()[1]

        peak = [0, 0]
        waiting = threading.Event()
        waiting.set()

        def sample():
            while waiting.is_set():
                now = status()
                if now:
                    peak[:] = map(max, peak, now)
                time.sleep(0.05)

        sampler = threading.Thread(target=sample)
        asked = server_stats(url)["requests"]

        async def gather():
            return await asyncio.gather(*(run(s) for s in sessions))

        start = time.perf_counter()
        sampler.start()
        results = asyncio.run(gather())
        wall = time.perf_counter() - start
        waiting.clear()
        sampler.join()
        answered = server_stats(url)["requests"] - asked
    errors = sorted({r for r in results if r is not True})
    print(json.dumps({
        "wall_ms": round(wall * 1000), "ok": results.count(True), "requests_per_run": answered / n,
        "threads_before": threads_before, "peak_threads": peak[0],
        "rss_before_kb": rss_before, "rss_sessions_kb": rss_sessions, "rss_peak_kb": peak[1],
        "kb_per_run": (peak[1] - rss_sessions) / n, "errors": errors[:3]}))


def listen_overflows():
    """Connections this network namespace's listeners had no room to queue (each waits a
    SYN retry, 1 s or more): a server that accepts too slowly inflates its clients' times."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split(), values.split()))["ListenOverflows"])
    return 0


def measure(cmd, env, timeout):
    overflows = listen_overflows()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        stdout, stderr = proc.communicate(timeout=timeout)
        lines = stdout.strip().splitlines()
        if proc.returncode != 0 or not lines:
            result = {"failed": "exit %d: %s" % (proc.returncode, (stderr or stdout).strip()[-800:])}
        else:
            result = json.loads(lines[-1])
    except subprocess.TimeoutExpired:
        with open("/proc/%d/status" % proc.pid) as f:
            threads = next(line.split()[1] for line in f if line.startswith("Threads:"))
        proc.kill()
        proc.communicate()
        result = {"failed": "no end within %d s (%s threads then)" % (timeout, threads)}
    result["overflows"] = listen_overflows() - overflows
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-n", "--sizes", default="10000", help="comma-separated numbers of runs at once")
    parser.add_argument("--delay", type=int, default=2000, help="ms the model server waits before each answer")
    parser.add_argument("--builds", default=os.environ.get("ZUV_BUILD_DIR", os.path.join(ROOT, "build")),
                        help="comma-separated build directories whose python/ has zuv_code")
    parser.add_argument("--port", type=int, help="use the model server already listening on this port")
    parser.add_argument("--prompt", default="hi", help="what every run is asked")
    parser.add_argument("--timeout", type=int, default=600, help="s a size may take, each side")
    parser.add_argument("--child", nargs=3, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    limit = raise_descriptor_limit()
    sys.stdout.reconfigure(line_buffering=True)
    if opts.child:
        child(int(opts.child[0]), *opts.child[1:])
        return

    env = {k: v for k, v in os.environ.items() if k.lower() not in ("http_proxy", "https_proxy", "all_proxy")}
    server = None
    if opts.port:
        port = opts.port
    else:
        server = subprocess.Popen([NODE, os.path.join(ROOT, "tests", "node", "slow_model.mjs"), str(opts.delay)],
                                  stdout=subprocess.PIPE, text=True)
        port = json.loads(server.stdout.readline())["port"]
    url = "http://127.0.0.1:%d" % port
    builds = [os.path.abspath(b) for b in opts.builds.split(",")]
    print("descriptor limit %d; model server %s, delay %d ms; %d cores, load average %.1f" % (
        limit, url, opts.delay, os.cpu_count(), os.getloadavg()[0]))
    try:
        for n in map(int, opts.sizes.split(",")):
            ours = []
            for build in builds:
                asked = server_stats(url)["requests"]
                ours.append(measure([sys.executable, os.path.abspath(__file__), "--child", str(n), url, opts.prompt],
                                    dict(env, PYTHONPATH=os.path.join(build, "python")), opts.timeout))
                ours[-1]["answered"] = server_stats(url)["requests"] - asked
            node = measure([NODE, os.path.join(ROOT, "bench", "peers", "fetch_burst.mjs"), str(n), url], env, opts.timeout)
            node_wall = node.get("wall_ms")
            print("\nN=%d: node fetch %s, %d listen overflows" % (
                n, "%d ms (%d ok)" % (node_wall, node["ok"]) if node_wall else node["failed"], node["overflows"]))
            for build, r in zip(builds, ours):
                if "failed" in r:
                    print("  %s: failed, %s; %d requests answered by then" % (build, r["failed"], r["answered"]))
                    continue
                print("  %s: %d ms (%d ok, %.2f requests/run, %d listen overflows), ours/node %s; threads %d before, peak %d; "
                      "RSS %d MB before sessions, %d MB after, peak %d MB waiting: %.1f KB/run" % (
                          build, r["wall_ms"], r["ok"], r["requests_per_run"], r["overflows"],
                          "%.2f" % (r["wall_ms"] / node_wall) if node_wall else "-", r["threads_before"],
                          r["peak_threads"], r["rss_before_kb"] / 1024, r["rss_sessions_kb"] / 1024,
                          r["rss_peak_kb"] / 1024, r["kb_per_run"]))
                for error in r["errors"]:
                    print("    error: %s" % error)
            if len(ours) > 1 and all("wall_ms" in r for r in ours):
                print("  wall last/first: %.2f" % (ours[-1]["wall_ms"] / ours[0]["wall_ms"]))
    finally:
        if server:
            server.terminate()
            server.wait(10)


if __name__ == "__main__":
    main()
