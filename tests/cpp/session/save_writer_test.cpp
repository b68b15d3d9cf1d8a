// The saver on its own, with a slow recording write: every save is written
// by the time it returns, writes never overlap, a failing auto-save is logged
// and written to standard error, and an explicit write reports its error.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "session/internal/save_writer.hpp"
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

TEST(SaveWriterTest, EachSaveIsOnDiskWhenItReturnsAndWritesGoOneAtATime) {
  Recorder rec;
  rec.delay = 5ms;
  SaveWriter writer("s-each", rec.fn());
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t)
    savers.emplace_back([&, t] {
      for (int i = 1; i <= 5; ++i) {
        const auto state = state_of(t * 10 + i);
        if (i % 2) writer.auto_save(*state);
        else writer.write_now([&] { return state; });
        // This thread's state is written by the time the call returns.
        auto sizes = rec.sizes();
        EXPECT_NE(std::find(sizes.begin(), sizes.end(), state->size()), sizes.end());
      }
    });
  for (auto& t : savers) t.join();
  EXPECT_EQ(rec.sizes().size(), 20u);
  EXPECT_EQ(rec.max_concurrent, 1);
}

TEST(SaveWriterTest, FailedAutoSaveIsLoggedAndAnExplicitWriteThrows) {
  Recorder rec;
  rec.fail_at = 4;
  auto log = std::make_unique<test::SessionWarnings>();
  SaveWriter writer("s-fail", rec.fn());
  ::testing::internal::CaptureStderr();
  writer.auto_save(*state_of(4));
  // The program is told on standard error, not only in the log; the next
  // save writes the whole state again.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "zuv-code: Auto-save failed for session s-fail: disk full\n");
  writer.auto_save(*state_of(5));
  EXPECT_THROW(writer.write_now([] { return state_of(4); }), std::runtime_error);
  const auto warnings = log->messages();
  log.reset();
  EXPECT_EQ(rec.sizes(), (std::vector<std::size_t>{5}));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Auto-save failed for session s-fail: disk full");
}

}  // namespace
}  // namespace zuv::session
