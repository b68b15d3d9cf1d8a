#!/usr/bin/env bash
# MCP tool-call round trips against server-everything's echo tool: our client
# (bench_mcp_tool_calls) and the reference TypeScript client
# (bench/mcp_sdk_client.mjs), each over stdio (starting its own server
# process) and over streamable HTTP to one server on 127.0.0.1.
#
#   bench/mcp_tool_calls.sh [build-dir]    (needs node and tests/node installed)
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$repo/build}"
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

ZUV_NODE_DIR="$node_dir" ZUV_MCP_BENCH_URL="$url" "$build/bench_mcp_tool_calls" --benchmark_format=json >"$work/ours.json"
node "$repo/bench/mcp_sdk_client.mjs" stdio "" "$calls" >"$work/sdk_stdio.json"
node "$repo/bench/mcp_sdk_client.mjs" http "$url" "$calls" >"$work/sdk_http.json"

python3 - "$work" <<'PY'
import json, os, sys
work = sys.argv[1]
ours = {b["name"]: b for b in json.load(open(os.path.join(work, "ours.json")))["benchmarks"]}
rows = [("zuv stdio", ours["BM_McpStdioEcho/iterations:2000/real_time"]),
        ("sdk stdio", json.load(open(os.path.join(work, "sdk_stdio.json")))),
        ("zuv streamable HTTP", ours["BM_McpStreamableHttpEcho/iterations:2000/real_time"]),
        ("sdk streamable HTTP", json.load(open(os.path.join(work, "sdk_http.json"))))]
print("%-22s %12s %10s %10s %10s" % ("client", "calls/s", "p50 us", "p90 us", "p99 us"))
for name, r in rows:
    print("%-22s %12.0f %10.0f %10.0f %10.0f" % (name, r["calls_per_s"], r["p50_us"], r["p90_us"], r["p99_us"]))
PY
