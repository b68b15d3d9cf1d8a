#!/usr/bin/env python3
"""What a Python caller pays per turn, paired between builds: the same
measurements run in a fresh interpreter per build directory, the builds
taking turns, and the min and median of every figure reported per build (and,
for two builds, of the second's figure over the first's in the same pair).

Per run: EventStream over a 20,000-delta answer beside plain Python reading
the same stream (the ratio of the best of three readings each, within the
run), and the cost of one short text turn through send() (on the main thread
and on another), a sync stream() and an `async for` stream(), and the
process's voluntary context switches per send() on the main thread (each
thread hand-off is one or two).
The model is `bench_turn_speed --serve DELTAS` of each build directory.

  /usr/bin/python3 bench/pycall_turns.py [--pairs N] [--turns N] BUILD_DIR [BUILD_DIR...]
"""
import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def child(turns, deltas):
    sys.path.insert(0, HERE)
    import event_stream as es  # imports zuv_code from ZUV_BUILD_DIR
    from switches import voluntary_switches

    zuv_code = es.zuv_code
    out = {}
    long_model, short_model = es.Model(deltas), es.Model(3)
    try:
        with tempfile.TemporaryDirectory() as workspace:
            session = zuv_code.Agent.create(es.CONFIG % long_model.url).session(workspace)
            es.event_stream(session, deltas)  # warm-up
            # The best of three readings each, taking turns.
            plain = ours = 0
            for _ in range(3):
                plain = max(plain, es.plain_python(long_model.port, deltas))
                ours = max(ours, es.event_stream(session, deltas))
            out["stream_ratio"] = ours / plain

        async def async_turns(session):
            for _ in range(turns):
                async for _event in session.stream(es.PROMPT):
                    pass

        def timed(call, session):
            call(session)  # warm-up
            start = time.perf_counter()
            call(session)
            return (time.perf_counter() - start) / turns * 1e6

        def on_thread(call):
            worker = threading.Thread(target=call)
            worker.start()
            worker.join()

        kinds = {
            "send_us": lambda s: [s.send(es.PROMPT) for _ in range(turns)],
            "thread_send_us": lambda s: on_thread(lambda: [s.send(es.PROMPT) for _ in range(turns)]),
            "stream_us": lambda s: [list(s.stream(es.PROMPT)) for _ in range(turns)],
            "async_stream_us": lambda s: asyncio.run(async_turns(s)),
        }
        with tempfile.TemporaryDirectory() as workspace:
            for name, call in kinds.items():
                # A fresh session per kind; the history grows over the turns alike.
                session = zuv_code.Agent.create(es.CONFIG % short_model.url).session(workspace)
                out[name] = timed(call, session)
                if name == "send_us":
                    before = voluntary_switches()
                    call(session)
                    out["send_switches"] = (voluntary_switches() - before) / turns
    finally:
        long_model.close()
        short_model.close()
    print(json.dumps(out))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="+", help="build directories (with python/ and bench_turn_speed)")
    parser.add_argument("--pairs", type=int, default=10, help="runs per build, the builds taking turns")
    parser.add_argument("--turns", type=int, default=200, help="short turns per measurement")
    parser.add_argument("--deltas", type=int, default=20000, help="text deltas in the long answer")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child:
        return child(opts.turns, opts.deltas)

    runs = {b: [] for b in opts.builds}
    for i in range(opts.pairs):
        # Rotated, so that neither build always runs first.
        order = opts.builds[i % len(opts.builds):] + opts.builds[:i % len(opts.builds)]
        for build in order:
            env = dict(os.environ, ZUV_BUILD_DIR=os.path.abspath(build))
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", "--turns", str(opts.turns),
                                  "--deltas", str(opts.deltas), build], env=env, capture_output=True, text=True)
            if out.returncode != 0:
                sys.exit(out.stderr)
            runs[build].append(json.loads(out.stdout.splitlines()[-1]))
    print("%d runs per build, %d turns per figure, %d deltas" % (opts.pairs, opts.turns, opts.deltas))
    for key in ("stream_ratio", "send_us", "send_switches", "thread_send_us", "stream_us", "async_stream_us"):
        for build in opts.builds:
            values = [r[key] for r in runs[build]]
            print("%-16s %-40s min %8.1f  median %8.1f  max %8.1f" % (
                key, build, min(values), statistics.median(values), max(values)))
        if len(opts.builds) == 2:
            # Each run of the second build against the run of the first next to it.
            first, second = opts.builds
            ratios = [b[key] / a[key] for a, b in zip(runs[first], runs[second]) if a[key]]
            if ratios:
                print("%-16s %-40s min %8.2f  median %8.2f  max %8.2f" % (
                    key, "paired, second / first", min(ratios), statistics.median(ratios), max(ratios)))


if __name__ == "__main__":
    main()
