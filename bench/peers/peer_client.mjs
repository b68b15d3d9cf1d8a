// One Node peer running turns against bench/peers/model_server.mjs.
//   node bench/peers/peer_client.mjs <client> <wire> <kind> <streamed 0|1> <turns> <warmup> <port> <file>
//   client: fetch (the requests done by hand) | agents (@openai/agents) | ai (Vercel ai)
//   wire:   openai (chat completions) | anthropic (Messages; not for agents)
//   kind:   text | tool (the server asks for `read` of <file>, the client runs it and
//           sends the result back; the follow-up answer is the text)
// Each turn is a fresh conversation with the `read` tool on offer. After <warmup>
// turns it times <turns> turns and prints as JSON {"turn_us": [wall time of each],
// "cpu_us": the process's CPU time (user and system, every thread) per timed turn,
// "first_request", "requests", "marked_results"}: the server's numbers of the timed
// turns' requests and how many tool results the server saw with the file's text.
import fs from "node:fs";

process.env.OPENAI_AGENTS_DISABLE_TRACING = "1";  // no exporter, nothing leaves the machine

const [client, wire, kind, streamedArg, turnsArg, warmupArg, port, file] = process.argv.slice(2);
const streamed = streamedArg === "1";
const turns = Number(turnsArg);
const warmup = Number(warmupArg);
const origin = `http://127.0.0.1:${port}`;
const baseURL = `${origin}/${kind}/v1`;
const PROMPT = kind === "tool" ? "Look for the notes and read them to me." : "Review this greeting and answer it.";  // as bench/turn_kinds.py
const SYSTEM = "You are a helpful assistant.";
const DESCRIPTION = "Reads a file from the local filesystem.";
const PARAMETERS = { type: "object", properties: { file_path: { type: "string" } }, required: ["file_path"],
  additionalProperties: false };
const readFile = (filePath) => fs.readFileSync(filePath, "utf8");

// ---- plain fetch: the requests by hand ----

// Calls onData with the data of each SSE frame of a streamed reply, in order.
async function sseData(response, onData) {
  const decoder = new TextDecoder();
  let buffered = "";
  for await (const bytes of response.body) {
    buffered += decoder.decode(bytes, { stream: true });
    let end;
    while ((end = buffered.indexOf("\n\n")) >= 0) {
      for (const line of buffered.slice(0, end).split("\n")) {
        if (line.startsWith("data: ")) onData(line.slice(6));
      }
      buffered = buffered.slice(end + 2);
    }
  }
}

async function post(path, headers, body) {
  const response = await fetch(baseURL + path, {
    method: "POST", headers: { "Content-Type": "application/json", ...headers }, body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`HTTP ${response.status}: ${await response.text()}`);
  return response;
}

// One wire's request and the messages of a conversation: each reply is {content, calls}
// with calls as [{id, name, arguments (JSON text)}].
const WIRES = {
  openai: {
    user: (text) => [{ role: "system", content: SYSTEM }, { role: "user", content: text }],
    async complete(messages) {
      const tools = [{ type: "function", function: { name: "read", description: DESCRIPTION, parameters: PARAMETERS } }];
      const response = await post("/chat/completions", { Authorization: "Bearer sk-bench" },
        { model: "demo", messages, tools, stream: streamed });
      if (!streamed) {
        const message = (await response.json()).choices[0].message;
        return { content: message.content ?? "", calls: (message.tool_calls ?? []).map(
          (c) => ({ id: c.id, name: c.function.name, arguments: c.function.arguments })) };
      }
      let content = "";
      const calls = [];
      await sseData(response, (data) => {
        if (data === "[DONE]") return;
        const delta = JSON.parse(data).choices?.[0]?.delta;
        if (!delta) return;
        if (delta.content) content += delta.content;
        for (const part of delta.tool_calls ?? []) {
          const call = calls[part.index] ??= { id: "", name: "", arguments: "" };
          if (part.id) call.id = part.id;
          if (part.function?.name) call.name += part.function.name;
          if (part.function?.arguments) call.arguments += part.function.arguments;
        }
      });
      return { content, calls };
    },
    answered: (reply, results) => [
      { role: "assistant", content: reply.content || null, tool_calls: reply.calls.map(
        (c) => ({ id: c.id, type: "function", function: { name: c.name, arguments: c.arguments } })) },
      ...results.map(({ call, output }) => ({ role: "tool", tool_call_id: call.id, content: output })),
    ],
  },
  anthropic: {
    user: (text) => [{ role: "user", content: text }],
    async complete(messages) {
      const response = await post("/messages", { "x-api-key": "sk-bench", "anthropic-version": "2023-06-01" },
        { model: "demo", max_tokens: 1024, system: SYSTEM, messages,
          tools: [{ name: "read", description: DESCRIPTION, input_schema: PARAMETERS }], stream: streamed });
      if (!streamed) {
        const blocks = (await response.json()).content;
        return { content: blocks.filter((b) => b.type === "text").map((b) => b.text).join(""),
          calls: blocks.filter((b) => b.type === "tool_use").map(
            (b) => ({ id: b.id, name: b.name, arguments: JSON.stringify(b.input) })) };
      }
      let content = "";
      const calls = [];
      await sseData(response, (data) => {
        const event = JSON.parse(data);
        if (event.type === "content_block_start" && event.content_block.type === "tool_use") {
          calls.push({ id: event.content_block.id, name: event.content_block.name, arguments: "" });
        } else if (event.type === "content_block_delta") {
          if (event.delta.type === "text_delta") content += event.delta.text;
          else if (event.delta.type === "input_json_delta") calls[calls.length - 1].arguments += event.delta.partial_json;
        }
      });
      return { content, calls };
    },
    answered: (reply, results) => [
      { role: "assistant", content: [...(reply.content ? [{ type: "text", text: reply.content }] : []),
        ...reply.calls.map((c) => ({ type: "tool_use", id: c.id, name: c.name, input: JSON.parse(c.arguments) }))] },
      { role: "user", content: results.map(({ call, output }) => (
        { type: "tool_result", tool_use_id: call.id, content: output })) },
    ],
  },
};

function fetchTurn() {
  const w = WIRES[wire];
  return async () => {
    const messages = w.user(PROMPT);
    for (;;) {
      const reply = await w.complete(messages);
      if (!reply.calls.length) return reply.content;
      const results = reply.calls.map((call) => ({ call, output: readFile(JSON.parse(call.arguments).file_path) }));
      messages.push(...w.answered(reply, results));
    }
  };
}

// ---- @openai/agents: Agent + run over the chat-completions model ----

async function agentsTurn() {
  if (wire !== "openai") throw new Error("@openai/agents is measured on the openai wire only");
  const { Agent, run, tool, setTracingDisabled, OpenAIChatCompletionsModel } = await import("@openai/agents");
  const { default: OpenAI } = await import("openai");
  const { z } = await import("zod");
  setTracingDisabled(true);
  const model = new OpenAIChatCompletionsModel(new OpenAI({ baseURL, apiKey: "sk-bench" }), "demo");
  const agent = new Agent({
    name: "bench", instructions: SYSTEM, model,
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
  const { z } = await import("zod");
  let model;
  if (wire === "anthropic") {
    const { createAnthropic } = await import("@ai-sdk/anthropic");
    model = createAnthropic({ baseURL, apiKey: "sk-bench" })("demo");
  } else {
    const { createOpenAI } = await import("@ai-sdk/openai");
    model = createOpenAI({ baseURL, apiKey: "sk-bench" }).chat("demo");
  }
  const tools = { read: tool({ description: DESCRIPTION, inputSchema: z.object({ file_path: z.string() }),
    execute: async ({ file_path }) => readFile(file_path) }) };
  const options = { model, system: SYSTEM, prompt: PROMPT, tools, stopWhen: stepCountIs(4) };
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

const makers = { fetch: fetchTurn, agents: agentsTurn, ai: aiTurn };
if (!makers[client] || !WIRES[wire]) throw new Error(`unknown client ${client} or wire ${wire}`);
const turn = await makers[client]();
for (let i = 0; i < warmup; i++) await turn();
const before = await stats();
const turnUs = new Array(turns);
let text = "";
const cpuBefore = process.cpuUsage();
for (let i = 0; i < turns; i++) {
  const start = process.hrtime.bigint();
  text = await turn();
  turnUs[i] = Number(process.hrtime.bigint() - start) / 1000;
}
const cpu = process.cpuUsage(cpuBefore);
const after = await stats();
if (!text.includes("Hello")) throw new Error(`unexpected answer: ${JSON.stringify(text)}`);
console.log(JSON.stringify({
  turn_us: turnUs, cpu_us: (cpu.user + cpu.system) / turns, first_request: before.requests, requests: after.requests - before.requests,
  marked_results: after.marked_results - before.marked_results,
}));
