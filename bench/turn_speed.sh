#!/usr/bin/env bash
# The turn-speed figures in one go: the native costs above the libcurl floor,
# deltas per second and the memory of a 50 MB answer (bench_turn_speed), then
# the Python EventStream beside plain Python (event_stream.py).
#
#   bench/turn_speed.sh [build-dir]    (targets bench_turn_speed and zuv_code built)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build}"
"$build/bench_turn_speed"
ZUV_BUILD_DIR="$build" /usr/bin/python3 "$repo/bench/event_stream.py"
