/*
 * Checks how many CPUs the process may use, from two sides: the parsing of a quota text and the
 * scheduler's affinity mask. The first test is pure text in, optional count out; the second
 * changes the real mask of its thread and must put it back.
 */
#include "platform/cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string_view>

namespace zuv::platform {
namespace {

// The count is quota over period, rounded up: 150000 / 100000 = 1.5 gives 2, and 50000 / 100000 =
// 0.5 gives 1. "max", a missing field, a non-number or a zero on either side gives no limit.
TEST(Cpus, CpuMaxTextGivesTheCpusItsQuotaAllowsRoundedUp) {
  const struct {
    std::string_view text;
    std::optional<std::size_t> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},      {"200000 100000\n", 2},  {"150000 100000", 2},
      {"50000 100000\n", 1},               {"100000 100000", 1},    {"400000 100000\n", 4},
      {"", std::nullopt},                  {"100000", std::nullopt}, {"0 100000", std::nullopt},
      {"abc 100000", std::nullopt},        {"100000 0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cpu_max_limit(c.text), c.cpus) << c.text;
}

// The mask is the calling thread's: narrowing this thread's mask narrows what
// the count reads, and widening it back restores it.
TEST(Cpus, TheAffinityMaskBoundsTheCount) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const std::size_t all = usable_cpus();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, static_cast<std::size_t>(CPU_COUNT(&saved)));
  // CPU 0 may be outside the allowed mask, so the narrowed mask takes the first CPU that is in it.
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // EXPECT rather than ASSERT, so a failure here still reaches the restore below and later tests
  // do not inherit the one-CPU mask.
  EXPECT_EQ(usable_cpus(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(usable_cpus(), all);
}

}  // namespace
}  // namespace zuv::platform
