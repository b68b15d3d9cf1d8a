#!/usr/bin/env python3
"""What a big text answer costs a Python caller: peak memory and time.

The instant Node model server of bench/turn_kinds.py answers with a text of the
given size in deltas of --delta bytes; each measurement is a fresh child process
that warms the module up on a short turn taken the same way, starts the peak RSS afresh
(/proc/self/clear_refs) and takes the answer
  send     session.send(...).text
  stream   iteration of session.stream(...), adding up the deltas' lengths
The growth is the peak RSS (VmHWM) less the RSS before the call; the time is the
call's wall time. Aims: growth at most 2x the answer's size; a 100 MB answer in
under 2 s.

  cd bench/peers && npm ci
  ZUV_BUILD_DIR=build /usr/bin/python3 bench/peers_big_answer.py [--sizes 50,100] [--modes send,stream] [--reps N]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from turn_kinds import BUILD, CONFIG, PROMPTS, ModelServer  # noqa: E402

MB = 1000 * 1000
AIM_GROWTH = 2.0  # times the answer's size
AIM_SECONDS = 2.0  # for a 100 MB answer


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def child(wire, mode, size, delta, port, workspace):
    """Runs in a child process: takes one big answer and prints the figures as JSON."""
    sys.path.insert(0, os.path.join(BUILD, "python"))
    import zuv_code

    def session(route):
        agent = zuv_code.Agent.create(CONFIG % {"wire": wire, "url": "http://127.0.0.1:%d/%s" % (port, route)})
        return agent.session(workspace, permissive=True)

    prompt = PROMPTS["text"]
    # The module, its threads and the transport in use, warmed up the way the
    # big answer is taken: a stream's first run also starts a runtime thread.
    warm = session("text")
    if mode == "send":
        warm.send(prompt, history=[])
    else:
        for _ in warm.stream(prompt, history=[]):
            pass
    big = session("big-%d-%d" % (size, delta))
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base_kb = status_kb("VmRSS")
    start = time.perf_counter()
    if mode == "send":
        received = len(big.send(prompt, history=[]).text)
    else:
        received = 0
        for event in big.stream(prompt, history=[]):
            if event.event_type == "text_delta":
                received += len(event.text)
            elif event.event_type == "error":
                raise RuntimeError(event.error)
    seconds = time.perf_counter() - start
    peak_kb = status_kb("VmHWM")
    if received != size:
        raise SystemExit("the answer has %d bytes, not %d" % (received, size))
    print(json.dumps({"growth_mb": (peak_kb - base_kb) * 1024 / MB, "seconds": seconds}))


def prime(port, wire, size, delta):
    """Has the server make the big reply before it is timed (ours asks for streams with usage)."""
    path = "/big-%d-%d/v1/%s" % (size, delta, "messages" if wire == "anthropic" else "chat/completions")
    body = {"model": "demo", "stream": True, "messages": [{"role": "user", "content": "hi"}]}
    if wire == "openai":
        body["stream_options"] = {"include_usage": True}
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request) as reply:
        while reply.read(1 << 20):
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="50,100", help="answer sizes in MB (10^6 bytes), comma-separated")
    parser.add_argument("--modes", default="send,stream", help="comma-separated, of: send, stream")
    parser.add_argument("--delta", type=int, default=1000, help="bytes per streamed text delta")
    parser.add_argument("--reps", type=int, default=3, help="fresh processes per size and mode")
    parser.add_argument("--wire", choices=["openai", "anthropic"], default="openai", help="the model API")
    parser.add_argument("--child", nargs=6, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child:
        wire, mode, size, delta, port, workspace = opts.child
        child(wire, mode, int(size), int(delta), int(port), workspace)
        return
    sizes = [int(float(s) * MB) for s in opts.sizes.split(",")]
    modes = opts.modes.split(",")
    if not set(modes) <= {"send", "stream"}:
        parser.error("unknown mode in %r" % opts.modes)

    rows = []
    with tempfile.TemporaryDirectory() as workspace:
        file = os.path.join(workspace, "notes.txt")
        with open(file, "w") as f:
            f.write("notes\n")
        server = ModelServer(file)
        try:
            for size in sizes:
                prime(server.port, opts.wire, size, opts.delta)
                for mode in modes:
                    runs = []
                    for _ in range(opts.reps):
                        cmd = [sys.executable, os.path.abspath(__file__), "--child", opts.wire, mode, str(size),
                               str(opts.delta), str(server.port), workspace]
                        out = subprocess.run(cmd, capture_output=True, text=True,
                                             env=dict(os.environ, ZUV_BUILD_DIR=BUILD))
                        if out.returncode != 0:
                            raise SystemExit("%d MB %s failed:\n%s%s" % (size // MB, mode, out.stdout, out.stderr))
                        runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
                    rows.append((size, mode, runs))
        finally:
            server.close()

    print("%s wire, deltas of %d bytes; median (min-max) of %d fresh processes each" % (
        opts.wire, opts.delta, opts.reps))
    print("| answer | call | peak growth MB | growth/size (<= %g) | time s | time aim |" % AIM_GROWTH)
    print("|---|---|---:|---:|---:|---|")
    for size, mode, runs in rows:
        growth = [r["growth_mb"] for r in runs]
        seconds = [r["seconds"] for r in runs]
        share = statistics.median(growth) * MB / size
        time_aim = ""
        if size == 100 * MB:
            time_aim = "< %g s %s" % (AIM_SECONDS, "pass" if statistics.median(seconds) < AIM_SECONDS else "FAIL")
        print("| %g MB | %s | %.0f (%.0f-%.0f) | %.2f %s | %.2f (%.2f-%.2f) | %s |" % (
            size / MB, mode, statistics.median(growth), min(growth), max(growth), share,
            "pass" if share <= AIM_GROWTH else "FAIL", statistics.median(seconds), min(seconds), max(seconds),
            time_aim))


if __name__ == "__main__":
    main()
