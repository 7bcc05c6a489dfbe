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

#include <sys/uio.h>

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
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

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

// CopyAndChecksum copies `src` to `dst` (not overlapping) and returns
// Checksum(src, initial), in one pass over the bytes.
uint16_t CopyAndChecksum(uint8_t* dst, std::span<const uint8_t> src, uint64_t initial);

// PseudoHeaderChecksum returns the folded, not inverted, sum of the TCP/UDP
// pseudo-header (RFC 793 for IPv4, RFC 8200 for IPv6): the addresses `src`
// and `dst` (both 4 or both 16 bytes), the protocol number and the transport
// length. This is also what a NEEDS_CSUM packet carries in its checksum
// field.
uint16_t PseudoHeaderChecksum(uint8_t protocol, std::span<const uint8_t> src, std::span<const uint8_t> dst,
                              uint32_t length);

// FlowHash: a hash of an IP packet's flow that is the same for both
// directions of it: the addresses and, for TCP and UDP (not IPv4
// fragments), the ports. 0 for anything that is not IPv4 or IPv6.
uint32_t FlowHash(std::span<const uint8_t> pkt);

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

// ScatterReader reads an IFF_VNET_HDR TUN straight into the caller's
// buffers, so that cutting a super-packet up moves no payload. It guesses
// the shape of the next super-packet (header length and segment size) from
// the last one and scatters the read accordingly: the virtio header and the
// first segment go to bufs[0] (the header in its headroom), the payload of
// segment i to bufs[i] behind room for its headers. Only the headers are
// then written, and each segment is summed once. A packet of another shape
// is gathered into the scratch buffer instead and cut up by SplitOffloaded
// (one copy, done in the pass that sums).
//
// REQUIRES external synchronization: one per reading task.
class ScatterReader {
 public:
  // The scratch buffer must hold the largest read: a virtio header and an
  // IPv6 packet with a 64 KiB payload.
  static constexpr size_t kScratchSize = kVirtioNetHdrLen + 40 + 65535;

  // Prepare returns the iovecs for the next readv(): into `bufs` (packets
  // at `offset` >= kVirtioNetHdrLen), then into `scratch` (kScratchSize
  // bytes) for whatever the guess does not cover. The result stays valid
  // until the next Prepare.
  std::span<const iovec> Prepare(std::span<const std::span<uint8_t>> bufs, int offset, std::span<uint8_t> scratch);

  // Finish takes the n bytes the readv() of the last Prepare returned (the
  // same bufs, offset and scratch). If the packet had the guessed shape (or
  // needs no cutting), its packets are in bufs now, their lengths in
  // sizes, and the result counts them (an error: a malformed packet, nothing
  // stored). Otherwise the bytes are moved to scratch[0, n), *gathered is
  // set, and the caller cuts them up with SplitOffloaded. Either way the
  // guess follows the packet.
  IOResult Finish(size_t n, std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset,
                  std::span<uint8_t> scratch, bool* gathered);

  // MaxSegments: the most buffers a packet of the guessed shape can fill. A
  // reader adds no more reads to a batch with fewer buffers left: a packet
  // that overflows into the scratch buffer costs a copy.
  size_t MaxSegments() const;

 private:
  // The guess: a TCP/IPv4 header with timestamps, and what fills 1280 bytes.
  size_t hdr_len_ = 52;
  size_t gso_size_ = 1228;
  std::vector<iovec> iovs_;
  size_t covered_ = 0;  // iovs_[0, covered_) lie in the buffers; the last is scratch
};

// PlanOptions: what the writer knows about a batch.
struct PlanOptions {
  // The packets were authenticated end to end after the peer's stack made
  // them (Poly1305 over the whole packet), so their checksums are known to
  // be what the sender computed: they are not summed again before merging,
  // and packets written alone are marked data-valid, so that the kernel
  // does not sum them either.
  bool checksums_verified = false;
};

// PlannedWrite: one writev() of a plan. Its parts, in order, are a virtio
// header followed by one IP packet; `packets` says how many of the batch's
// packets it carries (so a writer can report how many a partial write
// covered).
struct PlannedWrite {
  std::span<const iovec> parts;
  int packets = 0;
};

// Coalescer plans the writes of one batch of IP packets to an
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
// dropped there; with checksums_verified they are taken as valid); and
// together fit 65535 bytes of IP packet. Everything else is written as it
// is. Packet order within each flow is kept (in fact the whole batch keeps
// its order).
//
// Nothing is copied: a super-packet is gathered from the packets' own
// buffers (the first one whole, the payloads of the others), and its
// header fields are rewritten in the first packet's buffer.
class Coalescer {
 public:
  Coalescer() = default;
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // Plan takes the batch: packet i is bufs[i].subspan(offset), with
  // `offset` bytes of headroom before it that Plan overwrites (the virtio
  // header goes there). The IP and TCP headers of the first packet of a
  // merged run are rewritten for the super-packet. Buffers shorter than
  // `offset` hold no packet and are skipped. Returns nothing when offset <
  // kVirtioNetHdrLen. The result points into `bufs` and into the
  // Coalescer: it stays valid until the next Plan, the Coalescer's
  // destruction or a change of the buffers.
  std::span<const PlannedWrite> Plan(std::span<const std::span<uint8_t>> bufs, int offset,
                                     const PlanOptions& options = {});

 private:
  // What Plan learned about one packet.
  struct Segment {
    bool mergeable = false;  // an eligible TCP segment with valid checksums
    uint8_t version = 0;
    uint8_t tcp_flags = 0;
    uint16_t ip_hdr_len = 0;
    uint16_t hdr_len = 0;  // IP + TCP headers
    uint16_t ip_id = 0;
    uint32_t payload = 0;
    uint32_t seq = 0;
  };

  static Segment Parse(std::span<const uint8_t> pkt, bool checksums_verified);

  // All reused from Plan to Plan; they only ever grow.
  std::vector<Segment> segs_;
  std::vector<iovec> iovs_;  // one per packet
  std::vector<PlannedWrite> out_;
};

}  // namespace tervane::tun
