#include "engine/device/crew.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tervane::device {
namespace {

using std::chrono::milliseconds;

// A reader that mostly waits in its reads keeps its batches; one that
// mostly works on what it read hands them to the crew; threads without a
// gauge count as busy.
TEST(LoadGaugeTest, OnlyABusyProducerHandsItsBatchesOver) {
  std::thread([] {
    EXPECT_TRUE(LoadGauge::ProducerBusy()) << "a thread without a gauge";
    Crew crew;
    crew.SetMaxSpinners(1);
    LoadGauge gauge;
    for (int i = 0; i < 3; i++) {  // reads that wait for data
      gauge.ReadCalled();
      std::this_thread::sleep_for(milliseconds(2));
      gauge.ReadReturned();
    }
    EXPECT_FALSE(gauge.Busy());
    EXPECT_FALSE(crew.Takes(Crew::kHandOverMin, 1));
    for (int i = 0; i < 3; i++) {  // reads that find data; long work
      gauge.ReadCalled();
      gauge.ReadReturned();
      std::this_thread::sleep_for(milliseconds(2));
    }
    gauge.ReadCalled();
    gauge.ReadReturned();
    EXPECT_TRUE(gauge.Busy());
    EXPECT_TRUE(crew.Takes(Crew::kHandOverMin, 1));
    EXPECT_FALSE(crew.Takes(Crew::kHandOverMin - 1, 1)) << "a small batch stays";
  }).join();
}

}  // namespace
}  // namespace tervane::device
