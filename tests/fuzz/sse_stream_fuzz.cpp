// libFuzzer target for the streamed answers of both providers: the event
// stream framer, and the Anthropic and OpenAI stream parsers over it. Built
// only with -DZUV_BUILD_FUZZ=ON (clang). Invariants: no crash, no exception;
// the framer and each parser give the same events whether the text arrives
// whole or in chunks; after finish() a parser has ended with exactly one
// final event (`Done` or `Failed`), the last one it sent. A tool call that
// came without an id gets one made up at random, different in each parse, so
// the traces are compared with such ids masked.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "llm/anthropic.hpp"
#include "llm/openai.hpp"
#include "platform/json/json.hpp"
#include "platform/sse.hpp"

namespace {

using zuv::llm::StreamEvent;

std::vector<std::string> frame(const std::vector<std::string_view>& chunks, std::string& rest) {
  zuv::platform::SseFramer framer;
  std::vector<std::string> out;
  for (auto chunk : chunks) {
    framer.push(chunk, [&](const zuv::platform::SseEvent& ev) {
      out.push_back(ev.event + '\n' + ev.data + '\n' + (ev.id ? "id:" + *ev.id : std::string("no id")));
    });
  }
  rest = framer.remaining();
  return out;
}

// One line per event; a final event by its answer (without the timing meta)
// or by its failure.
std::string describe(const StreamEvent& ev) {
  if (auto* t = std::get_if<StreamEvent::TextDelta>(&ev.value)) return "text:" + t->text;
  if (auto* s = std::get_if<StreamEvent::ToolUseStart>(&ev.value)) return "start:" + s->id + "/" + s->name;
  if (auto* i = std::get_if<StreamEvent::ToolUseInputDelta>(&ev.value)) return "input:" + i->text;
  if (auto* d = std::get_if<StreamEvent::Done>(&ev.value)) {
    return "done:" + zuv::json::to_string(d->response.message) + " usage:" + zuv::json::to_string(d->response.usage) +
           " stop:" + d->response.stop_reason.value_or("-");
  }
  const auto& f = std::get<StreamEvent::Failed>(ev.value);
  return "failed:" + std::to_string(static_cast<int>(f.kind)) + ":" + f.error.message();
}

// Each id of a started call that the text does not hold was made up: it is
// replaced, wherever the trace shows it, by its place among such ids.
void mask_made_up_ids(std::vector<std::string>& trace, const std::vector<std::string>& ids, std::string_view text) {
  std::size_t made_up = 0;
  for (const auto& id : ids) {
    if (id.empty() || text.find(id) != std::string_view::npos) continue;
    const std::string mask = "<made-up id " + std::to_string(made_up++) + ">";
    for (auto& line : trace)
      for (auto at = line.find(id); at != std::string::npos; at = line.find(id, at + mask.size()))
        line.replace(at, id.size(), mask);
  }
}

template <class Parser>
std::vector<std::string> parse(const std::vector<std::string_view>& chunks, std::string_view text) {
  std::vector<std::string> trace;
  std::vector<std::string> started_ids;
  std::size_t finals = 0;
  bool after_final = false;
  Parser parser("provider", "model", "http://127.0.0.1/v1", std::chrono::steady_clock::now(),
                [&](StreamEvent&& ev) {
                  if (finals > 0) after_final = true;
                  if (auto* s = std::get_if<StreamEvent::ToolUseStart>(&ev.value)) started_ids.push_back(s->id);
                  if (!std::holds_alternative<StreamEvent::TextDelta>(ev.value) &&
                      !std::holds_alternative<StreamEvent::ToolUseStart>(ev.value) &&
                      !std::holds_alternative<StreamEvent::ToolUseInputDelta>(ev.value))
                    ++finals;
                  trace.push_back(describe(ev));
                  return true;
                });
  for (auto chunk : chunks) parser.feed(chunk);
  parser.finish();
  if (!parser.ended() || finals != 1 || after_final) std::abort();
  mask_made_up_ids(trace, started_ids, text);
  return trace;
}

template <class Parser>
void check_parser(const zuv::fuzz::ChunkedInput& in) {
  if (parse<Parser>({in.text}, in.text) != parse<Parser>(in.chunks, in.text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zuv::fuzz::ChunkedInput in(data, size);

  std::string whole_rest, chunked_rest;
  if (frame({in.text}, whole_rest) != frame(in.chunks, chunked_rest) || whole_rest != chunked_rest) std::abort();

  check_parser<zuv::llm::AnthropicStreamParser>(in);
  check_parser<zuv::llm::OpenAiStreamParser>(in);
  return 0;
}
