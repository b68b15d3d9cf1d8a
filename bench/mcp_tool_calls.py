#!/usr/bin/env python3
"""MCP echo calls over stdio as a Python program meets them: through
Session.tool and through a model's tool call, against server-everything
(tests/node) started by the session.

  session.tool   session.tool("mcp__every__echo", ...), per call; beside it
                 session.tool("read") of a one-line file; and the echo call
                 again with a pause before each, as far apart as in the
                 model turns below
  model turn     one send() whose model (bench/mcp_tool_calls_model.mjs, answering
                 at once) calls the echo tool and then answers "ok", per turn;
                 beside it the same turn calling the built-in "read" on a
                 one-line file, so the difference is what the MCP call adds

Prints one JSON object per row: {"name", "p50_us", "p90_us", "calls"}, and
the process's voluntary context switches per session.tool echo call.
  ZUV_BUILD_DIR=build /usr/bin/python3 bench/mcp_tool_calls.py [--calls N] [--turns N] [--server-cpus 4,5]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZUV_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(BUILD, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import zuv_code  # noqa: E402
from switches import voluntary_switches  # noqa: E402

NODE_DIR = os.environ.get("ZUV_NODE_DIR", os.path.join(ROOT, "tests", "node"))
EVERYTHING = os.path.join(NODE_DIR, "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js")
ECHO = ("mcp__every__echo", {"message": "benchmark payload"})
# About the time between two tool calls of back-to-back model turns.
SPACING_S = 0.0015

CONFIG = """
default_model = "openai/demo"
providers {
  name = "openai"
  api_key = "sk-bench"
  base_url = "%s"
  models { id = "demo" }
}
"""


def row(name, micros):
    micros = sorted(micros)
    pct = lambda p: micros[min(len(micros) - 1, int(p * len(micros)))]  # noqa: E731
    print(json.dumps({"name": name, "p50_us": pct(0.5), "p90_us": pct(0.9), "calls": len(micros)}))


def timed(fn):
    start = time.perf_counter()
    fn()
    return (time.perf_counter() - start) * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=2000, help="session.tool calls")
    parser.add_argument("--turns", type=int, default=400, help="model turns of each kind")
    parser.add_argument("--server-cpus", metavar="LIST", default=None,
                        help="comma-separated cores for the model and MCP servers alone (pin this client "
                             "apart, e.g. with taskset); default: wherever this script runs")
    opts = parser.parse_args()
    opts.pin = ["/usr/bin/taskset", "-c", opts.server_cpus] if opts.server_cpus else []

    model = subprocess.Popen(opts.pin + ["/usr/bin/node", os.path.join(ROOT, "bench", "mcp_tool_calls_model.mjs")],
                             stdout=subprocess.PIPE, text=True)
    try:
        url = "http://127.0.0.1:%s/v1" % model.stdout.readline().strip()
        run(opts, url)
    finally:
        model.kill()
        model.wait()


def run(opts, url):
    with tempfile.TemporaryDirectory() as workspace:
        with open(os.path.join(workspace, "one.txt"), "w") as f:
            f.write("one line\n")
        session = zuv_code.Agent.create(CONFIG % url).session(workspace, permissive=True)
        command = opts.pin + ["/usr/bin/node", EVERYTHING, "stdio"]
        session.add_mcp_server("every", command=command[0], args=command[1:])

        def call():
            result = session.tool(*ECHO)
            assert result.exit_code == 0 and "benchmark payload" in result.output, result.output

        read = ("read", {"file_path": "one.txt"})

        def call_read():
            assert session.tool(*read).exit_code == 0

        for _ in range(50):
            call()
            call_read()
        echo_calls, read_calls = [], []
        for _ in range(opts.calls):
            echo_calls.append(timed(call))
            read_calls.append(timed(call_read))
        row("session.tool echo", echo_calls)
        before = voluntary_switches()
        for _ in range(200):
            call()
        print(json.dumps({"name": "session.tool echo, voluntary switches per call",
                          "value": (voluntary_switches() - before) / 200}))
        row("session.tool read", read_calls)
        # The same call at a model turn's pace: a server left idle for a turn's length
        # answers later, which the turn rows below meet on every call.
        spaced = []
        for _ in range(opts.calls // 4):
            time.sleep(SPACING_S)
            spaced.append(timed(call))
        row("session.tool echo, %.1f ms apart" % (SPACING_S * 1e3), spaced)

        def turn(tool):
            # "Review" keeps the turn a single run (no intent request, no plan); each
            # turn starts from an empty history, so every turn is the same.
            result = session.send("Review this: call %s %s" % (tool[0], json.dumps(tool[1])), history=[])
            assert result.text == "ok" and result.tool_calls_count == 1, result.text

        for _ in range(20):
            turn(ECHO)
            turn(read)
        # Paired: the two kinds alternate, so load changes hit both alike.
        echo_turns, read_turns = [], []
        for _ in range(opts.turns):
            echo_turns.append(timed(lambda: turn(ECHO)))
            read_turns.append(timed(lambda: turn(read)))
        row("model turn, echo tool", echo_turns)
        row("model turn, read tool", read_turns)
        row("model turn, echo minus read", [e - r for e, r in zip(echo_turns, read_turns)])


if __name__ == "__main__":
    main()
