// The lane store over real directories: its files, what it loads back, and
// what the queue records in it.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "lane/command_queue.hpp"
#include "lane/storage.hpp"
#include "lane_fixtures.hpp"
#include "platform/json/json.hpp"
#include "support/log_capture.hpp"
#include "support/temp_workspace.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zuv_lane;
using namespace zuv_lane::testing;
namespace zp = zuv::platform;
using zuv::testing::TempWorkspace;

StoredCommand stored(std::string id, std::string created = "2025-01-31T12:00:00Z") {
  return StoredCommand{std::move(id), "bash", "skill", zuv::Value::object(), 0, zp::parse_rfc3339(created),
                       std::nullopt};
}

TEST(LocalStorage, CreatesItsDirectoryAndWritesNothingUntilAChange) {
  TempWorkspace ws;
  auto dir = ws / "a/b/queue";
  auto store = LocalStorage::open(dir);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  EXPECT_TRUE(store->load_commands().empty());
  EXPECT_TRUE(store->load_dead_letters().empty());
  EXPECT_EQ(store->commands_path(), dir / "commands.json");
  EXPECT_EQ(store->dead_letters_path(), dir / "dead_letters.json");
}

TEST(LocalStorage, WritesPrettyFilesAndRemovesWhatItSaved) {
  TempWorkspace ws;
  auto store = LocalStorage::open(ws.path());
  auto cmd = stored("c1", "2025-01-31T12:00:00.250Z");
  cmd.payload = zuv::Value{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}};
  store->save_command(cmd);
  store->flush();
  EXPECT_EQ(ws.read("commands.json"), R"([
  {
    "id": "c1",
    "command_type": "bash",
    "lane_id": "skill",
    "payload": {
      "a": {
        "b": null,
        "y": true
      },
      "z": 1
    },
    "retry_count": 0,
    "created_at": "2025-01-31T12:00:00.250Z",
    "last_attempt_at": null
  }
])");
  store->remove_command("nobody");  // rewrites unchanged
  EXPECT_EQ(store->load_commands().size(), 1u);
  store->remove_command("c1");
  store->flush();
  EXPECT_EQ(ws.read("commands.json"), "[]");

  store->save_dead_letter(DeadLetter{"c1", "bash", "skill", "boom", 4, zp::parse_rfc3339("2025-01-31T12:00:01Z")});
  store->flush();
  EXPECT_EQ(ws.read("dead_letters.json"), R"([
  {
    "command_id": "c1",
    "command_type": "bash",
    "lane_id": "skill",
    "error": "boom",
    "attempts": 4,
    "failed_at": "2025-01-31T12:00:01Z"
  }
])");
  store->clear_dead_letters();
  store->flush();
  EXPECT_EQ(ws.read("dead_letters.json"), "[]");
  store->save_command(cmd);  // due, but cleared before it is written
  store->clear_all();
  EXPECT_FALSE(ws.exists("commands.json"));
  EXPECT_FALSE(ws.exists("dead_letters.json"));
  store->clear_all();  // nothing to delete: still fine
  store->flush();  // what a due rewrite would write: nothing, after the clear
  // No temporary file is left beside the real ones, and no cleared file came back.
  EXPECT_TRUE(std::filesystem::is_empty(ws.path()));
}

TEST(LocalStorage, CommandsOfAnEndedProcessMoveToTheDeadLettersAndBadFilesAreIgnoredWhole) {
  const std::string good_record =
      R"({"id":"x","command_type":"t","lane_id":"l","payload":[1],"retry_count":2,"created_at":"2025-01-31T14:00:00+02:00","extra":{"k":1}})";
  struct Case {
    const char* name;
    std::string commands;
    std::size_t moved;
  };
  const Case cases[] = {
      {"later duplicate wins",
       R"([{"id":"x","command_type":"old","lane_id":"l","payload":{},"retry_count":0,"created_at":"2025-01-31T12:00:00Z"},)" +
           good_record + "]",
       1},
      {"array form", R"([["y","t","l",{},0,"2025-01-31T12:00:00Z",null]])", 1},
      {"missing lane_id",
       R"([{"id":"x","command_type":"t","payload":{},"retry_count":0,"created_at":"2025-01-31T12:00:00Z"}])", 0},
      {"key twice",
       R"([{"id":"x","id":"y","command_type":"t","lane_id":"l","payload":{},"retry_count":0,"created_at":"2025-01-31T12:00:00Z"}])",
       0},
      {"negative retry_count",
       R"([{"id":"x","command_type":"t","lane_id":"l","payload":{},"retry_count":-1,"created_at":"2025-01-31T12:00:00Z"}])",
       0},
      {"bad date", R"([{"id":"x","command_type":"t","lane_id":"l","payload":{},"retry_count":0,"created_at":"yesterday"}])",
       0},
      {"truncated", "[{\"id\":", 0},
      {"not UTF-8", "[\"\xff\"]", 0},
  };
  for (const auto& c : cases) {
    TempWorkspace ws;
    ws.write("commands.json", c.commands);
    ws.write("dead_letters.json", "{}");  // not an array: no dead letters
    zuv::testing::LogCapture logs;
    auto store = LocalStorage::open(ws.path());
    EXPECT_TRUE(store->load_commands().empty()) << c.name;
    auto letters = store->load_dead_letters();
    ASSERT_EQ(letters.size(), c.moved) << c.name;
    if (c.moved == 0) {
      // Opening writes nothing: a bad file stays as it was until the next rewrite.
      EXPECT_EQ(ws.read("commands.json"), c.commands) << c.name;
      EXPECT_TRUE(logs.at(zp::log::Level::Warn).empty()) << c.name;
      continue;
    }
    // Both files are rewritten at once, and a warning says what happened.
    EXPECT_EQ(ws.read("commands.json"), "[]") << c.name;
    EXPECT_EQ(zuv::json::from_str<std::vector<DeadLetter>>(ws.read("dead_letters.json")), letters) << c.name;
    EXPECT_TRUE(logs.contains(zp::log::Level::Warn, "Moved 1 command(s) left in " +
                                                        store->commands_path().string() +
                                                        " by an earlier process to the dead letters"))
        << c.name;
  }

  // What a moved record keeps; the dead letters already on disk stay before it.
  TempWorkspace ws;
  ws.write("commands.json", "[" + good_record + "]");
  ws.write("dead_letters.json",
           R"([{"command_id":"old","command_type":"t","lane_id":"l","error":"boom","attempts":4,"failed_at":"2025-01-31T12:00:00Z"}])");
  auto store = LocalStorage::open(ws.path());
  auto letters = store->load_dead_letters();
  ASSERT_EQ(letters.size(), 2u);
  EXPECT_EQ(letters[0].command_id, "old");
  EXPECT_EQ(letters[1].command_id, "x");
  EXPECT_EQ(letters[1].command_type, "t");
  EXPECT_EQ(letters[1].lane_id, "l");
  EXPECT_EQ(letters[1].attempts, 2u);
  EXPECT_EQ(letters[1].error, "Abandoned: the process that queued the command ended before it ran to the end");
  // A second store over the same directory finds nothing left to move.
  store.reset();
  EXPECT_EQ(LocalStorage::open(ws.path())->load_dead_letters(), letters);
}

TEST(LocalStorage, ReportsWhatCannotBeCreatedOrWritten) {
  TempWorkspace ws;
  ws.write("plain", "x");
  try {
    LocalStorage::open(ws / "plain");
    FAIL() << "no error";
  } catch (const LaneError& e) {
    EXPECT_EQ(e.variant(), LaneError::Kind::Other);
    EXPECT_EQ(e.message().rfind("Failed to create storage directory: ", 0), 0u) << e.message();
  }

  // A directory in the file's place makes every rewrite fail, even for root.
  auto dir = ws.mkdir("blocked");
  auto store = LocalStorage::open(dir);
  std::filesystem::create_directory(dir / "commands.json");
  store->save_command(stored("kept"));
  try {
    store->flush();
    FAIL() << "no error";
  } catch (const LaneError& e) {
    EXPECT_EQ(e.variant(), LaneError::Kind::Other);
    EXPECT_EQ(e.message(), "Failed to write commands file: Is a directory");
  }
  ASSERT_EQ(store->load_commands().size(), 1u);
  EXPECT_EQ(store->load_commands()[0].id, "kept");
  // Once the file can be written again, the next rewrite brings it up to date.
  std::filesystem::remove(dir / "commands.json");
  store->flush();
  EXPECT_EQ(zuv::json::from_str<std::vector<StoredCommand>>(ws.read("blocked/commands.json")).size(), 1u);
}

TEST(LocalStorage, ConcurrentChangesEndWithTheFileHoldingTheCollection) {
  TempWorkspace ws;
  auto store = LocalStorage::open(ws.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        store->save_command(stored("c" + std::to_string(t) + "-" + std::to_string(i)));
        if (i % 2) store->remove_command("c" + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  for (auto& th : threads) th.join();
  store->flush();
  auto on_disk = zuv::json::from_str<std::vector<StoredCommand>>(ws.read("commands.json"));
  EXPECT_EQ(on_disk.size(), 20u);
  EXPECT_EQ(on_disk, store->load_commands());
}

// The records of commands.json once the deferred rewrite brought the file
// to `count` of them (5 s at most).
std::vector<StoredCommand> on_disk_when(const TempWorkspace& ws, std::size_t count) {
  std::vector<StoredCommand> records;
  for (auto until = zp::Clock::now() + 5s; zp::Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (!ws.exists("commands.json")) continue;
    records = zuv::json::from_str<std::vector<StoredCommand>>(ws.read("commands.json"));
    if (records.size() == count) break;
  }
  return records;
}

TEST(LocalStorage, TheQueueRecordsACommandWhileItIsQueuedOrRunning) {
  TempWorkspace ws;
  auto store = LocalStorage::open(ws.path());
  EventEmitter events(100);
  auto rx_events = events.subscribe();
  auto q = CommandQueue::create(events, std::nullopt, store);
  LaneConfig cfg;
  cfg.retry_policy.max_retries = 0;
  q->register_lane(Lane::create("skill", cfg, 4, store));
  Gate gate;
  auto result = q->submit("skill", gate.command());
  // The rewrite follows by itself, without a flush.
  auto on_disk = on_disk_when(ws, 1);
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(on_disk[0].lane_id, "skill");
  EXPECT_EQ(on_disk[0].command_type, "gated");
  EXPECT_EQ(on_disk[0].payload, zuv::Value::object());
  EXPECT_EQ(on_disk[0].id.size(), 36u);
  q->start_scheduler();
  read_until(rx_events, "queue.command.started");
  store->flush();
  EXPECT_EQ(zuv::json::from_str<std::vector<StoredCommand>>(ws.read("commands.json")).size(), 1u);
  gate.open.cancel();
  await(result);
  EXPECT_TRUE(on_disk_when(ws, 0).empty());
  EXPECT_EQ(ws.read("commands.json"), "[]");
  EXPECT_FALSE(ws.exists("dead_letters.json"));  // dead letters stay in memory

  // A failure is removed too.
  auto failed = q->submit("skill", failing("boom"));
  await(failed);
  store->flush();
  EXPECT_EQ(ws.read("commands.json"), "[]");
}

// Bytes this process has handed to write() so far.
std::uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

TEST(LocalStorage, ABurstOfSubmissionsSharesItsRewrites) {
  TempWorkspace ws;
  auto store = LocalStorage::open(ws.path());
  auto q = CommandQueue::create(EventEmitter(100), std::nullopt, store);
  q->register_lane(Lane::create("skill", LaneConfig{}, 4, store));
  constexpr int kSubmits = 2000;
  std::vector<zp::OneshotReceiver<CommandResult>> waiting;
  const std::uint64_t before = bytes_written();
  for (int i = 0; i < kSubmits; ++i) waiting.push_back(q->submit("skill", instant()));
  store->flush();
  const std::uint64_t written = bytes_written() - before;
  const auto size = std::filesystem::file_size(store->commands_path());
  EXPECT_EQ(zuv::json::from_str<std::vector<StoredCommand>>(ws.read("commands.json")).size(),
            static_cast<std::size_t>(kSubmits));
  // A rewrite per submission would write about kSubmits / 2 times the final file.
  EXPECT_LT(written, 40 * size) << "the file of " << size << " bytes took " << written << " bytes of writes";
  q->shutdown();
}

}  // namespace
