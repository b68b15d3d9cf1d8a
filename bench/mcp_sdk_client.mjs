// The reference TypeScript client (tests/node) calling server-everything's
// echo tool one call at a time, as bench/mcp_tool_calls.cpp does.
//   node bench/mcp_sdk_client.mjs stdio|http [url] [calls] [--spacing-ms X[,Y...]] [--server-cpus LIST]
//       [--warmup N] [--serve]
// Prints {"calls_per_s", "p50_us", "p90_us", "p99_us"} as JSON, back to back;
// with --spacing-ms one such line per pause ("spacing_ms" beside it), each
// call made after the thread has slept that long, as bench/mcp_tool_calls.py
// spaces its own calls (a blocking sleep, sub-millisecond exact, not a timer
// of the event loop). --server-cpus pins the stdio server with taskset.
// --warmup: calls made first and not measured (default 5000: the client's
// and the server's JavaScript take a few thousand calls to reach full speed,
// and answer two to three times slower until then).
// --serve: once connected prints "ready", then for each line "COUNT PAUSE_MS"
// on standard input makes that many calls and prints {"micros": [...]}, so a
// driver can alternate blocks of these calls with its own.
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const nodeDir = process.env.ZUV_NODE_DIR || path.join(here, "..", "tests", "node");
const mods = path.join(nodeDir, "node_modules", "@modelcontextprotocol");
const load = (rel) => import(pathToFileURL(path.join(mods, rel)).href);

const argv = process.argv.slice(2);
let spacings = [];
const at = argv.indexOf("--spacing-ms");
if (at >= 0) spacings = argv.splice(at, 2)[1].split(",").map(Number);
const cpusAt = argv.indexOf("--server-cpus");
const pin = cpusAt >= 0 ? ["-c", argv.splice(cpusAt, 2)[1]] : null;
const warmAt = argv.indexOf("--warmup");
const warmup = warmAt >= 0 ? Number(argv.splice(warmAt, 2)[1]) : 5000;
const serveAt = argv.indexOf("--serve");
const serve = serveAt >= 0 && argv.splice(serveAt, 1).length > 0;
const [mode, url, callsArg] = argv;
const calls = Number(callsArg || 2000);
const { Client } = await load("sdk/dist/esm/client/index.js");
let transport;
if (mode === "stdio") {
  const { StdioClientTransport } = await load("sdk/dist/esm/client/stdio.js");
  const server = ["/usr/bin/node", path.join(mods, "server-everything", "dist", "index.js"), "stdio"];
  const command = pin ? ["/usr/bin/taskset", ...pin, ...server] : server;
  transport = new StdioClientTransport({
    command: command[0],
    args: command.slice(1),
    stderr: "ignore",
  });
} else {
  const { StreamableHTTPClientTransport } = await load("sdk/dist/esm/client/streamableHttp.js");
  transport = new StreamableHTTPClientTransport(new URL(url));
}
const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(transport);
const args = { name: "echo", arguments: { message: "benchmark payload" } };
for (let i = 0; i < warmup; i++) await client.callTool(args);

const sleeper = new Int32Array(new SharedArrayBuffer(4));
const pause = (ms) => Atomics.wait(sleeper, 0, 0, ms);
const pct = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];

async function timedCalls(count, spacingMs) {
  const micros = [];
  for (let i = 0; i < count; i++) {
    if (spacingMs) pause(spacingMs);
    const s = process.hrtime.bigint();
    await client.callTool(args);
    micros.push(Number(process.hrtime.bigint() - s) / 1000);
  }
  return micros;
}

async function measure(count, spacingMs) {
  const t0 = process.hrtime.bigint();
  const micros = await timedCalls(count, spacingMs);
  const total = Number(process.hrtime.bigint() - t0) / 1e9;
  micros.sort((a, b) => a - b);
  return { calls_per_s: count / total, p50_us: pct(micros, 0.5), p90_us: pct(micros, 0.9), p99_us: pct(micros, 0.99) };
}

if (serve) {
  const { createInterface } = await import("node:readline");
  console.log("ready");
  for await (const line of createInterface({ input: process.stdin })) {
    const [count, spacingMs] = line.trim().split(/\s+/).map(Number);
    console.log(JSON.stringify({ micros: await timedCalls(count, spacingMs) }));
  }
} else {
  if (spacings.length === 0) console.log(JSON.stringify(await measure(calls, 0)));
  for (const ms of spacings)
    console.log(JSON.stringify({ spacing_ms: ms, ...(await measure(ms ? Math.max(1, calls >> 2) : calls, ms)) }));
}
if (mode !== "stdio") await transport.terminateSession().catch(() => {});
await client.close();
