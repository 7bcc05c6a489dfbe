// Segmentation offload for a TUN device opened with IFF_VNET_HDR: the packet
// work that lets the kernel hand over, and take back, TCP super-packets of up
// to 64 KiB instead of one MTU-sized packet per system call.
//
// Every read() of such a device returns a 10-byte virtio net header followed
// by an IP packet; SplitOffloaded turns that into ordinary IP packets. Every
// write() must start with the same header; Coalescer plans the writes of a
// batch, merging consecutive TCP segments of one flow into super-packets.
//
// The header's 16-bit fields are in host byte order: the TUN default for
// legacy virtio headers (no TUNSETVNETBE/TUNSETVNETLE calls are made).
//
// Thread safety: the free functions are pure and thread-safe. A Coalescer is
// not: REQUIRES external synchronization (one per writer).
//
// Neither SplitOffloaded nor Coalescer::Plan allocates on success once warm
// (only an error's text is allocated); both check every bound, whatever the
// input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/tun/tun.h"

namespace tervane::tun {

inline constexpr size_t kVirtioNetHdrLen = 10;

// Values of the virtio net header (the same numbers as <linux/virtio_net.h>,
// kept here so the code builds where that header does not exist).
inline constexpr uint8_t kVirtioNetHdrFNeedsCsum = 1;
inline constexpr uint8_t kVirtioNetHdrFDataValid = 2;
inline constexpr uint8_t kVirtioNetHdrGsoNone = 0;
inline constexpr uint8_t kVirtioNetHdrGsoTCPv4 = 1;
inline constexpr uint8_t kVirtioNetHdrGsoUDP = 3;  // IP fragmentation offload: not supported
inline constexpr uint8_t kVirtioNetHdrGsoTCPv6 = 4;
inline constexpr uint8_t kVirtioNetHdrGsoUDPL4 = 5;
inline constexpr uint8_t kVirtioNetHdrGsoECN = 0x80;

// VirtioNetHdr: the decoded header.
struct VirtioNetHdr {
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  // Decode reads the first kVirtioNetHdrLen bytes of `b`.
  // REQUIRES: b.size() >= kVirtioNetHdrLen.
  static VirtioNetHdr Decode(std::span<const uint8_t> b);
  // Encode writes the header into the first kVirtioNetHdrLen bytes of `b`.
  // REQUIRES: b.size() >= kVirtioNetHdrLen.
  void Encode(std::span<uint8_t> b) const;
};

// Checksum returns the 16-bit one's complement sum (RFC 1071) of `b`, read
// as big-endian 16-bit words with a zero byte padding an odd tail, added to
// `initial` and folded to 16 bits. The result is not inverted: the checksum
// field of a packet gets ~Checksum(...). `initial` may be any partial sum,
// such as a PseudoHeaderChecksum or an earlier Checksum result; summing in
// pieces gives the same result as one call only when every piece but the
// last has an even length.
uint16_t Checksum(std::span<const uint8_t> b, uint64_t initial);

// PseudoHeaderChecksum returns the folded, not inverted, sum of the TCP/UDP
// pseudo-header (RFC 793 for IPv4, RFC 8200 for IPv6): the addresses `src`
// and `dst` (both 4 or both 16 bytes), the protocol number and the transport
// length. This is also what a NEEDS_CSUM packet carries in its checksum
// field.
uint16_t PseudoHeaderChecksum(uint8_t protocol, std::span<const uint8_t> src, std::span<const uint8_t> dst,
                              uint32_t length);

// SplitOffloaded takes what one read() of an IFF_VNET_HDR TUN returned
// (virtio header + packet) and writes the IP packets it stands for into
// bufs[i] starting at byte `offset`, their lengths into sizes[i]; returns
// their count.
//  - GSO type NONE: one packet; with NEEDS_CSUM its checksum is completed
//    (sum from csum_start to the end, starting from the partial sum in the
//    field at csum_start + csum_offset).
//  - TCPv4 / TCPv6 (with or without the ECN bit) and UDP_L4: the payload is
//    cut into gso_size pieces, each behind a copy of the IP and transport
//    headers with its lengths, IPv4 ID (the first keeps the original, then
//    +1 per segment), TCP sequence number and all checksums set. FIN and PSH
//    stay only on the last TCP segment, CWR only on the first. The header
//    lengths come from the packet itself; the header's hdr_len is only a
//    hint (the kernel fills in the length of its linear buffer part there).
// Malformed input (a short or unknown header, gso_size 0, header lengths
// outside the packet, an IP version or protocol that does not match the GSO
// type, IPv6 extension headers, IPv4 fragments, a segment larger than its
// buffer or than an IP packet can be) gives an error and no packet. When
// there are more segments than buffers (or sizes), the ones that fit are
// written and counted and the error Is ErrTooManySegments().
//
// `in` must not overlap the output buffers, with one exception that saves a
// copy: `in` may begin exactly kVirtioNetHdrLen bytes before bufs[0]'s
// packet start (a read() straight into bufs[0] at offset-kVirtioNetHdrLen).
IOResult SplitOffloaded(std::span<const uint8_t> in, std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                        int offset);

// Coalescer plans the write()s of one batch of IP packets to an
// IFF_VNET_HDR TUN. It is caller-owned, reusable state: after the first few
// batches it no longer allocates.
//
// Runs of consecutive packets that are TCP segments of one flow merge into
// one super-packet (GSO TCPv4/TCPv6 with NEEDS_CSUM) when they share
// addresses, ports, IP version, TOS/traffic class and flow label, TTL/hop
// limit, DF; carry no IPv4 options, IPv6 extension headers or fragment
// fields; have the same TCP header length and identical options, ACK number,
// window and urgent pointer; have flags ACK, or ACK|PSH on the last one
// only; follow each other in sequence; carry IPv4 IDs that count up by one
// (or, with DF, stay the same); have the same payload size but for a last,
// no larger one; have valid IPv4 header and TCP checksums (a merged segment
// is no longer checked by the kernel, so a bad one must stay alone and be
// dropped there); and together fit 65535 bytes of IP packet. Everything
// else is written as it is. Packet order within each flow is kept (in fact
// the whole batch keeps its order).
class Coalescer {
 public:
  Coalescer() = default;
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // Plan takes the batch: packet i is bufs[i].subspan(offset), with
  // `offset` bytes of headroom before it that Plan may overwrite. It returns
  // the buffers to write, one write() each, every one beginning with its
  // virtio header. A packet that stays alone is returned in place (its
  // header written into its headroom); a super-packet is copied into memory
  // the Coalescer owns. Buffers shorter than `offset` hold no packet and are
  // skipped. Returns nothing when offset < kVirtioNetHdrLen. The returned
  // spans stay valid until the next Plan or the Coalescer's destruction.
  std::span<const std::span<const uint8_t>> Plan(std::span<const std::span<uint8_t>> bufs, int offset);

  // PacketsPerWrite: for each buffer of the last Plan, how many of the
  // batch's packets it carries (so a writer can report how many packets a
  // partial write covered).
  std::span<const int> PacketsPerWrite() const { return counts_; }

 private:
  // What Plan learned about one packet.
  struct Segment {
    bool mergeable = false;  // an eligible TCP segment with valid checksums
    uint8_t version = 0;
    uint8_t tcpFlags = 0;
    uint16_t ipHdrLen = 0;
    uint16_t hdrLen = 0;  // IP + TCP headers
    uint16_t ipID = 0;
    uint32_t payload = 0;
    uint32_t seq = 0;
  };

  static Segment parse(std::span<const uint8_t> pkt);

  // All reused from Plan to Plan; they only ever grow.
  std::vector<Segment> segs_;
  std::vector<uint8_t> arena_;  // super-packets, back to back
  std::vector<std::span<const uint8_t>> out_;
  std::vector<int> counts_;
};

}  // namespace tervane::tun
