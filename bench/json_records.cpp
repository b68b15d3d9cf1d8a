// Reading and writing a ~2 MB conversation (the history of a long session)
// through the typed records, next to nlohmann's own parse and dump of the
// same text, so the toolkit's overhead is visible.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "llm/types.hpp"
#include "platform/json/json.hpp"

namespace {

using zuv::Value;
using zuv::llm::ContentBlock;
using zuv::llm::Message;

// Adds turns of three messages: a user request, an assistant answer with a tool_use block, and a
// tool_result carrying the same id. It stops once the compact JSON of the whole list reaches
// target_bytes, so the result overshoots by up to one turn and its pretty form is larger still.
std::vector<Message> make_conversation(std::size_t target_bytes) {
  std::vector<Message> conv;
  std::string file_body;
  for (int i = 0; i < 40; ++i)
    file_body += "    let value_" + std::to_string(i) + " = compute(\"x\", " + std::to_string(i * 7) +
                 ");\t// \"quoted\" \xC3\xA9 comment\n";
  std::size_t size = 0;
  for (int turn = 0; size < target_bytes; ++turn) {
    std::string id = "toolu_" + std::to_string(turn);
    conv.push_back(Message::user("Please look at src/module_" + std::to_string(turn) + ".rs and fix the failing test."));
    Message answer{"assistant",
                   {ContentBlock::text("I'll read the file first to see what the test expects."),
                    ContentBlock::tool_use(id, "read",
                                           Value{{"file_path", "src/module_" + std::to_string(turn) + ".rs"},
                                                 {"offset", turn},
                                                 {"limit", 200}})},
                   std::nullopt};
    conv.push_back(std::move(answer));
    conv.push_back(Message::tool_result(id, file_body, false));
    // Serialises the whole conversation again after each turn, so building time grows with the
    // square of the turn count. That cost stays out of the results because the benchmarks fetch
    // the text before their timed loops.
    size = zuv::json::to_string(conv).size();
  }
  return conv;
}

const std::string& conversation_text() {
  // Built on the first call and then shared, so the typed records and nlohmann read identical
  // bytes.
  static const std::string text = zuv::json::to_string_pretty(make_conversation(2 * 1024 * 1024));
  return text;
}

void BM_RecordsRead(benchmark::State& state) {
  const std::string& text = conversation_text();
  for (auto _ : state) {
    auto msgs = zuv::json::from_str<std::vector<Message>>(text);
    benchmark::DoNotOptimize(msgs.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size() / 1024) + " KiB pretty text");
}

// Parses once before the loop, so the timing covers writing alone. The messages don't change
// between iterations, so the last output size stands for all of them when the bytes are totalled.
void BM_RecordsWritePretty(benchmark::State& state) {
  auto msgs = zuv::json::from_str<std::vector<Message>>(conversation_text());
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = zuv::json::to_string_pretty(msgs);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Throughput counts the compact bytes written, so its MB/s belongs beside the compact nlohmann
// dump rather than the pretty runs.
void BM_RecordsWriteCompact(benchmark::State& state) {
  auto msgs = zuv::json::from_str<std::vector<Message>>(conversation_text());
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = zuv::json::to_string(msgs);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = conversation_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannDumpPretty(benchmark::State& state) {
  auto v = nlohmann::json::parse(conversation_text());
  std::size_t n = 0;
  for (auto _ : state) {
    // Indents by two spaces; the rate is taken from this dump's own length, not from the length of
    // the text it was parsed from.
    std::string out = v.dump(2);
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_NlohmannDumpCompact(benchmark::State& state) {
  auto v = nlohmann::json::parse(conversation_text());
  std::size_t n = 0;
  for (auto _ : state) {
    std::string out = v.dump();
    n = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

}  // namespace

// Registered in pairs, typed records first and nlohmann second, so matching operations print on
// adjacent lines.
BENCHMARK(BM_RecordsRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsWritePretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDumpPretty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordsWriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDumpCompact)->Unit(benchmark::kMillisecond);
