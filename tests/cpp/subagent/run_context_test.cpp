/*
 * Runs the agent loop against a scripted client and checks what surrounds the user's prompt:
 * recalled memories and provider items added to the system text, notices to providers at the end
 * of a turn, and compaction of a long history. A typical test fills config, scripts an answer,
 * runs the loop to its end and waits for the event log to close before reading events. Expected
 * system texts are built with the agent's own prompt functions from a second loop on the same
 * config, so the tests pin down which sections are added and where, not the wording of the base
 * prompt.
 */
#include <atomic>

#include "agent/system_prompt.hpp"
#include "prompts/context.hpp"
#include "agent_memory/agent_memory.hpp"
#include "memory/file_store.hpp"
#include "planning_fixture.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "conversation/conversation.hpp"
#include "support/log_capture.hpp"

namespace zuv::planning::test {
namespace {

using agent::AgentResult;
namespace events = agent::events;
using context::ContextItem;
using context::ContextResult;
using context::ContextType;

// Answers with fixed items (or fails) and records what it was asked.
class FakeProvider : public context::ContextProvider {
 public:
  // Without an answer, both query and on_turn_complete throw. They record the call first, so a
  // test can still see that the failing provider was asked.
  FakeProvider(std::string name, std::optional<ContextResult> answer) : name_(std::move(name)), answer_(std::move(answer)) {}

  std::string name() const override { return name_; }
  ContextResult query(const context::ContextQuery& q) override {
    // Guards the records against calls from several threads; the tests read the public vectors
    // without the lock, after the run has returned.
    std::lock_guard lk(mu_);
    queries.push_back(q);
    if (!answer_) throw Error("index offline");
    return *answer_;
  }
  void on_turn_complete(const std::string& session_id, const std::string& prompt, const std::string& answer) override {
    std::lock_guard lk(mu_);
    turns.push_back({session_id, prompt, answer});
    if (!answer_) throw Error("cannot record");
  }

  std::vector<context::ContextQuery> queries;
  std::vector<std::array<std::string, 3>> turns;

 private:
  std::mutex mu_;
  std::string name_;
  std::optional<ContextResult> answer_;
};

// One item has a source and the other has none, to cover both XML forms. The token total is a set
// number, not counted from the texts, so finding 42 in an event shows that the provider's own
// figure was passed on.
ContextResult docs_result() {
  ContextResult r;
  ContextItem a;
  a.content = "API notes";
  a.source = "docs/api.md";
  a.context_type = ContextType::Resource;
  ContextItem b;
  b.content = "remember <this>";
  b.context_type = ContextType::Memory;
  r.items = {a, b};
  r.total_tokens = 42;
  return r;
}

class RunContextTest : public PlanningTest {
 protected:
  // With planning off, no planner call comes ahead of the turn's own call, whose system text the
  // tests compare.
  RunContextTest() { config.planning_mode = prompts::PlanningMode::Disabled; }

  std::string system_of_first_turn() const {
    // Passes over summary requests, which carry a system text of their own. The result is empty if
    // no other call had one.
    for (const auto& c : llm->calls())
      if (c.system && *c.system != conversation::SUMMARY_TEMPLATE) return *c.system;
    return {};
  }
};

TEST(ContextXml, ItemsAndResults) {
  ContextResult r = docs_result();
  EXPECT_EQ(r.items[0].to_xml(), "<context source=\"docs/api.md\" type=\"Resource\">\nAPI notes\n</context>");
  // A missing source drops the whole attribute, and the content is inserted as it stands: the
  // angle brackets are not escaped.
  EXPECT_EQ(r.items[1].to_xml(), "<context type=\"Memory\">\nremember <this>\n</context>");
  EXPECT_EQ(r.to_xml(), r.items[0].to_xml() + "\n\n" + r.items[1].to_xml());
  // No items give an empty string, with no wrapper element around nothing.
  EXPECT_EQ(ContextResult{}.to_xml(), "");

  // Only the text and the session are set here; the remaining expectations pin the defaults of a
  // query.
  context::ContextQuery q = context::ContextQuery("find x").with_session_id("s");
  EXPECT_EQ(q.context_types, std::vector<ContextType>{ContextType::Resource});
  EXPECT_EQ(q.max_results, 10u);
  EXPECT_EQ(q.max_tokens, 4000u);
  EXPECT_EQ(q.session_id, "s");
  EXPECT_EQ(q.depth, context::ContextDepth::Standard);
}

TEST_F(RunContextTest, RecalledMemoriesJoinTheSystemPrompt) {
  auto store = zuv_memory::FileMemoryStore::open(ws / ".mem");
  // Both "deploy" items match the prompt, and their importance, 0.9 against 0.2, decides the order
  // checked below. The third item shares no word with the prompt and must not be recalled, hence
  // two results.
  store->store(zuv_memory::MemoryItem::create("deploy with care A").with_importance(0.9f));
  store->store(zuv_memory::MemoryItem::create("deploy on fridays B").with_importance(0.2f));
  store->store(zuv_memory::MemoryItem::create("unrelated"));
  config.memory = memory::AgentMemory::with_config(store, memory::MemoryConfig{});
  llm->set_default(ScriptedAnswer::text("deployed"));

  EventLog log;
  platform::block_on(make_loop().run({.prompt = "deploy", .event_tx = log.sender(), .scope = agent::RunScope::Turns}));
  // Events are read only once the channel has closed, so none that arrives late is missed.
  auto events = log.wait_closed();

  auto recalled = all_of<events::MemoryRecalled>(events);
  ASSERT_EQ(recalled.size(), 2u);
  EXPECT_EQ(recalled[0].content, "deploy with care A");
  EXPECT_FALSE(recalled[0].memory_id.empty());
  EXPECT_GT(recalled[0].relevance, recalled[1].relevance);
  auto searched = all_of<events::MemoriesSearched>(events);
  ASSERT_EQ(searched.size(), 1u);
  EXPECT_EQ(searched[0].query, "deploy");
  EXPECT_TRUE(searched[0].tags.empty());
  EXPECT_EQ(searched[0].result_count, 2u);
  // The section is appended to the base prompt after a blank line, with one dash line per memory
  // in order of relevance.
  EXPECT_EQ(system_of_first_turn(), *agent::system_prompt(make_loop().parts()) +
                                        "\n\n## Relevant past experience\n- deploy with care A\n- deploy on fridays B");
}

TEST_F(RunContextTest, NothingRecalledLeavesTheBasePrompt) {
  config.memory = memory::AgentMemory::with_config(zuv_memory::FileMemoryStore::open(ws / ".mem"), memory::MemoryConfig{});
  llm->set_default(ScriptedAnswer::text("ok"));
  EventLog log;
  platform::block_on(make_loop().run({.prompt = "deploy", .event_tx = log.sender(), .scope = agent::RunScope::Turns}));
  auto events = log.wait_closed();
  EXPECT_TRUE(all_of<events::MemoryRecalled>(events).empty());
  // An empty search is not reported as a search with zero results; there is no event at all.
  EXPECT_TRUE(all_of<events::MemoriesSearched>(events).empty());
  // The heading for past experience is left out too, so the prompt has no empty section.
  EXPECT_EQ(system_of_first_turn(), *agent::system_prompt(make_loop().parts()));
}

TEST_F(RunContextTest, TwoProvidersOneFailing) {
  auto good = std::make_shared<FakeProvider>("docs", docs_result());
  auto bad = std::make_shared<FakeProvider>("search-index", std::nullopt);
  // The failing provider stands first, so the test also shows that its error does not keep the
  // next one from being asked.
  config.context_providers = {bad, good};
  llm->set_default(ScriptedAnswer::text("answer"));
  testing::LogCapture logs;

  EventLog log;
  AgentResult r = platform::block_on(make_loop().run({.prompt = "question",
                                                      .session_id = std::optional<std::string>("sess-1"),
                                                      .event_tx = log.sender(),
                                                      .scope = agent::RunScope::Turns}));
  auto events = log.wait_closed();

  auto resolving = all_of<events::ContextResolving>(events);
  ASSERT_EQ(resolving.size(), 1u);
  // The names are announced in configured order, including the provider that then fails.
  EXPECT_EQ(resolving[0].providers, (std::vector<std::string>{"search-index", "docs"}));
  auto resolved = all_of<events::ContextResolved>(events);
  ASSERT_EQ(resolved.size(), 1u);
  // Both totals come from the docs provider alone: its two items and its 42 tokens.
  EXPECT_EQ(resolved[0].total_items, 2u);
  EXPECT_EQ(resolved[0].total_tokens, 42u);
  EXPECT_TRUE(logs.contains(platform::log::Level::Warn, "Context provider 'search-index' failed: index offline"));
  EXPECT_FALSE(logs.contains("Context provider 'docs' failed"));

  const std::string system = system_of_first_turn();
  // The prompt equals one built from the docs result only, so the failed provider leaves no trace
  // in it.
  EXPECT_EQ(system, agent::build_augmented_system_prompt(make_loop().parts(), {docs_result()}));
  // The comparison above would also hold if the builder dropped the items on both sides; this
  // check makes sure that the XML is really there.
  EXPECT_NE(system.find(docs_result().to_xml()), std::string::npos);

  ASSERT_EQ(good->queries.size(), 1u);
  EXPECT_EQ(good->queries[0].query, "question");
  EXPECT_EQ(good->queries[0].session_id, "sess-1");

  // End of turn: both told, the failure only logged.
  EXPECT_EQ(r.text, "answer");
  ASSERT_EQ(good->turns.size(), 1u);
  EXPECT_EQ(good->turns[0], (std::array<std::string, 3>{"sess-1", "question", "answer"}));
  // A provider whose query failed is still told about the finished turn.
  EXPECT_EQ(bad->turns.size(), 1u);
  EXPECT_TRUE(logs.contains(platform::log::Level::Warn,
                            "Context provider 'search-index' on_turn_complete failed: cannot record"));
}

TEST_F(RunContextTest, WithoutSessionTheQueryHasAnEmptyIdAndNobodyIsNotified) {
  auto good = std::make_shared<FakeProvider>("docs", docs_result());
  config.context_providers = {good};
  llm->set_default(ScriptedAnswer::text("answer"));
  // A run without a session still queries its providers; only the notice at the end of the turn
  // depends on having a session id.
  platform::block_on(make_loop().run({.prompt = "q", .scope = agent::RunScope::Turns}));
  ASSERT_EQ(good->queries.size(), 1u);
  EXPECT_EQ(good->queries[0].session_id, "");
  EXPECT_TRUE(good->turns.empty());
}

TEST_F(RunContextTest, MemoriesAndProvidersTogether) {
  auto store = zuv_memory::FileMemoryStore::open(ws / ".mem");
  store->store(zuv_memory::MemoryItem::create("deploy lesson"));
  config.memory = memory::AgentMemory::with_config(store, memory::MemoryConfig{});
  config.context_providers = {std::make_shared<FakeProvider>("docs", docs_result())};
  llm->set_default(ScriptedAnswer::text("ok"));
  platform::block_on(make_loop().run({.prompt = "deploy", .scope = agent::RunScope::Turns}));
  const std::string base = *agent::system_prompt(make_loop().parts());
  const std::string augmented = agent::build_augmented_system_prompt(make_loop().parts(), {docs_result()});
  // The augmented prompt begins with the base prompt, so replacing its first base.size()
  // characters by the base plus the memory section inserts that section between the two. Memories
  // therefore come after the base and before the provider items.
  std::string expected = augmented;
  expected.replace(0, base.size(), base + "\n\n## Relevant past experience\n- deploy lesson");
  EXPECT_EQ(system_of_first_turn(), expected);
}

// History of `n` alternating messages.
std::vector<llm::Message> history_of(std::size_t n) {
  std::vector<llm::Message> out;
  // Even numbers are user messages and odd ones assistant messages, so history_of(29) runs from h0
  // to h28 and both ends are the user's.
  for (std::size_t i = 0; i < n; ++i) {
    llm::Message m = llm::Message::user("h" + std::to_string(i));
    if (i % 2) m.role = "assistant";
    out.push_back(std::move(m));
  }
  return out;
}

TEST_F(RunContextTest, AutoCompactionAtTheThreshold) {
  // 0.8 of 200000 is 160000. The first case sits exactly on that limit and compacts; one token
  // fewer does not.
  config.auto_compact = true;  // window 200000, threshold 0.8
  struct Case {
    std::uint64_t prompt_tokens;
    bool summary_fails;
    std::optional<std::size_t> after;  // absent: no compaction
  };
  // A summary that fails leaves the history uncompacted, and no event says otherwise.
  for (const auto& c :
       std::vector<Case>{{160000, false, 23}, {159999, false, std::nullopt}, {170000, true, std::nullopt}}) {
    // A new client for each case keeps scripted answers and recorded calls from carrying over;
    // make_loop picks up whatever `llm` holds at that moment.
    llm = std::make_shared<testing::ScriptedLlmClient>();
    // 29 old messages, the prompt and the answer make 31 when compaction runs.
    llm->when([](const RecordedLlmCall& call) { return !call.system; },
              c.summary_fails ? ScriptedAnswer::failure("no summary") : ScriptedAnswer::text("SUM"));
    // The size that counts is the usage reported with the answer, not the length of these very
    // short messages, so each case sets it freely.
    llm->set_default(ScriptedAnswer::text("final", {c.prompt_tokens, 1, c.prompt_tokens + 1, std::nullopt, std::nullopt}));
    testing::LogCapture logs;
    EventLog log;
    AgentResult r = platform::block_on(make_loop().run(
        {.history = history_of(29), .prompt = "go", .event_tx = log.sender(), .scope = agent::RunScope::Turns}));
    auto events = log.wait_closed();
    auto compacted = all_of<events::ContextCompacted>(events);
    if (!c.after) {
      EXPECT_TRUE(compacted.empty()) << c.prompt_tokens;
      EXPECT_EQ(r.messages.size(), 31u);
      // Both cases without compaction end with 31 messages, and the log tells them apart: the
      // failed summary was triggered at 170000 tokens, while 159999 never started one.
      EXPECT_EQ(logs.contains(platform::log::Level::Info, "Auto-compact triggered"), c.summary_fails);
      continue;
    }
    ASSERT_EQ(compacted.size(), 1u) << c.prompt_tokens;
    EXPECT_EQ(compacted[0].session_id, "");
    EXPECT_EQ(compacted[0].before_messages, 31u);
    EXPECT_EQ(compacted[0].after_messages, *c.after);
    // Despite the name this is a fraction: 160000 / 200000 gives 0.8, not 80.
    EXPECT_FLOAT_EQ(compacted[0].percent_before, static_cast<float>(c.prompt_tokens) / 200000.0f);
    EXPECT_EQ(r.messages.size(), *c.after);
    EXPECT_TRUE(logs.contains(platform::log::Level::Info, "Auto-compact triggered"));
    // Index 2 holds the summary, so two messages stay ahead of it and, of the 23 in all, 20 follow
    // it.
    EXPECT_EQ(r.messages[2].text(), std::string(conversation::SUMMARY_PREFIX) + "SUM");
    // The event follows the turn's end and precedes the run's end.
    auto types = types_of(events);
    // The assertion of exactly one compaction event means the search finds it, so stepping to its
    // neighbours starts from a real element.
    const auto at = std::find(types.begin(), types.end(), "context_compacted");
    EXPECT_EQ(*(at - 1), "turn_end");
    EXPECT_EQ(*(at + 1), "agent_end");
  }
}

}  // namespace
}  // namespace zuv::planning::test
