#!/usr/bin/env python3
"""What the first stream of a process costs beside the later ones: client CPU
and the threads it starts.

Each round runs two fresh Python processes against a loopback model server
(`bench_turn_speed --serve DELTAS`, the Messages event stream):
  stream first   reads --streams answers one after another with `for` (or
                 `async for` with --async), each on a fresh session; the CPU
                 of the first against the median of the later ones, and the
                 threads each start
  send first     one `send`, then three streams: the threads the send
                 started, those the first stream started beyond them, and
                 the CPU of that stream against the later ones

  ZUV_BUILD_DIR=build /usr/bin/python3 bench/first_stream.py [--deltas N] [--rounds N] [--async]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZUV_BUILD_DIR", os.path.join(ROOT, "build"))


def threads():
    return len(os.listdir("/proc/self/task"))


def child(port, mode, streams, use_async):
    sys.path.insert(0, os.path.join(BUILD, "python"))
    import asyncio
    import zuv_code
    from event_stream import CONFIG, PROMPT

    workspace = tempfile.mkdtemp()
    agent = zuv_code.Agent.create(CONFIG % ("http://127.0.0.1:%d" % port))

    def read(session):
        if use_async:
            async def go():
                return [e async for e in session.stream(PROMPT)]
            return asyncio.run(go())
        return list(session.stream(PROMPT))

    out = {"threads_at_start": threads()}
    if mode == "send":
        session = agent.session(workspace)
        before = threads()
        session.send(PROMPT)
        out["send_started"] = threads() - before
        cpu = []
        for i in range(3):
            session = agent.session(workspace)
            before, start = threads(), time.process_time()
            read(session)
            cpu.append((time.process_time() - start) * 1e3)
            if i == 0:
                out["stream_started"] = threads() - before
        out["cpu_ms"] = cpu
    else:
        cpu, started = [], []
        for _ in range(streams):
            session = agent.session(workspace)
            before, start = threads(), time.process_time()
            events = read(session)
            cpu.append((time.process_time() - start) * 1e3)
            started.append(threads() - before)
            assert events[-1].event_type == "end", events[-1].event_type
        out.update(cpu_ms=cpu, started=started)
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--deltas", type=int, default=2000)
    parser.add_argument("--streams", type=int, default=6)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--async", dest="use_async", action="store_true")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child:
        return child(int(opts.child[0]), opts.child[1], opts.streams, opts.use_async)

    serve = os.environ.get("ZUV_SERVE", os.path.join(BUILD, "bench_turn_speed"))
    server = subprocess.Popen([serve, "--serve", str(opts.deltas)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
    port = int(server.stdout.readline())
    firsts, ratios, first_threads, later_threads, send_started, stream_started = [], [], [], [], [], []
    after_send = []
    try:
        for _ in range(opts.rounds):
            for mode in ("stream", "send"):
                cmd = [sys.executable, os.path.abspath(__file__), "--child", str(port), mode,
                       "--streams", str(opts.streams)] + (["--async"] if opts.use_async else [])
                out = json.loads(subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout)
                if mode == "stream":
                    later = statistics.median(out["cpu_ms"][1:])
                    firsts.append(out["cpu_ms"][0])
                    ratios.append(out["cpu_ms"][0] / later)
                    first_threads.append(out["started"][0])
                    later_threads.append(max(out["started"][1:]))
                else:
                    send_started.append(out["send_started"])
                    after_send.append(out["cpu_ms"][0] / statistics.median(out["cpu_ms"][1:]))
                    stream_started.append(out["stream_started"])
    finally:
        server.stdin.close()
        server.wait()
    print("first stream of a process (%s, %d deltas), %d rounds, %d CPUs, load %.1f"
          % ("async for" if opts.use_async else "for", opts.deltas, opts.rounds, len(os.sched_getaffinity(0)),
             os.getloadavg()[0]))
    print("  first stream CPU: median %.1f ms; first/later: median %.2fx, worst %.2fx"
          % (statistics.median(firsts), statistics.median(ratios), max(ratios)))
    print("  threads started: first stream %s, later streams at most %d"
          % (sorted(first_threads), max(later_threads)))
    print("  after a first send: the send started %s, the stream beyond them %s"
          % (sorted(send_started), sorted(stream_started)))
    print("  after a first send: first stream / later CPU: median %.2fx, worst %.2fx"
          % (statistics.median(after_send), max(after_send)))


if __name__ == "__main__":
    main()
