#!/usr/bin/env python3
"""Benchmark of the Python module as a program sees it.

  import time         fresh interpreter per run, median of several runs
  direct tool calls   session.tool("read", ...) on a temporary workspace, calls/s
  event streaming     EventStream iteration over a long streamed answer from the
                      loopback model server, events/s

Run with Debian's interpreter against a build directory:
  ZUV_BUILD_DIR=build /usr/bin/python3 bench/python_module.py [--runs N] [--deltas N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZUV_BUILD_DIR", os.path.join(ROOT, "build"))
MODULE_DIR = os.path.join(BUILD, "python")
sys.path.insert(0, MODULE_DIR)
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

import zuv_code  # noqa: E402
from fixtures.model_server import ModelServer  # noqa: E402

OFFLINE_CONFIG = """
default_model = "openai/demo"
providers {
  name = "openai"
  api_key = "sk-bench"
  base_url = "http://127.0.0.1:9"
  models { id = "demo" }
}
"""


def config_for(url):
    return OFFLINE_CONFIG.replace("http://127.0.0.1:9", url)


def import_time(runs):
    code = ("import sys, time\nsys.path.insert(0, %r)\nt = time.perf_counter()\nimport zuv_code\n"
            "print(time.perf_counter() - t)" % MODULE_DIR)
    samples = []
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
        samples.append(float(out))
    return statistics.median(samples), min(samples), max(samples)


def direct_tool_calls(seconds):
    with tempfile.TemporaryDirectory() as workspace:
        with open(os.path.join(workspace, "sample.py"), "w") as f:
            f.write("".join("line %d = %d\n" % (i, i * i) for i in range(200)))
        session = zuv_code.Agent.create(OFFLINE_CONFIG).session(workspace)
        args = {"file_path": "sample.py"}
        for _ in range(50):  # warm-up
            session.tool("read", args)
        calls = 0
        start = time.perf_counter()
        deadline = start + seconds
        while time.perf_counter() < deadline:
            for _ in range(100):
                result = session.tool("read", args)
            calls += 100
        elapsed = time.perf_counter() - start
        assert result.exit_code == 0 and "line 199" in result.output
        return calls / elapsed, elapsed / calls


def streamed_events(deltas, rounds):
    rates = []
    with ModelServer() as server, tempfile.TemporaryDirectory() as workspace:
        session = zuv_code.Agent.create(config_for(server.url)).session(workspace)
        for _ in range(rounds):
            turn = [("text", "token%d " % i) for i in range(deltas - 1)] + [("text", "Done.")]
            server.add(turn)
            count = text_events = 0
            start = time.perf_counter()
            for event in session.stream("Write a long answer."):
                count += 1
                if event.event_type == "text_delta":
                    text_events += 1
            elapsed = time.perf_counter() - start
            assert text_events >= deltas, (text_events, deltas)
            rates.append((count / elapsed, count, elapsed))
    return max(rates, key=lambda r: r[0]), statistics.median(r[0] for r in rates)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=7, help="fresh interpreters for the import time")
    parser.add_argument("--seconds", type=float, default=3.0, help="duration of the direct tool call loop")
    parser.add_argument("--deltas", type=int, default=20000, help="text fragments in the streamed answer")
    parser.add_argument("--rounds", type=int, default=3, help="streamed answers")
    opts = parser.parse_args()

    print("module: %s" % zuv_code.__file__)
    median, low, high = import_time(opts.runs)
    print("import time:          median %.1f ms (min %.1f, max %.1f, %d runs)" % (
        median * 1e3, low * 1e3, high * 1e3, opts.runs))
    rate, per_call = direct_tool_calls(opts.seconds)
    print("session.tool('read'): %.0f calls/s (%.1f us per call)" % (rate, per_call * 1e6))
    (best, count, elapsed), median_rate = streamed_events(opts.deltas, opts.rounds)
    print("EventStream:          median %.0f events/s, best %.0f events/s (%d events in %.3f s)" % (
        median_rate, best, count, elapsed))


if __name__ == "__main__":
    main()
