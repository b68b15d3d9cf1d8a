// An MCP server on the official SDK whose behaviour is legal but awkward for
// a client. Started as `node awkward_server.mjs stdio` or, under the
// loopback preload, `node awkward_server.mjs http 400|404` (port from PORT).
//
// Its tools come in pages of two (tools/list follows `nextCursor`):
//   ping_twice     pings the client twice and asks it for its roots while
//                  the call is pending; answers with what it got back
//   echo           its arguments as text
//   bare           no inputSchema at all
//   exit_mid_call  the process exits (code 3) before it answers
//   slow           answers after `ms` milliseconds
//
// Over HTTP each client gets a session; a request naming a session the
// server does not know is refused with 400 "Bad Request: No valid session ID
// provided" or with 404 "Session not found", as the second argument says. A
// restarted server knows no session.
import http from "node:http";
import { randomUUID } from "node:crypto";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import {
  CallToolRequestSchema,
  EmptyResultSchema,
  ListRootsResultSchema,
  ListToolsRequestSchema,
  isInitializeRequest,
} from "@modelcontextprotocol/sdk/types.js";

const object = { type: "object", properties: {} };
const TOOLS = [
  { name: "ping_twice", description: "Pings the client twice", inputSchema: object },
  { name: "echo", description: "Echoes its arguments", inputSchema: { type: "object", properties: { text: { type: "string" } } } },
  { name: "bare", description: "Has no input schema" },
  { name: "exit_mid_call", description: "Exits before it answers", inputSchema: object },
  { name: "slow", description: "Answers late", inputSchema: { type: "object", properties: { ms: { type: "number" } } } },
];
const PAGE = 2;

function text(t) {
  return { content: [{ type: "text", text: t }] };
}

function makeServer() {
  const server = new Server({ name: "awkward", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async (request) => {
    const start = Number(request.params?.cursor ?? 0);
    const next = start + PAGE;
    const page = { tools: TOOLS.slice(start, next) };
    if (next < TOOLS.length) page.nextCursor = String(next);
    return page;
  });
  server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
    const args = request.params.arguments ?? {};
    switch (request.params.name) {
      case "ping_twice": {
        // Sent as part of this call: over HTTP on the call's own event stream.
        await extra.sendRequest({ method: "ping" }, EmptyResultSchema);
        await extra.sendRequest({ method: "ping" }, EmptyResultSchema);
        let roots;
        try {
          await extra.sendRequest({ method: "roots/list" }, ListRootsResultSchema);
          roots = "answered";
        } catch (e) {
          roots = `refused (${e.code})`;
        }
        return text(`pinged twice; roots/list ${roots}`);
      }
      case "echo":
        return text(JSON.stringify(args));
      case "bare":
        return text("bare ran");
      case "exit_mid_call":
        process.exit(3);
      case "slow":
        await new Promise((resolve) => setTimeout(resolve, Number(args.ms ?? 1000)));
        return text("late");
      default:
        throw new Error(`no tool ${request.params.name}`);
    }
  });
  return server;
}

async function readJson(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = Buffer.concat(chunks).toString("utf8");
  return body ? JSON.parse(body) : undefined;
}

function serveHttp(unknownStatus) {
  const sessions = new Map();
  const httpServer = http.createServer(async (req, res) => {
    const id = req.headers["mcp-session-id"];
    const body = req.method === "POST" ? await readJson(req) : undefined;
    let transport = id ? sessions.get(id) : undefined;
    if (!transport && !id && req.method === "POST" && isInitializeRequest(body)) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (sid) => sessions.set(sid, transport),
      });
      await makeServer().connect(transport);
    }
    if (!transport) {
      const message = unknownStatus === 404 ? "Session not found" : "Bad Request: No valid session ID provided";
      res.writeHead(unknownStatus, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32000, message }, id: null }));
      return;
    }
    await transport.handleRequest(req, res, body);
  });
  httpServer.listen(Number(process.env.PORT ?? 0));
}

const [mode, status] = process.argv.slice(2);
if (mode === "http") {
  serveHttp(Number(status ?? 400));
} else {
  await makeServer().connect(new StdioServerTransport());
}
