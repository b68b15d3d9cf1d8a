// An instant model server on 127.0.0.1 for the turn benchmark (bench/turn_kinds.py).
//   node bench/peers/model_server.mjs <file>
// Prints {"port": N} once it listens; the file is what the scripted tool call reads.
//
// Speaks the OpenAI chat-completions API (POST .../v1/chat/completions, a JSON reply
// or, with "stream": true, `data: {...}` chunks ending in `data: [DONE]`) and the
// Anthropic Messages API (POST .../v1/messages, a JSON reply or the event stream
// message_start ... message_stop). The first path segment names the turn kind:
//   /text/v1/...   a short text answer
//   /tool/v1/...   a call to the `read` tool of <file> while the last message is not
//                  a tool result, then the short text answer
//   /big-<bytes>-<delta>/v1/...   a text answer of <bytes> bytes, streamed in deltas of
//                  <delta> bytes (bench/peers_big_answer.py)
// Every reply is written in one go (a big one is made once and kept for the next request).
//   GET /stats -> {"requests", "request_bytes", "tool_results", "marked_results"}
// counts what came so far; "marked_results" are tool results that carry the file's first
// line, i.e. the tool really ran.
//   GET /times?from=I&to=J -> [us, ...]
// gives the server's own time for requests I..J-1 (numbered from 0 in order of arrival):
// from the parsed request head to the last byte handed to the socket, so that a client's
// cost is its wall time less these.
//   GET /requests?from=I&to=J -> [{"path", "headers": [name, value, ...], "body"}, ...]
// gives requests I..J-1 as they came, of the last few kept (so a bare client can post
// again what another client sent).
import fs from "node:fs";
import http from "node:http";

const file = process.argv[2];
if (!file) {
  console.error("usage: node model_server.mjs <file>");
  process.exit(2);
}
const marker = fs.readFileSync(file, "utf8").split("\n")[0];
const ANSWER = "Hello! The workspace is ready.";
const TOOL = "read";
const stats = { requests: 0, request_bytes: 0, tool_results: 0, marked_results: 0 };
const times = [];  // the server's microseconds per request
const KEPT = 16;
const kept = new Map();  // request number -> {path, headers, body}, the last KEPT only
let callCount = 0;

const sse = (data, event) => (event ? `event: ${event}\n` : "") + `data: ${JSON.stringify(data)}\n\n`;

// The text of the last message's tool result, or null when the last message is not one.
function openaiToolResult(body) {
  const last = body.messages?.[body.messages.length - 1];
  if (!last || last.role !== "tool") return null;
  return typeof last.content === "string" ? last.content : JSON.stringify(last.content);
}

function anthropicToolResult(body) {
  const last = body.messages?.[body.messages.length - 1];
  if (!last || last.role !== "user" || !Array.isArray(last.content)) return null;
  const results = last.content.filter((b) => b && b.type === "tool_result");
  return results.length ? JSON.stringify(results) : null;
}

function openaiWhole(call, text) {
  const message = call
    ? { role: "assistant", content: null, tool_calls: [{ id: call.id, type: "function",
        function: { name: TOOL, arguments: call.arguments } }], refusal: null }
    : { role: "assistant", content: text, refusal: null };
  return JSON.stringify({
    id: "chatcmpl-bench", object: "chat.completion", created: 1, model: "demo",
    choices: [{ index: 0, message, logprobs: null, finish_reason: call ? "tool_calls" : "stop" }],
    usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 },
  });
}

function openaiStream(call, withUsage, pieces) {
  const chunk = (delta, finish = null) => sse({
    id: "chatcmpl-bench", object: "chat.completion.chunk", created: 1, model: "demo",
    choices: [{ index: 0, delta, logprobs: null, finish_reason: finish }],
  });
  let out = chunk({ role: "assistant", content: call ? null : "" });
  if (call) {
    out += chunk({ tool_calls: [{ index: 0, id: call.id, type: "function", function: { name: TOOL, arguments: "" } }] });
    out += chunk({ tool_calls: [{ index: 0, function: { arguments: call.arguments } }] });
  } else {
    for (const piece of pieces) out += chunk({ content: piece });
  }
  out += chunk({}, call ? "tool_calls" : "stop");
  if (withUsage) {
    out += sse({ id: "chatcmpl-bench", object: "chat.completion.chunk", created: 1, model: "demo", choices: [],
      usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } });
  }
  return out + "data: [DONE]\n\n";
}

function anthropicWhole(call, text) {
  const content = call ? [{ type: "tool_use", id: call.id, name: TOOL, input: call.input }]
    : [{ type: "text", text }];
  return JSON.stringify({
    id: "msg_bench", type: "message", role: "assistant", model: "demo", content,
    stop_reason: call ? "tool_use" : "end_turn", stop_sequence: null,
    usage: { input_tokens: 10, output_tokens: 5 },
  });
}

function anthropicStream(call, pieces) {
  let out = sse({ type: "message_start", message: { id: "msg_bench", type: "message", role: "assistant",
    content: [], model: "demo", stop_reason: null, stop_sequence: null,
    usage: { input_tokens: 10, output_tokens: 1 } } }, "message_start");
  if (call) {
    out += sse({ type: "content_block_start", index: 0,
      content_block: { type: "tool_use", id: call.id, name: TOOL, input: {} } }, "content_block_start");
    out += sse({ type: "content_block_delta", index: 0,
      delta: { type: "input_json_delta", partial_json: call.arguments } }, "content_block_delta");
  } else {
    out += sse({ type: "content_block_start", index: 0, content_block: { type: "text", text: "" } },
      "content_block_start");
    for (const piece of pieces) {
      out += sse({ type: "content_block_delta", index: 0, delta: { type: "text_delta", text: piece } },
        "content_block_delta");
    }
  }
  out += sse({ type: "content_block_stop", index: 0 }, "content_block_stop");
  out += sse({ type: "message_delta", delta: { stop_reason: call ? "tool_use" : "end_turn", stop_sequence: null },
    usage: { output_tokens: 5 } }, "message_delta");
  return out + sse({ type: "message_stop" }, "message_stop");
}

// The text deltas of a big answer: <bytes> of "xx...x " in pieces of <delta> bytes.
function bigPieces(kind) {
  const [, bytes, delta] = kind.split("-").map(Number);
  const piece = "x".repeat(delta - 1) + " ";
  const pieces = new Array(Math.floor(bytes / delta)).fill(piece);
  if (bytes % delta) pieces.push(piece.slice(delta - bytes % delta));
  return pieces;
}

let bigReply = { key: null, body: null };

// The body of a reply with no tool call and the given text deltas.
function textBody(anthropic, streamed, withUsage, pieces) {
  if (!streamed) return anthropic ? anthropicWhole(null, pieces.join("")) : openaiWhole(null, pieces.join(""));
  return anthropic ? anthropicStream(null, pieces) : openaiStream(null, withUsage, pieces);
}

function answer(req, res, raw) {
  const [, kind, ...rest] = req.url.split("?")[0].split("/");
  const route = "/" + rest.join("/");
  const anthropic = route === "/v1/messages";
  if (!anthropic && route !== "/v1/chat/completions") {
    res.writeHead(404, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ error: { message: "no route " + req.url } }));
    return;
  }
  const body = JSON.parse(raw);
  const result = anthropic ? anthropicToolResult(body) : openaiToolResult(body);
  if (result !== null) {
    stats.tool_results++;
    if (result.includes(marker)) stats.marked_results++;
  }
  let call = null;
  if (kind === "tool" && result === null) {
    const input = { file_path: file };
    call = { id: (anthropic ? "toolu_" : "call_") + ++callCount, input, arguments: JSON.stringify(input) };
  }
  const withUsage = body.stream_options?.include_usage === true;
  let text;
  if (kind.startsWith("big-")) {
    const key = [kind, anthropic, !!body.stream, withUsage].join(" ");
    if (bigReply.key !== key) {
      bigReply = { key: null, body: null };  // the old body can go before the new one is made
      bigReply = { key, body: Buffer.from(textBody(anthropic, body.stream, withUsage, bigPieces(kind))) };
    }
    text = bigReply.body;
  } else if (!body.stream) {
    text = anthropic ? anthropicWhole(call, ANSWER) : openaiWhole(call, ANSWER);
  } else {
    text = anthropic ? anthropicStream(call, [ANSWER]) : openaiStream(call, withUsage, [ANSWER]);
  }
  if (!body.stream) {
    res.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
    res.end(text);
    return;
  }
  // No Content-Length: the stream goes out chunked, as the services send it.
  res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
  res.cork();
  res.write(text);
  res.end();
}

const server = http.createServer({ noDelay: true }, (req, res) => {
  if (req.method === "GET") {
    const url = new URL(req.url, "http://127.0.0.1");
    const from = Number(url.searchParams.get("from")), to = Number(url.searchParams.get("to"));
    let figures = stats;
    if (url.pathname === "/times") figures = times.slice(from, to);
    if (url.pathname === "/requests") {
      figures = [];
      for (let i = from; i < to; i++) figures.push(kept.get(i) ?? null);
    }
    const text = JSON.stringify(figures);
    res.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
    res.end(text);
    return;
  }
  const start = process.hrtime.bigint();
  const index = stats.requests++;
  times[index] = 0;
  const parts = [];
  req.on("data", (part) => parts.push(part));
  req.on("end", () => {
    const raw = Buffer.concat(parts);
    stats.request_bytes += raw.length;
    kept.set(index, { path: req.url, headers: req.rawHeaders, body: raw.toString("utf8") });
    kept.delete(index - KEPT);
    try {
      answer(req, res, raw.toString("utf8"));
    } catch (err) {
      res.writeHead(400, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ error: { message: String(err) } }));
    }
    times[index] = Number(process.hrtime.bigint() - start) / 1000;
  });
});
server.keepAliveTimeout = 60_000;
server.listen(0, "127.0.0.1", () => {
  console.log(JSON.stringify({ port: server.address().port }));
});
process.stdin.on("end", () => process.exit(0));  // the parent closing our stdin ends us
process.stdin.resume();
