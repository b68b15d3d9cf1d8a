#!/usr/bin/env python3
"""Instructions per session.send turn from Python, paired between builds.

Each build's interpreter runs under callgrind twice, with --turns A and then B
short text turns after the same set-up (a session on a `bench_turn_speed
--serve 3` model of the first build, one warm-up turn); the difference over
B - A is one turn's instructions in this process (every thread), the model
server left out. The builds take turns; the last line is the ratio of the
second build's figure over the first's.

  /usr/bin/python3 bench/send_instructions.py [--turns A,B] BUILD_DIR BUILD_DIR
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def child(turns):
    sys.path.insert(0, HERE)
    import event_stream as es  # imports zuv_code from ZUV_BUILD_DIR

    model = es.Model(3)
    try:
        with tempfile.TemporaryDirectory() as workspace:
            session = es.zuv_code.Agent.create(es.CONFIG % model.url).session(workspace)
            session.send(es.PROMPT)  # warm-up
            for _ in range(turns):
                session.send(es.PROMPT)
    finally:
        model.close()


def instructions(build, server, turns):
    with tempfile.TemporaryDirectory() as out:
        env = dict(os.environ, ZUV_BUILD_DIR=os.path.abspath(build), ZUV_SERVE=server)
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + os.path.join(out, "cg.%p"),
                        sys.executable, os.path.abspath(__file__), "--child", str(turns)],
                       env=env, check=True, capture_output=True)
        total = 0
        for name in os.listdir(out):
            with open(os.path.join(out, name)) as f:
                m = re.search(r"^summary: (\d+)", f.read(), re.M)
                total += int(m.group(1)) if m else 0
        return total


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="*")
    parser.add_argument("--turns", default="20,60", help="the two turn counts")
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child is not None:
        return child(opts.child)
    a, b = (int(t) for t in opts.turns.split(","))
    server = os.path.join(os.path.abspath(opts.builds[0]), "bench_turn_speed")
    per_turn = {}
    for build in opts.builds:
        per_turn[build] = (instructions(build, server, b) - instructions(build, server, a)) / (b - a)
        print("%-40s %12.0f instructions per send" % (build, per_turn[build]))
    if len(opts.builds) == 2:
        first, second = opts.builds
        print("second / first: %.3f" % (per_turn[second] / per_turn[first]))


if __name__ == "__main__":
    main()
