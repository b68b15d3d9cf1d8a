// Session files under kill -9: a writer killed in the middle of saves leaves
// temporary files that the next opening of the store removes, while the
// session file itself stays whole; temporary files of live writers stay.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "session/store.hpp"
#include "support/child_loop.hpp"
#include "support/temp_workspace.hpp"

namespace zuv::store {
namespace {

namespace fs = std::filesystem;
using testing::TempWorkspace;

// Large enough that a save takes a while, so that kills land inside one.
constexpr std::size_t kTextSize = 4 << 20;

SessionData big_record(std::size_t round) {
  SessionData d;
  d.id = "crash";
  d.config.name = "n";
  d.config.workspace = "/w";
  d.messages.push_back(llm::Message::user(fmt::format("round {} ", round) + std::string(kTextSize, 'x')));
  return d;
}

ZUV_CHILD_LOOP("session-saves", [](const fs::path& dir) {
  auto store = FileSessionStore::create(dir);
  for (std::size_t round = 0;; ++round) store->save(big_record(round));
});

TEST(FileStoreCrash, NextOpenRemovesLeftoversOfKilledWritersAndTheSessionStaysWhole) {
  TempWorkspace root;
  // A whole session file to begin with: on a busy machine no save of the
  // killed writers may get to its end, and the file must stay whole all the same.
  FileSessionStore::create(root.path())->save(big_record(0));
  std::mt19937 rng(17);
  std::size_t leftovers_seen = 0;
  for (int round = 0; round < 20; ++round) {
    const bool killed = testing::kill_child_loop(
        "session-saves", root.path(), [&](long pid) { return testing::writing_temp_file(root.path(), pid); },
        static_cast<int>(rng() % 40));
    ASSERT_TRUE(killed) << "round " << round;
    leftovers_seen += zuv::testing::temp_files_below(root.path()) > 0;
  }
  // Otherwise the kills never hit a save and the test shows nothing.
  EXPECT_GT(leftovers_seen, 0u);

  auto store = FileSessionStore::create(root.path());
  EXPECT_EQ(zuv::testing::temp_files_below(root.path()), 0u);
  auto loaded = store->load("crash");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->messages.size(), 1u);
  const std::string text = loaded->messages[0].text();
  EXPECT_TRUE(text.starts_with("round ")) << text.substr(0, 20);
  EXPECT_TRUE(text.ends_with(std::string(kTextSize, 'x')));
}

TEST(FileStoreCrash, OnlyTemporaryFilesOfGoneWritersAreRemoved) {
  TempWorkspace root;
  const long dead = zuv::testing::ended_pid();
  const long self = static_cast<long>(::getpid());
  const long parent = static_cast<long>(::getppid());
  struct Case {
    std::string name;
    bool kept;
  } cases[] = {
      {fmt::format("s1.json.1700000000000000000.{}.tmp", dead), false},
      {fmt::format(".hidden.txt.12.{}.tmp", dead), false},
      {fmt::format("s2.json.1700000000000000000.{}.tmp", self), true},    // a save of this process
      {fmt::format("s3.json.1700000000000000000.{}.tmp", parent), true},  // another live process
      {fmt::format("s4.json.{}.tmp", dead), true},                         // no time stamp: not our name
      {fmt::format("s5.json.x1.{}.tmp", dead), true},
      {fmt::format("s6.json.1.{}x.tmp", dead), true},
      {"s7.json.1.0.tmp", true},  // pid 0 would address our own process group
      {"s8.json.tmp", true},
      {"s9.json", true},
  };
  for (const auto& c : cases) root.write(c.name, "x");
  root.mkdir(fmt::format("dir.json.1.{}.tmp", dead));  // not a file

  auto store = FileSessionStore::create(root.path());
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root.path() / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::is_directory(root.path() / fmt::format("dir.json.1.{}.tmp", dead)));

  // Before each save as well.
  const std::string late = fmt::format("late.json.1.{}.tmp", dead);
  root.write(late, "x");
  SessionData d;
  d.id = "s1";
  store->save(d);
  EXPECT_FALSE(fs::exists(root.path() / late));
}

}  // namespace
}  // namespace zuv::store
