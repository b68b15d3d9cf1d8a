// The coalescing saver on its own, with a slow recording write: bursts are
// coalesced into few writes that end with the newest state, flush waits for
// them, an explicit write replaces what was pending and reports its error,
// a failing handed-over write is logged.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "session/save_writer.hpp"
#include "session_warnings.hpp"

namespace zuv::session {
namespace {

using namespace std::chrono_literals;

SharedHistory state_of(int n) {
  std::vector<llm::Message> messages;
  for (int i = 0; i < n; ++i) messages.push_back(llm::Message::user("m" + std::to_string(i)));
  return std::make_shared<const llm::History>(std::move(messages));
}

// Records the size of every state written; each write takes `delay`, and a
// state of `fail_at` messages throws.
struct Recorder {
  std::mutex mu;
  std::vector<std::size_t> written;
  std::chrono::milliseconds delay{0};
  std::size_t fail_at = static_cast<std::size_t>(-1);
  int concurrent = 0;
  int max_concurrent = 0;

  SaveWriter::WriteFn fn() {
    return [this](const llm::History& messages) {
      {
        std::lock_guard lk(mu);
        max_concurrent = std::max(max_concurrent, ++concurrent);
      }
      std::this_thread::sleep_for(delay);
      std::lock_guard lk(mu);
      --concurrent;
      if (messages.size() == fail_at) throw std::runtime_error("disk full");
      written.push_back(messages.size());
    };
  }
  std::vector<std::size_t> sizes() {
    std::lock_guard lk(mu);
    return written;
  }
};

TEST(SaveWriterTest, BurstIsCoalescedAndEndsWithTheNewestState) {
  Recorder rec;
  rec.delay = 20ms;
  auto writer = std::make_shared<SaveWriter>("s-burst", rec.fn());
  for (int i = 1; i <= 50; ++i) writer->submit(state_of(i));
  writer->flush();
  auto sizes = rec.sizes();
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back(), 50u);
  EXPECT_LT(sizes.size(), 10u) << "the states handed over during a write were not coalesced";
  for (std::size_t i = 1; i < sizes.size(); ++i) EXPECT_LT(sizes[i - 1], sizes[i]);  // never an older one after
  EXPECT_EQ(rec.max_concurrent, 1);

  // Nothing pending: flush returns at once and writes nothing more.
  writer->flush();
  EXPECT_EQ(rec.sizes().size(), sizes.size());
}

TEST(SaveWriterTest, FlushPendingSavesWaitsForTheWritersOfThatSession) {
  Recorder rec;
  rec.delay = 50ms;
  auto writer = std::make_shared<SaveWriter>("s-by-id", rec.fn());
  writer->submit(state_of(3));
  flush_pending_saves("some-other-session");  // not this one's writer
  flush_pending_saves("s-by-id");
  EXPECT_EQ(rec.sizes(), (std::vector<std::size_t>{3}));
}

TEST(SaveWriterTest, WriteNowDropsOlderPendingStatesAndThrowsItsError) {
  Recorder rec;
  rec.delay = 30ms;
  auto writer = std::make_shared<SaveWriter>("s-now", rec.fn());
  writer->submit(state_of(1));  // being written
  std::this_thread::sleep_for(5ms);
  writer->submit(state_of(2));  // pending, older than what write_now reads
  writer->write_now([] { return state_of(7); });
  writer->flush();
  auto sizes = rec.sizes();
  ASSERT_FALSE(sizes.empty());
  // The pending state may have gone out before write_now took its turn, never after it.
  EXPECT_EQ(sizes.back(), 7u);
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 7u), 1);

  rec.fail_at = 9;
  EXPECT_THROW(writer->write_now([] { return state_of(9); }), std::runtime_error);
}

TEST(SaveWriterTest, FailedHandedOverWriteIsLoggedAndTheNextOneStillRuns) {
  Recorder rec;
  rec.fail_at = 4;
  auto log = std::make_unique<test::SessionWarnings>();
  auto writer = std::make_shared<SaveWriter>("s-fail", rec.fn());
  writer->submit(state_of(4));
  writer->flush();
  writer->submit(state_of(5));
  writer->flush();
  const auto warnings = log->messages();
  log.reset();
  EXPECT_EQ(rec.sizes(), (std::vector<std::size_t>{5}));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Auto-save failed for session s-fail: disk full");
}

}  // namespace
}  // namespace zuv::session
