#!/usr/bin/env bash
# MCP tool-call round trips against server-everything's echo tool: our client
# (bench_mcp_tool_calls), the floor under any client (fixed lines on the
# server's pipes) and the reference TypeScript client
# (bench/mcp_sdk_client.mjs), each over stdio (starting its own server
# process) and over streamable HTTP to one server on 127.0.0.1; then the same
# echo call from Python, through Session.tool and through a model's tool call
# (bench/mcp_tool_calls.py). Every round runs them all, one after another;
# the table shows each round and the median of the rounds' p50s.
#
#   bench/mcp_tool_calls.sh [build-dir] [rounds]    (needs node and tests/node installed)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build}"
rounds="${2:-3}"
node_dir="$repo/tests/node"
calls=2000
[ -d "$node_dir/node_modules/@modelcontextprotocol/sdk" ] || { echo "run scripts/install first (npm packages in tests/node)"; exit 1; }

work="$(mktemp -d)"
trap 'kill "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
PORT=0 ZUV_LISTEN_PORT_FILE="$work/port" node --import "$node_dir/loopback.mjs" \
  "$node_dir/node_modules/@modelcontextprotocol/server-everything/dist/index.js" streamableHttp >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 300); do [ -s "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")/mcp"

for r in $(seq "$rounds"); do
  ZUV_NODE_DIR="$node_dir" ZUV_MCP_BENCH_URL="$url" "$build/bench_mcp_tool_calls" --benchmark_format=json \
    >"$work/ours.$r.json" 2>/dev/null
  node "$repo/bench/mcp_sdk_client.mjs" stdio "" "$calls" >"$work/sdk_stdio.$r.json"
  node "$repo/bench/mcp_sdk_client.mjs" http "$url" "$calls" >"$work/sdk_http.$r.json"
  ZUV_NODE_DIR="$node_dir" ZUV_BUILD_DIR="$build" /usr/bin/python3 "$repo/bench/mcp_tool_calls.py" --calls "$calls" --no-sdk \
    >"$work/python.$r.json" 2>/dev/null
done

python3 - "$work" "$rounds" <<'PY'
import json, os, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
def load(name):
    return json.load(open(os.path.join(work, name)))
table = {}
for r in range(1, rounds + 1):
    ours = {b["name"]: b for b in load("ours.%d.json" % r)["benchmarks"]}
    rows = [("zuv stdio", ours["BM_McpStdioEcho/0/iterations:2000/real_time"]),
            ("floor stdio (no client)", ours["BM_McpStdioEchoFloor/0/iterations:2000/real_time"]),
            ("sdk stdio", load("sdk_stdio.%d.json" % r)),
            ("zuv streamable HTTP", ours["BM_McpStreamableHttpEcho/iterations:2000/real_time"]),
            ("sdk streamable HTTP", load("sdk_http.%d.json" % r))]
    for line in open(os.path.join(work, "python.%d.json" % r)):
        if not line.startswith("{"):
            break  # the table after the rounds
        p = json.loads(line)
        if "p50_us" in p:  # the other line counts context switches
            rows.append(("python " + p["name"], p))
    for name, row in rows:
        table.setdefault(name, []).append((row["p50_us"], row["p90_us"]))
print("%-36s %s" % ("p50 / p90 us", "  ".join("round %-9d" % r for r in range(1, rounds + 1)) + "  median p50"))
for name, cells in table.items():
    print("%-36s %s  %10.0f" % (name, "  ".join("%6.0f/%-7.0f" % c for c in cells),
                                 statistics.median(c[0] for c in cells)))
sdk = table["sdk stdio"]
for name in ("zuv stdio", "python session.tool echo"):
    print("%s / sdk stdio, p50 per round: %s" % (name, " ".join(
        "%.2f" % (a[0] / b[0]) for a, b in zip(table[name], sdk))))
PY
