// Node's plain fetch sending N streamed chat requests at once, the yardstick
// of bench/http_waits.sh.
//   node fetch_burst.mjs <N> <base-url>
// Prints {"n", "ok", "wall_ms"}.
const n = Number(process.argv[2]);
const url = `${process.argv[3]}/v1/chat/completions`;
const body = JSON.stringify({
  model: "slow",
  stream: true,
  messages: [{ role: "user", content: "Say hello after the wait." }],
});

async function one() {
  const res = await fetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: "Bearer bench" },
    body,
  });
  let text = "";
  for await (const piece of res.body) text += Buffer.from(piece).toString("utf8");
  return res.status === 200 && text.includes("data: [DONE]");
}

const start = performance.now();
const results = await Promise.all(Array.from({ length: n }, () => one().catch(() => false)));
const wall = performance.now() - start;
console.log(JSON.stringify({ n, ok: results.filter(Boolean).length, wall_ms: Math.round(wall) }));
