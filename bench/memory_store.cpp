// FileMemoryStore over 10,000 items: storing, text search, tag search and the
// agent memory's recall. The store directory is laid out once directly (item
// files and index) so set-up does not cost 10,000 full index rewrites.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "agent_memory/agent_memory.hpp"
#include "memory/file_store.hpp"
#include "memory/memory_json.hpp"

namespace fs = std::filesystem;
using zuv_memory::FileMemoryStore;
using zuv_memory::IndexEntry;
using zuv_memory::MemoryItem;

namespace {

constexpr int kItems = 10000;
// Every index into this table is taken modulo 16, here and in the searches below, so changing the
// number of words means changing those too.
const char* kWords[] = {"parser", "network", "retry", "cache", "render", "schema", "index", "thread",
                        "socket", "config", "token", "buffer", "stream", "layout", "logger", "binary"};

// The text and tags depend on i alone, so a second call with the same i yields a replacement for
// the first item. For i = 3 the words are "cache" and, from 21 % 16 = 5, "schema", with importance
// 0.3 and the tags tag-3 and success.
MemoryItem make_item(int i) {
  auto item = MemoryItem::create(fmt::format(
                  "Success: fix the {} bug in module {}\nTools: read, edit, bash\nResult: {} handling works, tests pass",
                  kWords[i % 16], i, kWords[(i * 7) % 16]))
                  .with_importance(static_cast<float>(i % 10) / 10.0f)
                  .with_tag(fmt::format("tag-{}", i % 50))
                  .with_tag(i % 2 ? "success" : "failure");
  // The fixed id names the item's file and lets BM_Store overwrite it; five digits cover the whole
  // range, item-00000 to item-09999.
  item.id = fmt::format("item-{:05}", i);
  // Spreads the ages one minute apart, so a higher i means an older item.
  item.timestamp -= std::chrono::minutes(i);
  return item;
}

struct Corpus {
  fs::path dir;
  std::shared_ptr<FileMemoryStore> store;

  Corpus() {
    // mkdtemp replaces the X's in place, so it needs a writable string, and the path is only known
    // after the call.
    std::string tmpl = (fs::temp_directory_path() / "zuv-bench-mem-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    fs::create_directories(dir / "items");
    std::vector<IndexEntry> index;
    for (int i = 0; i < kItems; ++i) {
      auto item = make_item(i);
      // The temporary stream closes at the end of the statement, so each file is complete before
      // the store is opened below.
      std::ofstream(dir / "items" / (item.id + ".json")) << zuv_memory::item_to_pretty_json(item);
      index.push_back(IndexEntry::from_item(item));
    }
    std::ofstream(dir / "index.json") << zuv_memory::index_to_json(index);
    store = FileMemoryStore::open(dir);
  }
  ~Corpus() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call, which each benchmark makes before its timed loop, then shared by all of
// them until the process exits.
Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_Open(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state) benchmark::DoNotOptimize(FileMemoryStore::open(c.dir));
  state.SetItemsProcessed(state.iterations());
}

// Replaces existing ids so the store stays at 10,000 items; every store
// writes one item file and rewrites the whole index.
void BM_Store(benchmark::State& state) {
  auto& c = corpus();
  int i = 0;
  for (auto _ : state) {
    c.store->store(make_item(i));
    // Wraps from 9999 to 0, so no new id ever appears.
    i = (i + 1) % kItems;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SearchText(benchmark::State& state) {
  auto& c = corpus();
  int i = 0;
  for (auto _ : state) {
    // The items hold "bug" in lower case, so hits depend on the search ignoring case. Each word
    // precedes "bug" in 625 of the 10,000 items, far more than the limit of 10.
    auto hits = c.store->search(fmt::format("{} BUG", kWords[i++ % 16]), 10);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SearchTextMiss(benchmark::State& state) {
  auto& c = corpus();
  // No item contains this phrase, so the limit of 10 can never end the search early.
  for (auto _ : state) benchmark::DoNotOptimize(c.store->search("no such words", 10));
  state.SetItemsProcessed(state.iterations());
}

void BM_SearchTags(benchmark::State& state) {
  auto& c = corpus();
  int i = 0;
  for (auto _ : state) {
    // Each of the 50 tags is on 200 items.
    auto hits = c.store->search_by_tags({fmt::format("tag-{}", i++ % 50)}, 10);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GetRecent(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state) benchmark::DoNotOptimize(c.store->get_recent(10));
  state.SetItemsProcessed(state.iterations());
}

void BM_Recall(benchmark::State& state) {
  auto& c = corpus();
  auto memory = zuv::memory::AgentMemory::with_config(c.store, zuv::memory::MemoryConfig{});
  int i = 0;
  for (auto _ : state) {
    auto hits = memory->recall_similar(fmt::format("fix the {}", kWords[i++ % 16]), 5);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Open)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Store)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchText)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SearchTextMiss)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SearchTags)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetRecent)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Recall)->Unit(benchmark::kMicrosecond)->UseRealTime();
