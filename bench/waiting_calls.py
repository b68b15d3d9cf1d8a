#!/usr/bin/env python3
"""What a trivial waiting call costs from Python, paired between builds: a
loop of session.tool("read", ...) on a one-line file, timed (wall and the
calling thread's CPU time) on the interpreter's main thread, where the call
runs under the signal watch, and on another thread, where it runs without
one; the difference in CPU time is the watch's own cost per call. Each build runs in a fresh interpreter, the builds taking
turns, and the min and median of every figure are reported per build (and,
for two builds, of the second's figure over the first's in the same pair).

  /usr/bin/python3 bench/waiting_calls.py [--pairs N] [--calls N] BUILD_DIR [BUILD_DIR...]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from turn_kinds import CONFIG  # noqa: E402

# No model is asked: a provider on a closed port.
OFFLINE = CONFIG % {"wire": "openai", "url": "http://127.0.0.1:9"}


def child(calls):
    import zuv_code

    out = {}
    with tempfile.TemporaryDirectory() as workspace:
        with open(os.path.join(workspace, "note.txt"), "w") as f:
            f.write("one line\n")
        session = zuv_code.Agent.create(OFFLINE).session(workspace, permissive=True)
        args = {"file_path": "note.txt"}

        # Wall time and the calling thread's CPU time per call (the call runs
        # on the calling thread either way).
        def loop():
            start, cpu = time.perf_counter(), time.thread_time()
            for _ in range(calls):
                session.tool("read", args)
            return ((time.perf_counter() - start) / calls * 1e6, (time.thread_time() - cpu) / calls * 1e6)

        loop()  # warm-up
        # The best of five loops each, taking turns.
        main = other = (float("inf"),) * 2
        for _ in range(5):
            main = min(main, loop())
            box = []
            thread = threading.Thread(target=lambda: box.append(loop()))
            thread.start()
            thread.join()
            other = min(other, box[0])
        out["main_wall_us"], out["main_cpu_us"] = main
        out["other_wall_us"], out["other_cpu_us"] = other
        out["watch_cpu_us"] = main[1] - other[1]
    print(json.dumps(out))


def run_build(build, calls):
    env = dict(os.environ, PYTHONPATH=os.path.join(os.path.abspath(build), "python"))
    done = subprocess.run([sys.executable, __file__, "--child", "--calls", str(calls)], env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pairs", type=int, default=5)
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--child", action="store_true")
    parser.add_argument("builds", nargs="*")
    args = parser.parse_args()
    if args.child:
        return child(args.calls)
    results = {b: [] for b in args.builds}
    for i in range(args.pairs):
        order = args.builds if i % 2 == 0 else list(reversed(args.builds))
        for build in order:
            results[build].append(run_build(build, args.calls))
    keys = list(results[args.builds[0]][0])
    for build in args.builds:
        print(build)
        for key in keys:
            values = [r[key] for r in results[build]]
            print("  %-16s min %8.2f  median %8.2f" % (key, min(values), statistics.median(values)))
    if len(args.builds) == 2:
        first, second = (results[b] for b in args.builds)
        print("second / first, paired")
        for key in ("main_wall_us", "main_cpu_us", "other_wall_us", "other_cpu_us"):
            ratios = [b[key] / a[key] for a, b in zip(first, second)]
            print("  %-16s min %6.3f  median %6.3f" % (key, min(ratios), statistics.median(ratios)))
        for key in ("main_cpu_us", "watch_cpu_us"):
            diffs = [b[key] - a[key] for a, b in zip(first, second)]
            print("  %-16s min %+6.2f  median %+6.2f us" % (key + " change", min(diffs), statistics.median(diffs)))


if __name__ == "__main__":
    main()
