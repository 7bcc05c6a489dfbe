/*
 * Checks stamps against exact bytes, their ordering around a whitening step, and their text form.
 * Times are built from Unix seconds plus nanoseconds, so the results do not depend on the current
 * clock. The text test switches the process-wide time zone to UTC and puts it back.
 */
#include "engine/tai64n/tai64n.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>

namespace tervane::tai64n {
namespace {

using namespace std::chrono;

std::string hex(const Timestamp& t) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : t.b) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

system_clock::time_point at(int64_t secs, int64_t nanos) {
  // The cast is needed where system_clock ticks are coarser than a nanosecond, as that conversion
  // is not implicit.
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

TEST(Tai64nTest, StampBytes) {
  struct Case {
    int64_t secs, nanos;
    const char* want;
  } cases[] = {
      {0, 999'999'999, "400000000000000a3b000000"},
      {1'700'000'000, 123'456'789, "400000006553f10a07000000"},
      {0, 0, "400000000000000a00000000"},
  };
  // Second 0 has label 2^62 + 10, hence the trailing 0a; 999,999,999 ns is 0x3b9ac9ff, of which
  // only 3b survives.
  for (const auto& c : cases) {
    EXPECT_EQ(hex(Stamp(at(c.secs, c.nanos))), c.want) << c.secs << "." << c.nanos;
  }
}

TEST(Tai64nTest, StampsWithinOneWhitenedStepAreEqual) {
  // 2^24 ns steps: 0x07000000 .. 0x07ffffff all whiten to the same stamp.
  Timestamp a = Stamp(at(1'700'000'000, 0x07000000));
  Timestamp b = Stamp(at(1'700'000'000, 0x07ffffff));
  Timestamp c = Stamp(at(1'700'000'000, 0x08000000));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(b.After(a));
  EXPECT_TRUE(c.After(b));
  EXPECT_FALSE(b.After(c));
  // Seconds dominate nanoseconds.
  EXPECT_TRUE(Stamp(at(1'700'000'001, 0)).After(Stamp(at(1'700'000'000, 999'999'999))));
}

TEST(Tai64nTest, StringInUTC) {
  const char* old = getenv("TZ");
  // Copied because setenv may invalidate the string getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // localtime_r need not reread TZ by itself, so tzset applies each change.
  tzset();
  EXPECT_EQ(Stamp(at(0, 999'999'999)).String(), "1970-01-01 00:00:00.989855744 +0000 UTC");
  EXPECT_EQ(Stamp(at(1'700'000'000, 0)).String(), "2023-11-14 22:13:20 +0000 UTC");
  EXPECT_EQ(Stamp(at(1'700'000'000, 500'000'000)).String(),
            "2023-11-14 22:13:20.486539264 +0000 UTC");
  // Trailing zeros of the fraction are dropped: 5 * 2^24 ns = 083886080.
  EXPECT_EQ(Stamp(at(0, 5 * 0x1000000)).String(), "1970-01-01 00:00:00.08388608 +0000 UTC");
  // An unset TZ is restored as unset, since an empty value is a different setting.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace tervane::tai64n
