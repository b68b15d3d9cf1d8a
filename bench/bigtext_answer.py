#!/usr/bin/env python3
"""Peak memory and wall time of one long text answer through Python.

A loopback model (a child process of its own, so that its memory is not
counted) answers with SIZE MB of text, as one JSON answer or as an event
stream, in the Messages or the chat-completions wire format. Each call runs in
a fresh child process that reads the peak RSS (ru_maxrss) before and after:
the growth over the answer's size is the figure.

  ZUV_BUILD_DIR=build /usr/bin/python3 bench/bigtext_answer.py [--sizes 50,100] [--rounds N]
                                                               [--providers anthropic,openai]
"""
import argparse
import http.client
import http.server
import json
import os
import resource
import socketserver
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZUV_BUILD_DIR", os.path.join(ROOT, "build"))

PIECE = "x" * 999 + " "
# A prompt the keyword detection settles alone, so a send makes no side call.
PROMPT = "find the answer"

CONFIG = {
    "anthropic": """
default_model = "anthropic/claude-bench"
providers {
  name = "anthropic"
  api_key = "sk-bench"
  base_url = "%s"
  models { id = "claude-bench" }
}
""",
    "openai": """
default_model = "openai/gpt-bench"
providers {
  name = "openai"
  api_key = "sk-bench"
  base_url = "%s/v1"
  models { id = "gpt-bench" }
}
""",
}


def sse(event, data):
    head = "event: %s\n" % event if event else ""
    return "%sdata: %s\n\n" % (head, json.dumps(data, separators=(",", ":")))


def anthropic_answer(deltas, stream):
    if not stream:
        return json.dumps({"id": "msg_1", "type": "message", "role": "assistant", "model": "claude-bench",
                           "content": [{"type": "text", "text": PIECE * deltas}], "stop_reason": "end_turn",
                           "usage": {"input_tokens": 10, "output_tokens": 5}}, separators=(",", ":"))
    delta = sse("content_block_delta", {"type": "content_block_delta", "index": 0,
                                        "delta": {"type": "text_delta", "text": PIECE}})
    return "".join([
        sse("message_start", {"type": "message_start", "message": {
            "id": "msg_1", "type": "message", "role": "assistant", "content": [], "model": "claude-bench",
            "usage": {"input_tokens": 10, "output_tokens": 1}}}),
        sse("content_block_start", {"type": "content_block_start", "index": 0,
                                    "content_block": {"type": "text", "text": ""}}),
        delta * deltas,
        sse("content_block_stop", {"type": "content_block_stop", "index": 0}),
        sse("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                              "usage": {"output_tokens": 5}}),
        sse("message_stop", {"type": "message_stop"}),
    ])


def openai_answer(deltas, stream):
    usage = {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}
    if not stream:
        return json.dumps({"id": "c1", "object": "chat.completion", "model": "gpt-bench",
                           "choices": [{"index": 0, "message": {"role": "assistant", "content": PIECE * deltas},
                                        "finish_reason": "stop"}], "usage": usage}, separators=(",", ":"))
    def chunk(delta, finish=None):
        return sse(None, {"id": "c1", "object": "chat.completion.chunk", "created": 1, "model": "gpt-bench",
                          "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]})
    return "".join([chunk({"role": "assistant", "content": ""}), chunk({"content": PIECE}) * deltas,
                    chunk({}, "stop"), sse(None, {"id": "c1", "choices": [], "usage": usage}), "data: [DONE]\n\n"])


def serve(deltas):
    """The model: answers every request with `deltas` pieces, as it asks."""
    cache = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            stream = b'"stream":true' in body
            openai = "chat/completions" in self.path
            key = (openai, stream)
            if key not in cache:
                cache.clear()  # one answer held at a time
                cache[key] = (openai_answer if openai else anthropic_answer)(deltas, stream).encode()
            reply = cache[key]
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream" if stream else "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def prime(port, provider):
    """Has the model make its answer before the timed call asks for it (a
    session asks for an event stream for send() too)."""
    conn = http.client.HTTPConnection("127.0.0.1", port)
    path = "/v1/chat/completions" if provider == "openai" else "/v1/messages"
    conn.request("POST", path, '{"stream":true}', {"content-type": "application/json"})
    conn.getresponse().read()
    conn.close()


def peak_kb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def restart_peak_kb():
    """Starts the peak afresh from the present RSS (so that a passing peak of
    the set-up does not hide part of the call's) and gives that RSS."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    except OSError:
        return peak_kb()


def measure(provider, url, mode, deltas):
    """One call in this process; prints the peak RSS growth (kB) and the seconds."""
    sys.path.insert(0, os.path.join(BUILD, "python"))
    import zuv_code
    with tempfile.TemporaryDirectory() as workspace:
        session = zuv_code.Agent.create(CONFIG[provider] % url).session(workspace)
        base = restart_peak_kb()
        start = time.perf_counter()
        if mode == "send":
            text = session.send(PROMPT).text
        else:
            text = None
            for event in session.stream(PROMPT):
                if event.event_type == "end":
                    text = event.text
        seconds = time.perf_counter() - start
        grown = peak_kb() - base
        assert text is not None and len(text) == deltas * len(PIECE), (len(text or ""), deltas * len(PIECE))
        print(grown, seconds)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--sizes", default="50,100", help="answer sizes in MB")
    parser.add_argument("--rounds", type=int, default=3, help="fresh processes per figure (median shown)")
    parser.add_argument("--providers", default="anthropic,openai")
    parser.add_argument("--serve", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--measure", nargs=4, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.serve is not None:
        return serve(opts.serve)
    if opts.measure:
        provider, url, mode, deltas = opts.measure
        return measure(provider, url, mode, int(deltas))

    for size in (int(s) for s in opts.sizes.split(",")):
        deltas = size * 1000 * 1000 // len(PIECE)
        model = subprocess.Popen([sys.executable, __file__, "--serve", str(deltas)], stdout=subprocess.PIPE, text=True)
        try:
            port = int(model.stdout.readline())
            url = "http://127.0.0.1:%d" % port
            for provider in opts.providers.split(","):
                for mode in ("send", "stream"):
                    runs = []
                    prime(port, provider)
                    for _ in range(opts.rounds):
                        out = subprocess.run([sys.executable, __file__, "--measure", provider, url, mode, str(deltas)],
                                             check=True, capture_output=True, text=True).stdout.split()
                        runs.append((int(out[0]) * 1024 / (deltas * len(PIECE)), float(out[1])))
                    ratio = statistics.median(r for r, _ in runs)
                    secs = statistics.median(s for _, s in runs)
                    print("%3d MB answer, %-9s %-6s peak RSS growth %.2fx its size, %.2f s (median of %d)"
                          % (size, provider, mode, ratio, secs, opts.rounds), flush=True)
        finally:
            model.kill()
            model.wait()


if __name__ == "__main__":
    sys.exit(main())
