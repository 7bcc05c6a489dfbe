#include "base/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace tervane {
namespace {

TEST(Cpus, QuotaText) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {"max 100000\n", 0},          // v2, no limit
      {"200000 100000\n", 2},       // v2, two processors
      {"150000 100000", 2},         // a fraction rounds up
      {"50000 100000", 1},          // less than one is still one
      {"-1 100000", 0},             // v1, no limit
      {"", 0},        {"100000", 0}, {"abc 100000", 0}, {"100000 0", 0}, {"100000 x", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(CpusFromQuota(c.text), c.want) << c.text;
}

// The affinity mask is what taskset narrows: pinned to one processor, the
// reading follows, and the figure never exceeds the mask.
TEST(Cpus, FollowsAffinity) {
  const int all = CpusFromAffinity();
  ASSERT_GE(all, 1);
  EXPECT_LE(UsableCpus(), all);
  EXPECT_LE(all, static_cast<int>(std::thread::hardware_concurrency()));
  int pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    ASSERT_EQ(sched_getaffinity(0, sizeof(one), &one), 0);
    int first = 0;
    while (!CPU_ISSET(first, &one)) first++;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    pinned = CpusFromAffinity();
  }).join();
  EXPECT_EQ(pinned, 1);
}

TEST(Cpus, MissingCgroupTreeMeansNoLimit) {
  EXPECT_EQ(CpusFromCgroups("/nonexistent-cgroup-root"), 0);
}

}  // namespace
}  // namespace tervane
