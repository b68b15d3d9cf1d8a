// An instant OpenAI-compatible model for bench/mcp_tool_calls.py: a streamed
// chat completion that calls the tool the user's message names ("call NAME
// {json arguments}"), and answers "ok" once the last message is a tool result.
// Listens on 127.0.0.1 and prints its port on standard output.
import http from "node:http";

const chunk = (delta, finish = null) =>
  "data: " +
  JSON.stringify({ id: "chatcmpl-1", object: "chat.completion.chunk", created: 1, model: "demo",
                   choices: [{ index: 0, delta, logprobs: null, finish_reason: finish }] }) + "\n\n";
const usage = "data: " + JSON.stringify({ id: "chatcmpl-1", object: "chat.completion.chunk", created: 1,
  model: "demo", choices: [], usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } }) + "\n\n";

function answer(body) {
  const last = body.messages[body.messages.length - 1];
  let out = chunk({ role: "assistant", content: "" });
  if (last.role === "tool") {
    out += chunk({ content: "ok" }) + chunk({}, "stop");
  } else {
    const text = typeof last.content === "string" ? last.content : last.content.map((p) => p.text || "").join("");
    const found = text.match(/call (\S+) (\{.*\})/s);
    if (!found) throw new Error("no tool named in " + JSON.stringify(last));
    const [, name, args] = found;
    out += chunk({ tool_calls: [{ index: 0, id: "call_0", type: "function", function: { name, arguments: "" } }] });
    out += chunk({ tool_calls: [{ index: 0, function: { arguments: args } }] }) + chunk({}, "tool_calls");
  }
  return out + usage + "data: [DONE]\n\n";
}

const server = http.createServer((req, res) => {
  const parts = [];
  req.on("data", (d) => parts.push(d));
  req.on("end", () => {
    const body = answer(JSON.parse(Buffer.concat(parts).toString()));
    res.writeHead(200, { "Content-Type": "text/event-stream", "Content-Length": Buffer.byteLength(body) });
    res.end(body);
  });
});
server.keepAliveTimeout = 60000;
server.listen(0, "127.0.0.1", () => console.log(server.address().port));
