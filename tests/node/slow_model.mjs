// A model server on 127.0.0.1 that answers every request after a delay, in the
// OpenAI chat-completions wire format (one JSON completion for a chat request
// that asks for no stream; else streamed as `data: {...}` chunks, then
// `data: [DONE]`), on one thread, however many requests wait at once.
//   node slow_model.mjs <delay_ms> [gather]
// With `gather`, requests are held until that many wait (or a minute has
// passed), then each is answered after the delay; the next requests make the
// next such wave. So a test that starts N requests sees all N wait at once
// however slowly a busy machine sends them.
// Prints {"port": N} once it listens.
//   GET /stats -> {"requests", "peak"}: requests answered, most waiting at once
import http from "node:http";

const delay = Number(process.argv[2] ?? "2000");
const gather = Number(process.argv[3] ?? "0");
let held = [];
let wave = null;
const release = () => {
  clearTimeout(wave);
  wave = null;
  for (const answer of held.splice(0)) setTimeout(answer, delay);
};
let requests = 0;
let waiting = 0;
let peak = 0;

const chunk = (delta, finish) =>
  `data: ${JSON.stringify({
    id: "chatcmpl-slow",
    object: "chat.completion.chunk",
    model: "slow",
    choices: [{ index: 0, delta, finish_reason: finish }],
  })}\n\n`;

const server = http.createServer((req, res) => {
  if (req.method === "GET" && req.url === "/stats") {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ requests, peak }));
    return;
  }
  let body = "";
  req.setEncoding("utf8");
  req.on("data", (part) => (body += part));
  req.on("end", () => {
    let streamed = true;
    try {
      const asked = JSON.parse(body);
      streamed = !Array.isArray(asked.messages) || asked.stream === true;
    } catch {
      // not JSON: answered as a stream
    }
    peak = Math.max(peak, ++waiting);
    const answer = () => {
      --waiting;
      ++requests;
      if (!streamed) {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({
          id: "chatcmpl-slow",
          object: "chat.completion",
          model: "slow",
          choices: [{ index: 0, message: { role: "assistant", content: "Hello after the wait." },
                      finish_reason: "stop" }],
          usage: { prompt_tokens: 5, completion_tokens: 4, total_tokens: 9 },
        }));
        return;
      }
      res.writeHead(200, { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" });
      res.write(chunk({ role: "assistant", content: "" }, null));
      res.write(chunk({ content: "Hello" }, null));
      res.write(chunk({ content: " after the wait." }, null));
      res.write(chunk({}, "stop"));
      res.end("data: [DONE]\n\n");
    };
    if (gather <= 0) {
      setTimeout(answer, delay);
      return;
    }
    held.push(answer);
    if (held.length >= gather) release();
    else if (!wave) wave = setTimeout(release, 60_000);
  });
});
server.keepAliveTimeout = 60_000;
server.maxConnections = Infinity;
server.listen(0, "127.0.0.1", 65535, () => {
  console.log(JSON.stringify({ port: server.address().port }));
});
