// The memory store under kill -9: temporary files of killed writers are
// removed by the next open, the index and items stay readable, and a NUL in
// the directory is refused before anything is created.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>

#include <fmt/format.h>

#include "memory/file_store.hpp"
#include "platform/error.hpp"
#include "support/child_loop.hpp"
#include "temp_dir.hpp"

using namespace zuv_memory;
using memtest::spit;
using memtest::TempDir;
namespace fs = std::filesystem;

namespace {

// 2 << 20 is 2,097,152 bytes. Items of this size keep a writer busy with its temporary file for
// longer, which gives the kill a chance to land inside a write.
constexpr std::size_t kContentSize = 2 << 20;

// The child stores without end until it is killed. The ids repeat after four rounds, so round 5
// replaces "item1", and the directory holds at most four items however long the child runs.
ZUV_CHILD_LOOP("memory-stores", [](const fs::path& dir) {
  auto store = FileMemoryStore::open(dir);
  for (std::size_t round = 0;; ++round) {
    auto item = MemoryItem::create(fmt::format("round {} ", round) + std::string(kContentSize, 'm'));
    item.id = fmt::format("item{}", round % 4);
    store->store(std::move(item));
  }
});

}  // namespace

// All rounds share one directory, so each new child also opens what the killed one before it left
// behind.
TEST(FileStoreCrash, NextOpenRemovesLeftoversOfKilledWriters) {
  TempDir dir;
  // The fixed seed gives the same sequence of numbers in each run.
  std::mt19937 rng(6);
  std::size_t leftovers_seen = 0;
  for (int round = 0; round < 20; ++round) {
    const bool killed = zuv::testing::kill_child_loop(
        "memory-stores", dir.path(), [&](long pid) {
          // After a first whole store, inside a later one.
          return fs::exists(dir.path() / "index.json") && zuv::testing::writing_temp_file(dir.path(), pid);
        },
        static_cast<int>(rng() % 40));
    ASSERT_TRUE(killed) << "round " << round;
    // The comparison adds 1 for a round that left temporary files, however many there are.
    leftovers_seen += zuv::testing::temp_files_below(dir.path()) > 0;
  }
  // If no kill had hit a write, the checks of the sweep would prove nothing.
  EXPECT_GT(leftovers_seen, 0u);

  auto store = FileMemoryStore::open(dir.path());
  EXPECT_EQ(zuv::testing::temp_files_below(dir.path()), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "index.json.bak"));  // the index parsed
  ASSERT_GT(store->count(), 0u);
  for (const auto& item : store->get_recent(10)) {
    EXPECT_TRUE(item.content.starts_with("round ")) << item.id;
    // Shows that the content is whole. In "round 12 mmm..." the search from index 6 skips the
    // first space and finds the one at 8; the size less 8 and less 1 is the number of m's. This
    // holds for round numbers of any length.
    EXPECT_EQ(item.content.size() - item.content.find(' ', 6) - 1, kContentSize) << item.id;
  }
}

// The process id in a temporary file's name decides its fate: files of an ended process go, files
// of a running one stay, and so does a name without an id.
TEST(FileStoreCrash, OpenAndWritesSweepOnlyGoneWriters) {
  TempDir dir;
  fs::create_directories(dir.path() / "items");
  const long dead = zuv::testing::ended_pid();
  const std::string dead_index = fmt::format("index.json.1.{}.tmp", dead);
  const std::string dead_item = fmt::format("items/a.json.1.{}.tmp", dead);
  // This test's own process is the running writer.
  const std::string live_item = fmt::format("items/b.json.1.{}.tmp", static_cast<long>(::getpid()));
  const std::string foreign = "items/c.json.tmp";
  for (const auto& name : {dead_index, dead_item, live_item, foreign}) spit(dir.path() / name, "partial");

  auto store = FileMemoryStore::open(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / dead_index));
  EXPECT_FALSE(fs::exists(dir.path() / dead_item));
  EXPECT_TRUE(fs::exists(dir.path() / live_item));
  EXPECT_TRUE(fs::exists(dir.path() / foreign));

  // The same leftovers again, now with the store already open: a write has to sweep them too, in
  // both directories.
  spit(dir.path() / dead_item, "partial");
  spit(dir.path() / dead_index, "partial");
  store->store(MemoryItem::create("x"));
  EXPECT_FALSE(fs::exists(dir.path() / dead_item));
  EXPECT_FALSE(fs::exists(dir.path() / dead_index));
}

TEST(FileStoreOpen, RefusesADirectoryWithNul) {
  TempDir dir;
  // The explicit length 8 keeps the text behind the NUL; without it the string would end at
  // "/mem".
  const fs::path with_nul = dir.path().string() + std::string("/mem\0ory", 8);
  try {
    FileMemoryStore::open(with_nul);
    FAIL() << "opened";
  } catch (const zuv::Error& e) {
    EXPECT_EQ(e.message(), "memory directory must not contain NUL characters");
  }
  // A system call reads a path only up to its NUL, so a late check would have shown up as a
  // directory "mem".
  EXPECT_FALSE(fs::exists(dir.path() / "mem"));
}
