#!/usr/bin/env bash
# N streamed requests awaited at once (N = 1,000, 5,000 and 10,000) against a model
# that answers each after 2 s: the platform's HTTP awaitables on the runtime's
# workers (bench_http_waits) beside Node's plain fetch sending the same N at
# once, in the same run, against the same server. Prints the wall times, their
# ratio, the peak thread count and the memory and descriptors per waiting request.
#
#   bench/http_waits.sh [build-dir]    (target bench_http_waits built)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build}"
# Each waiting request holds a descriptor (its socket), and the server one
# more: room for 10,000 of them on either side.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY

out=$(mktemp)
node "$repo/tests/node/slow_model.mjs" 2000 >"$out" &
server=$!
trap 'kill $server 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q port "$out" && break; sleep 0.1; done
port=$(sed 's/[^0-9]//g' "$out")
url="http://127.0.0.1:$port"

for n in ${ZUV_BENCH_N:-1000 5000 10000}; do
  fetch=$(node "$repo/bench/peers/fetch_burst.mjs" "$n" "$url")
  ours=$(ZUV_SLOW_MODEL_URL="$url" "$build/bench_http_waits" --benchmark_filter="BM_AwaitedStreams/$n/" \
    --benchmark_format=json 2>/dev/null || true)
  /usr/bin/python3 - "$n" "$fetch" "$ours" <<'PY' || echo "N=$n: the awaitables' run failed (descriptor limit $(ulimit -n))"
import json, sys
n, fetch, ours = int(sys.argv[1]), json.loads(sys.argv[2]), json.loads(sys.argv[3])["benchmarks"][0]
wall = ours["real_time"]
print(f"N={n}: awaitables {wall:.0f} ms ({int(ours['ok'])} ok), node fetch {fetch['wall_ms']} ms ({fetch['ok']} ok), "
      f"ratio {wall / fetch['wall_ms']:.2f}; peak threads {int(ours['peak_threads'])} "
      f"(workers {int(ours['workers'])}); {ours['kb_per_wait']:.1f} KB and {ours['fds_per_wait']:.2f} descriptors "
      f"per waiting request")
PY
done
