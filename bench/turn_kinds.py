#!/usr/bin/env python3
"""The four kinds of turn from Python, side by side with the Node agent SDKs.

One instant model server (bench/peers/model_server.mjs, Node, 127.0.0.1) answers
every client in the OpenAI chat-completions wire format (--wire anthropic: the
Messages API, without @openai/agents):
  text            a short text answer, not streamed
  tool            a call to `read` of a small file, the result sent back, then the text
  text-streamed   the same as SSE chunks
  tool-streamed
  text-async      (not by default) ours iterating the stream with `async for`; the
  tool-async      Node peers stream as in the -streamed kinds
Clients, each in a fresh process per measurement, each turn a fresh conversation:
  ours     zuv_code from Python: session.send / iteration of session.stream, the
           built-in `read` tool in a permissive session
  floor    bench/turn_floor.c, a bare libcurl client on one kept-alive handle posting
           the requests ours sent for a turn of the kind (taken from the server once,
           before the repetitions), each answer read to its end: what a turn costs
           with no agent at all
  fetch    plain Node fetch, the requests of a turn done by hand
  agents   @openai/agents: Agent + run with a function tool, chat-completions model
  ai       Vercel ai: generateText / streamText with a tool, the result sent back
A client's cost for a turn is the turn's wall time less the server's own time for
the turn's requests (for ours against the floor: at most 1.5x in wall time and 2x in
CPU); a measurement is the mean over its timed turns (the first
table) and their median (the second: it leaves out the turns a busy machine stalled). The third
table is the client process's own CPU time per turn (user and system, every thread): where
client and server share few cores, a client that keeps a core busy while the server works
slows the server and so shows a smaller wall-time cost than it has; CPU time has no such
bias. Each repetition
runs every kind and every client, the clients' order rotated; the table gives the
median over the repetitions, and "tool - text" the median of ours' paired
differences. With --builds A,B ours runs from each build in turn, within the same
rotation; the peer table shows the last, and a table of the builds gives each one's
figures and the median of the paired ratios last/first.

  cd bench/peers && npm ci
  ZUV_BUILD_DIR=build /usr/bin/python3 bench/turn_kinds.py [--turns N] [--reps N] [--kinds text,tool,...]
      [--wire openai|anthropic] [--clients ours,fetch,...] [--builds BEFORE_DIR,AFTER_DIR]
      [--server-cpus 2,3]
"""
import argparse
import asyncio
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "bench", "peers")
BUILD = os.path.abspath(os.environ.get("ZUV_BUILD_DIR", os.path.join(ROOT, "build")))
NODE = os.environ.get("NODE", "node")
KINDS = ["text", "tool", "text-streamed", "tool-streamed"]
MORE_KINDS = ["text-async", "tool-async"]
CLIENTS = ["ours", "floor", "fetch", "agents", "ai"]
NODE_CLIENTS = ["fetch", "agents", "ai"]
# Prompts whose wording picks a style outright: a prompt of no clear style would have ours
# classify it and plan the run first (two more requests), which planning=False does not turn off.
PROMPTS = {"text": "Review this greeting and answer it.", "tool": "Look for the notes and read them to me."}
ANSWER = "Hello! The workspace is ready."
# The aims: ours at most this share of plain fetch; the SDKs at least this many times ours;
# a tool turn at most this many microseconds over a text turn.
AIM_FETCH_SHARE = 0.25
AIM_PEER_FACTOR = 10.0
AIM_TOOL_EXTRA_US = 50.0
# Ours at most this many times the bare libcurl client, in cost (wall) and in CPU.
AIM_FLOOR_WALL = 1.5
AIM_FLOOR_CPU = 2.0
# Headers libcurl writes itself, from the handle and the body.
OWN_HEADERS = {"host", "content-length", "transfer-encoding", "connection", "expect"}

CONFIG = """
default_model = "%(wire)s/demo"
providers {
  name = "%(wire)s"
  api_key = "sk-bench"
  base_url = "%(url)s"
  models { id = "demo" }
}
"""


class ModelServer:
    """The Node model server as a child process; it ends when its stdin closes."""

    def __init__(self, file, cpus=None):
        # With cpus (a set of core numbers) the server runs on those cores only, apart
        # from the clients, so that its own time does not swing with theirs.
        self.proc = subprocess.Popen([NODE, os.path.join(PEERS, "model_server.mjs"), file],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        self.port = json.loads(self.proc.stdout.readline())["port"]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def server_get(port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path)) as reply:
        return json.load(reply)


def base_kind(kind):
    return kind.split("-")[0]


def ours_child(wire, kind, turns, warmup, port, file, workspace):
    """Runs in a child process: times `turns` turns of ours and prints the figures as JSON."""
    sys.path.insert(0, os.path.join(BUILD, "python"))
    import zuv_code

    base = base_kind(kind)
    agent = zuv_code.Agent.create(CONFIG % {"wire": wire, "url": "http://127.0.0.1:%d/%s" % (port, base)})
    session = agent.session(workspace, permissive=True)
    prompt = PROMPTS[base]

    def take(text, event):
        if event.event_type == "text_delta":
            return text + event.text
        if event.event_type == "error":
            raise RuntimeError(event.error)
        return text

    if kind.endswith("-async"):
        async def turns_of(n):
            walls = []
            for _ in range(n):
                start = time.perf_counter()
                text = ""
                async for event in session.stream(prompt, history=[]):
                    text = take(text, event)
                walls.append((time.perf_counter() - start) * 1e6)
            return text, walls
        loop = asyncio.new_event_loop()

        def run(n):
            return loop.run_until_complete(turns_of(n))
    else:
        def turn():
            if kind.endswith("-streamed"):
                text = ""
                for event in session.stream(prompt, history=[]):
                    text = take(text, event)
                return text
            return session.send(prompt, history=[]).text

        def run(n):
            walls = []
            for _ in range(n):
                start = time.perf_counter()
                text = turn()
                walls.append((time.perf_counter() - start) * 1e6)
            return text, walls

    run(warmup)
    before = server_get(port, "/stats")
    cpu_before = resource.getrusage(resource.RUSAGE_SELF)
    text, walls = run(turns)
    cpu_after = resource.getrusage(resource.RUSAGE_SELF)
    after = server_get(port, "/stats")
    if ANSWER not in text:
        raise SystemExit("unexpected answer: %r" % text)
    # The same figures as bench/peers/peer_client.mjs prints.
    cpu_s = (cpu_after.ru_utime - cpu_before.ru_utime) + (cpu_after.ru_stime - cpu_before.ru_stime)
    print(json.dumps({"turn_us": walls, "cpu_us": cpu_s * 1e6 / turns, "first_request": before["requests"],
                      "requests": after["requests"] - before["requests"],
                      "marked_results": after["marked_results"] - before["marked_results"]}))


def build_floor(where):
    """Compiles bench/turn_floor.c into `where`; returns the program's path."""
    program = os.path.join(where, "turn_floor")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libcurl"], capture_output=True, text=True)
    libs = flags.stdout.split() if flags.returncode == 0 else ["-lcurl"]
    subprocess.run([os.environ.get("CC", "cc"), "-O2", "-o", program, os.path.join(ROOT, "bench", "turn_floor.c")] + libs,
                   check=True)
    return program


def capture_turn(kind, opts, port, file, workspace, where):
    """Has ours (the last build) run a few turns of the kind and writes the requests of its
    last turn, as the server got them, to a file for bench/turn_floor.c; returns its path."""
    cmd = [sys.executable, os.path.abspath(__file__), "--child", opts.wire, kind, "2", "1", str(port), file, workspace]
    out = subprocess.run(cmd, capture_output=True, text=True, cwd=workspace,
                         env=dict(os.environ, ZUV_BUILD_DIR=opts.builds[-1]))
    if out.returncode != 0:
        raise SystemExit("ours %s failed:\n%s%s" % (kind, out.stdout, out.stderr))
    figures = json.loads(out.stdout.strip().splitlines()[-1])
    per_turn = 2 if base_kind(kind) == "tool" else 1
    end = figures["first_request"] + figures["requests"]
    path = os.path.join(where, "requests-%s" % kind)
    with open(path, "wb") as f:
        for request in server_get(port, "/requests?from=%d&to=%d" % (end - per_turn, end)):
            raw = request["headers"]
            headers = ["%s: %s" % (raw[i], raw[i + 1]) for i in range(0, len(raw), 2)
                       if raw[i].lower() not in OWN_HEADERS] + ["Expect:"]
            body = request["body"].encode()
            f.write(("%s\n%d\n%s\n%d\n" % (request["path"], len(headers), "\n".join(headers), len(body))).encode())
            f.write(body + b"\n")
    return path


def measure(client, kind, opts, port, file, workspace):
    """One client's cost per turn for one kind, from a fresh process: {"mean", "median", "cpu"}.
    Ours is "ours@I", from the I-th of opts.builds."""
    build = BUILD
    if client.startswith("ours@"):
        build = opts.builds[int(client[5:])]
        cmd = [sys.executable, os.path.abspath(__file__), "--child", opts.wire, kind, str(opts.turns),
               str(opts.warmup), str(port), file, workspace]
    elif client == "floor":
        cmd = [opts.floor, str(port), str(opts.turns), str(opts.warmup), opts.floor_requests[kind]]
    else:
        cmd = [NODE, os.path.join(PEERS, "peer_client.mjs"), client, opts.wire, base_kind(kind),
               "0" if kind in ("text", "tool") else "1", str(opts.turns), str(opts.warmup), str(port), file]
    out = subprocess.run(cmd, capture_output=True, text=True, cwd=workspace, env=dict(os.environ, ZUV_BUILD_DIR=build))
    if out.returncode != 0:
        raise SystemExit("%s %s failed:\n%s%s" % (client, kind, out.stdout, out.stderr))
    figures = json.loads(out.stdout.strip().splitlines()[-1])
    per_turn = 2 if base_kind(kind) == "tool" else 1
    expected = (opts.turns * per_turn, opts.turns if per_turn == 2 else 0)
    if (figures["requests"], figures["marked_results"]) != expected:
        raise SystemExit("%s %s made %d requests with %d tool results, expected %d and %d" % (
            client, kind, figures["requests"], figures["marked_results"], *expected))
    first = figures["first_request"]
    server_us = server_get(port, "/times?from=%d&to=%d" % (first, first + figures["requests"]))
    costs = [wall - sum(server_us[i * per_turn:(i + 1) * per_turn]) for i, wall in enumerate(figures["turn_us"])]
    return {"mean": statistics.fmean(costs), "median": statistics.median(costs), "cpu": figures["cpu_us"]}


def mark(ok):
    return "pass" if ok else "FAIL"


def markdown(head, rows):
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join(["---"] + ["---:"] * (len(head) - 1)) + "|"]
    return "\n".join(lines + ["| " + " | ".join(row) + " |" for row in rows])


def builds_table(kinds, builds, samples):
    """Ours from each build; samples[(i, kind)] is the i-th build's list over repetitions."""
    head = ["turn"] + builds + ["last/first, paired"]
    rows = []
    for kind in kinds:
        row = [kind] + ["%.0f us" % statistics.median(samples[(i, kind)]) for i in range(len(builds))]
        ratios = [b / a for a, b in zip(samples[(0, kind)], samples[(len(builds) - 1, kind)])]
        rows.append(row + ["%.2f (%.2f-%.2f)" % (statistics.median(ratios), min(ratios), max(ratios))])
    return markdown(head, rows)


def table(kinds, clients, samples, floor_aim):
    """The medians as a markdown table; samples[(client, kind)] is a list over repetitions."""
    med = {key: statistics.median(values) for key, values in samples.items()}
    head = ["turn"] + clients
    floor = {"ours", "floor"} <= set(clients)
    if floor:
        head.append("ours/floor, paired (<= %gx)" % floor_aim)
    both = {"ours", "fetch"} <= set(clients)
    if both:
        head.append("ours/fetch (<= %.2f)" % AIM_FETCH_SHARE)
    for peer in ("agents", "ai"):
        if {"ours", peer} <= set(clients):
            head.append("%s/ours (>= %gx)" % (peer, AIM_PEER_FACTOR))
    if "ours" in clients:
        head.append("ours tool - text (<= %g us)" % AIM_TOOL_EXTRA_US)
    rows = []
    for kind in kinds:
        row = [kind] + ["%.0f us" % med[(c, kind)] if c == "ours" else "%.0f" % med[(c, kind)] for c in clients]
        if floor:
            ratios = [o / f for o, f in zip(samples[("ours", kind)], samples[("floor", kind)])]
            ratio = statistics.median(ratios)
            row.append("%.2f (%.2f-%.2f) %s" % (ratio, min(ratios), max(ratios), mark(ratio <= floor_aim)))
        if both:
            share = med[("ours", kind)] / med[("fetch", kind)]
            row.append("%.2f %s" % (share, mark(share <= AIM_FETCH_SHARE)))
        for peer in ("agents", "ai"):
            if {"ours", peer} <= set(clients):
                factor = med[(peer, kind)] / med[("ours", kind)]
                row.append("%.1fx %s" % (factor, mark(factor >= AIM_PEER_FACTOR)))
        if "ours" in clients:
            text_kind = kind.replace("tool", "text")
            if base_kind(kind) == "tool" and text_kind in kinds:
                extra = statistics.median(t - x for t, x in zip(samples[("ours", kind)], samples[("ours", text_kind)]))
                row.append("%.0f us %s" % (extra, mark(extra <= AIM_TOOL_EXTRA_US)))
            else:
                row.append("")
        rows.append(row)
    return markdown(head, rows)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--turns", type=int, default=300, help="timed turns per measurement")
    parser.add_argument("--warmup", type=int, default=50, help="turns before the timed ones")
    parser.add_argument("--reps", type=int, default=3, help="rotated repetitions")
    parser.add_argument("--kinds", default=",".join(KINDS),
                        help="comma-separated, of: " + ", ".join(KINDS + MORE_KINDS))
    parser.add_argument("--clients", help="comma-separated, of: %s (default: all the wire has)" % ", ".join(CLIENTS))
    parser.add_argument("--wire", choices=["openai", "anthropic"], default="openai", help="the model API")
    parser.add_argument("--builds", help="comma-separated build directories to run ours from, each in turn "
                        "(default: $ZUV_BUILD_DIR)")
    parser.add_argument("--server-cpus", metavar="LIST",
                        help="comma-separated cores for the model server alone (pin the clients apart, e.g. "
                        "with taskset); default: wherever this script runs")
    parser.add_argument("--json", metavar="FILE", help="also write every measurement there")
    parser.add_argument("--child", nargs=7, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child:
        wire, kind, turns, warmup, port, file, workspace = opts.child
        ours_child(wire, kind, int(turns), int(warmup), int(port), file, workspace)
        return
    kinds = opts.kinds.split(",")
    clients = opts.clients.split(",") if opts.clients else [
        c for c in CLIENTS if not (opts.wire == "anthropic" and c == "agents")]
    unknown = [k for k in kinds if k not in KINDS + MORE_KINDS] + [c for c in clients if c not in CLIENTS]
    if unknown:
        parser.error("unknown kind or client: " + ", ".join(unknown))
    if not os.path.isdir(os.path.join(PEERS, "node_modules")) and set(clients) & set(NODE_CLIENTS):
        raise SystemExit("the Node peers are not installed: cd bench/peers && npm ci")
    opts.builds = [os.path.abspath(b) for b in opts.builds.split(",")] if opts.builds else [BUILD]
    ours = ["ours@%d" % i for i in range(len(opts.builds))]
    runners = [r for c in clients for r in (ours if c == "ours" else [c])]

    with tempfile.TemporaryDirectory() as workspace, tempfile.TemporaryDirectory(prefix="turn-floor-") as where:
        workspace = os.path.realpath(workspace)
        file = os.path.join(workspace, "notes.txt")
        with open(file, "w") as f:
            f.write("peer-bench-marker: the file the benchmark's tool call reads\n")
            f.write("".join("line %d of the notes\n" % i for i in range(2, 21)))
        server = ModelServer(file, {int(c) for c in opts.server_cpus.split(",")} if opts.server_cpus else None)
        samples = {}
        try:
            if "floor" in clients:
                opts.floor = build_floor(where)
                opts.floor_requests = {kind: capture_turn(kind, opts, server.port, file, workspace, where)
                                       for kind in kinds}
            for rep in range(opts.reps):
                order = runners[rep % len(runners):] + runners[:rep % len(runners)]
                for kind in kinds:
                    for client in order:
                        samples.setdefault((client, kind), []).append(
                            measure(client, kind, opts, server.port, file, workspace))
                print("repetition %d of %d done (order %s)" % (rep + 1, opts.reps, ", ".join(order)),
                      file=sys.stderr)
        finally:
            server.close()

    node = subprocess.run([NODE, "--version"], capture_output=True, text=True).stdout.strip()
    last = ours[-1]
    for stat in ("mean", "median", "cpu"):
        what = ("client CPU time per turn in us (user and system, every thread of the client's process), "
                "over %d turns" % opts.turns if stat == "cpu" else
                "client cost per turn in us (wall time less the server's own time), %s of %d turns" % (stat, opts.turns))
        print("\n%s wire: %s after %d warm-up turns, median of %d rotated repetitions; Node %s%s" % (
                  opts.wire, what, opts.warmup, opts.reps, node,
                  "; ours from " + opts.builds[-1] if len(opts.builds) > 1 else ""))
        figures = {key: [m[stat] for m in runs] for key, runs in samples.items()}
        print(table(kinds, clients, {("ours" if c == last else c, k): v for (c, k), v in figures.items()},
                    AIM_FLOOR_CPU if stat == "cpu" else AIM_FLOOR_WALL))
        if len(opts.builds) > 1 and "ours" in clients:
            print()
            print(builds_table(kinds, opts.builds, {(int(c[5:]), k): v for (c, k), v in figures.items()
                                                    if c.startswith("ours@")}))
    if opts.json:
        with open(opts.json, "w") as f:
            json.dump({"wire": opts.wire, "builds": opts.builds, "turns": opts.turns, "warmup": opts.warmup, "reps": opts.reps,
                       "samples": {"%s %s" % key: values for key, values in samples.items()}}, f, indent=1)


if __name__ == "__main__":
    main()
