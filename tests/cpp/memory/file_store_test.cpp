/*
 * Exercises the memory store through real directories: items lie as one JSON file each under
 * "items", and index.json holds a row for each item that searches and counts go by. The tests
 * store items with chosen ids, ages and importance, then compare the order of the ids that queries
 * return, or read the files directly. Several damage or remove files between two opens to fix what
 * the next open restores. The last one drives the store into write errors in forked children, so
 * that the mounts and limits it needs do not touch the test process.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "memory/file_store.hpp"
#include "memory/memory_json.hpp"
#include "platform/error.hpp"
#include "platform/log_test_seam.hpp"
#include "temp_dir.hpp"

using namespace zuv_memory;
using memtest::slurp;
using memtest::spit;
using memtest::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr auto kDay = std::chrono::hours(24);

// Builds an item whose rank can be foretold. The id and timestamp set by create() are overwritten,
// the latter with the present time less `age`, so a larger age means an older item.
MemoryItem item(std::string id, std::string content, float importance = 0.5f,
                std::chrono::nanoseconds age = {}, std::vector<std::string> tags = {}) {
  auto it = MemoryItem::create(std::move(content)).with_importance(importance);
  it.id = std::move(id);
  it.timestamp = zuv::platform::now_utc() - age;
  it.tags = std::move(tags);
  return it;
}

std::vector<std::string> ids(const std::vector<MemoryItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

using Ids = std::vector<std::string>;

}  // namespace

// Order matters here: separators become "_" first, then each pair of dots from the left. "../x"
// turns into ".._x" and then "__x"; in "a...b" the first two dots make a pair and the third stays.
TEST(SafeId, ReplacesSeparatorsThenDotPairs) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b", "a_b"}, {"../x", "__x"}, {"a...b", "a_.b"}, {"a\\b", "a_b"},
      {"..", "_"},    {"....", "__"},  {"plain-id", "plain-id"}, {"./.", "._."},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(FileMemoryStore::safe_id(in), out) << in;
    // An id that is already safe must not change again, or an item found under its stored id could
    // not be looked up by it.
    EXPECT_EQ(FileMemoryStore::safe_id(out), out) << "idempotent for " << out;
  }
}

TEST(FileMemoryStore, PathSafeIdsForFilesIndexAndLookups) {
  TempDir dir;
  auto store = FileMemoryStore::open(dir.path());
  store->store(item("a/b", "content"));
  EXPECT_TRUE(fs::exists(dir.path() / "items" / "a_b.json"));
  // The original and the replaced form reach the same item, which carries the replaced form as its
  // id.
  for (const std::string id : {"a/b", "a_b"}) {
    auto got = store->retrieve(id);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(got->id, "a_b");
    EXPECT_EQ(got->content_lower, "content");
  }
  EXPECT_NE(slurp(dir.path() / "index.json").find(R"("id":"a_b")"), std::string::npos);
  // Escaping ids stay inside the item directory.
  store->store(item("../../evil", "x"));
  // "../../evil" becomes ".._.._evil", and each pair of dots then shrinks to one "_", which makes
  // four in a row.
  EXPECT_TRUE(fs::exists(dir.path() / "items" / "____evil.json"));

  store->delete_item("a/b");
  EXPECT_FALSE(fs::exists(dir.path() / "items" / "a_b.json"));
  EXPECT_FALSE(store->retrieve("a_b"));
  // What is left is the item stored as "____evil".
  EXPECT_EQ(store->count(), 1u);
  store->delete_item("never-stored");  // not an error
  EXPECT_FALSE(store->retrieve("missing"));
}

TEST(FileMemoryStore, FilesOnDiskAndReplacingAnId) {
  TempDir dir;
  auto store = FileMemoryStore::open(dir.path());
  EXPECT_TRUE(fs::is_directory(dir.path() / "items"));
  auto first = item("one", "First");
  store->store(first);
  store->store(item("two", "Second"));
  // The same id a second time replaces the item and its index row instead of adding one, so the
  // count stays at 2.
  store->store(item("one", "First again", 0.9f));
  EXPECT_EQ(store->count(), 2u);
  auto idx = index_from_json(slurp(dir.path() / "index.json"));
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx[0].id, "one");  // kept its position
  EXPECT_EQ(idx[0].content_lower, "first again");
  EXPECT_EQ(idx[1].id, "two");
  EXPECT_EQ(slurp(dir.path() / "items" / "one.json"), item_to_pretty_json(*store->retrieve("one")));
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir.path() / "items")) {
    EXPECT_EQ(e.path().extension(), ".json") << e.path();
  }

  // Reopening restores the index from the file.
  auto again = FileMemoryStore::open(dir.path());
  EXPECT_EQ(again->count(), 2u);
  // Only the replaced text contains "again", so a hit shows that the reopened index has the newer
  // row.
  EXPECT_EQ(again->search("again", 5).size(), 1u);
}

// The rank is 0.7 * importance + 0.3 * e^(-days / 30). That gives "imp" 0.70 + 0.11 = 0.81, "new"
// 0.35 + 0.30 = 0.65, "half" 0.35 + 0.28 = 0.63 and "old" barely more than 0.35.
TEST(FileMemoryStore, RankedQueriesAndLimits) {
  TempDir dir;
  auto store = FileMemoryStore::open(dir.path());
  store->store(item("old", "a foo b", 0.5f, 300 * kDay, {"x"}));
  store->store(item("new", "FOO new", 0.5f, {}, {"X", "y"}));
  store->store(item("imp", "important foo", 1.0f, 30 * kDay, {"x"}));
  store->store(item("half", "other", 0.5f, 2 * kDay));

  // Letter case does not matter for text: "FOO" finds both "foo" and "FOO".
  EXPECT_EQ(ids(store->search("FOO", 10)), (Ids{"imp", "new", "old"}));
  EXPECT_EQ(ids(store->search("foo", 2)), (Ids{"imp", "new"}));
  // An empty query matches each item, so rank alone decides; "half" comes third and is cut off by
  // the limit.
  EXPECT_EQ(ids(store->search("", 2)), (Ids{"imp", "new"}));
  EXPECT_TRUE(store->search("nothing", 5).empty());

  EXPECT_EQ(ids(store->search_by_tags({"x"}, 10)), (Ids{"imp", "old"}));  // X is another tag
  // One matching tag is enough, and the results are ordered by rank, not by the order of the tags
  // asked for.
  EXPECT_EQ(ids(store->search_by_tags({"y", "x"}, 10)), (Ids{"imp", "new", "old"}));
  EXPECT_TRUE(store->search_by_tags({}, 10).empty());

  // Ordered by time alone: ages of 0, 2 and 30 days. The item of 300 days falls to the limit.
  EXPECT_EQ(ids(store->get_recent(3)), (Ids{"new", "half", "imp"}));
  // The lower bound is inclusive, so items of exactly 0.5 are returned. Recency plays no part:
  // "old" stands before "new" because it was stored first.
  EXPECT_EQ(ids(store->get_important(0.5f, 10)), (Ids{"imp", "old", "new", "half"}));  // stable among equals
  EXPECT_EQ(ids(store->get_important(0.6f, 10)), (Ids{"imp"}));

  // Limit 0 reads nothing: a broken item file would otherwise fail the query.
  spit(dir.path() / "items" / "imp.json", "garbage");
  EXPECT_TRUE(store->search("", 0).empty());
  EXPECT_TRUE(store->search_by_tags({"x"}, 0).empty());
  EXPECT_TRUE(store->get_recent(0).empty());
  EXPECT_TRUE(store->get_important(0.0f, 0).empty());
  // With room for results the same broken file is read, and the query fails as a whole instead of
  // leaving the item out.
  EXPECT_THROW(store->search("foo", 10), zuv::Error);
}

TEST(FileMemoryStore, ItemsRemovedByHandOrIndexMissing) {
  TempDir dir;
  {
    auto store = FileMemoryStore::open(dir.path());
    store->store(item("a", "alpha"));
    store->store(item("b", "beta"));
    fs::remove(dir.path() / "items" / "a.json");
    // The index still lists "a", but an item whose file is gone is left out of the results without
    // an error.
    EXPECT_EQ(ids(store->search("", 10)), (Ids{"b"}));
    EXPECT_EQ(store->count(), 2u);  // the index entry stays
    store->delete_item("a");        // only updates the index
    EXPECT_EQ(store->count(), 1u);
  }
  // A missing index is treated differently from a corrupt one: the store opens with no entries and
  // does not rebuild them from the items.
  fs::remove(dir.path() / "index.json");
  auto store = FileMemoryStore::open(dir.path());
  EXPECT_EQ(store->count(), 0u);
  // retrieve() finds the item although the index is empty, so it goes by the item's file.
  EXPECT_TRUE(store->retrieve("b"));
}

TEST(FileMemoryStore, CorruptIndexIsKeptAndRebuiltFromItems) {
  TempDir dir;
  {
    auto store = FileMemoryStore::open(dir.path());
    store->store(item("late", "late one", 0.5f, 1 * kDay));
    store->store(item("early", "early one", 0.5f, 5 * kDay));
  }
  // One unreadable item must not stop the rebuild; it is left out and logged.
  spit(dir.path() / "items" / "broken.json", "{");
  spit(dir.path() / "index.json", "[{\"id\":");

  std::vector<zuv::platform::log::Record> logs;
  std::mutex mu;
  // The sink has to be in place before open(), where the rebuild takes place, and is taken away
  // right after it because it refers to the local `logs` and `mu`.
  zuv::platform::log::test_seam::set_sink(
      [&](const zuv::platform::log::Record& r) {
        std::lock_guard lk(mu);
        // Other tests may leave background tasks that log; keep this store's records only.
        if (r.target == "zuv_memory::file_store") logs.push_back(r);
      },
      zuv::platform::log::Level::Warn);
  auto store = FileMemoryStore::open(dir.path());
  zuv::platform::log::test_seam::set_sink(nullptr);

  // The unreadable text is kept byte for byte next to the new index.
  EXPECT_EQ(slurp(dir.path() / "index.json.bak"), "[{\"id\":");
  EXPECT_EQ(store->count(), 2u);
  EXPECT_EQ(ids(store->get_recent(5)), (Ids{"late", "early"}));
  // The rebuilt index is already on disk after open(), with no store() needed to write it.
  auto idx = index_from_json(slurp(dir.path() / "index.json"));  // valid again
  ASSERT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx[0].id, "early");  // oldest first
  bool rebuilt_warning = false;
  for (const auto& r : logs) {
    if (r.message.find("rebuilt") != std::string::npos) rebuilt_warning = true;
  }
  EXPECT_TRUE(rebuilt_warning);
  EXPECT_EQ(logs.size(), 2u);  // the broken item and the rebuild
}

TEST(FileMemoryStore, OpenFailures) {
  TempDir dir;
  // A regular file stands where the store wants its directory, so "items" cannot be created below
  // it.
  spit(dir.path() / "file", "x");
  try {
    FileMemoryStore::open(dir.path() / "file");
    ADD_FAILURE();
  } catch (const zuv::Error& e) {
    EXPECT_EQ(e.message(), "Failed to create memory directory: " + (dir.path() / "file" / "items").string());
    // The message names the path; the underlying error stays available as the cause.
    ASSERT_NE(e.cause(), nullptr);
  }
  fs::create_directories(dir.path() / "m" / "index.json");  // a directory cannot be read as text
  try {
    FileMemoryStore::open(dir.path() / "m");
    ADD_FAILURE();
  } catch (const zuv::Error& e) {
    EXPECT_EQ(e.message(), "Failed to read memory index: " + (dir.path() / "m" / "index.json").string());
  }
}

// The policy's three values are the age in days, the importance and the cap on the number of
// items. By age an item goes only if it is both older than the first and below the second.
TEST(FileMemoryStore, PruneByAgeImportanceAndCap) {
  TempDir dir;
  auto store = FileMemoryStore::open(dir.path());
  store->store(item("old-low", "a", 0.2f, 100 * kDay));
  store->store(item("old-half", "b", 0.5f, 100 * kDay));
  store->store(item("new-low", "c", 0.2f, 1 * kDay));
  store->store(item("old-high", "d", 0.9f, 200 * kDay));
  // Only "old-low" meets both conditions: "old-half" is exactly at 0.5, "new-low" is one day old
  // and "old-high" is important enough.
  EXPECT_EQ(store->prune(PrunePolicy{90, 0.5f, 0}), 1u);
  EXPECT_FALSE(store->retrieve("old-low"));
  EXPECT_EQ(store->count(), 3u);

  // Age 0: every item older than now below 0.5 goes; exactly 0.5 stays.
  EXPECT_EQ(store->prune(PrunePolicy{0, 0.5f, 0}), 1u);
  // "new-low" was removed this time; "old-half" stays at exactly 0.5.
  EXPECT_EQ(ids(store->get_important(0.0f, 10)), (Ids{"old-high", "old-half"}));
  // A cutoff before any representable time removes nothing by age.
  EXPECT_EQ(store->prune(PrunePolicy{4000000000u, 1.0f, 0}), 0u);

  store->clear();
  for (int i = 0; i < 5; ++i) store->store(item("r" + std::to_string(i), "x", 0.1f * static_cast<float>(i)));
  // The items have importance 0.0 to 0.4 and nearly the same age, so importance settles their
  // order. None is below 0.0; the cap of 2 alone removes the three lowest of five.
  EXPECT_EQ(store->prune(PrunePolicy{90, 0.0f, 2}), 3u);
  EXPECT_EQ(ids(store->get_important(0.0f, 10)), (Ids{"r4", "r3"}));
  EXPECT_EQ(store->prune(PrunePolicy{90, 0.0f, 0}), 0u);  // 0: no cap
}

// An item file may carry any time the format can express, such as 1700:
// more than a nanosecond count apart from now.
TEST(FileMemoryStore, RankingAndPruningOfCenturiesOldItems) {
  TempDir dir;
  auto store = FileMemoryStore::open(dir.path());
  auto ancient = item("ancient", "x", 0.2f);
  ancient.timestamp = zuv::platform::parse_rfc3339("1700-01-01T00:00:00Z");
  store->store(ancient);
  store->store(item("new", "x", 0.1f));
  // Nothing of recency is left after three centuries: 0.14 against 0.37.
  EXPECT_EQ(ids(store->search("", 10)), (Ids{"new", "ancient"}));
  // About 301 years: the cutoff lies around 1725, after the old item.
  EXPECT_EQ(store->prune(PrunePolicy{110000u, 0.5f, 0}), 1u);
  // The new item's importance of 0.1 is also below 0.5, but its age protects it.
  EXPECT_EQ(ids(store->get_recent(10)), (Ids{"new"}));
}

// clear() goes by the extension: "c.json.tmp" ends in .tmp and stays, as does the text file.
TEST(FileMemoryStore, ClearRemovesOnlyJsonFiles) {
  TempDir dir;
  auto store = FileMemoryStore::open(dir.path());
  store->store(item("a", "x"));
  store->store(item("b", "y"));
  spit(dir.path() / "items" / "c.json.tmp", "partial");
  spit(dir.path() / "items" / "notes.txt", "keep");
  store->clear();
  EXPECT_EQ(store->count(), 0u);
  // The index is written anew as an empty list, not deleted.
  EXPECT_EQ(slurp(dir.path() / "index.json"), "[]");
  EXPECT_FALSE(fs::exists(dir.path() / "items" / "a.json"));
  EXPECT_TRUE(fs::exists(dir.path() / "items" / "c.json.tmp"));
  EXPECT_TRUE(fs::exists(dir.path() / "items" / "notes.txt"));
}

// The threads use separate ids, so they compete for the shared index and not for single items. A
// lost update would show as a wrong count.
TEST(FileMemoryStore, ConcurrentWritersLeaveAConsistentIndex) {
  TempDir dir;
  auto store = FileMemoryStore::open(dir.path());
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        store->store(item(fmt::format("t{}-{}", t, i), "shared text"));
        if (i % 5 == 0) store->delete_item(fmt::format("t{}-{}", t, i));
        store->search("shared", 3);
      }
    });
  }
  for (auto& th : threads) th.join();
  // i is a multiple of 5 for 0, 5, 10, 15 and 20, so each thread deletes 5 of its 25 items: 4 *
  // (25 - 5) = 80.
  constexpr std::uint64_t expected = kThreads * (kEach - kEach / 5);
  EXPECT_EQ(store->count(), expected);
  // A second store reads the index from disk, which shows that the last file written holds all
  // rows and not just the first store's memory.
  EXPECT_EQ(FileMemoryStore::open(dir.path())->count(), expected);
  // Neither a temporary file nor an index.json.bak may remain beside the two regular entries.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_TRUE(e.path().filename() == "items" || e.path().filename() == "index.json") << e.path();
  }
}

namespace {

// Runs `body` in a forked child and hands back what it wrote to the pipe it was given.
template <typename Body>
std::string in_child(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The child must not return into the test run it was copied from. It sends its text and leaves
    // through _exit, which skips the exit handlers and stream flushes inherited from the parent.
    const std::string said = body();
    (void)!::write(fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // read() reports the end only when no write end is open, hence the close above. Reading comes
  // before waitpid because a child with more text than the pipe holds would block in write while
  // the parent waited for it.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Stores items until the store refuses one; what it said.
std::string fill(const fs::path& dir) {
  try {
    auto store = FileMemoryStore::open(dir);
    // With 4096 characters in each item, 64 KiB are used up after a few stores. Under a limit of
    // 8192 bytes the second store is enough: the index then carries 2 * 4096 characters of
    // lower-cased text plus its keys.
    for (int i = 0; i < 10000; ++i) store->store(item(fmt::format("item-{}", i), std::string(4096, 'm')));
    return "never refused";
  } catch (const zuv::Error& e) {
    return e.message();
  }
}

}  // namespace

// A store that cannot write says the system's reason in its message, not
// only in its cause: on a full file system (a small tmpfs of a mount
// namespace of the child's own) and past the process's file size limit.
TEST(FileMemoryStore, AFailedWriteSaysTheSystemsReason) {
  TempDir dir;
  const fs::path small = dir.path() / "small";
  fs::create_directories(small);
  const std::string full = in_child([&] {
    // Root needs only a mount namespace of its own; another user also takes a user namespace,
    // which grants the right to mount inside it. Making the mounts private first keeps the tmpfs
    // from spreading to the outer namespace.
    if (::unshare(::geteuid() == 0 ? CLONE_NEWNS : CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
      return std::string("no tmpfs: ") + std::strerror(errno);
    return fill(small);
  });
  // The prefix tells a failed setup from an answer of the store. A system that forbids namespaces
  // only gets a note, except where CI is "true": there the case must really run.
  if (full.rfind("no tmpfs: ", 0) == 0) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") FAIL() << full;
    std::cout << "[ note ] the full-disk case needs a mount namespace: " << full << "\n";
  } else {
    // The item or the index, whichever finds the disk full first.
    EXPECT_TRUE(full.starts_with("Failed to write memory ")) << full;
    EXPECT_TRUE(full.ends_with(": No space left on device")) << full;
  }
  const std::string too_large = in_child([&] {
    // Writing past the file size limit raises SIGXFSZ, which ends the process by default. Ignored,
    // it lets the write fail with an error that the store can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // Set in the child, because a hard limit cannot be raised again without privilege and would
    // hamper the tests that follow.
    const rlimit limit{8192, 8192};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return fill(dir.path() / "limited");
  });
  EXPECT_TRUE(too_large.starts_with("Failed to write memory ")) << too_large;
  EXPECT_TRUE(too_large.ends_with(": File too large")) << too_large;
}
