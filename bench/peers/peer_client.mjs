// One Node peer running turns against bench/peers/model_server.mjs.
//   node bench/peers/peer_client.mjs <client> <kind> <streamed 0|1> <turns> <warmup> <port> <file>
//   client: fetch (the requests done by hand) | agents (@openai/agents) | ai (Vercel ai)
//   kind:   text | tool (the server asks for `read` of <file>, the client runs it and
//           sends the result back; the follow-up answer is the text)
// Each turn is a fresh conversation with the `read` tool on offer. After <warmup>
// turns it times <turns> turns and prints {"client_us", "wall_us", "server_us",
// "requests", "marked_results"} as JSON: per-turn means, client = wall - server.
import fs from "node:fs";

process.env.OPENAI_AGENTS_DISABLE_TRACING = "1";  // no exporter, nothing leaves the machine

const [client, kind, streamedArg, turnsArg, warmupArg, port, file] = process.argv.slice(2);
const streamed = streamedArg === "1";
const turns = Number(turnsArg);
const warmup = Number(warmupArg);
const origin = `http://127.0.0.1:${port}`;
const baseURL = `${origin}/${kind}/v1`;
const PROMPT = kind === "tool" ? "Look for the notes and read them to me." : "Review this greeting and answer it.";  // as bench/turn_kinds.py
const DESCRIPTION = "Reads a file from the local filesystem.";
const readFile = (filePath) => fs.readFileSync(filePath, "utf8");

// ---- plain fetch: the chat-completions requests by hand ----

const TOOLS = [{ type: "function", function: { name: "read", description: DESCRIPTION,
  parameters: { type: "object", properties: { file_path: { type: "string" } }, required: ["file_path"],
    additionalProperties: false } } }];

// The text and tool calls of one streamed reply, parsed from its SSE frames.
async function readStream(response) {
  const decoder = new TextDecoder();
  let buffered = "";
  let content = "";
  const calls = [];
  const frame = (line) => {
    if (!line.startsWith("data: ")) return;
    const data = line.slice(6);
    if (data === "[DONE]") return;
    const chunk = JSON.parse(data);
    const delta = chunk.choices?.[0]?.delta;
    if (!delta) return;
    if (delta.content) content += delta.content;
    for (const part of delta.tool_calls ?? []) {
      const call = calls[part.index] ??= { id: "", name: "", arguments: "" };
      if (part.id) call.id = part.id;
      if (part.function?.name) call.name += part.function.name;
      if (part.function?.arguments) call.arguments += part.function.arguments;
    }
  };
  for await (const bytes of response.body) {
    buffered += decoder.decode(bytes, { stream: true });
    let end;
    while ((end = buffered.indexOf("\n\n")) >= 0) {
      for (const line of buffered.slice(0, end).split("\n")) frame(line);
      buffered = buffered.slice(end + 2);
    }
  }
  return { content, calls };
}

async function complete(messages) {
  const response = await fetch(`${baseURL}/chat/completions`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: "Bearer sk-bench" },
    body: JSON.stringify({ model: "demo", messages, tools: TOOLS, stream: streamed }),
  });
  if (!response.ok) throw new Error(`HTTP ${response.status}: ${await response.text()}`);
  if (streamed) return readStream(response);
  const message = (await response.json()).choices[0].message;
  return { content: message.content ?? "",
    calls: (message.tool_calls ?? []).map((c) => ({ id: c.id, name: c.function.name, arguments: c.function.arguments })) };
}

async function fetchTurn() {
  const messages = [{ role: "user", content: PROMPT }];
  for (;;) {
    const reply = await complete(messages);
    if (!reply.calls.length) return reply.content;
    messages.push({ role: "assistant", content: reply.content || null, tool_calls: reply.calls.map((c) => (
      { id: c.id, type: "function", function: { name: c.name, arguments: c.arguments } })) });
    for (const call of reply.calls) {
      messages.push({ role: "tool", tool_call_id: call.id, content: readFile(JSON.parse(call.arguments).file_path) });
    }
  }
}

// ---- @openai/agents: Agent + run over the chat-completions model ----

async function agentsTurn() {
  const { Agent, run, tool, setTracingDisabled, OpenAIChatCompletionsModel } = await import("@openai/agents");
  const { default: OpenAI } = await import("openai");
  const { z } = await import("zod");
  setTracingDisabled(true);
  const model = new OpenAIChatCompletionsModel(new OpenAI({ baseURL, apiKey: "sk-bench" }), "demo");
  const agent = new Agent({
    name: "bench", instructions: "You are a helpful assistant.", model,
    tools: [tool({ name: "read", description: DESCRIPTION, parameters: z.object({ file_path: z.string() }),
      execute: async ({ file_path }) => readFile(file_path) })],
  });
  return async () => {
    if (!streamed) return (await run(agent, PROMPT)).finalOutput;
    const result = await run(agent, PROMPT, { stream: true });
    for await (const event of result) void event;
    await result.completed;
    return result.finalOutput;
  };
}

// ---- Vercel ai: generateText / streamText with the tool result sent back ----

async function aiTurn() {
  const { generateText, streamText, tool, stepCountIs } = await import("ai");
  const { createOpenAI } = await import("@ai-sdk/openai");
  const { z } = await import("zod");
  const model = createOpenAI({ baseURL, apiKey: "sk-bench" }).chat("demo");
  const tools = { read: tool({ description: DESCRIPTION, inputSchema: z.object({ file_path: z.string() }),
    execute: async ({ file_path }) => readFile(file_path) }) };
  const options = { model, system: "You are a helpful assistant.", prompt: PROMPT, tools, stopWhen: stepCountIs(4) };
  return async () => {
    if (!streamed) return (await generateText(options)).text;
    const result = streamText(options);
    for await (const part of result.fullStream) {
      if (part.type === "error") throw part.error;
    }
    return await result.text;
  };
}

const stats = async () => (await fetch(`${origin}/stats`)).json();

const turn = client === "fetch" ? fetchTurn : client === "agents" ? await agentsTurn()
  : client === "ai" ? await aiTurn() : null;
if (!turn) throw new Error(`unknown client ${client}`);
for (let i = 0; i < warmup; i++) await turn();
const before = await stats();
const start = process.hrtime.bigint();
let text = "";
for (let i = 0; i < turns; i++) text = await turn();
const wallUs = Number(process.hrtime.bigint() - start) / 1000;
const after = await stats();
if (!text.includes("Hello")) throw new Error(`unexpected answer: ${JSON.stringify(text)}`);
const serverUs = after.server_us - before.server_us;
console.log(JSON.stringify({
  client_us: (wallUs - serverUs) / turns, wall_us: wallUs / turns, server_us: serverUs / turns,
  requests: after.requests - before.requests,
  marked_results: after.marked_results - before.marked_results,
}));
