#include "engine/tun/offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/error.h"
#include "base/gather.h"

namespace tervane::tun {

namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;

constexpr size_t kIPv4MinHdrLen = 20;
constexpr size_t kIPv6HdrLen = 40;
constexpr size_t kTCPMinHdrLen = 20;
constexpr size_t kUDPHdrLen = 8;
constexpr size_t kMaxIPPacket = 65535;
// Largest IP + transport header a segment template can hold: IPv4 with the
// most options (60) and TCP with the most options (60).
constexpr size_t kMaxHdrLen = 120;

// IPv4 field offsets.
constexpr size_t kIPv4TotalLen = 2;
constexpr size_t kIPv4ID = 4;
constexpr size_t kIPv4Frag = 6;
constexpr size_t kIPv4TTL = 8;
constexpr size_t kIPv4Proto = 9;
constexpr size_t kIPv4Csum = 10;
constexpr size_t kIPv4Src = 12;
constexpr uint16_t kIPv4DF = 0x4000;
constexpr uint16_t kIPv4MFAndOffset = 0x3fff;

// IPv6 field offsets.
constexpr size_t kIPv6PayloadLen = 4;
constexpr size_t kIPv6NextHdr = 6;
constexpr size_t kIPv6HopLimit = 7;
constexpr size_t kIPv6Src = 8;

// TCP field offsets and flags.
constexpr size_t kTCPSeq = 4;
constexpr size_t kTCPAck = 8;
constexpr size_t kTCPDataOff = 12;
constexpr size_t kTCPFlags = 13;
constexpr size_t kTCPWindow = 14;
constexpr size_t kTCPCsum = 16;
constexpr size_t kTCPUrgent = 18;
constexpr uint8_t kTCPFin = 0x01;
constexpr uint8_t kTCPPsh = 0x08;
constexpr uint8_t kTCPAckFlag = 0x10;
constexpr uint8_t kTCPCwr = 0x80;

// UDP field offsets.
constexpr size_t kUDPLen = 4;
constexpr size_t kUDPCsum = 6;

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Fold reduces a one's complement sum to 16 bits with end-around carries.
uint16_t Fold(uint64_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// IPv4HeaderChecksum is the value for the header checksum field (zeroed
// before).
uint16_t IPv4HeaderChecksum(std::span<const uint8_t> hdr) { return static_cast<uint16_t>(~Checksum(hdr, 0)); }

// Where the IP and transport headers of a packet about to be segmented lie.
struct Layout {
  int version = 0;
  size_t ip_hdr_len = 0;
  size_t hdr_len = 0;  // IP + transport
  uint8_t proto = 0;
};

// ParseForSegmentation checks the IP header of `pkt` (its version must be
// `want_version` unless that is 0) and the transport header of `proto`.
Error ParseForSegmentation(std::span<const uint8_t> pkt, int want_version, uint8_t proto, Layout* l) {
  if (pkt.empty()) return Error::New("GSO packet: empty");
  int version = pkt[0] >> 4;
  if (want_version != 0 && version != want_version) {
    return Errorf("GSO packet: IP version {} does not match the GSO type (IPv{})", version, want_version);
  }
  size_t ip_hdr_len;
  if (version == 4) {
    ip_hdr_len = size_t{pkt[0] & 0x0fu} * 4;
    if (ip_hdr_len < kIPv4MinHdrLen || ip_hdr_len > pkt.size()) {
      return Errorf("GSO packet: IPv4 header length {} outside packet of {} bytes", ip_hdr_len, pkt.size());
    }
    if (pkt[kIPv4Proto] != proto) {
      return Errorf("GSO packet: IP protocol {} does not match the GSO type (protocol {})", pkt[kIPv4Proto], proto);
    }
    if ((Load16(&pkt[kIPv4Frag]) & kIPv4MFAndOffset) != 0) return Error::New("GSO packet: IPv4 fragment");
  } else if (version == 6) {
    ip_hdr_len = kIPv6HdrLen;
    if (pkt.size() < ip_hdr_len) return Errorf("GSO packet: IPv6 header outside packet of {} bytes", pkt.size());
    if (pkt[kIPv6NextHdr] != proto) {
      return Errorf("GSO packet: IPv6 next header {} is not protocol {} (extension headers are not supported)",
                    pkt[kIPv6NextHdr], proto);
    }
  } else {
    return Errorf("GSO packet: unknown IP version {}", version);
  }
  size_t transport_len;
  if (proto == kProtoTCP) {
    if (pkt.size() - ip_hdr_len < kTCPMinHdrLen) {
      return Errorf("GSO packet: TCP header outside packet of {} bytes", pkt.size());
    }
    transport_len = static_cast<size_t>(pkt[ip_hdr_len + kTCPDataOff] >> 4) * 4;
    if (transport_len < kTCPMinHdrLen || transport_len > pkt.size() - ip_hdr_len) {
      return Errorf("GSO packet: TCP header length {} outside packet of {} bytes", transport_len, pkt.size());
    }
  } else {
    transport_len = kUDPHdrLen;
    if (pkt.size() - ip_hdr_len < transport_len) {
      return Errorf("GSO packet: UDP header outside packet of {} bytes", pkt.size());
    }
  }
  l->version = version;
  l->ip_hdr_len = ip_hdr_len;
  l->hdr_len = ip_hdr_len + transport_len;
  l->proto = proto;
  return Error();
}

// SegmentTemplate: what every segment of one super-packet shares, taken
// from its headers before any segment is written (the first segment's
// buffer may hold the super-packet itself).
struct SegmentTemplate {
  uint8_t hdr[kMaxHdrLen];
  Layout l;
  size_t gso_size = 0;
  size_t payload = 0;   // bytes behind the headers, all segments together
  size_t segments = 0;  // how many the payload makes
  uint16_t addr_sum = 0;
  uint16_t id0 = 0;
  uint32_t seq0 = 0;
  uint8_t flags0 = 0;
};

// MakeTemplate fills `t` from the headers at `hdrs` (l.hdr_len bytes) and
// checks that a segment fits an IP packet.
Error MakeTemplate(const uint8_t* hdrs, const Layout& l, size_t gso_size, size_t payload, SegmentTemplate* t) {
  const size_t largest = l.hdr_len + std::min(gso_size, payload);
  if (largest - (l.version == 6 ? kIPv6HdrLen : 0) > kMaxIPPacket) {
    return Errorf("GSO packet: segment of {} bytes is larger than an IP packet can be", largest);
  }
  std::memcpy(t->hdr, hdrs, l.hdr_len);
  t->l = l;
  t->gso_size = gso_size;
  t->payload = payload;
  t->segments = payload == 0 ? 1 : (payload + gso_size - 1) / gso_size;
  const size_t ip = l.ip_hdr_len;
  const uint8_t* addrs = t->hdr + (l.version == 4 ? kIPv4Src : kIPv6Src);
  const size_t addr_len = l.version == 4 ? 4 : 16;
  t->addr_sum = Checksum(std::span<const uint8_t>(addrs, 2 * addr_len), 0);
  t->id0 = l.version == 4 ? Load16(t->hdr + kIPv4ID) : 0;
  t->seq0 = l.proto == kProtoTCP ? Load32(t->hdr + ip + kTCPSeq) : 0;
  t->flags0 = l.proto == kProtoTCP ? t->hdr[ip + kTCPFlags] : 0;
  return Error();
}

// SegmentLen: the IP length of segment i.
size_t SegmentLen(const SegmentTemplate& t, size_t i) {
  return t.l.hdr_len + std::min(t.gso_size, t.payload - i * t.gso_size);
}

// FinishSegment writes the headers of segment i in front of its payload,
// which lies at d + hdr_len already and sums to `payload_sum` (a Checksum
// result), and sets every length and checksum.
void FinishSegment(const SegmentTemplate& t, size_t i, uint8_t* d, uint16_t payload_sum) {
  const Layout& l = t.l;
  const size_t ip = l.ip_hdr_len;
  const size_t len = SegmentLen(t, i);
  std::memcpy(d, t.hdr, l.hdr_len);
  if (l.version == 4) {
    Store16(d + kIPv4TotalLen, static_cast<uint16_t>(len));
    Store16(d + kIPv4ID, static_cast<uint16_t>(t.id0 + i));
    Store16(d + kIPv4Csum, 0);
    Store16(d + kIPv4Csum, IPv4HeaderChecksum(std::span<const uint8_t>(d, ip)));
  } else {
    Store16(d + kIPv6PayloadLen, static_cast<uint16_t>(len - kIPv6HdrLen));
  }
  uint8_t* tp = d + ip;
  // The transport header has an even length, so it and the payload can be
  // summed apart.
  const std::span<const uint8_t> thdr(tp, l.hdr_len - ip);
  const uint64_t pseudo = uint64_t{t.addr_sum} + l.proto + (len - ip) + payload_sum;
  if (l.proto == kProtoTCP) {
    Store32(tp + kTCPSeq, static_cast<uint32_t>(t.seq0 + i * t.gso_size));
    uint8_t flags = t.flags0;
    if (i != t.segments - 1) flags &= static_cast<uint8_t>(~(kTCPFin | kTCPPsh));
    if (i != 0) flags &= static_cast<uint8_t>(~kTCPCwr);
    tp[kTCPFlags] = flags;
    Store16(tp + kTCPCsum, 0);
    Store16(tp + kTCPCsum, static_cast<uint16_t>(~Checksum(thdr, pseudo)));
  } else {
    Store16(tp + kUDPLen, static_cast<uint16_t>(len - ip));
    Store16(tp + kUDPCsum, 0);
    uint16_t c = static_cast<uint16_t>(~Checksum(thdr, pseudo));
    // Zero means "no checksum" in UDP; its one's complement twin is sent.
    Store16(tp + kUDPCsum, c == 0 ? 0xffff : c);
  }
}

// SegmentPacket cuts `pkt` (headers as in `l`) into gso_size pieces, copying
// each payload into its buffer and summing it in the same pass.
IOResult SegmentPacket(std::span<const uint8_t> pkt, const Layout& l, size_t gso_size,
                       std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) {
  SegmentTemplate t;
  if (Error err = MakeTemplate(pkt.data(), l, gso_size, pkt.size() - l.hdr_len, &t)) return {0, err};
  const size_t room = std::min(bufs.size(), sizes.size());
  const size_t count = std::min(t.segments, room);
  // Check every buffer before writing any, so a failure leaves no packet.
  for (size_t i = 0; i < count; i++) {
    size_t len = SegmentLen(t, i);
    if (bufs[i].size() < offset || bufs[i].size() - offset < len) {
      return {0, Errorf("GSO packet: segment of {} bytes does not fit buffer {} ({} bytes at offset {})", len, i,
                        bufs[i].size(), offset)};
    }
  }
  for (size_t i = 0; i < count; i++) {
    const size_t len = SegmentLen(t, i);
    uint8_t* d = bufs[i].data() + offset;
    std::span<const uint8_t> src = pkt.subspan(l.hdr_len + i * gso_size, len - l.hdr_len);
    uint8_t* dst = d + l.hdr_len;
    // In the read-in-place layout the first payload is already where it
    // belongs.
    uint16_t sum = src.data() == dst ? Checksum(src, 0) : CopyAndChecksum(dst, src, 0);
    FinishSegment(t, i, d, sum);
    sizes[i] = static_cast<int>(len);
  }
  if (count < t.segments) return {static_cast<int>(count), ErrTooManySegments()};
  return {static_cast<int>(count), Error()};
}

// Single handles GSO type NONE: one packet, its checksum completed if asked.
IOResult Single(const VirtioNetHdr& h, std::span<const uint8_t> pkt, std::span<const std::span<uint8_t>> bufs,
                std::span<int> sizes, size_t offset) {
  if (pkt.empty()) return {0, Error::New("virtio net header: no packet behind it")};
  const size_t cs = h.csum_start;
  const size_t field = cs + h.csum_offset;
  const bool needs_csum = (h.flags & kVirtioNetHdrFNeedsCsum) != 0;
  if (needs_csum && field + 2 > pkt.size()) {
    return {0, Errorf("virtio net header: checksum at {}+{} outside packet of {} bytes", h.csum_start, h.csum_offset,
                      pkt.size())};
  }
  if (bufs.empty() || sizes.empty()) return {0, ErrTooManySegments()};
  if (bufs[0].size() < offset || bufs[0].size() - offset < pkt.size()) {
    return {0, Errorf("virtio net header: packet of {} bytes does not fit buffer 0 ({} bytes at offset {})", pkt.size(),
                      bufs[0].size(), offset)};
  }
  uint8_t* d = bufs[0].data() + offset;
  const bool in_place = d == pkt.data();
  if (!needs_csum) {
    if (!in_place) std::memmove(d, pkt.data(), pkt.size());
  } else {
    // The field holds the pseudo-header sum; summing over it completes it.
    // The sum is taken in the pass that copies.
    uint16_t sum;
    if (in_place) {
      sum = Checksum(pkt.subspan(cs), 0);
    } else {
      std::memmove(d, pkt.data(), cs);
      sum = CopyAndChecksum(d + cs, pkt.subspan(cs), 0);
    }
    uint16_t c = static_cast<uint16_t>(~sum);
    Store16(d + field, c == 0 ? 0xffff : c);
  }
  sizes[0] = static_cast<int>(pkt.size());
  return {1, Error()};
}

}  // namespace

VirtioNetHdr VirtioNetHdr::Decode(std::span<const uint8_t> b) {
  VirtioNetHdr h;
  h.flags = b[0];
  h.gso_type = b[1];
  std::memcpy(&h.hdr_len, &b[2], 2);
  std::memcpy(&h.gso_size, &b[4], 2);
  std::memcpy(&h.csum_start, &b[6], 2);
  std::memcpy(&h.csum_offset, &b[8], 2);
  return h;
}

void VirtioNetHdr::Encode(std::span<uint8_t> b) const {
  b[0] = flags;
  b[1] = gso_type;
  std::memcpy(&b[2], &hdr_len, 2);
  std::memcpy(&b[4], &gso_size, 2);
  std::memcpy(&b[6], &csum_start, 2);
  std::memcpy(&b[8], &csum_offset, 2);
}

namespace {

// SumScalar adds the bytes p[0..n) as 32-bit words in host order (a short
// tail padded with zeros), also copying them to dst when kCopy: one pass
// over the data instead of a copy and then a sum. The result is an
// unfolded one's complement sum. Four 64-bit accumulators: no carry to
// handle (they cannot overflow below 16 GiB), independent chains for the
// CPU, and unaligned-safe loads through memcpy. One's complement sums do not
// depend on byte order except for a final byte swap (RFC 1071, 2.(B)).
template <bool kCopy>
uint64_t SumScalar(uint8_t* dst, const uint8_t* p, size_t n) {
  uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  while (n >= 16) {
    uint32_t w[4];
    std::memcpy(w, p, sizeof w);
    if constexpr (kCopy) {
      std::memcpy(dst, w, sizeof w);
      dst += 16;
    }
    a0 += w[0];
    a1 += w[1];
    a2 += w[2];
    a3 += w[3];
    p += 16;
    n -= 16;
  }
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    if constexpr (kCopy) {
      std::memcpy(dst, &w, 4);
      dst += 4;
    }
    a0 += w;
    p += 4;
    n -= 4;
  }
  if (n > 0) {
    // The tail starts on an even offset, so an odd last byte lands in the
    // high half of a big-endian word padded with zero, as it must.
    uint32_t w = 0;
    std::memcpy(&w, p, n);
    if constexpr (kCopy) std::memcpy(dst, p, n);
    a1 += w;
  }
  return (a0 & 0xffffffff) + (a0 >> 32) + (a1 & 0xffffffff) + (a1 >> 32) + (a2 & 0xffffffff) + (a2 >> 32) +
         (a3 & 0xffffffff) + (a3 >> 32);
}

#if defined(__x86_64__)
// SumAvx2 is SumScalar 64 bytes at a time with AVX2: every 64-bit lane adds
// its two 32-bit halves into a 64-bit accumulator, the same words SumScalar
// adds, so the sums agree. About three times the scalar speed on data in
// cache; on a one-flow sender, checksums were a fifth of the TUN reader's
// time.
template <bool kCopy>
[[gnu::target("avx2")]] uint64_t SumAvx2(uint8_t* dst, const uint8_t* p, size_t n) {
  __m256i acc0 = _mm256_setzero_si256();
  __m256i acc1 = _mm256_setzero_si256();
  const __m256i low = _mm256_set1_epi64x(0xffffffff);
  while (n >= 64) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    if constexpr (kCopy) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v0);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), v1);
      dst += 64;
    }
    acc0 = _mm256_add_epi64(acc0, _mm256_and_si256(v0, low));
    acc0 = _mm256_add_epi64(acc0, _mm256_srli_epi64(v0, 32));
    acc1 = _mm256_add_epi64(acc1, _mm256_and_si256(v1, low));
    acc1 = _mm256_add_epi64(acc1, _mm256_srli_epi64(v1, 32));
    p += 64;
    n -= 64;
  }
  uint64_t lanes[4];
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(acc0, acc1));
  uint64_t s = 0;
  for (uint64_t l : lanes) s += (l & 0xffffffff) + (l >> 32);
  return s + SumScalar<kCopy>(dst, p, n);  // the tail starts on an even offset too
}

bool HasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

// SumWords is Checksum over src[0..n), also copying the bytes to dst when
// kCopy.
template <bool kCopy>
uint16_t SumWords(uint8_t* dst, const uint8_t* p, size_t n, uint64_t initial) {
#if defined(__x86_64__)
  const uint64_t s = n >= 64 && HasAvx2() ? SumAvx2<kCopy>(dst, p, n) : SumScalar<kCopy>(dst, p, n);
#else
  const uint64_t s = SumScalar<kCopy>(dst, p, n);
#endif
  uint16_t folded = Fold(s);
  if constexpr (std::endian::native == std::endian::little) folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
  return Fold(uint64_t{folded} + Fold(initial));
}

}  // namespace

uint16_t Checksum(std::span<const uint8_t> b, uint64_t initial) {
  return SumWords<false>(nullptr, b.data(), b.size(), initial);
}

uint16_t CopyAndChecksum(uint8_t* dst, std::span<const uint8_t> src, uint64_t initial) {
  return SumWords<true>(dst, src.data(), src.size(), initial);
}

uint16_t PseudoHeaderChecksum(uint8_t protocol, std::span<const uint8_t> src, std::span<const uint8_t> dst,
                              uint32_t length) {
  uint64_t s = uint64_t{Checksum(src, 0)} + Checksum(dst, 0) + protocol + (length >> 16) + (length & 0xffff);
  return Fold(s);
}

uint32_t FlowHash(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return 0;
  const int version = pkt[0] >> 4;
  size_t ip, addr_len;
  uint8_t proto;
  bool ports;
  if (version == 4 && pkt.size() >= kIPv4MinHdrLen) {
    ip = size_t{pkt[0] & 0x0fu} * 4;
    addr_len = 4;
    proto = pkt[kIPv4Proto];
    ports = (Load16(&pkt[kIPv4Frag]) & kIPv4MFAndOffset) == 0;
  } else if (version == 6 && pkt.size() >= kIPv6HdrLen) {
    ip = kIPv6HdrLen;
    addr_len = 16;
    proto = pkt[kIPv6NextHdr];
    ports = true;
  } else {
    return 0;
  }
  const uint8_t* src = pkt.data() + (version == 4 ? kIPv4Src : kIPv6Src);
  uint64_t a = 0, b = 0;  // the two ends, each address and port folded
  for (size_t i = 0; i < addr_len; i += 4) {
    a = a * 0x9e3779b97f4a7c15ull + Load32(src + i);
    b = b * 0x9e3779b97f4a7c15ull + Load32(src + addr_len + i);
  }
  if (ports && (proto == kProtoTCP || proto == kProtoUDP) && pkt.size() >= ip + 4) {
    a = a * 0x9e3779b97f4a7c15ull + Load16(&pkt[ip]);
    b = b * 0x9e3779b97f4a7c15ull + Load16(&pkt[ip + 2]);
  }
  // Order-independent: the same for a->b and b->a.
  uint64_t h = (std::min(a, b) * 0xff51afd7ed558ccdull) ^ std::max(a, b) ^ proto;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 29;
  return static_cast<uint32_t>(h) | 1;  // never 0 for an IP packet
}

IOResult SplitOffloaded(std::span<const uint8_t> in, std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                        int offset) {
  if (in.size() < kVirtioNetHdrLen) {
    return {0, Errorf("virtio net header: read of {} bytes is shorter than the {}-byte header", in.size(),
                      kVirtioNetHdrLen)};
  }
  if (offset < 0) return {0, Errorf("virtio net header: negative buffer offset {}", offset)};
  const VirtioNetHdr h = VirtioNetHdr::Decode(in);
  const std::span<const uint8_t> pkt = in.subspan(kVirtioNetHdrLen);
  const size_t off = static_cast<size_t>(offset);
  const uint8_t gso = h.gso_type & static_cast<uint8_t>(~kVirtioNetHdrGsoECN);
  const bool ecn = (h.gso_type & kVirtioNetHdrGsoECN) != 0;
  if (gso == kVirtioNetHdrGsoNone) {
    if (ecn) return {0, Error::New("virtio net header: ECN bit without a TCP GSO type")};
    return Single(h, pkt, bufs, sizes, off);
  }
  int version;
  uint8_t proto;
  switch (gso) {
    case kVirtioNetHdrGsoTCPv4:
      version = 4;
      proto = kProtoTCP;
      break;
    case kVirtioNetHdrGsoTCPv6:
      version = 6;
      proto = kProtoTCP;
      break;
    case kVirtioNetHdrGsoUDPL4:
      if (ecn) return {0, Error::New("virtio net header: ECN bit without a TCP GSO type")};
      version = 0;  // either
      proto = kProtoUDP;
      break;
    default:
      return {0, Errorf("virtio net header: unsupported GSO type {}", h.gso_type)};
  }
  if (h.gso_size == 0) return {0, Error::New("virtio net header: GSO size 0")};
  Layout l;
  if (Error err = ParseForSegmentation(pkt, version, proto, &l)) return {0, err};
  return SegmentPacket(pkt, l, h.gso_size, bufs, sizes, off);
}

namespace {

// GSOShape: the IP version (0: either) and protocol a GSO type stands for;
// false for types that cannot be cut up (or NONE).
bool GSOShape(uint8_t gso_type, int* version, uint8_t* proto) {
  const uint8_t gso = gso_type & static_cast<uint8_t>(~kVirtioNetHdrGsoECN);
  const bool ecn = (gso_type & kVirtioNetHdrGsoECN) != 0;
  switch (gso) {
    case kVirtioNetHdrGsoTCPv4:
      *version = 4;
      *proto = kProtoTCP;
      return true;
    case kVirtioNetHdrGsoTCPv6:
      *version = 6;
      *proto = kProtoTCP;
      return true;
    case kVirtioNetHdrGsoUDPL4:
      *version = 0;
      *proto = kProtoUDP;
      return !ecn;
    default:
      return false;
  }
}

}  // namespace

size_t ScatterReader::MaxSegments() const {
  // An IPv6 super-packet may carry 65535 bytes behind its fixed header.
  const size_t most = kIPv6HdrLen + kMaxIPPacket - hdr_len_;
  return (most + gso_size_ - 1) / gso_size_;
}

std::span<const iovec> ScatterReader::Prepare(std::span<const std::span<uint8_t>> bufs, int offset,
                                              std::span<uint8_t> scratch) {
  iovs_.clear();
  const size_t off = offset < static_cast<int>(kVirtioNetHdrLen) ? 0 : static_cast<size_t>(offset);
  const size_t seg = hdr_len_ + gso_size_;
  const size_t most = std::min(bufs.size(), MaxSegments());
  for (size_t i = 0; off > 0 && i < most; i++) {
    const std::span<uint8_t>& b = bufs[i];
    if (i == 0) {
      if (b.size() <= off) break;
      const size_t len = std::min(b.size() - off, seg);
      iovs_.push_back({b.data() + off - kVirtioNetHdrLen, kVirtioNetHdrLen + len});
      if (len < seg) break;  // nothing behind a short first buffer lines up
    } else {
      if (b.size() < off + seg) break;
      iovs_.push_back({b.data() + off + hdr_len_, gso_size_});
    }
  }
  covered_ = iovs_.size();
  iovs_.push_back({scratch.data(), scratch.size()});
  return iovs_;
}

IOResult ScatterReader::Finish(size_t n, std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset,
                               std::span<uint8_t> scratch, bool* gathered) {
  *gathered = false;
  size_t in_bufs = 0;
  for (size_t i = 0; i < covered_; i++) in_bufs += iovs_[i].iov_len;
  const size_t hdr_len = hdr_len_, gso_size = gso_size_;

  // gather moves what the read scattered to scratch[0, n).
  auto gather = [&]() -> IOResult {
    GatherScattered(std::span<const iovec>(iovs_.data(), covered_), n, scratch.data());
    *gathered = true;
    if (n > kVirtioNetHdrLen) {
      const VirtioNetHdr h = VirtioNetHdr::Decode(scratch);
      int version;
      uint8_t proto;
      Layout l;
      if (GSOShape(h.gso_type, &version, &proto) && h.gso_size > 0 &&
          !ParseForSegmentation(scratch.subspan(kVirtioNetHdrLen, n - kVirtioNetHdrLen), version, proto, &l)) {
        hdr_len_ = l.hdr_len;
        gso_size_ = h.gso_size;
      }
    }
    return {0, Error()};
  };

  if (covered_ == 0 || n <= kVirtioNetHdrLen) return gather();
  const uint8_t* base = static_cast<const uint8_t*>(iovs_[0].iov_base);
  const VirtioNetHdr h = VirtioNetHdr::Decode(std::span<const uint8_t>(base, kVirtioNetHdrLen));
  const size_t pkt_len = n - kVirtioNetHdrLen;
  const std::span<const uint8_t> head(base + kVirtioNetHdrLen, std::min(n, iovs_[0].iov_len) - kVirtioNetHdrLen);
  const size_t off = static_cast<size_t>(offset);
  if (h.gso_type == kVirtioNetHdrGsoNone) {
    if (head.size() < pkt_len) return gather();
    return Single(h, head, bufs, sizes, off);  // in place
  }
  int version;
  uint8_t proto;
  if (!GSOShape(h.gso_type, &version, &proto) || h.gso_size == 0) return gather();
  if (head.size() < std::min(pkt_len, kMaxHdrLen)) return gather();
  Layout l;
  if (ParseForSegmentation(head, version, proto, &l)) return gather();  // SplitOffloaded says why
  hdr_len_ = l.hdr_len;
  gso_size_ = h.gso_size;
  if (l.hdr_len != hdr_len || h.gso_size != gso_size || n > in_bufs || pkt_len == l.hdr_len) return gather();

  SegmentTemplate t;
  if (Error err = MakeTemplate(head.data(), l, gso_size, pkt_len - hdr_len, &t)) return {0, err};
  if (t.segments > std::min(bufs.size(), sizes.size())) return gather();
  for (size_t i = 0; i < t.segments; i++) {
    const size_t len = SegmentLen(t, i);
    uint8_t* d = bufs[i].data() + off;
    FinishSegment(t, i, d, Checksum(std::span<const uint8_t>(d + hdr_len, len - hdr_len), 0));
    sizes[i] = static_cast<int>(len);
  }
  return {static_cast<int>(t.segments), Error()};
}

Coalescer::Segment Coalescer::Parse(std::span<const uint8_t> pkt, bool checksums_verified) {
  Segment s;
  if (pkt.size() < kIPv4MinHdrLen) return s;
  const int version = pkt[0] >> 4;
  size_t ip;
  if (version == 4) {
    ip = kIPv4MinHdrLen;
    if ((pkt[0] & 0x0f) != 5) return s;  // options
    if (Load16(&pkt[kIPv4TotalLen]) != pkt.size()) return s;
    // Only DF may be set: no fragment, no reserved bit.
    if ((Load16(&pkt[kIPv4Frag]) & ~kIPv4DF) != 0) return s;
    if (pkt[kIPv4Proto] != kProtoTCP) return s;
    if (!checksums_verified && Checksum(pkt.first(ip), 0) != 0xffff) return s;
    s.ip_id = Load16(&pkt[kIPv4ID]);
  } else if (version == 6) {
    ip = kIPv6HdrLen;
    if (pkt.size() < ip) return s;
    if (pkt[kIPv6NextHdr] != kProtoTCP) return s;  // extension headers
    if (Load16(&pkt[kIPv6PayloadLen]) != pkt.size() - ip) return s;
  } else {
    return s;
  }
  if (pkt.size() - ip < kTCPMinHdrLen) return s;
  const uint8_t* t = pkt.data() + ip;
  const size_t tcp_hdr_len = static_cast<size_t>(t[kTCPDataOff] >> 4) * 4;
  if (tcp_hdr_len < kTCPMinHdrLen || tcp_hdr_len > pkt.size() - ip) return s;
  const uint8_t flags = t[kTCPFlags];
  if (flags != kTCPAckFlag && flags != (kTCPAckFlag | kTCPPsh)) return s;
  const size_t payload = pkt.size() - ip - tcp_hdr_len;
  if (payload == 0) return s;
  if (!checksums_verified) {
    const size_t addr_len = version == 4 ? 4 : 16;
    const uint8_t* addrs = pkt.data() + (version == 4 ? kIPv4Src : kIPv6Src);
    uint16_t addr_sum = Checksum(std::span<const uint8_t>(addrs, 2 * addr_len), 0);
    uint64_t pseudo = uint64_t{addr_sum} + kProtoTCP + (pkt.size() - ip);
    if (Checksum(pkt.subspan(ip), pseudo) != 0xffff) return s;
  }
  s.mergeable = true;
  s.version = static_cast<uint8_t>(version);
  s.tcp_flags = flags;
  s.ip_hdr_len = static_cast<uint16_t>(ip);
  s.hdr_len = static_cast<uint16_t>(ip + tcp_hdr_len);
  s.payload = static_cast<uint32_t>(payload);
  s.seq = Load32(t + kTCPSeq);
  return s;
}

namespace {

enum class IDMode { kUnknown, kIncrementing, kFixed };

// SameFlowHeaders: the header fields that must match for `q` to follow `p`
// in one super-packet (both already parsed as mergeable, same version and
// header lengths).
bool SameFlowHeaders(const uint8_t* p, const uint8_t* q, int version, size_t ip, size_t hdr_len) {
  if (version == 4) {
    if (p[1] != q[1]) return false;                                    // TOS
    if ((p[kIPv4Frag] & 0x40) != (q[kIPv4Frag] & 0x40)) return false;  // DF
    if (p[kIPv4TTL] != q[kIPv4TTL]) return false;
    if (std::memcmp(p + kIPv4Src, q + kIPv4Src, 8) != 0) return false;
  } else {
    if (std::memcmp(p, q, 4) != 0) return false;  // traffic class, flow label
    if (p[kIPv6HopLimit] != q[kIPv6HopLimit]) return false;
    if (std::memcmp(p + kIPv6Src, q + kIPv6Src, 32) != 0) return false;
  }
  const uint8_t* tp = p + ip;
  const uint8_t* tq = q + ip;
  return std::memcmp(tp, tq, 4) == 0 &&                                                          // ports
         std::memcmp(tp + kTCPAck, tq + kTCPAck, 4) == 0 &&                                      //
         tp[kTCPDataOff] == tq[kTCPDataOff] &&                                                   //
         std::memcmp(tp + kTCPWindow, tq + kTCPWindow, 2) == 0 &&                                //
         std::memcmp(tp + kTCPUrgent, tq + kTCPUrgent, 2) == 0 &&                                //
         std::memcmp(tp + kTCPMinHdrLen, tq + kTCPMinHdrLen, hdr_len - ip - kTCPMinHdrLen) == 0;  // options
}

}  // namespace

namespace {

// MarkChecksumPartial turns a whole TCP or UDP packet whose checksum need
// not be checked into one the kernel takes as checksummed: NEEDS_CSUM, with
// the pseudo-header sum in the checksum field. The local stack trusts such
// a packet; one that leaves the host gets its checksum computed on the way
// out. Anything else (fragments, extension headers, UDP without checksum,
// inconsistent lengths) is left as it is.
void MarkChecksumPartial(std::span<uint8_t> pkt, VirtioNetHdr* h) {
  if (pkt.size() < kIPv4MinHdrLen) return;
  const int version = pkt[0] >> 4;
  size_t ip;
  uint8_t proto;
  if (version == 4) {
    ip = size_t{pkt[0] & 0x0fu} * 4;
    // The header length must fit the packet: every length below is taken
    // after it, so a longer one would run past the packet's end.
    if (ip < kIPv4MinHdrLen || ip > pkt.size() || Load16(&pkt[kIPv4TotalLen]) != pkt.size()) return;
    if ((Load16(&pkt[kIPv4Frag]) & kIPv4MFAndOffset) != 0) return;
    proto = pkt[kIPv4Proto];
  } else if (version == 6) {
    ip = kIPv6HdrLen;
    if (pkt.size() < ip || Load16(&pkt[kIPv6PayloadLen]) != pkt.size() - ip) return;
    proto = pkt[kIPv6NextHdr];
  } else {
    return;
  }
  size_t thl, field;
  if (proto == kProtoTCP) {
    if (pkt.size() - ip < kTCPMinHdrLen) return;
    thl = static_cast<size_t>(pkt[ip + kTCPDataOff] >> 4) * 4;
    field = kTCPCsum;
  } else if (proto == kProtoUDP) {
    thl = kUDPHdrLen;
    field = kUDPCsum;
    if (pkt.size() - ip < thl || Load16(&pkt[ip + kUDPLen]) != pkt.size() - ip) return;
    if (version == 4 && Load16(&pkt[ip + kUDPCsum]) == 0) return;  // sent without a checksum
  } else {
    return;
  }
  if (thl < (proto == kProtoTCP ? kTCPMinHdrLen : kUDPHdrLen) || thl > pkt.size() - ip) return;
  const size_t addr_len = version == 4 ? 4 : 16;
  const uint8_t* src = pkt.data() + (version == 4 ? kIPv4Src : kIPv6Src);
  Store16(&pkt[ip + field], PseudoHeaderChecksum(proto, std::span<const uint8_t>(src, addr_len),
                                                 std::span<const uint8_t>(src + addr_len, addr_len),
                                                 static_cast<uint32_t>(pkt.size() - ip)));
  h->flags = kVirtioNetHdrFNeedsCsum;
  h->hdr_len = static_cast<uint16_t>(ip + thl);
  h->csum_start = static_cast<uint16_t>(ip);
  h->csum_offset = static_cast<uint16_t>(field);
}

}  // namespace

std::span<const PlannedWrite> Coalescer::Plan(std::span<const std::span<uint8_t>> bufs, int offset,
                                              const PlanOptions& options) {
  out_.clear();
  if (offset < 0 || static_cast<size_t>(offset) < kVirtioNetHdrLen) return {};
  const size_t off = static_cast<size_t>(offset);
  const size_t n = bufs.size();
  if (segs_.size() < n) segs_.resize(n);
  // Sized once up front: out_ keeps pointers into iovs_.
  if (iovs_.size() < n) iovs_.resize(n);
  for (size_t i = 0; i < n; i++) {
    segs_[i] = bufs[i].size() < off ? Segment() : Parse(bufs[i].subspan(off), options.checksums_verified);
  }
  size_t used = 0;  // iovs_ taken

  for (size_t i = 0; i < n;) {
    if (bufs[i].size() < off) {
      i++;
      continue;
    }
    const Segment& first = segs_[i];
    size_t j = i + 1;
    size_t total = bufs[i].size() - off;
    if (first.mergeable && (first.tcp_flags & kTCPPsh) == 0) {
      const size_t gso_size = first.payload;
      IDMode mode = IDMode::kUnknown;
      const bool df = first.version == 4 && (bufs[i][off + kIPv4Frag] & 0x40) != 0;
      size_t prev = i;
      while (j < n && bufs[j].size() >= off) {
        const Segment& p = segs_[prev];
        const Segment& q = segs_[j];
        if (!q.mergeable || q.version != first.version || q.hdr_len != first.hdr_len) break;
        if (q.payload > gso_size || total + q.payload > kMaxIPPacket) break;
        if (q.seq != static_cast<uint32_t>(p.seq + p.payload)) break;
        if (first.version == 4) {
          IDMode m;
          if (q.ip_id == static_cast<uint16_t>(p.ip_id + 1)) {
            m = IDMode::kIncrementing;
          } else if (df && q.ip_id == p.ip_id) {
            m = IDMode::kFixed;
          } else {
            break;
          }
          if (mode != IDMode::kUnknown && m != mode) break;
          mode = m;
        }
        if (!SameFlowHeaders(bufs[prev].data() + off, bufs[j].data() + off, first.version, first.ip_hdr_len,
                             first.hdr_len)) {
          break;
        }
        total += q.payload;
        prev = j++;
        if (q.payload < gso_size || (q.tcp_flags & kTCPPsh) != 0) break;  // nothing may follow these
      }
    }

    // The first part: the virtio header in the headroom, then the first
    // packet whole.
    std::span<uint8_t> b = bufs[i].subspan(off - kVirtioNetHdrLen);
    iovec* parts = &iovs_[used];
    parts[0] = {b.data(), b.size()};
    if (j - i < 2) {
      VirtioNetHdr h;
      // Without a mark the kernel sums the packet again, which is only worth
      // it when nobody has vouched for it. (The TUN driver ignores the
      // data-valid flag on writes; a partial checksum is what it honours.)
      if (options.checksums_verified) MarkChecksumPartial(b.subspan(kVirtioNetHdrLen), &h);
      h.Encode(b);
      out_.push_back({std::span<const iovec>(parts, 1), 1});
      used++;
      i++;
      continue;
    }

    // A super-packet: the first segment with its headers rewritten, then
    // the other segments' payloads where they lie.
    const size_t ip = first.ip_hdr_len;
    VirtioNetHdr h;
    h.flags = kVirtioNetHdrFNeedsCsum;
    h.gso_type = first.version == 4 ? kVirtioNetHdrGsoTCPv4 : kVirtioNetHdrGsoTCPv6;
    h.hdr_len = first.hdr_len;
    h.gso_size = static_cast<uint16_t>(first.payload);
    h.csum_start = static_cast<uint16_t>(ip);
    h.csum_offset = kTCPCsum;
    h.Encode(b);
    for (size_t k = i + 1; k < j; k++) {
      parts[k - i] = {bufs[k].data() + off + first.hdr_len, segs_[k].payload};
    }
    uint8_t* pkt = b.data() + kVirtioNetHdrLen;
    if (first.version == 4) {
      Store16(pkt + kIPv4TotalLen, static_cast<uint16_t>(total));
      Store16(pkt + kIPv4Csum, 0);
      Store16(pkt + kIPv4Csum, IPv4HeaderChecksum(std::span<const uint8_t>(pkt, ip)));
    } else {
      Store16(pkt + kIPv6PayloadLen, static_cast<uint16_t>(total - ip));
    }
    pkt[ip + kTCPFlags] = segs_[j - 1].tcp_flags;  // PSH from the last one
    const size_t addr_len = first.version == 4 ? 4 : 16;
    const uint8_t* src = pkt + (first.version == 4 ? kIPv4Src : kIPv6Src);
    Store16(pkt + ip + kTCPCsum,
            PseudoHeaderChecksum(kProtoTCP, std::span<const uint8_t>(src, addr_len),
                                 std::span<const uint8_t>(src + addr_len, addr_len), static_cast<uint32_t>(total - ip)));
    out_.push_back({std::span<const iovec>(parts, j - i), static_cast<int>(j - i)});
    used += j - i;
    i = j;
  }
  return out_;
}

}  // namespace tervane::tun
