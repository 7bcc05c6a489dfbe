#include "engine/tun/offload.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tervane::tun {
namespace {

// The header's layout and numbers, as <linux/virtio_net.h> defines them (that
// header does not compile as C++: it has a member named `class`).
static_assert(kVirtioNetHdrLen == 10);
static_assert(kVirtioNetHdrFNeedsCsum == 1 && kVirtioNetHdrGsoTCPv4 == 1 && kVirtioNetHdrGsoTCPv6 == 4 &&
              kVirtioNetHdrGsoUDPL4 == 5 && kVirtioNetHdrGsoECN == 0x80);

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;
constexpr int kOffset = 16;  // headroom in front of every packet, as the engine uses

// RefSum: RFC 1071 the plain way, 16-bit big-endian words, 32-bit sum.
uint16_t RefSum(const Bytes& b, uint32_t sum = 0) {
  for (size_t i = 0; i < b.size(); i += 2) {
    sum += static_cast<uint32_t>(b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

void Put16(Bytes* b, size_t at, uint16_t v) {
  (*b)[at] = static_cast<uint8_t>(v >> 8);
  (*b)[at + 1] = static_cast<uint8_t>(v);
}
void Put32(Bytes* b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v >> 16));
  Put16(b, at + 2, static_cast<uint16_t>(v));
}
uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

Bytes Payload(size_t n, uint8_t seed) {
  Bytes p(n);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return p;
}

// Pkt describes one IPv4/IPv6 TCP or UDP packet; Build makes it with every
// length and checksum right (by the reference sum above).
struct Pkt {
  int version = 4;
  uint8_t proto = 6;
  uint8_t tos = 0;
  uint8_t ttl = 64;
  bool df = true;
  uint16_t id = 0x1234;
  uint32_t flow_label = 0x12345;
  Bytes ip_options;  // IPv4 only, multiple of 4
  uint16_t sport = 40000;
  uint16_t dport = 5201;
  uint32_t seq = 0xfffff000;  // wraps within a 64 KiB super-packet
  uint32_t ack = 777;
  uint8_t flags = kAck;
  uint16_t window = 502;
  Bytes options = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // NOP NOP timestamps
  Bytes payload;
};

size_t IPHdrLen(const Pkt& p) { return p.version == 4 ? 20 + p.ip_options.size() : 40; }
size_t L4HdrLen(const Pkt& p) { return p.proto == 6 ? 20 + p.options.size() : 8; }

Bytes Build(const Pkt& p) {
  const size_t ip = IPHdrLen(p);
  const size_t l4 = L4HdrLen(p);
  Bytes b(ip + l4 + p.payload.size());
  Bytes src, dst;
  if (p.version == 4) {
    b[0] = static_cast<uint8_t>(0x40 | ip / 4);
    b[1] = p.tos;
    Put16(&b, 2, static_cast<uint16_t>(b.size()));
    Put16(&b, 4, p.id);
    Put16(&b, 6, p.df ? 0x4000 : 0);
    b[8] = p.ttl;
    b[9] = p.proto;
    src = {10, 0, 0, 1};
    dst = {10, 0, 0, 2};
    std::copy(src.begin(), src.end(), b.begin() + 12);
    std::copy(dst.begin(), dst.end(), b.begin() + 16);
    std::copy(p.ip_options.begin(), p.ip_options.end(), b.begin() + 20);
    Put16(&b, 10, static_cast<uint16_t>(~RefSum(Bytes(b.begin(), b.begin() + ip))));
  } else {
    Put32(&b, 0, 0x60000000u | uint32_t{p.tos} << 20 | p.flow_label);
    Put16(&b, 4, static_cast<uint16_t>(b.size() - 40));
    b[6] = p.proto;
    b[7] = p.ttl;
    src = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    dst = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    std::copy(src.begin(), src.end(), b.begin() + 8);
    std::copy(dst.begin(), dst.end(), b.begin() + 24);
  }
  Put16(&b, ip, p.sport);
  Put16(&b, ip + 2, p.dport);
  size_t csum_at;
  if (p.proto == 6) {
    Put32(&b, ip + 4, p.seq);
    Put32(&b, ip + 8, p.ack);
    b[ip + 12] = static_cast<uint8_t>(l4 / 4 << 4);
    b[ip + 13] = p.flags;
    Put16(&b, ip + 14, p.window);
    std::copy(p.options.begin(), p.options.end(), b.begin() + ip + 20);
    csum_at = ip + 16;
  } else {
    Put16(&b, ip + 4, static_cast<uint16_t>(l4 + p.payload.size()));
    csum_at = ip + 6;
  }
  std::copy(p.payload.begin(), p.payload.end(), b.begin() + ip + l4);
  Bytes pseudo = src;
  pseudo.insert(pseudo.end(), dst.begin(), dst.end());
  uint32_t l4len = static_cast<uint32_t>(b.size() - ip);
  pseudo.insert(pseudo.end(), {0, p.proto, static_cast<uint8_t>(l4len >> 8), static_cast<uint8_t>(l4len)});
  uint16_t c = static_cast<uint16_t>(~RefSum(Bytes(b.begin() + ip, b.end()), RefSum(pseudo)));
  if (p.proto == 17 && c == 0) c = 0xffff;
  Put16(&b, csum_at, c);
  return b;
}

// TransportValid: the reference check of a built or produced packet's
// transport checksum (and IPv4 header checksum).
bool ChecksumsValid(const Bytes& b) {
  int version = b[0] >> 4;
  size_t ip = version == 4 ? size_t{b[0] & 0x0fu} * 4 : 40;
  if (version == 4 && RefSum(Bytes(b.begin(), b.begin() + ip)) != 0xffff) return false;
  Bytes pseudo;
  size_t a = version == 4 ? 12 : 8, alen = version == 4 ? 8 : 32;
  pseudo.assign(b.begin() + a, b.begin() + a + alen);
  uint32_t l4len = static_cast<uint32_t>(b.size() - ip);
  uint8_t proto = version == 4 ? b[9] : b[6];
  pseudo.insert(pseudo.end(), {0, proto, static_cast<uint8_t>(l4len >> 8), static_cast<uint8_t>(l4len)});
  return RefSum(Bytes(b.begin() + ip, b.end()), RefSum(pseudo)) == 0xffff;
}

// Offloaded puts a virtio header in front of `pkt`, as the kernel hands a
// GSO packet over: NEEDS_CSUM with the pseudo-header sum in the field.
Bytes Offloaded(const Pkt& whole, uint8_t gso_type, uint16_t gso_size) {
  Bytes pkt = Build(whole);
  const size_t ip = IPHdrLen(whole);
  size_t csum_off = whole.proto == 6 ? 16 : 6;
  std::span<const uint8_t> s(pkt);
  size_t alen = whole.version == 4 ? 4 : 16;
  std::span<const uint8_t> src = s.subspan(whole.version == 4 ? 12 : 8, alen);
  Put16(&pkt, ip + csum_off,
        PseudoHeaderChecksum(whole.proto, src, s.subspan(src.data() - s.data() + alen, alen),
                             static_cast<uint32_t>(pkt.size() - ip)));
  VirtioNetHdr h;
  h.flags = kVirtioNetHdrFNeedsCsum;
  h.gso_type = gso_type;
  h.hdr_len = static_cast<uint16_t>(ip + L4HdrLen(whole) + 64);  // the kernel's is a hint only; so is this
  h.gso_size = gso_size;
  h.csum_start = static_cast<uint16_t>(ip);
  h.csum_offset = static_cast<uint16_t>(csum_off);
  Bytes out(kVirtioNetHdrLen + pkt.size());
  h.Encode(out);
  std::copy(pkt.begin(), pkt.end(), out.begin() + kVirtioNetHdrLen);
  return out;
}

// Buffers: `n` output buffers of `size` bytes each (packets at kOffset).
struct Buffers {
  Buffers(size_t n, size_t size) : store(n, Bytes(size, 0xee)), sizes(n, -1) {
    for (Bytes& b : store) spans.emplace_back(b);
  }
  Bytes Packet(size_t i) const { return Bytes(store[i].begin() + kOffset, store[i].begin() + kOffset + sizes[i]); }
  std::vector<Bytes> store;
  std::vector<std::span<uint8_t>> spans;
  std::vector<int> sizes;
};

// ExpectedSegments: what a correct segmentation of `whole` gives, built
// independently packet by packet.
std::vector<Bytes> ExpectedSegments(const Pkt& whole, size_t gso_size) {
  std::vector<Bytes> out;
  size_t n = whole.payload.empty() ? 1 : (whole.payload.size() + gso_size - 1) / gso_size;
  for (size_t i = 0; i < n; i++) {
    Pkt s = whole;
    size_t start = i * gso_size;
    s.payload.assign(whole.payload.begin() + static_cast<long>(start),
                     whole.payload.begin() + static_cast<long>(std::min(whole.payload.size(), start + gso_size)));
    s.id = static_cast<uint16_t>(whole.id + i);
    s.seq = static_cast<uint32_t>(whole.seq + start);
    if (i != n - 1) s.flags &= static_cast<uint8_t>(~(kFin | kPsh));
    if (i != 0) s.flags &= static_cast<uint8_t>(~kCwr);
    out.push_back(Build(s));
  }
  return out;
}

TEST(OffloadChecksumTest, MatchesReferenceForEveryLengthAndInitial) {
  // RFC 1071's own example: 0001 f203 f4f5 f6f7 sums to ddf2.
  Bytes rfc = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(Checksum(rfc, 0), 0xddf2);
  std::mt19937 rng(1);
  for (size_t len = 0; len < 300; len++) {
    Bytes b(len);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    if (len % 3 == 0) std::fill(b.begin(), b.end(), 0xff);  // carries everywhere
    uint32_t initial = len % 2 ? rng() & 0xffff : 0;
    EXPECT_EQ(Checksum(b, initial), RefSum(b, initial)) << "length " << len;
    // The copying sum, from and to unaligned addresses: the same sum, and
    // exactly the bytes, nothing past them.
    Bytes src(len + 3), dst(len + 8, 0xa5);
    std::copy(b.begin(), b.end(), src.begin() + 3);
    EXPECT_EQ(CopyAndChecksum(dst.data() + 5, std::span(src).subspan(3), initial), RefSum(b, initial)) << len;
    EXPECT_TRUE(std::equal(b.begin(), b.end(), dst.begin() + 5)) << len;
    EXPECT_EQ(dst[4], 0xa5);
    EXPECT_EQ(dst[5 + len], 0xa5);
  }
  // A largest packet of all-ones words: every lane carries at every step.
  Bytes ones(65535, 0xff);
  EXPECT_EQ(Checksum(ones, 0), RefSum(ones, 0));
  ones[1000] = 0x12;
  EXPECT_EQ(Checksum(std::span(ones).subspan(1), 7), RefSum(Bytes(ones.begin() + 1, ones.end()), 7));
  // A wide initial value folds like any other sum.
  EXPECT_EQ(Checksum({}, 0xffffffffffffffffull), 0xffff);
  EXPECT_EQ(Checksum({}, 0x1234'0000'0001ull), RefSum({}, 0x1235));
}

TEST(OffloadSplitTest, SegmentsTCPSuperPackets) {
  struct Case {
    std::string name;
    int version;
    size_t payload;
    uint16_t gso_size;
    uint8_t flags;
    Bytes ip_options;
    bool ecn;
  };
  std::vector<Case> cases = {
      {"v4 exact", 4, 3 * 1228, 1228, kAck, {}, false},
      {"v4 short last, FIN PSH CWR", 4, 5000, 1228, kAck | kPsh | kFin | kCwr, {}, true},
      {"v4 64KiB", 4, 65535 - 52, 1228, kAck | kPsh, {}, false},
      {"v4 with IP options", 4, 2500, 1000, kAck, {0x94, 4, 0, 0}, false},
      {"v4 one segment", 4, 700, 1228, kAck | kPsh, {}, false},
      {"v6 short last", 6, 10000, 1208, kAck | kPsh | kCwr, {}, true},
      {"v6 64KiB", 6, 65535 - 32, 1208, kAck, {}, false},
      {"v6 odd gso size", 6, 4001, 999, kAck | kFin, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pkt whole;
    whole.version = c.version;
    whole.flags = c.flags;
    whole.ip_options = c.ip_options;
    whole.payload = Payload(c.payload, static_cast<uint8_t>(c.payload));
    uint8_t gso = (c.version == 4 ? kVirtioNetHdrGsoTCPv4 : kVirtioNetHdrGsoTCPv6) | (c.ecn ? kVirtioNetHdrGsoECN : 0);
    Bytes in = Offloaded(whole, gso, c.gso_size);
    std::vector<Bytes> want = ExpectedSegments(whole, c.gso_size);
    Buffers out(want.size() + 2, 1500);
    IOResult r = SplitOffloaded(in, out.spans, out.sizes, kOffset);
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_EQ(r.count, static_cast<int>(want.size()));
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(out.Packet(i), want[i]) << "segment " << i;
      EXPECT_TRUE(ChecksumsValid(out.Packet(i))) << "segment " << i;
    }
    EXPECT_EQ(out.sizes[want.size()], -1);  // nothing more written
  }
}

TEST(OffloadSplitTest, SegmentsUDPAndReadsInPlace) {
  for (int version : {4, 6}) {
    SCOPED_TRACE(version);
    Pkt whole;
    whole.version = version;
    whole.proto = 17;
    whole.payload = Payload(3000, 9);
    Bytes in = Offloaded(whole, kVirtioNetHdrGsoUDPL4, 1200);
    Buffers out(4, 1500);
    IOResult r = SplitOffloaded(in, out.spans, out.sizes, kOffset);
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_EQ(r.count, 3);
    for (int i = 0; i < 3; i++) {
      Pkt d = whole;
      d.payload.assign(whole.payload.begin() + i * 1200, whole.payload.begin() + std::min(3000, (i + 1) * 1200));
      d.id = static_cast<uint16_t>(whole.id + i);
      EXPECT_EQ(out.Packet(i), Build(d)) << "datagram " << i;
    }
  }

  // The read-in-place layout: the read went to bufs[0] at offset-10.
  Pkt whole;
  whole.payload = Payload(4000, 3);
  whole.flags = kAck | kPsh;
  Bytes in = Offloaded(whole, kVirtioNetHdrGsoTCPv4, 1228);
  Buffers out(4, 65536 + kOffset);
  std::copy(in.begin(), in.end(), out.store[0].begin() + kOffset - kVirtioNetHdrLen);
  std::span<const uint8_t> in_place(out.store[0].data() + kOffset - kVirtioNetHdrLen, in.size());
  IOResult r = SplitOffloaded(in_place, out.spans, out.sizes, kOffset);
  ASSERT_FALSE(r.err) << r.err.message();
  std::vector<Bytes> want = ExpectedSegments(whole, 1228);
  ASSERT_EQ(r.count, static_cast<int>(want.size()));
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(out.Packet(i), want[i]) << "segment " << i;
}

TEST(OffloadSplitTest, CompletesPartialChecksumOfSinglePacket) {
  struct Case {
    std::string name;
    int version;
    uint8_t proto;
    bool zero_sum;  // payload chosen so the checksum computes to 0
  };
  for (const Case& c : std::vector<Case>{{"tcp v4", 4, 6, false},
                                         {"tcp v6", 6, 6, false},
                                         {"udp v4", 4, 17, false},
                                         {"udp v6 odd length", 6, 17, false},
                                         {"udp zero checksum sent as ffff", 4, 17, true}}) {
    SCOPED_TRACE(c.name);
    Pkt p;
    p.version = c.version;
    p.proto = c.proto;
    p.payload = Payload(c.name.find("odd") != std::string::npos ? 333 : 400, 5);
    if (c.zero_sum) {
      // Make the last word the one's complement of everything else.
      p.payload[398] = p.payload[399] = 0;
      Bytes b = Build(p);
      size_t ip = IPHdrLen(p);
      Put16(&b, ip + 6, 0);
      Bytes pseudo(b.begin() + 12, b.begin() + 20);
      pseudo.insert(pseudo.end(),
                    {0, 17, static_cast<uint8_t>((b.size() - ip) >> 8), static_cast<uint8_t>(b.size() - ip)});
      uint16_t rest = RefSum(Bytes(b.begin() + ip, b.end()), RefSum(pseudo));
      p.payload[398] = static_cast<uint8_t>(~rest >> 8);
      p.payload[399] = static_cast<uint8_t>(~rest);
    }
    Bytes want = Build(p);
    if (c.zero_sum) {
      ASSERT_EQ(Get16(want, IPHdrLen(p) + 6), 0xffff);
    }
    Bytes in = Offloaded(p, kVirtioNetHdrGsoNone, 0);
    ASSERT_NE(Bytes(in.begin() + kVirtioNetHdrLen, in.end()), want);  // the field holds a partial sum
    Buffers out(1, 1500);
    IOResult r = SplitOffloaded(in, out.spans, out.sizes, kOffset);
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(out.Packet(0), want);
  }
  // Without NEEDS_CSUM the packet passes untouched.
  Pkt p;
  p.payload = Payload(100, 1);
  Bytes in(kVirtioNetHdrLen, 0);
  Bytes pkt = Build(p);
  in.insert(in.end(), pkt.begin(), pkt.end());
  Buffers out(1, 1500);
  IOResult r = SplitOffloaded(in, out.spans, out.sizes, kOffset);
  ASSERT_EQ(r.count, 1);
  EXPECT_EQ(out.Packet(0), pkt);
}

TEST(OffloadSplitTest, RejectsMalformedInput) {
  Pkt v4;
  v4.payload = Payload(3000, 1);
  Pkt v6 = v4;
  v6.version = 6;
  const Bytes good4 = Offloaded(v4, kVirtioNetHdrGsoTCPv4, 1000);
  const Bytes good6 = Offloaded(v6, kVirtioNetHdrGsoTCPv6, 1000);
  const size_t ip4 = kVirtioNetHdrLen, tcp4 = ip4 + 20;
  using Mut = std::function<void(Bytes*)>;
  auto hdr = [](Bytes* b, auto edit) {
    VirtioNetHdr h = VirtioNetHdr::Decode(*b);
    edit(h);
    h.Encode(*b);
  };
  struct Case {
    std::string name;
    Bytes base;
    Mut mutate;
    size_t buf_size = 1500;
    int offset = kOffset;
  };
  std::vector<Case> cases = {
      {"empty", {}, [](Bytes*) {}},
      {"short virtio header", Bytes(9, 0), [](Bytes*) {}},
      {"header without packet", Bytes(10, 0), [](Bytes*) {}},
      {"UFO gso type", good4, [&](Bytes* b) { hdr(b, [](VirtioNetHdr& h) { h.gso_type = kVirtioNetHdrGsoUDP; }); }},
      {"unknown gso type", good4, [&](Bytes* b) { hdr(b, [](VirtioNetHdr& h) { h.gso_type = 9; }); }},
      {"ECN without TCP", good4, [&](Bytes* b) { hdr(b, [](VirtioNetHdr& h) { h.gso_type = kVirtioNetHdrGsoECN; }); }},
      {"ECN with UDP_L4", good4,
       [&](Bytes* b) { hdr(b, [](VirtioNetHdr& h) { h.gso_type = kVirtioNetHdrGsoUDPL4 | kVirtioNetHdrGsoECN; }); }},
      {"gso size 0", good4, [&](Bytes* b) { hdr(b, [](VirtioNetHdr& h) { h.gso_size = 0; }); }},
      {"TCPv4 type on IPv6", good6,
       [&](Bytes* b) { hdr(b, [](VirtioNetHdr& h) { h.gso_type = kVirtioNetHdrGsoTCPv4; }); }},
      {"TCPv6 type on IPv4", good4,
       [&](Bytes* b) { hdr(b, [](VirtioNetHdr& h) { h.gso_type = kVirtioNetHdrGsoTCPv6; }); }},
      {"UDP_L4 type on TCP", good4,
       [&](Bytes* b) { hdr(b, [](VirtioNetHdr& h) { h.gso_type = kVirtioNetHdrGsoUDPL4; }); }},
      {"IP version 5 with UDP_L4", good4,
       [&](Bytes* b) {
         (*b)[ip4] = 0x55;
         hdr(b, [](VirtioNetHdr& h) { h.gso_type = kVirtioNetHdrGsoUDPL4; });
       }},
      {"IPv4 header length 16", good4, [&](Bytes* b) { (*b)[ip4] = 0x44; }},
      {"IPv4 header length beyond packet", good4,
       [&](Bytes* b) {
         b->resize(ip4 + 30);
         (*b)[ip4] = 0x4f;
       }},
      {"IPv4 not TCP", good4, [&](Bytes* b) { (*b)[ip4 + 9] = 17; }},
      {"IPv4 fragment", good4, [&](Bytes* b) { (*b)[ip4 + 6] = 0x20; }},
      {"IPv6 extension header", good6, [&](Bytes* b) { (*b)[ip4 + 6] = 0; }},
      {"IPv6 header cut", good6, [&](Bytes* b) { b->resize(ip4 + 39); }},
      {"TCP header cut", good4, [&](Bytes* b) { b->resize(tcp4 + 19); }},
      {"TCP data offset 4", good4, [&](Bytes* b) { (*b)[tcp4 + 12] = 0x40; }},
      {"TCP data offset beyond packet", good4,
       [&](Bytes* b) {
         b->resize(tcp4 + 40);
         (*b)[tcp4 + 12] = 0xf0;
       }},
      {"segment larger than an IP packet", good6,
       [&](Bytes* b) {
         b->resize(kVirtioNetHdrLen + 40 + 32 + 65535, 1);
         hdr(b, [](VirtioNetHdr& h) { h.gso_size = 65535; });
       },
       70000},
      {"segment does not fit buffer", good4, [](Bytes*) {}, 1000},
      {"offset beyond buffer", good4, [](Bytes*) {}, 1500, 1600},
      {"negative offset", good4, [](Bytes*) {}, 1500, -1},
      {"checksum field beyond packet", Offloaded(v4, kVirtioNetHdrGsoNone, 0),
       [&](Bytes* b) { hdr(b, [&](VirtioNetHdr& h) { h.csum_offset = static_cast<uint16_t>(b->size()); }); }},
      {"checksum start beyond packet", Offloaded(v4, kVirtioNetHdrGsoNone, 0),
       [&](Bytes* b) {
         hdr(b, [](VirtioNetHdr& h) {
           h.csum_start = 0xffff;
           h.csum_offset = 0xffff;
         });
       }},
      {"single packet larger than buffer", Offloaded(v4, kVirtioNetHdrGsoNone, 0), [](Bytes*) {}, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = c.base;
    c.mutate(&in);
    Buffers out(64, c.buf_size);
    IOResult r = SplitOffloaded(in, out.spans, out.sizes, c.offset);
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(r.err.Is(ErrTooManySegments()));
    EXPECT_EQ(r.count, 0);
    for (int s : out.sizes) EXPECT_EQ(s, -1);
  }

  // Every truncation and many random corruptions of good input: an error
  // or packets inside the buffers, never a fault (the sanitizer builds
  // check the bounds).
  std::mt19937 rng(7);
  for (const Bytes& good : {good4, good6}) {
    for (size_t len = 0; len <= good.size(); len += (len < 200 ? 1 : 97)) {
      Buffers out(8, 1500);
      Bytes in(good.begin(), good.begin() + static_cast<long>(len));
      IOResult r = SplitOffloaded(in, out.spans, out.sizes, kOffset);
      EXPECT_TRUE(r.err || r.count > 0);
    }
    for (int iter = 0; iter < 2000; iter++) {
      Bytes in(good.begin(), good.begin() + static_cast<long>(rng() % 200));
      for (int k = 0; k < 4; k++) {
        if (!in.empty()) in[rng() % in.size()] = static_cast<uint8_t>(rng());
      }
      Buffers out(4, 300);
      IOResult r = SplitOffloaded(in, out.spans, out.sizes, kOffset);
      for (int i = 0; i < r.count; i++) EXPECT_LE(out.sizes[i] + kOffset, 300);
    }
  }
}

TEST(OffloadSplitTest, TooManySegmentsKeepsThoseThatFit) {
  Pkt whole;
  whole.payload = Payload(5 * 1000, 2);
  Bytes in = Offloaded(whole, kVirtioNetHdrGsoTCPv4, 1000);
  std::vector<Bytes> want = ExpectedSegments(whole, 1000);
  // Three buffers; and separately five buffers but only three sizes.
  for (auto [bufs, sizes] : {std::pair{3, 3}, std::pair{5, 3}}) {
    Buffers out(static_cast<size_t>(bufs), 1500);
    IOResult r = SplitOffloaded(in, out.spans, std::span<int>(out.sizes).first(static_cast<size_t>(sizes)), kOffset);
    EXPECT_TRUE(r.err.Is(ErrTooManySegments()));
    ASSERT_EQ(r.count, 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(out.Packet(static_cast<size_t>(i)), want[static_cast<size_t>(i)]);
  }
}

// Batch: packets in buffers with kOffset bytes of headroom, as the engine
// hands them to the writer.
// ScatterRead emulates one readv() of `in` through a ScatterReader into
// `out` and cuts it up as the TUN reader does: in place, or by
// SplitOffloaded from the scratch buffer when the reader gathered it.
IOResult ScatterRead(ScatterReader& reader, const Bytes& in, Buffers& out, Bytes& scratch, bool* gathered) {
  std::span<const iovec> iov = reader.Prepare(out.spans, kOffset, scratch);
  size_t at = 0;
  for (const iovec& v : iov) {
    const size_t k = std::min(v.iov_len, in.size() - at);
    std::copy(in.begin() + static_cast<long>(at), in.begin() + static_cast<long>(at + k),
              static_cast<uint8_t*>(v.iov_base));
    at += k;
  }
  EXPECT_EQ(at, in.size()) << "the iovecs hold less than the largest read";
  IOResult r = reader.Finish(in.size(), out.spans, out.sizes, kOffset, scratch, gathered);
  if (!*gathered) return r;
  EXPECT_FALSE(r.err);
  return SplitOffloaded(std::span<const uint8_t>(scratch.data(), in.size()), out.spans, out.sizes, kOffset);
}

// One reader through a sequence of reads: a packet of the guessed shape is
// cut up where it was read, any other is gathered first; either way the
// packets are exactly what SplitOffloaded makes, and the guess follows.
TEST(ScatterReaderTest, CutsInPlaceWhenTheShapeWasGuessed) {
  struct Case {
    const char* name;
    int version;
    uint8_t proto;
    size_t payload;
    uint16_t gso_size;  // 0: no GSO
    size_t buffers;
    bool want_gathered;
  };
  const Case cases[] = {
      {"v4 TCP as guessed at first", 4, 6, 65535 - 52, 1228, 128, false},
      {"the same again", 4, 6, 30000, 1228, 128, false},
      {"v6 TCP: another shape", 6, 6, 20000, 1208, 128, true},
      {"v6 TCP once learnt", 6, 6, 65535 - 32, 1208, 128, false},
      {"v6 TCP one short segment", 6, 6, 500, 1208, 128, false},
      {"small packet, no GSO", 4, 6, 100, 0, 128, false},
      {"packet larger than the first buffer's share", 4, 17, 1400, 0, 128, true},
      {"UDP segments", 4, 17, 5000, 1200, 128, true},
      {"UDP segments once learnt", 4, 17, 5000, 1200, 128, false},
      {"too few buffers", 4, 17, 20000, 1200, 8, true},
  };
  ScatterReader reader;
  Bytes scratch(ScatterReader::kScratchSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pkt whole;
    whole.version = c.version;
    whole.proto = c.proto;
    whole.payload = Payload(c.payload, static_cast<uint8_t>(c.payload));
    const uint8_t gso = c.gso_size == 0 ? kVirtioNetHdrGsoNone
                        : c.proto == 17  ? kVirtioNetHdrGsoUDPL4
                        : c.version == 4 ? kVirtioNetHdrGsoTCPv4
                                         : kVirtioNetHdrGsoTCPv6;
    const Bytes in = Offloaded(whole, gso, c.gso_size);
    Buffers want(c.buffers, 1500);
    IOResult wr = SplitOffloaded(in, want.spans, want.sizes, kOffset);
    Buffers out(c.buffers, 1500);
    bool gathered = false;
    IOResult r = ScatterRead(reader, in, out, scratch, &gathered);
    EXPECT_EQ(gathered, c.want_gathered);
    ASSERT_EQ(r.count, wr.count);
    EXPECT_EQ(r.err.message(), wr.err.message());
    for (int i = 0; i < r.count; i++) EXPECT_EQ(out.Packet(size_t(i)), want.Packet(size_t(i))) << "packet " << i;
  }

  // Malformed reads are gathered and rejected by SplitOffloaded, as before.
  Pkt v6;
  v6.version = 6;
  v6.payload = Payload(3000, 1);
  Bytes bad = Offloaded(v6, kVirtioNetHdrGsoTCPv4, 1208);
  Buffers out(128, 1500);
  bool gathered = false;
  IOResult r = ScatterRead(reader, bad, out, scratch, &gathered);
  EXPECT_TRUE(gathered);
  EXPECT_TRUE(r.err);
  EXPECT_EQ(r.count, 0);
}

TEST(FlowHashTest, SameBothWaysDifferentPerFlow) {
  Pkt a;
  a.payload = Payload(10, 1);
  Pkt back = a;
  back.sport = a.dport;
  back.dport = a.sport;
  Pkt other = a;
  other.sport++;
  Bytes ab = Build(a), ba = Build(back);
  std::swap_ranges(ba.begin() + 12, ba.begin() + 16, ba.begin() + 16);  // and the addresses
  Pkt v6 = a;
  v6.version = 6;
  EXPECT_NE(FlowHash(ab), 0u);
  EXPECT_EQ(FlowHash(ab), FlowHash(ba));
  EXPECT_NE(FlowHash(ab), FlowHash(Build(other)));
  EXPECT_NE(FlowHash(Build(v6)), 0u);
  EXPECT_EQ(FlowHash(Bytes{0x55, 1, 2}), 0u);
  EXPECT_EQ(FlowHash(Bytes{}), 0u);
}

struct Batch {
  explicit Batch(const std::vector<Bytes>& pkts) {
    for (const Bytes& p : pkts) {
      Bytes b(kOffset + p.size(), 0xaa);
      std::copy(p.begin(), p.end(), b.begin() + kOffset);
      store.push_back(std::move(b));
    }
    for (Bytes& b : store) spans.emplace_back(b);
  }
  std::vector<Bytes> store;
  std::vector<std::span<uint8_t>> spans;
};

// Flat: the bytes one planned write hands the kernel.
Bytes Flat(const PlannedWrite& w) {
  Bytes b;
  for (const iovec& part : w.parts) {
    const uint8_t* p = static_cast<const uint8_t*>(part.iov_base);
    b.insert(b.end(), p, p + part.iov_len);
  }
  return b;
}

// Unplan splits every planned write back into IP packets, as the kernel
// would see them.
std::vector<Bytes> Unplan(std::span<const PlannedWrite> writes) {
  std::vector<Bytes> pkts;
  for (const PlannedWrite& pw : writes) {
    Bytes w = Flat(pw);
    Buffers out(64, 1600);
    IOResult r = SplitOffloaded(w, out.spans, out.sizes, kOffset);
    EXPECT_FALSE(r.err) << r.err.message();
    for (int i = 0; i < r.count; i++) pkts.push_back(out.Packet(static_cast<size_t>(i)));
  }
  return pkts;
}

// Flow makes `n` consecutive segments of one TCP stream; `edit` may change
// segment i's description before it is built.
std::vector<Bytes> Flow(int version, std::vector<size_t> payloads, std::function<void(size_t, Pkt*)> edit = nullptr) {
  std::vector<Bytes> out;
  Pkt p;
  p.version = version;
  for (size_t i = 0; i < payloads.size(); i++) {
    Pkt s = p;
    s.payload = Payload(payloads[i], static_cast<uint8_t>(i));
    if (edit) edit(i, &s);
    out.push_back(Build(s));
    p.seq += static_cast<uint32_t>(payloads[i]);
    p.id++;
  }
  return out;
}

std::vector<size_t> Sizes(size_t n, size_t each, size_t last = 0) {
  std::vector<size_t> s(n, each);
  if (last) s.back() = last;
  return s;
}

TEST(CoalescerTest, MergesRunsAndRoundTripsExactly) {
  struct Case {
    std::string name;
    std::vector<Bytes> pkts;
    std::vector<int> want;  // packets per write
    bool exact = true;      // Split gives back the very same bytes
  };
  const size_t mss = 1228;
  std::vector<Bytes> mixed = Flow(4, Sizes(2, mss));
  for (Bytes& b : Flow(6, Sizes(3, mss))) mixed.push_back(b);
  Pkt udp;
  udp.proto = 17;
  udp.payload = Payload(100, 1);
  std::vector<Bytes> with_udp = Flow(4, Sizes(4, mss));
  with_udp.insert(with_udp.begin() + 2, Build(udp));
  std::vector<Bytes> other_flow = Flow(4, Sizes(4, mss));
  other_flow[2] = Flow(4, Sizes(3, mss), [](size_t, Pkt* p) { p->dport = 22; })[2];

  std::vector<Case> cases = {
      {"v4 run, short last with PSH",
       Flow(4, Sizes(44, mss, 300),
            [](size_t i, Pkt* p) {
              if (i == 43) p->flags |= kPsh;
            }),
       {44}},
      {"v6 run", Flow(6, Sizes(20, 1208)), {20}},
      {"over 64 KiB", Flow(4, Sizes(60, mss)), {53, 7}},
      {"v6 over 64 KiB", Flow(6, Sizes(60, 1208)), {54, 6}},
      {"single packet", Flow(4, Sizes(1, mss)), {1}},
      {"different flow between", other_flow, {2, 1, 1}},
      {"UDP between", with_udp, {2, 1, 2}},
      {"mixed versions", mixed, {2, 3}},
      {"gap in sequence",
       Flow(4, Sizes(4, mss),
            [](size_t i, Pkt* p) {
              if (i >= 2) p->seq += 1;
            }),
       {2, 2}},
      {"SYN",
       Flow(4, Sizes(4, mss),
            [](size_t i, Pkt* p) {
              if (i == 2) p->flags |= kSyn;
            }),
       {2, 1, 1}},
      {"FIN",
       Flow(4, Sizes(4, mss),
            [](size_t i, Pkt* p) {
              if (i == 1) p->flags |= kFin;
            }),
       {1, 1, 2}},
      {"RST",
       Flow(4, Sizes(3, mss),
            [](size_t i, Pkt* p) {
              if (i == 2) p->flags = kRst | kAck;
            }),
       {2, 1}},
      {"CWR",
       Flow(4, Sizes(3, mss),
            [](size_t i, Pkt* p) {
              if (i == 0) p->flags |= kCwr;
            }),
       {1, 2}},
      {"PSH in the middle ends the run",
       Flow(4, Sizes(4, mss),
            [](size_t i, Pkt* p) {
              if (i == 1) p->flags |= kPsh;
            }),
       {2, 2}},
      {"options differ",
       Flow(4, Sizes(4, mss),
            [](size_t i, Pkt* p) {
              if (i >= 2) p->options[7] = 9;
            }),
       {2, 2}},
      {"no options", Flow(6, Sizes(3, mss), [](size_t, Pkt* p) { p->options.clear(); }), {3}},
      {"shorter middle segment", Flow(4, {mss, 500, mss, mss}), {2, 2}},
      {"larger later segment", Flow(4, {500, mss}), {1, 1}},
      {"pure ACK between", Flow(4, {mss, mss, 0, mss}), {2, 1, 1}},
      {"ACK number differs",
       Flow(4, Sizes(3, mss),
            [](size_t i, Pkt* p) {
              if (i == 2) p->ack++;
            }),
       {2, 1}},
      {"window differs",
       Flow(4, Sizes(3, mss),
            [](size_t i, Pkt* p) {
              if (i == 1) p->window++;
            }),
       {1, 1, 1}},
      {"TTL differs",
       Flow(4, Sizes(3, mss),
            [](size_t i, Pkt* p) {
              if (i == 2) p->ttl--;
            }),
       {2, 1}},
      {"TOS differs",
       Flow(4, Sizes(3, mss),
            [](size_t i, Pkt* p) {
              if (i == 2) p->tos = 1;
            }),
       {2, 1}},
      {"hop limit differs",
       Flow(6, Sizes(3, mss),
            [](size_t i, Pkt* p) {
              if (i == 2) p->ttl--;
            }),
       {2, 1}},
      {"flow label differs",
       Flow(6, Sizes(3, mss),
            [](size_t i, Pkt* p) {
              if (i == 2) p->flow_label++;
            }),
       {2, 1}},
      {"IPv4 options",
       Flow(4, Sizes(3, mss),
            [](size_t, Pkt* p) {
              p->ip_options = {1, 1, 1, 0};
            }),
       {1, 1, 1}},
      {"IPv4 ID jumps",
       Flow(4, Sizes(3, mss),
            [](size_t i, Pkt* p) {
              if (i == 2) p->id += 5;
            }),
       {2, 1}},
      {"IPv4 ID fixed without DF",
       Flow(4, Sizes(2, mss),
            [](size_t, Pkt* p) {
              p->id = 7;
              p->df = false;
            }),
       {1, 1}},
      {"IPv4 ID fixed with DF", Flow(4, Sizes(3, mss), [](size_t, Pkt* p) { p->id = 7; }), {3}, false},
      {"IPv4 ID counts up, then stays",
       Flow(4, Sizes(3, mss),
            [](size_t i, Pkt* p) {
              if (i == 2) p->id--;
            }),
       {2, 1}},
      {"DF differs",
       Flow(4, Sizes(3, mss),
            [](size_t i, Pkt* p) {
              if (i == 2) p->df = false;
            }),
       {2, 1}},
  };
  // A segment whose TCP checksum is wrong stays alone, unchanged.
  std::vector<Bytes> bad = Flow(4, Sizes(4, mss));
  bad[1][100] ^= 1;
  cases.push_back({"bad TCP checksum", bad, {1, 1, 2}});
  std::vector<Bytes> bad_ip = Flow(4, Sizes(3, mss));
  bad_ip[2][10] ^= 1;
  cases.push_back({"bad IPv4 header checksum", bad_ip, {2, 1}});

  Coalescer c;  // one for all batches: reuse is part of the contract
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Batch batch(tc.pkts);
    std::span<const PlannedWrite> writes = c.Plan(batch.spans, kOffset);
    std::vector<int> per;
    for (const PlannedWrite& w : writes) per.push_back(w.packets);
    EXPECT_EQ(per, tc.want);
    size_t next = 0;
    for (size_t k = 0; k < writes.size(); k++) {
      const Bytes flat = Flat(writes[k]);
      VirtioNetHdr h = VirtioNetHdr::Decode(flat);
      const Bytes& first = tc.pkts[next];
      // Nothing is copied: the first part is the first packet's own buffer
      // from its headroom on, the others its run's payloads in place.
      ASSERT_EQ(writes[k].parts.size(), static_cast<size_t>(per[k]));
      EXPECT_EQ(writes[k].parts[0].iov_base, batch.store[next].data() + kOffset - kVirtioNetHdrLen);
      if (per[k] == 1) {
        // Alone: behind a zero header.
        EXPECT_EQ(h.flags, 0);
        EXPECT_EQ(h.gso_type, kVirtioNetHdrGsoNone);
        EXPECT_EQ(flat.size(), kVirtioNetHdrLen + first.size());
      } else {
        int version = first[0] >> 4;
        size_t ip = version == 4 ? 20 : 40;
        size_t hdr_len = ip + (first[ip + 12] >> 4) * 4;
        EXPECT_EQ(h.flags, kVirtioNetHdrFNeedsCsum);
        EXPECT_EQ(h.gso_type, version == 4 ? kVirtioNetHdrGsoTCPv4 : kVirtioNetHdrGsoTCPv6);
        EXPECT_EQ(h.hdr_len, hdr_len);
        EXPECT_EQ(h.gso_size, first.size() - hdr_len);
        EXPECT_EQ(h.csum_start, ip);
        EXPECT_EQ(h.csum_offset, 16);
        EXPECT_LE(flat.size() - kVirtioNetHdrLen, 65535u);
        EXPECT_EQ(writes[k].parts[1].iov_base, batch.store[next + 1].data() + kOffset + hdr_len);
        // The checksum field holds the pseudo-header sum, so the sum over
        // the whole transport part completes to a valid checksum.
        Bytes pkt(flat.begin() + kVirtioNetHdrLen, flat.end());
        Bytes pseudo(pkt.begin() + (version == 4 ? 12 : 8), pkt.begin() + (version == 4 ? 20 : 40));
        uint32_t l4 = static_cast<uint32_t>(pkt.size() - ip);
        pseudo.insert(pseudo.end(), {0, 6, static_cast<uint8_t>(l4 >> 8), static_cast<uint8_t>(l4)});
        EXPECT_EQ(Get16(pkt, ip + 16), RefSum(pseudo));
        if (version == 4) {
          EXPECT_EQ(RefSum(Bytes(pkt.begin(), pkt.begin() + 20)), 0xffff);
        }
      }
      next += static_cast<size_t>(per[k]);
    }
    EXPECT_EQ(next, tc.pkts.size());
    std::vector<Bytes> back = Unplan(writes);
    ASSERT_EQ(back.size(), tc.pkts.size());
    for (size_t i = 0; i < back.size(); i++) {
      if (tc.exact) {
        EXPECT_EQ(back[i], tc.pkts[i]) << "packet " << i;
      } else {
        EXPECT_TRUE(ChecksumsValid(back[i])) << "packet " << i;
        EXPECT_EQ(back[i].size(), tc.pkts[i].size());
      }
    }
  }
}

// A batch the caller vouches for is not summed again: a segment whose
// checksum is off still merges, and packets alone go as partially
// checksummed (which the kernel takes as verified).
TEST(CoalescerTest, VerifiedBatchesAreNotSummedAgain) {
  for (bool verified : {false, true}) {
    SCOPED_TRACE(verified ? "verified" : "not verified");
    std::vector<Bytes> pkts = Flow(4, Sizes(3, 1000));
    pkts[1][100] ^= 1;
    Pkt udp;
    udp.proto = 17;
    udp.payload = Payload(50, 2);
    pkts.push_back(Build(udp));
    Batch batch(pkts);
    Coalescer c;
    std::vector<int> per;
    std::vector<uint8_t> flags;
    for (const PlannedWrite& w : c.Plan(batch.spans, kOffset, PlanOptions{.checksums_verified = verified})) {
      per.push_back(w.packets);
      flags.push_back(VirtioNetHdr::Decode(Flat(w)).flags);
    }
    if (verified) {
      EXPECT_EQ(per, (std::vector<int>{3, 1}));
      EXPECT_EQ(flags, (std::vector<uint8_t>{kVirtioNetHdrFNeedsCsum, kVirtioNetHdrFNeedsCsum}));
    } else {
      EXPECT_EQ(per, (std::vector<int>{1, 1, 1, 1}));
      EXPECT_EQ(flags, (std::vector<uint8_t>{0, 0, 0, 0}));
    }
    // Completed as the kernel would, the datagram is what it was.
    EXPECT_EQ(Unplan(c.Plan(batch.spans, kOffset, PlanOptions{.checksums_verified = verified})).back(),
              pkts.back());
  }
}

TEST(CoalescerTest, HandlesOddBatches) {
  Coalescer c;
  Batch empty({});
  EXPECT_TRUE(c.Plan(empty.spans, kOffset).empty());
  Batch two(Flow(4, Sizes(2, 1000)));
  // Too little headroom for the virtio header: nothing is planned.
  EXPECT_TRUE(c.Plan(two.spans, static_cast<int>(kVirtioNetHdrLen) - 1).empty());
  EXPECT_TRUE(c.Plan(two.spans, -1).empty());
  // Buffers too short to hold a packet are skipped; empty packets and
  // garbage pass through as they are.
  std::vector<Bytes> store = {Bytes(3, 0), Bytes(kOffset, 0), Bytes(kOffset + 7, 0x45)};
  std::vector<std::span<uint8_t>> spans(store.begin(), store.end());
  auto writes = c.Plan(spans, kOffset);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(Flat(writes[0]).size(), kVirtioNetHdrLen);
  EXPECT_EQ(Flat(writes[1]).size(), kVirtioNetHdrLen + 7);
  // A verified IPv4 packet whose header length (60) is longer than the
  // packet (24) goes out unmarked, without reading past its end.
  Bytes short_hdr(24, 0);
  short_hdr[0] = 0x4f;
  short_hdr[3] = 24;  // total length
  short_hdr[9] = 6;   // TCP
  Batch odd({short_hdr});
  auto odd_writes = c.Plan(odd.spans, kOffset, PlanOptions{.checksums_verified = true});
  ASSERT_EQ(odd_writes.size(), 1u);
  EXPECT_EQ(VirtioNetHdr::Decode(Flat(odd_writes[0])).flags, 0);
  // Random bytes behind valid-looking IPv4/IPv6 starts never fault.
  std::mt19937 rng(3);
  std::vector<Bytes> flow = Flow(4, Sizes(6, 200));
  for (int iter = 0; iter < 500; iter++) {
    std::vector<Bytes> pkts = flow;
    for (Bytes& p : pkts) {
      if (rng() % 3 == 0) p.resize(rng() % p.size());
      if (!p.empty() && rng() % 2) p[rng() % p.size()] = static_cast<uint8_t>(rng());
    }
    Batch b(pkts);
    size_t covered = 0;
    for (const PlannedWrite& w : c.Plan(b.spans, kOffset, PlanOptions{.checksums_verified = iter % 2 == 1})) {
      covered += static_cast<size_t>(w.packets);
    }
    EXPECT_EQ(covered, pkts.size());
  }
}

}  // namespace
}  // namespace tervane::tun
