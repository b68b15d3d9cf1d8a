#!/usr/bin/env python3
"""What an idle session costs: memory (RSS) and descriptors per session.

Opens N sessions on one agent against the loopback model server (in another
process, so its sockets and threads do not count), then reports per session
the growth of the resident set and of the open descriptors: after opening,
after each has answered one prompt (idle between prompts), and the thread
count, which must not grow with the sessions.

Run with Debian's interpreter against a build directory:
  ZUV_BUILD_DIR=build /usr/bin/python3 bench/idle_sessions.py [--sessions N]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZUV_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

from fixtures.model_server import ModelServer  # noqa: E402

CHILD = r'''
import json, os, sys
import zuv_code

def rss_kb():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))

def fds():
    return len(os.listdir("/proc/self/fd"))

config, workspace, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
agent = zuv_code.Agent.create(config)
agent.session(workspace).send("warm up")  # one-off set-up (runtime, pools) out of the figures
base_rss, base_fds = rss_kb(), fds()
sessions = [agent.session(workspace) for _ in range(n)]
opened_rss, opened_fds = rss_kb(), fds()
for s in sessions:
    s.send("hello")
sent_rss, sent_fds = rss_kb(), fds()
print(json.dumps({"opened_kb": (opened_rss - base_rss) / n, "opened_fds": (opened_fds - base_fds) / n,
                  "sent_kb": (sent_rss - base_rss) / n, "sent_fds": (sent_fds - base_fds) / n,
                  "threads": len(os.listdir("/proc/self/task"))}))
'''


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sessions", type=int, default=2000)
    args = parser.parse_args()
    with ModelServer() as server, tempfile.TemporaryDirectory() as workspace:
        config = ('default_model = "openai/demo"\nproviders {\n  name = "openai"\n  api_key = "sk-bench"\n'
                  '  base_url = "%s"\n  models { id = "demo" }\n}\n' % server.url)
        env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
        out = subprocess.run([sys.executable, "-c", CHILD, config, workspace, str(args.sessions)], env=env,
                             check=True, capture_output=True, text=True).stdout
    r = json.loads(out)
    print("%d idle sessions:" % args.sessions)
    print("  opened:           %6.1f KB RSS and %.2f descriptors per session" % (r["opened_kb"], r["opened_fds"]))
    print("  after one prompt: %6.1f KB RSS and %.2f descriptors per session" % (r["sent_kb"], r["sent_fds"]))
    print("  threads in the process: %d" % r["threads"])


if __name__ == "__main__":
    main()
