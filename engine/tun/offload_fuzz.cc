// Feeds arbitrary bytes to SplitOffloaded (as one TUN read, also through a
// ScatterReader, which must agree with it) and to
// Coalescer::Plan (as a batch of packets), and checks that every write Plan
// makes splits back into as many packets as it claims to carry. Finds
// out-of-bounds access, crashes and super-packets the reader would reject.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/tun/offload.h"

using namespace tervane::tun;

namespace {

constexpr int kOffset = 16;

void FuzzSplit(const uint8_t* data, size_t size) {
  static std::vector<std::vector<uint8_t>> store(8, std::vector<uint8_t>(kOffset + 1500));
  static std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  int sizes[8];
  IOResult r = SplitOffloaded(std::span<const uint8_t>(data, size), bufs, sizes, kOffset);
  if (r.count < 0 || r.count > 8) abort();
  for (int i = 0; i < r.count; i++) {
    if (sizes[i] <= 0 || sizes[i] > 1500) abort();
  }

  // The same bytes read through a ScatterReader (whose guess the earlier
  // inputs have moved) must give the same packets.
  if (size > ScatterReader::kScratchSize) return;
  static ScatterReader reader;
  static std::vector<uint8_t> scratch(ScatterReader::kScratchSize);
  static std::vector<std::vector<uint8_t>> sstore(8, std::vector<uint8_t>(kOffset + 1500));
  static std::vector<std::span<uint8_t>> sbufs(sstore.begin(), sstore.end());
  int ssizes[8];
  size_t at = 0;
  for (const iovec& v : reader.Prepare(sbufs, kOffset, scratch)) {
    const size_t k = std::min(v.iov_len, size - at);
    std::memcpy(v.iov_base, data + at, k);
    at += k;
  }
  bool gathered = false;
  IOResult s = reader.Finish(size, sbufs, ssizes, kOffset, scratch, &gathered);
  if (gathered) s = SplitOffloaded(std::span<const uint8_t>(scratch.data(), size), sbufs, ssizes, kOffset);
  if (s.count != r.count || static_cast<bool>(s.err) != static_cast<bool>(r.err)) abort();
  for (int i = 0; i < r.count; i++) {
    if (ssizes[i] != sizes[i] || std::memcmp(sstore[i].data() + kOffset, store[i].data() + kOffset, sizes[i]) != 0) {
      abort();
    }
  }
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Repair makes the packet behind the headroom of `b` a well-formed TCP
// segment when it looks like one (lengths and checksums right), as the k-th
// follower of the original: sequence number and IPv4 ID advanced by k
// segments. Returns false when `b` does not look like IPv4/IPv6 TCP.
bool Repair(std::vector<uint8_t>* b, uint32_t k) {
  uint8_t* p = b->data() + kOffset;
  size_t n = b->size() - kOffset;
  if (n < 40) return false;
  int version = p[0] >> 4;
  size_t ip = version == 4 ? 20 : 40;
  if ((version != 4 && version != 6) || n < ip + 20) return false;
  size_t tcp = static_cast<size_t>(p[ip + 12] >> 4) * 4;
  if (tcp < 20 || ip + tcp >= n) return false;
  size_t payload = n - ip - tcp;
  if (version == 4) {
    p[0] = 0x45;
    p[9] = 6;
    Put16(p + 2, static_cast<uint16_t>(n));
    Put16(p + 4, static_cast<uint16_t>((p[4] << 8 | p[5]) + k));
    Put16(p + 10, 0);
    Put16(p + 10, static_cast<uint16_t>(~Checksum(std::span<const uint8_t>(p, ip), 0)));
  } else {
    p[6] = 6;
    Put16(p + 4, static_cast<uint16_t>(n - ip));
  }
  uint8_t* t = p + ip;
  uint32_t seq =
      (uint32_t{t[4]} << 24 | uint32_t{t[5]} << 16 | uint32_t{t[6]} << 8 | t[7]) + static_cast<uint32_t>(payload * k);
  for (int i = 0; i < 4; i++) t[4 + i] = static_cast<uint8_t>(seq >> (24 - 8 * i));
  const uint8_t* src = p + (version == 4 ? 12 : 8);
  size_t alen = version == 4 ? 4 : 16;
  uint16_t pseudo = PseudoHeaderChecksum(6, std::span<const uint8_t>(src, alen),
                                         std::span<const uint8_t>(src + alen, alen), static_cast<uint32_t>(n - ip));
  Put16(t + 16, 0);
  Put16(t + 16, static_cast<uint16_t>(~Checksum(std::span<const uint8_t>(t, n - ip), pseudo)));
  return true;
}

void FuzzPlan(const uint8_t* data, size_t size) {
  static Coalescer coalescer;
  // Packets are cut from the input by a one-byte length (times 8) each; the
  // first one, made a valid TCP segment where it looks like one, is followed
  // by four more of its stream, so runs that can merge appear often.
  std::vector<std::vector<uint8_t>> store;
  size_t at = 0;
  while (at < size && store.size() < 64) {
    size_t len = std::min<size_t>(size - at - 1, size_t{data[at]} * 8);
    std::vector<uint8_t> b(kOffset);
    b.insert(b.end(), data + at + 1, data + at + 1 + len);
    store.push_back(std::move(b));
    at += 1 + len;
  }
  if (!store.empty() && Repair(&store[0], 0)) {
    for (uint32_t k = 1; k <= 4; k++) {
      std::vector<uint8_t> next = store[0];
      Repair(&next, k);
      store.push_back(std::move(next));
    }
  }
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  PlanOptions options;
  options.checksums_verified = size % 2 == 1;
  auto writes = coalescer.Plan(bufs, kOffset, options);
  size_t covered = 0;
  std::vector<uint8_t> flat;
  static std::vector<std::vector<uint8_t>> out(64, std::vector<uint8_t>(kOffset + 65535));
  static std::vector<std::span<uint8_t>> out_bufs(out.begin(), out.end());
  int sizes[64];
  for (const PlannedWrite& w : writes) {
    covered += static_cast<size_t>(w.packets);
    flat.clear();
    for (const iovec& part : w.parts) {
      const uint8_t* p = static_cast<const uint8_t*>(part.iov_base);
      flat.insert(flat.end(), p, p + part.iov_len);
    }
    if (flat.size() < kVirtioNetHdrLen) abort();
    if (w.packets < 2) continue;
    IOResult r = SplitOffloaded(flat, out_bufs, sizes, kOffset);
    if (r.err || r.count != w.packets) abort();
  }
  if (covered != store.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    FuzzPlan(data + 1, size - 1);
  } else {
    FuzzSplit(data + 1, size - 1);
  }
  return 0;
}
