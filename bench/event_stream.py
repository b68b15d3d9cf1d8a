#!/usr/bin/env python3
"""Streamed deltas per second through Python, beside plain Python reading the
same stream (best of each, and the ratios of paired rounds), the client CPU each
reader spends on the whole answer (sync iteration, `async for`, and `send` of the
same answer beside them), and the cost of one short turn through a session.

Client CPU is this process's CPU time (every thread of it: the runtime's workers
count); the model server is a process of its own.

The model is `bench_turn_speed --serve DELTAS` (a loopback server speaking the
Messages event stream); plain Python reads it with http.client and json.loads.

  ZUV_BUILD_DIR=build /usr/bin/python3 bench/event_stream.py [--deltas N] [--rounds N] [--turns N]

(ZUV_SERVE names another bench_turn_speed, for a build made without benches.)
"""
import argparse
import asyncio
import http.client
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

import zuv_code  # noqa: E402

# A prompt the keyword detection settles alone, so a send makes no side call.
PROMPT = "find the answer"

CONFIG = """
default_model = "anthropic/claude-bench"
providers {
  name = "anthropic"
  api_key = "sk-bench"
  base_url = "%s"
  models { id = "claude-bench" }
}
"""


class Model:
    def __init__(self, deltas):
        serve = os.environ.get("ZUV_SERVE", os.path.join(BUILD, "bench_turn_speed"))
        self.proc = subprocess.Popen([serve, "--serve", str(deltas)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.url = "http://127.0.0.1:%d" % self.port

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def cpu_of(read):
    """(what `read` gives, the process CPU it took in ms)."""
    start = time.process_time()
    out = read()
    return out, (time.process_time() - start) * 1e3


def plain_python(port, deltas):
    body = json.dumps({"model": "claude-bench", "max_tokens": 4096, "stream": True,
                       "messages": [{"role": "user", "content": PROMPT}]}, separators=(",", ":"))
    conn = http.client.HTTPConnection("127.0.0.1", port)
    start = time.perf_counter()
    conn.request("POST", "/v1/messages", body, {"content-type": "application/json"})
    resp = conn.getresponse()
    text = []
    for line in resp:
        if line.startswith(b"data: "):
            ev = json.loads(line[6:])
            if ev["type"] == "content_block_delta" and ev["delta"]["type"] == "text_delta":
                text.append(ev["delta"]["text"])
    elapsed = time.perf_counter() - start
    conn.close()
    assert len(text) == deltas, len(text)
    return deltas / elapsed


def event_stream(session, deltas):
    count = 0
    start = time.perf_counter()
    for event in session.stream(PROMPT):
        if event.event_type == "text_delta":
            count += 1
    elapsed = time.perf_counter() - start
    assert count == deltas, count
    return deltas / elapsed


def event_stream_async(session, deltas):
    async def read():
        count = 0
        async for event in session.stream(PROMPT):
            if event.event_type == "text_delta":
                count += 1
        return count

    start = time.perf_counter()
    count = asyncio.run(read())
    elapsed = time.perf_counter() - start
    assert count == deltas, count
    return deltas / elapsed


def fresh_cpu(agent, workspace, read):
    """The process CPU in ms of read(session) on a fresh session: a session
    keeps each answer, which the next request would carry, so every reader
    gets the same request and the same answer."""
    session = agent.session(workspace)
    return cpu_of(lambda: read(session))[1]


def per_turn(session, turns, streamed):
    best = None
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(turns):
            if streamed:
                for _event in session.stream(PROMPT):
                    pass
            else:
                session.send(PROMPT)
        us = (time.perf_counter() - start) / turns * 1e6
        best = us if best is None else min(best, us)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--deltas", type=int, default=20000, help="text deltas in the long answer")
    parser.add_argument("--rounds", type=int, default=5, help="long answers read by each reader")
    parser.add_argument("--turns", type=int, default=300, help="short turns per measurement")
    opts = parser.parse_args()

    long_model, short_model = Model(opts.deltas), Model(3)
    try:
        with tempfile.TemporaryDirectory() as workspace:
            agent = zuv_code.Agent.create(CONFIG % long_model.url)
            session = agent.session(workspace)
            # Client CPU of the whole answer, the readers taken in turn each
            # round; each figure is the round's median, each ratio is to plain
            # Python (or to send) in the same round, the median of the rounds
            # and the worst. These come first: the first round's `for` is the
            # first stream of the process, and counts as any other.
            readers = [("plain", None),
                       ("sync", lambda s: event_stream(s, opts.deltas)),
                       ("async", lambda s: event_stream_async(s, opts.deltas)),
                       ("send", lambda s: s.send(PROMPT))]
            cpu = {name: [] for name, _ in readers}
            for r in range(opts.rounds):
                turn = readers[r % len(readers):] + readers[:r % len(readers)]
                for name, read in turn:
                    if read is None:
                        cpu[name].append(cpu_of(lambda: plain_python(long_model.port, opts.deltas))[1])
                    else:
                        cpu[name].append(fresh_cpu(agent, workspace, read))
            med = {name: statistics.median(v) for name, v in cpu.items()}

            def pairs(a, b):
                return [x / y for x, y in zip(cpu[a], cpu[b])]

            def paired(a, b):
                return statistics.median(pairs(a, b))

            print("client CPU of a %d-delta answer (median of %d rounds):" % (opts.deltas, opts.rounds))
            print("  plain Python:       %7.1f ms" % med["plain"])
            for name, label in (("sync", "stream(), for:"), ("async", "stream(), async for:")):
                print("  %-20s%7.1f ms  plain/this %.2fx (worst pair %.2fx), this/send %.2fx"
                      % (label, med[name], paired("plain", name), min(pairs("plain", name)), paired(name, "send")))
            print("  send():             %7.1f ms" % med["send"])
            # Paired rounds, the readers' order alternated: each round's ratio is
            # taken between two reads made moments apart, under the same load.
            plains, ourses = [], []
            for r in range(opts.rounds):
                if r % 2:
                    ourses.append(event_stream(session, opts.deltas))
                    plains.append(plain_python(long_model.port, opts.deltas))
                else:
                    plains.append(plain_python(long_model.port, opts.deltas))
                    ourses.append(event_stream(session, opts.deltas))
            ratios = sorted(o / p for o, p in zip(ourses, plains))
            plain, ours = max(plains), max(ourses)
            print("plain Python (http.client + json.loads): %10.0f deltas/s" % plain)
            print("EventStream:                              %10.0f deltas/s (%.1fx)" % (ours, ours / plain))
            print("paired rounds, EventStream / plain:    min %.1fx, median %.1fx, max %.1fx (%d rounds)"
                  % (ratios[0], statistics.median(ratios), ratios[-1], len(ratios)))
        with tempfile.TemporaryDirectory() as workspace:
            # A fresh session per measurement, so the history stays short.
            for streamed in (False, True):
                session = zuv_code.Agent.create(CONFIG % short_model.url).session(workspace)
                us = per_turn(session, opts.turns, streamed)
                print("short text turn through Python, %-9s %8.1f us" % ("stream():" if streamed else "send():", us))
    finally:
        long_model.close()
        short_model.close()


if __name__ == "__main__":
    main()
