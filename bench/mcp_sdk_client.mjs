// The reference TypeScript client (tests/node) calling server-everything's
// echo tool one call at a time, as bench/mcp_tool_calls.cpp does.
//   node bench/mcp_sdk_client.mjs stdio|http [url] [calls]
// Prints {"calls_per_s", "p50_us", "p90_us", "p99_us"} as JSON.
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const nodeDir = process.env.ZUV_NODE_DIR || path.join(here, "..", "tests", "node");
const mods = path.join(nodeDir, "node_modules", "@modelcontextprotocol");
const load = (rel) => import(pathToFileURL(path.join(mods, rel)).href);

const [mode, url, callsArg] = process.argv.slice(2);
const calls = Number(callsArg || 2000);
const { Client } = await load("sdk/dist/esm/client/index.js");
let transport;
if (mode === "stdio") {
  const { StdioClientTransport } = await load("sdk/dist/esm/client/stdio.js");
  transport = new StdioClientTransport({
    command: "/usr/bin/node",
    args: [path.join(mods, "server-everything", "dist", "index.js"), "stdio"],
    stderr: "ignore",
  });
} else {
  const { StreamableHTTPClientTransport } = await load("sdk/dist/esm/client/streamableHttp.js");
  transport = new StreamableHTTPClientTransport(new URL(url));
}
const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(transport);
const args = { name: "echo", arguments: { message: "benchmark payload" } };
for (let i = 0; i < 50; i++) await client.callTool(args);

const micros = [];
const t0 = process.hrtime.bigint();
for (let i = 0; i < calls; i++) {
  const s = process.hrtime.bigint();
  await client.callTool(args);
  micros.push(Number(process.hrtime.bigint() - s) / 1000);
}
const total = Number(process.hrtime.bigint() - t0) / 1e9;
micros.sort((a, b) => a - b);
const pct = (p) => micros[Math.min(micros.length - 1, Math.floor(p * micros.length))];
console.log(JSON.stringify({ calls_per_s: calls / total, p50_us: pct(0.5), p90_us: pct(0.9), p99_us: pct(0.99) }));
if (mode !== "stdio") await transport.terminateSession().catch(() => {});
await client.close();
