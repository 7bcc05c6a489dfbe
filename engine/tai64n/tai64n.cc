/*
 * Converts wall-clock times to 12-byte stamps and back to local text. Stamp writes seconds and
 * whitened nanoseconds big-endian, which lets After compare raw bytes; String reverses the layout
 * but cannot restore the cleared bits.
 */
#include "engine/tai64n/tai64n.h"

#include <fmt/format.h>
#include <time.h>

#include <cstring>

namespace tervane::tai64n {

bool Timestamp::After(const Timestamp& other) const {
  return std::memcmp(b.data(), other.b.data(), TimestampSize) > 0;
}

Timestamp Stamp(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Division truncates toward zero: -1 ns gives 0 s and -1 ns, which the correction turns into -1
  // s and 999,999,999 ns.
  int64_t secs = ns / 1'000'000'000;
  int64_t nanos = ns % 1'000'000'000;
  if (nanos < 0) {  // floor division for times before 1970
    secs -= 1;
    nanos += 1'000'000'000;
  }
  uint64_t label = base + uint64_t(secs);
  // 123,456,789 is 0x075bcd15 and becomes 0x07000000.
  uint32_t n = uint32_t(nanos) & ~whitenerMask;
  Timestamp ts;
  for (int i = 0; i < 8; i++) ts.b[i] = uint8_t(label >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) ts.b[8 + i] = uint8_t(n >> (24 - 8 * i));
  return ts;
}

Timestamp Now() { return Stamp(std::chrono::system_clock::now()); }

std::string Timestamp::String() const {
  uint64_t label = 0;
  for (int i = 0; i < 8; i++) label = label << 8 | b[i];
  uint32_t nanos = 0;
  for (int i = 0; i < 4; i++) nanos = nanos << 8 | b[8 + i];
  time_t secs = time_t(int64_t(label - base));
  struct tm tm;
  localtime_r(&secs, &tm);
  char date[32];
  strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (nanos != 0) {
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off first so that both parts print positive: -12600 gives -0330.
  if (off < 0) off = -off;
  out += fmt::format(" {}{:02d}{:02d} {}", sign, off / 3600, (off % 3600) / 60,
                     tm.tm_zone ? tm.tm_zone : "");
  return out;
}

}  // namespace tervane::tai64n
