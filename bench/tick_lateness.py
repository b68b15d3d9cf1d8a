#!/usr/bin/env python3
"""How late a 1 ms asyncio ticker runs while many streams are read with
`async for` on the same asyncio loop.

A ticker task sleeps 1 ms at a time; each tick's lateness is the time it woke
past the 1 ms asked for. The ticker runs alone first (the loop's own floor),
then while N streams, started just before it, are read at once on its loop,
each to its end. Reported:
worst and p99 lateness, and the gather's wall time and client CPU.

Kinds of stream (the model is a loopback server of this script, a process of
its own, speaking the Messages event stream):
  text   an answer of --deltas text deltas
  bash   a call to the bash tool running `sleep 1`, then a short text answer

  ZUV_BUILD_DIR=build /usr/bin/python3 bench/tick_lateness.py [--kind text|bash] [--streams N]
      [--deltas N] [--rounds N]

Each round runs in a fresh Python process, so the first streams of a process
count as they would for a program; the figures are the rounds' medians, and
the worst lateness also the worst of all rounds.
"""
import argparse
import asyncio
import http.server
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZUV_BUILD_DIR", os.path.join(ROOT, "build"))



def sse(kind, data):
    return "event: %s\ndata: %s\n\n" % (kind, json.dumps(data, separators=(",", ":")))


def reply(text_deltas, tool_command=None):
    out = [sse("message_start", {"type": "message_start", "message": {
        "id": "msg_bench", "type": "message", "role": "assistant", "model": "claude-bench", "content": [],
        "stop_reason": None, "stop_sequence": None, "usage": {"input_tokens": 10, "output_tokens": 1}}})]
    if tool_command is None:
        out.append(sse("content_block_start", {"type": "content_block_start", "index": 0,
                                               "content_block": {"type": "text", "text": ""}}))
        for i in range(text_deltas):
            out.append(sse("content_block_delta", {"type": "content_block_delta", "index": 0,
                                                   "delta": {"type": "text_delta", "text": "w%d " % i}}))
        stop = "end_turn"
    else:
        out.append(sse("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {
            "type": "tool_use", "id": "toolu_bench", "name": "bash", "input": {}}}))
        out.append(sse("content_block_delta", {"type": "content_block_delta", "index": 0, "delta": {
            "type": "input_json_delta", "partial_json": json.dumps({"command": tool_command})}}))
        stop = "tool_use"
    out.append(sse("content_block_stop", {"type": "content_block_stop", "index": 0}))
    out.append(sse("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                                     "usage": {"output_tokens": 5}}))
    out.append(sse("message_stop", {"type": "message_stop"}))
    return "".join(out).encode()


def serve(deltas):
    """The model server: prints its port, ends when stdin closes."""
    bodies = {"text": reply(deltas), "bash": reply(0, "sleep 1"), "done": reply(3)}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            body = json.loads(self.rfile.read(int(self.headers["content-length"])))
            last = body["messages"][-1]
            answered = isinstance(last.get("content"), list) and any(
                b.get("type") == "tool_result" for b in last["content"])
            kind = self.path.strip("/").split("/")[0]
            data = bodies["done" if answered or kind not in bodies else kind]
            self.send_response(200)
            self.send_header("content-type", "text/event-stream")
            self.send_header("content-length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    import threading
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


def lateness(samples):
    ms = sorted(s * 1e3 for s in samples)
    return {"worst_ms": ms[-1], "p99_ms": ms[int(len(ms) * 0.99)], "ticks": len(ms)}


def child(port, kind, streams, warm):
    """One round in a fresh process: the ticker alone, then beside the streams."""
    sys.path.insert(0, os.path.join(BUILD, "python"))
    import zuv_code
    from event_stream import CONFIG, PROMPT

    workspace = tempfile.mkdtemp()
    agent = zuv_code.Agent.create(CONFIG % ("http://127.0.0.1:%d/%s" % (port, kind)))
    sessions = [agent.session(workspace, permissive=True) for _ in range(streams)]

    async def read(stream):
        n = 0
        async for event in stream:
            if event.event_type in ("text_delta", "tool_end"):
                n += 1
            elif event.event_type == "error":
                raise RuntimeError(event.error)
        return n

    async def ticker(stop, out):
        while not stop.is_set():
            asked = time.perf_counter() + 0.001
            await asyncio.sleep(0.001)
            out.append(max(0.0, time.perf_counter() - asked))

    async def main():
        if warm:
            await read(agent.session(workspace, permissive=True).stream(PROMPT))
        alone, beside = [], []
        stop = asyncio.Event()
        tick = asyncio.create_task(ticker(stop, alone))
        await asyncio.sleep(0.5)
        stop.set()
        await tick
        # The streams are started before the ticker, whose figures are then
        # those of reading them alone (their starts are calls that return at
        # once, but a hundred of them in one go hold the loop that long).
        cpu, wall = time.process_time(), time.perf_counter()
        streams = [s.stream(PROMPT) for s in sessions]
        stop = asyncio.Event()
        tick = asyncio.create_task(ticker(stop, beside))
        counts = await asyncio.gather(*(read(s) for s in streams))
        cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
        stop.set()
        await tick
        return alone, beside, counts, cpu, wall

    alone, beside, counts, cpu, wall = asyncio.run(main())
    print(json.dumps({"alone": lateness(alone), "beside": lateness(beside), "events": sum(counts),
                      "wall_ms": wall * 1e3, "cpu_ms": cpu * 1e3}))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kind", default="text", choices=["text", "bash"])
    parser.add_argument("--streams", type=int, default=100)
    parser.add_argument("--deltas", type=int, default=2000, help="text deltas of each text answer")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--warm", action="store_true", help="read one stream before the ticker starts")
    parser.add_argument("--serve", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.serve is not None:
        return serve(opts.serve)
    if opts.child:
        return child(int(opts.child[0]), opts.child[1], opts.streams, opts.warm)

    server = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", str(opts.deltas)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline())
    try:
        rounds = []
        for _ in range(opts.rounds):
            cmd = [sys.executable, os.path.abspath(__file__), "--child", str(port), opts.kind,
                   "--streams", str(opts.streams)] + (["--warm"] if opts.warm else [])
            out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
            rounds.append(json.loads(out.strip().splitlines()[-1]))
    finally:
        server.stdin.close()
        server.wait()

    def med(path):
        return statistics.median(r[path[0]][path[1]] if len(path) == 2 else r[path[0]] for r in rounds)

    print("%d %s streams read with async for beside a 1 ms ticker; %d rounds, %d cores, load %.1f"
          % (opts.streams, opts.kind, opts.rounds, len(os.sched_getaffinity(0)), os.getloadavg()[0]))
    print("  ticker alone:       worst %6.2f ms (max %6.2f), p99 %6.2f ms"
          % (med(("alone", "worst_ms")), max(r["alone"]["worst_ms"] for r in rounds), med(("alone", "p99_ms"))))
    print("  beside the streams: worst %6.2f ms (max %6.2f), p99 %6.2f ms"
          % (med(("beside", "worst_ms")), max(r["beside"]["worst_ms"] for r in rounds), med(("beside", "p99_ms"))))
    print("  streams: %d events, wall %.0f ms, client CPU %.0f ms (medians)"
          % (med(("events",)), med(("wall_ms",)), med(("cpu_ms",))))


if __name__ == "__main__":
    main()
