#!/usr/bin/env python3
"""MCP echo calls over stdio as a Python program meets them: through
Session.tool and through a model's tool call, against server-everything
(tests/node) started by the session; beside them, in the same run, the
reference TypeScript client (bench/mcp_sdk_client.mjs --serve).

  session.tool   session.tool("mcp__every__echo", ...), per call; beside it
                 session.tool("read") of a one-line file; and the echo call
                 again with a pause before each: 1.5 ms, 5 ms and as far apart
                 as the echo calls of the model turns below
  model turn     one send() whose model (bench/mcp_tool_calls_model.mjs, answering
                 at once) calls the echo tool and then answers "ok", per turn;
                 beside it the same turn calling the built-in "read" on a
                 one-line file, so the difference is what the MCP call adds
  sdk            the TypeScript client's echo call on a server of its own, back
                 to back and after the same pauses (a server left idle answers
                 later, whoever asks); every row is taken in pieces, ours and
                 the SDK's alternating, so load changes meet both

Each server first answers --warmup echo calls, unmeasured: its JavaScript,
and the SDK client's, answer two to three times slower for the first few
thousand calls. Each round prints one JSON object per row: {"name", "p50_us", "p90_us",
"calls", "round"}, and the process's voluntary context switches per
session.tool echo call; after the last round a table of every row's median
p50 and p90 with their ranges over the rounds, and ours against the SDK's,
paced alike: per round, then the median and range of those ratios.
  ZUV_BUILD_DIR=build taskset -c 0 /usr/bin/python3 bench/mcp_tool_calls.py \
      [--calls N] [--turns N] [--rounds N] [--server-cpus 1] [--no-sdk]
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
sys.path.insert(0, os.path.join(BUILD, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import zuv_code  # noqa: E402
from switches import voluntary_switches  # noqa: E402

NODE_DIR = os.environ.get("ZUV_NODE_DIR", os.path.join(ROOT, "tests", "node"))
EVERYTHING = os.path.join(NODE_DIR, "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js")
ECHO = ("mcp__every__echo", {"message": "benchmark payload"})
# Fixed pauses before a call, in ms; the model turns' own spacing is added per round.
SPACINGS_MS = (1.5, 5.0)
# Pieces each row is taken in, alternating with the SDK's.
BLOCKS = 4

CONFIG = """
default_model = "openai/demo"
providers {
  name = "openai"
  api_key = "sk-bench"
  base_url = "%s"
  models { id = "demo" }
}
"""


def pct(micros, p):
    micros = sorted(micros)
    return micros[min(len(micros) - 1, int(p * len(micros)))]


def timed(fn):
    start = time.perf_counter()
    fn()
    return (time.perf_counter() - start) * 1e6


def spaced_name(who, ms=None):
    """A paced row's name; without ms, the model turns' own spacing, which differs a little per round."""
    return "%s echo, %s" % (who, "%.1f ms apart" % ms if ms is not None else "as far apart as the turns' echo calls")


class Rows:
    """One round's rows, printed as they come."""

    def __init__(self, round_no):
        self.round = round_no
        self.p50 = {}
        self.p90 = {}

    def add(self, name, micros):
        self.put(name, pct(micros, 0.5), pct(micros, 0.9), len(micros))

    def put(self, name, p50, p90, calls):
        self.p50[name], self.p90[name] = p50, p90
        print(json.dumps({"name": name, "p50_us": p50, "p90_us": p90, "calls": calls, "round": self.round}),
              flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=2000, help="session.tool calls")
    parser.add_argument("--turns", type=int, default=400, help="model turns of each kind")
    parser.add_argument("--rounds", type=int, default=1, help="rounds, ours and the SDK's in each")
    parser.add_argument("--server-cpus", metavar="LIST", default=None,
                        help="comma-separated cores for the model and MCP servers alone (pin this client "
                             "apart, e.g. with taskset); default: wherever this script runs")
    parser.add_argument("--no-sdk", action="store_true", help="leave out the TypeScript client's rows")
    parser.add_argument("--warmup", type=int, default=5000,
                        help="echo calls made first on each server, unmeasured: its JavaScript (and the SDK "
                             "client's) takes a few thousand calls to reach full speed")
    opts = parser.parse_args()
    opts.pin = ["/usr/bin/taskset", "-c", opts.server_cpus] if opts.server_cpus else []

    model = subprocess.Popen(opts.pin + ["/usr/bin/node", os.path.join(ROOT, "bench", "mcp_tool_calls_model.mjs")],
                             stdout=subprocess.PIPE, text=True)
    sdk = None
    try:
        url = "http://127.0.0.1:%s/v1" % model.stdout.readline().strip()
        sdk = None if opts.no_sdk else SdkClient(opts)
        rounds = []
        for r in range(1, opts.rounds + 1):
            rows = Rows(r)
            run(opts, url, rows, sdk)
            rounds.append(rows)
        summary(rounds, opts)
    finally:
        if sdk:
            sdk.close()
        model.kill()
        model.wait()


class SdkClient:
    """The TypeScript client on a server of its own, making calls in blocks
    between ours (bench/mcp_sdk_client.mjs --serve)."""

    def __init__(self, opts):
        command = ["/usr/bin/node", os.path.join(ROOT, "bench", "mcp_sdk_client.mjs"), "stdio", "", "0", "--serve",
                   "--warmup", str(opts.warmup)]
        if opts.server_cpus:
            command += ["--server-cpus", opts.server_cpus]
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=dict(os.environ, ZUV_NODE_DIR=NODE_DIR))
        assert self.proc.stdout.readline().strip() == "ready"

    def calls(self, count, pause_ms):
        """Per call in us, each after a pause of pause_ms."""
        self.proc.stdin.write("%d %.3f\n" % (count, pause_ms))
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())["micros"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def run(opts, url, rows, sdk):
    """One round. Every row of ours is taken in BLOCKS pieces, each followed by
    a piece of the SDK's row paced alike, so that load changes meet both."""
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

        def spaced(count, ms):
            out = []
            for _ in range(count):
                time.sleep(ms / 1e3)
                out.append(timed(call))
            return out

        def turn(tool):
            # "Review" keeps the turn a single run (no intent request, no plan); each
            # turn starts from an empty history, so every turn is the same.
            result = session.send("Review this: call %s %s" % (tool[0], json.dumps(tool[1])), history=[])
            assert result.text == "ok" and result.tool_calls_count == 1, result.text

        for _ in range(opts.warmup):
            call()
        for _ in range(50):
            call_read()
        for _ in range(20):
            turn(ECHO)
            turn(read)

        echo_calls, read_calls, sdk_calls = [], [], []
        for _ in range(BLOCKS):
            for _ in range(max(1, opts.calls // BLOCKS)):
                echo_calls.append(timed(call))
                read_calls.append(timed(call_read))
            if sdk:
                sdk_calls += sdk.calls(max(1, opts.calls // BLOCKS), 0)
        rows.add("session.tool echo", echo_calls)
        before = voluntary_switches()
        for _ in range(200):
            call()
        print(json.dumps({"name": "session.tool echo, voluntary switches per call",
                          "value": (voluntary_switches() - before) / 200, "round": rows.round}))
        rows.add("session.tool read", read_calls)
        if sdk:
            rows.add("sdk echo", sdk_calls)

        # The model turns, paired: the two kinds alternate, so load changes hit both
        # alike. Between two echo calls there: the rest of an echo turn and a whole
        # read turn; the server meets that pause on every call, and answers later
        # for it (whoever asks), so after each block of turns the same call from
        # Session.tool and from the SDK, paced as far apart as the turns' echo calls.
        per_spaced = max(1, opts.calls // 4 // BLOCKS)
        echo_turns, read_turns, ours_gap, sdk_gap, gaps = [], [], [], [], []
        back_to_back = pct(echo_calls, 0.5)
        for _ in range(BLOCKS):
            block_echo, block_read = [], []
            for _ in range(max(1, opts.turns // BLOCKS)):
                block_echo.append(timed(lambda: turn(ECHO)))
                block_read.append(timed(lambda: turn(read)))
            echo_turns += block_echo
            read_turns += block_read
            gap_ms = max(0.0, pct(block_echo, 0.5) + pct(block_read, 0.5) - back_to_back) / 1e3
            gaps.append(gap_ms)
            ours_gap += spaced(per_spaced, gap_ms)
            if sdk:
                sdk_gap += sdk.calls(per_spaced, gap_ms)
        rows.add("model turn, echo tool", echo_turns)
        rows.add("model turn, read tool", read_turns)
        rows.add("model turn, echo minus read", [e - r for e, r in zip(echo_turns, read_turns)])
        rows.gap_ms = statistics.median(gaps)
        print(json.dumps({"name": "model turns, ms between two echo calls", "value": rows.gap_ms, "round": rows.round}))

        for ms in SPACINGS_MS:
            ours, theirs = [], []
            for _ in range(BLOCKS):
                ours += spaced(per_spaced, ms)
                if sdk:
                    theirs += sdk.calls(per_spaced, ms)
            rows.add(spaced_name("session.tool", ms), ours)
            if sdk:
                rows.add(spaced_name("sdk", ms), theirs)
        rows.add(spaced_name("session.tool"), ours_gap)
        if sdk:
            rows.add(spaced_name("sdk"), sdk_gap)


def spread(values):
    return "%7.0f [%5.0f-%-6.0f]" % (statistics.median(values), min(values), max(values))


def summary(rounds, opts):
    """Medians and ranges over the rounds, and ours against the SDK's paced alike."""
    names = list(rounds[0].p50)
    print("\n%-56s %-22s %-22s" % ("over %d rounds, us" % len(rounds), "p50 median [range]", "p90 median [range]"))
    for name in names:
        print("%-56s %s %s" % (name, spread([r.p50[name] for r in rounds if name in r.p50]),
                               spread([r.p90[name] for r in rounds if name in r.p90])))
    gaps = [r.gap_ms * 1e3 for r in rounds]
    print("%-56s %s (the turns' spacing, us)" % ("model turns, between two echo calls", spread(gaps)))
    if opts.no_sdk:
        return
    print("\nours / sdk, p50 (per round; median [range])")

    def ratio(label, ours, sdk):
        values = [ours(r) / sdk(r) for r in rounds]
        print("%-58s %s   %.2f [%.2f-%.2f]" % (label, " ".join("%.2f" % v for v in values),
                                               statistics.median(values), min(values), max(values)))

    ratio("session.tool echo / sdk, back to back",
          lambda r: r.p50["session.tool echo"], lambda r: r.p50["sdk echo"])
    for ms in SPACINGS_MS:
        ratio("session.tool echo / sdk, both %.1f ms apart" % ms,
              lambda r: r.p50[spaced_name("session.tool", ms)], lambda r: r.p50[spaced_name("sdk", ms)])
    ratio("session.tool echo / sdk, both at the model turns' spacing",
          lambda r: r.p50[spaced_name("session.tool")], lambda r: r.p50[spaced_name("sdk")])
    ratio("model turn echo minus read / sdk at the turns' spacing",
          lambda r: r.p50["model turn, echo minus read"], lambda r: r.p50[spaced_name("sdk")])
    ratio("model turn echo minus read / sdk back to back",
          lambda r: r.p50["model turn, echo minus read"], lambda r: r.p50["sdk echo"])


if __name__ == "__main__":
    main()
