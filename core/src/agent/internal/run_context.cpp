/*
 * Prepares what the model sees around a run's turns and tells the providers when a turn is over.
 * prepare_system_prompt awaits recall_memory first and resolve_context second, then merges both
 * results into run.system_prompt. After an answer, auto_compact measures the prompt tokens against
 * the window and replaces run.conversation with a shorter history. notify_turn_complete gives each
 * provider its own task and joins them all. Ordinary exceptions from the store, the providers or
 * the summary call stop here, and the run goes on with what it has.
 */
#include <optional>

#include <fmt/format.h>

#include "agent/internal/run_context.hpp"
#include "agent/system_prompt.hpp"
#include "agent_memory/agent_memory.hpp"
#include "platform/await.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "conversation/conversation.hpp"
#include "platform/thread_exit.hpp"

namespace zuv::agent {

namespace log = platform::log;

namespace {

constexpr std::size_t MEMORY_RECALL_LIMIT = 5;

// The base prompt with the recalled memories, or nothing when none came back.
// The store may be the host's own code: it is asked on the blocking pool.
platform::Async<std::optional<std::string>> recall_memory(RunState& run, const std::string& base) {
  const AgentConfig& config = run.config;
  if (!config.memory) co_return std::nullopt;
  // Events held so far go out before the wait, so a listener need not sit through the recall to
  // get them.
  co_await HandOn(run);
  std::vector<memory::MemoryItem> items;
  bool recalled = true;
  try {
    items = co_await platform::on_blocking_pool(
        [&] { return config.memory->recall_similar(run.effective_prompt, MEMORY_RECALL_LIMIT); });
  } catch (const std::exception&) {
    recalled = false;  // a run goes on without memories
  }
  // A failed recall and an empty one look alike to the caller, and neither sends MemoriesSearched.
  if (!recalled || items.empty()) co_return std::nullopt;
  std::string lines;
  for (const auto& item : items) {
    run.send(events::MemoryRecalled{item.id, item.content, item.relevance_score()});
    // The newline goes between items only: contents a and b give "- a", a line break, then "- b".
    if (!lines.empty()) lines += "\n";
    lines += "- " + item.content;
  }
  run.send(events::MemoriesSearched{run.effective_prompt, {}, items.size()});
  co_return fmt::format("{}\n\n## Relevant past experience\n{}", base, lines);
}

// The providers are the host's own code: each is asked in a task of its own,
// and the run awaits them all from the blocking pool.
platform::Async<std::vector<context::ContextResult>> resolve_context(RunState& run, bool& resolved) {
  // Tells whether there were providers to ask, not whether they answered: if all of them fail it
  // is true and the result is empty.
  resolved = false;
  const auto& providers = run.config.context_providers;
  if (providers.empty()) co_return std::vector<context::ContextResult>{};
  resolved = true;

  std::vector<std::string> names;
  for (const auto& p : providers) names.push_back(p->name());
  run.send(events::ContextResolving{names});
  log::info(LOG_TARGET, "Context resolution started",
            {{"zuv.context.providers", static_cast<std::uint64_t>(providers.size())}});

  co_await HandOn(run);
  const context::ContextQuery query = context::ContextQuery(run.effective_prompt).with_session_id(run.session_text());
  std::vector<platform::Task<context::ContextResult>> tasks;
  tasks.reserve(providers.size());
  // All tasks are spawned before the first join, so the providers work at the same time.
  for (const auto& p : providers) tasks.push_back(platform::spawn([p, query] { return p->query(query); }));
  std::uint64_t items = 0, tokens = 0;
  std::vector<context::ContextResult> results = co_await platform::on_blocking_pool([&] {
    std::vector<context::ContextResult> answered;
    // Joining by index keeps the results in provider order whichever ends first, and names[i]
    // matches tasks[i]. A failed provider is skipped, so there may be fewer answers than
    // providers.
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      try {
        answered.push_back(tasks[i].join());
        items += answered.back().items.size();
        tokens += answered.back().total_tokens;
      } catch (const std::exception& e) {
        log::warn(LOG_TARGET, fmt::format("Context provider '{}' failed: {}", names[i], e.what()));
      } catch (const platform::ThreadExit&) {
        // Must come before the catch-all, which would log the thread's exit as a provider failure
        // and carry on.
        throw;
      } catch (...) {
        log::warn(LOG_TARGET, fmt::format("Context provider '{}' failed: {}", names[i], "unknown error"));
      }
    }
    return answered;
  });
  if (run.event_tx) {
    log::info(LOG_TARGET, "Context resolution completed", {{"context_items", items}, {"context_tokens", tokens}});
    run.send(events::ContextResolved{items, tokens});
  }
  co_return results;
}

}  // namespace

platform::Async<void> prepare_system_prompt(RunState& run) {
  // Holds the string that base refers to, which has to outlive both awaits below.
  const auto shared_base = system_prompt(run.parts);
  const std::string& base = *shared_base;
  std::optional<std::string> memory_prompt = co_await recall_memory(run, base);
  bool resolved = false;
  const std::vector<context::ContextResult> results = co_await resolve_context(run, resolved);
  if (!resolved) {
    run.system_prompt = memory_prompt ? std::move(*memory_prompt) : base;
    co_return;
  }
  std::string out = build_augmented_system_prompt(run.parts, results);
  // The augmented prompt is built without the memories, so the memory prompt, which begins with
  // base, takes the place of base in it. With base B, memory prompt BM and augmented prompt BC,
  // the result is BMC.
  if (!memory_prompt || out == *memory_prompt) {
    run.system_prompt = std::move(out);
    co_return;
  }
  // The memories go where the base prompt stands inside the augmented one.
  if (const auto at = out.find(base); at != std::string::npos) out.replace(at, base.size(), *memory_prompt);
  run.system_prompt = std::move(out);
}

namespace {
// Needs a non-zero max_context_tokens, which auto_compact_due checks before calling. The casts
// keep the fraction: 150 of 200 tokens gives 0.75, where integer division would give 0.
float context_ratio(const AgentConfig& config, const llm::TokenUsage& usage) {
  return static_cast<float>(usage.prompt_tokens) / static_cast<float>(config.max_context_tokens);
}
}  // namespace

bool auto_compact_due(const RunState& run, const llm::TokenUsage& usage) {
  const AgentConfig& config = run.config;
  // A zero window turns compaction off, and a ratio equal to the threshold already counts as due.
  return config.auto_compact && config.max_context_tokens != 0 &&
         context_ratio(config, usage) >= config.auto_compact_threshold;
}

platform::Async<void> auto_compact(RunState& run, llm::TokenUsage usage) {
  if (!auto_compact_due(run, usage)) co_return;
  const AgentConfig& config = run.config;
  const float ratio = context_ratio(config, usage);

  co_await HandOn(run);
  // Counted before pruning, so ContextCompacted compares the untouched history with the final one.
  // Its ratio likewise dates from before any shortening.
  const std::size_t before = run.conversation.size();
  log::info(LOG_TARGET, "Auto-compact triggered",
            {{"used_tokens", usage.prompt_tokens},
             {"max_tokens", config.max_context_tokens},
             {"percent", static_cast<double>(ratio)},
             {"threshold", static_cast<double>(config.auto_compact_threshold)}});
  if (auto pruned = conversation::prune_tool_outputs(run.conversation)) {
    run.conversation = std::move(*pruned);
    log::info(LOG_TARGET, "Tool output pruning applied");
  }
  std::optional<std::vector<llm::Message>> compacted;
  try {
    compacted = co_await conversation::compact_messages(run.session_text(), run.conversation, run.llm);
  } catch (const std::exception&) {
    // Failed or cancelled: the history stays as pruning left it, uncompacted.
  }
  if (!compacted) co_return;
  run.conversation = std::move(*compacted);
  run.send(events::ContextCompacted{run.session_text(), before, run.conversation.size(), ratio});
}

// notify_turn_complete relies on this check before it dereferences session_id.
bool turn_notice_waits(const RunState& run) { return run.session_id && !run.config.context_providers.empty(); }

void notify_turn_complete(const RunState& run, const platform::SharedText& answer) {
  if (!turn_notice_waits(run)) return;
  const auto& providers = run.config.context_providers;
  std::vector<platform::Task<void>> tasks;
  tasks.reserve(providers.size());
  for (const auto& p : providers)
    tasks.push_back(platform::spawn([p, session = *run.session_id, prompt = run.effective_prompt, answer] {
      p->on_turn_complete(session, prompt, answer);
    }));
  // These joins block the calling thread until the last provider is done, with no pool in between.
  // A provider that throws is logged and the rest are still joined.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    try {
      tasks[i].join();
    } catch (const std::exception& e) {
      log::warn(LOG_TARGET,
                fmt::format("Context provider '{}' on_turn_complete failed: {}", providers[i]->name(), e.what()));
    } catch (const platform::ThreadExit&) {
      throw;
    } catch (...) {
      log::warn(LOG_TARGET, fmt::format("Context provider '{}' on_turn_complete failed: {}", providers[i]->name(),
                                        "unknown error"));
    }
  }
}

}  // namespace zuv::agent
