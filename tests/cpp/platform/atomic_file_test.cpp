// Whole-file replacement: the temporary file's name, the failures by step
// (with the temporary file gone each time), the kept mode, the old file freed
// after the call, and the recognition of temporary names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/atomic_file.hpp"
#include "support/temp_workspace.hpp"

namespace zuv::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempWorkspace;

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(AtomicFile, WritesReplacesAndFailsByStep) {
  TempWorkspace ws;
  EXPECT_FALSE(write_file_atomically(ws / "a.txt", "one"));
  EXPECT_EQ(ws.read("a.txt"), "one");
  ::chmod((ws / "a.txt").c_str(), 0600);
  AtomicWriteOptions keep;
  keep.keep_mode = true;
  EXPECT_FALSE(write_file_atomically(ws / "a.txt", "two", keep));
  EXPECT_EQ(ws.read("a.txt"), "two");
  struct stat st {};
  ASSERT_EQ(::stat((ws / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(entries_in(ws.path()), 1u);

  auto missing = write_file_atomically(ws / "no/such/dir/x", "x");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->step, AtomicWriteFailure::Step::Create);
  EXPECT_EQ(missing->error, ENOENT);

  // A non-empty directory in the target's place cannot be replaced.
  ws.write("blocked/keep", "x");
  auto blocked = write_file_atomically(ws / "blocked", "x");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->step, AtomicWriteFailure::Step::Rename);
  EXPECT_EQ(blocked->temp.parent_path(), ws.path());
  EXPECT_FALSE(fs::exists(blocked->temp));
  EXPECT_EQ(entries_in(ws.path()), 2u);  // a.txt and blocked
}

std::size_t open_descriptors() { return entries_in("/proc/self/fd"); }

// True once the process holds `count` descriptors, within a generous limit.
bool settles_at(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (open_descriptors() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(AtomicFile, AnOldFileFreedLaterHasNoNameOnReturnAndIsLetGo) {
  TempWorkspace ws;
  ws.write("a.txt", "one");
  ::chmod((ws / "a.txt").c_str(), 0600);
  const int reader = ::open((ws / "a.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::size_t baseline = open_descriptors();

  AtomicWriteOptions later;
  later.free_old_later = true;
  later.keep_mode = true;
  ASSERT_FALSE(write_file_atomically(ws / "a.txt", "two", later));
  // On return the new file is in place and the old one has no name left.
  EXPECT_EQ(ws.read("a.txt"), "two");
  EXPECT_EQ(entries_in(ws.path()), 1u);
  struct stat old {}, now {};
  ASSERT_EQ(::fstat(reader, &old), 0);
  EXPECT_EQ(old.st_nlink, 0u);
  ASSERT_EQ(::stat((ws / "a.txt").c_str(), &now), 0);
  EXPECT_EQ(now.st_mode & 0777, 0600u);
  char buf[8] = {};
  EXPECT_EQ(::pread(reader, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf), "one");
  ::close(reader);

  // Many writes hold nothing once their old files are let go.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(write_file_atomically(ws / "a.txt", std::to_string(i), later));
  EXPECT_TRUE(settles_at(baseline - 1)) << open_descriptors() << " descriptors, " << baseline - 1 << " before";
  EXPECT_EQ(ws.read("a.txt"), "49");
  EXPECT_EQ(entries_in(ws.path()), 1u);

  // A failed replacement holds nothing either, and leaves the target as it was.
  ws.write("blocked/keep", "x");
  auto blocked = write_file_atomically(ws / "blocked", "x", later);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->step, AtomicWriteFailure::Step::Rename);
  EXPECT_EQ(open_descriptors(), baseline - 1);
  EXPECT_EQ(ws.read("blocked/keep"), "x");
}

TEST(AtomicFile, TemporaryNamesCarryThePid) {
  const long self = static_cast<long>(::getpid());
  TempWorkspace ws;
  ws.write("blocked/keep", "x");
  auto plain = write_file_atomically(ws / "blocked", "x");
  AtomicWriteOptions hidden;
  hidden.hidden = true;
  auto dotted = write_file_atomically(ws / "blocked", "x", hidden);
  ASSERT_TRUE(plain && dotted);
  const std::string name = plain->temp.filename().string();
  EXPECT_TRUE(name.starts_with("blocked.")) << name;
  EXPECT_TRUE(name.ends_with("." + std::to_string(self) + ".tmp")) << name;
  EXPECT_TRUE(dotted->temp.filename().string().starts_with(".blocked.")) << dotted->temp;
  long pid = 0;
  EXPECT_TRUE(parse_temp_file_name(name, pid));
  EXPECT_EQ(pid, self);

  struct Case {
    const char* name;
    bool ours;
    long pid;
  } cases[] = {
      {"s1.json.1700000000000000000.42.tmp", true, 42},
      {".x.1.7.tmp", true, 7},
      {"a.1.2.tmp", true, 2},
      {".1.2.tmp", false, 0},  // nothing before the numbers
      {"a.1.tmp", false, 0},
      {"a.1.2x.tmp", false, 0},
      {"a.x.2.tmp", false, 0},
      {"a..2.tmp", false, 0},
      {"a.1..tmp", false, 0},
      {"a.1.2.tmpx", false, 0},
      {"a.json.tmp", false, 0},
      {"a.1.99999999999999999999999.tmp", false, 0},  // no such pid
  };
  for (const auto& c : cases) {
    long got = 0;
    EXPECT_EQ(parse_temp_file_name(c.name, got), c.ours) << c.name;
    if (c.ours) {
      EXPECT_EQ(got, c.pid) << c.name;
    }
  }
}

}  // namespace
}  // namespace zuv::platform
