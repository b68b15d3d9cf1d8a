#!/usr/bin/env python3
"""What one streamed turn costs the thread that iterates it, counted: for a text and a tool
turn (bench/turn_kinds.py's instant Node model server, OpenAI wire), iterated with `for`
and with `async for`, per turn:
  events            events the stream gave
  waits             sync: the iterating thread's voluntary context switches (each wait
                    that sleeps makes one); async: awaits whose awaitable was not done
                    already, i.e. that waited on the loop
  loop rounds       async: rounds of the event loop
  futures           async: futures the loop made
  reader calls      async: calls of the stream's eventfd reader by the loop
  switches          async: the loop thread's voluntary context switches
  thread CPU us     CPU time of the iterating thread
The loop is asyncio's selector loop, counted through a subclass.

  cd bench/peers && npm ci
  ZUV_BUILD_DIR=build /usr/bin/python3 bench/stream_waits.py [--turns N] [--server-cpus 7]
"""
import argparse
import asyncio
import collections
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import turn_kinds  # noqa: E402


def thread_switches():
    with open("/proc/thread-self/status") as status:
        for line in status:
            if line.startswith("voluntary_ctxt_switches"):
                return int(line.split()[1])
    return 0


class CountingLoop(asyncio.SelectorEventLoop):
    def __init__(self, counts):
        super().__init__()
        self.counts = counts

    def add_reader(self, fd, callback, *args):
        def counted(*a):
            self.counts["reader calls"] += 1
            return callback(*a)
        return super().add_reader(fd, counted, *args)

    def _run_once(self):
        self.counts["loop rounds"] += 1
        return super()._run_once()

    def create_future(self):
        self.counts["futures"] += 1
        return super().create_future()


def measure(session, prompt, mode, turns, warmup):
    counts = collections.Counter()
    if mode == "async":
        loop = CountingLoop(counts)

        async def run(n):
            for _ in range(n):
                stream = session.stream(prompt, history=[])
                while True:
                    try:
                        awaitable = stream.__anext__()
                    except StopAsyncIteration:
                        break
                    waits = type(awaitable).__name__ != "ReadyEvent"
                    try:
                        await awaitable
                    except StopAsyncIteration:
                        break
                    counts["events"] += 1
                    counts["waits"] += waits

        def go(n):
            loop.run_until_complete(run(n))
    else:
        loop = None

        def go(n):
            for _ in range(n):
                for _event in session.stream(prompt, history=[]):
                    counts["events"] += 1

    go(warmup)
    counts.clear()
    switches, cpu = thread_switches(), time.thread_time()
    go(turns)
    cpu, switches = time.thread_time() - cpu, thread_switches() - switches
    if loop:
        loop.close()
        counts["switches"] = switches
    else:
        counts["waits"] = switches
    out = {k: v / turns for k, v in counts.items()}
    out["thread CPU us"] = cpu / turns * 1e6
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--turns", type=int, default=1000)
    parser.add_argument("--warmup", type=int, default=50)
    parser.add_argument("--server-cpus", metavar="LIST", help="comma-separated cores for the model server")
    opts = parser.parse_args()
    sys.path.insert(0, os.path.join(turn_kinds.BUILD, "python"))
    import zuv_code

    rows = ["events", "waits", "loop rounds", "futures", "reader calls", "switches", "thread CPU us"]
    columns = {}
    with tempfile.TemporaryDirectory() as workspace:
        workspace = os.path.realpath(workspace)
        file = os.path.join(workspace, "notes.txt")
        with open(file, "w") as f:
            f.write("peer-bench-marker: the file the benchmark's tool call reads\n")
        cpus = {int(c) for c in opts.server_cpus.split(",")} if opts.server_cpus else None
        server = turn_kinds.ModelServer(file, cpus)
        try:
            for kind in ("text", "tool"):
                url = "http://127.0.0.1:%d/%s" % (server.port, kind)
                agent = zuv_code.Agent.create(turn_kinds.CONFIG % {"wire": "openai", "url": url})
                session = agent.session(workspace, permissive=True)
                for mode in ("sync", "async"):
                    columns["%s %s" % (kind, mode)] = measure(
                        session, turn_kinds.PROMPTS[kind], mode, opts.turns, opts.warmup)
        finally:
            server.close()
    print("per turn, over %d turns after %d warm-up turns" % (opts.turns, opts.warmup))
    print("| per turn | " + " | ".join(columns) + " |")
    print("|---|" + "---:|" * len(columns))
    for row in rows:
        cells = ["%.2f" % columns[c][row] if row in columns[c] else "" for c in columns]
        print("| %s | %s |" % (row, " | ".join(cells)))


if __name__ == "__main__":
    main()
