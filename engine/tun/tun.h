// The TUN device interface: the engine's layer-3 window on the host, and
// CreateTUN, which makes the Linux implementation (NativeTun) over
// /dev/net/tun.
//
// Thread safety: a Device is safe for concurrent use. The engine reads each
// lane from one task and writes from several at once; each write is one
// system call, so writers never interleave within a packet. Close may run at any
// time, acts once, and wakes a blocked Read, which then returns ErrClosed.
//
// Buffers: Read and Write take the packet at `offset` inside each buffer;
// the bytes before `offset` are headroom that both may overwrite (a 4-byte
// protocol-family header on other systems, the 10-byte virtio net header
// here when offload is on), so callers always pass offset >= 4 (>= 10 with
// offload). Read and Write never allocate.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/lanes.h"
#include "base/sync.h"

namespace tervane::tun {

// Event: a bit set; each value sent on the events queue carries one bit.
using Event = int;
inline constexpr Event EventUp = 1;
inline constexpr Event EventDown = 2;
inline constexpr Event EventMTUUpdate = 4;

// ErrTooManySegments: "too many segments". NativeTun never returns it; the
// TUN reader recognises it.
const Error& ErrTooManySegments();
// ErrClosed: "file already closed". Read and Write on a closed device return
// an error that Is() this.
const Error& ErrClosed();
// ErrShortBuffer: "short buffer" (offset < 4).
const Error& ErrShortBuffer();

struct IOResult {
  int count = 0;
  Error err;
};

struct MTUResult {
  int mtu = 0;
  Error err;
};

struct NameResult {
  std::string name;
  Error err;
};

// WriteOptions: what the caller knows about a batch it writes.
struct WriteOptions {
  // Every packet of the batch was authenticated end to end (an AEAD tag over
  // the packet exactly as the peer's stack made it), so its checksums are
  // what that stack computed: the device neither sums them nor lets the
  // kernel sum them again. Never set it for packets from anywhere else.
  bool checksums_verified = false;
};

class Device {
 public:
  virtual ~Device() = default;

  // BatchSize: the most packets one Read returns.
  virtual int BatchSize() = 0;
  // Close closes the device once; later calls return no error. After Close
  // the Events queue ends (Take returns nullopt once drained).
  virtual Error Close() = 0;
  // Events: interface events (EventUp, EventDown, EventMTUUpdate). The
  // queue lives as long as the device; one reader drains it.
  virtual BoundedQueue<Event>& Events() = 0;
  // File: the packet descriptor (-1 after Close). Owned by the device.
  virtual int File() = 0;
  // MTU: the interface's MTU, asked from the kernel each time.
  virtual MTUResult MTU() = 0;
  // Name: the interface name as the kernel reports it.
  virtual NameResult Name() = 0;
  // Read waits for a packet, stores it in bufs[0] at `offset` and its length
  // in sizes[0], then goes on with the packets already waiting, up to the
  // number of buffers; returns the count. An error queued by the interface
  // listener is returned first, before any packet.
  virtual IOResult Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset) = 0;
  // Write writes each buffer's packet (from `offset` to the buffer's end) as
  // one packet. Only IPv4 and IPv6 packets are accepted (EAFNOSUPPORT
  // otherwise). Returns the number written before the first failure.
  virtual IOResult Write(std::span<const std::span<uint8_t>> bufs, int offset) = 0;

  // Lanes: how many packet queues the device has (at least 1). Each lane
  // is read on its own (ReadLane), by its own task; the kernel hashes flows
  // to lanes, so a flow's packets keep their order within one lane. A
  // device with several lanes must have every lane read: packets hashed to
  // a lane nobody reads wait there.
  virtual int Lanes() { return 1; }
  // ReadLane is Read on one lane, 0 <= lane < Lanes(); each lane is read by
  // one task at a time. Read is ReadLane(0, ...).
  virtual IOResult ReadLane(int lane, std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset) {
    (void)lane;
    return Read(bufs, sizes, offset);
  }
  // WriteBatch is Write with what the caller knows about the batch. The
  // device may rewrite the packets' headers (it merges runs of TCP segments
  // in their own buffers). With several lanes, each flow is written through
  // the lane its addresses and ports hash to: the kernel sends a flow's
  // packets out on the queue it last saw the flow come in on, so this keeps
  // both directions of a flow on one lane.
  virtual IOResult WriteBatch(std::span<const std::span<uint8_t>> bufs, int offset, const WriteOptions& options) {
    (void)options;
    return Write(bufs, offset);
  }
};

struct CreateResult {
  std::unique_ptr<Device> device;
  Error err;
};

struct CreateOptions {
  // Open with virtio headers and TCP segmentation offload (see tun_linux.cc);
  // false gives one packet per read and write.
  bool offload = true;
  // When not empty and the kernel picks the name, the chosen name is written
  // here with a line feed (mode 0400).
  std::string name_file;
  // Packet queues (IFF_MULTI_QUEUE), each read by its own task: more than
  // one lets several flows use several cores. 0 means DefaultLanes(). When
  // the kernel gives fewer queues, the device has fewer lanes.
  int lanes = 0;
};


// CreateTUN creates the interface `name` with MTU `mtu` (not set when
// mtu <= 0). The name must be "utun" (the kernel picks the next free utunN)
// or "utun" followed by a number N >= 0, which gives utunN (what follows
// the number is ignored); anything else fails with "Interface name must be
// utun[0-9]*". The device's Name() is the name the kernel gave.
CreateResult CreateTUN(std::string_view name, int mtu, const CreateOptions& options = {});

// CheckName: the error CreateTUN gives for `name` before it touches the
// system, or none.
Error CheckName(std::string_view name);

// CreateTUNFromFile wraps an attached /dev/net/tun descriptor (taking
// ownership, closing it on failure) and sets the MTU when mtu > 0.
CreateResult CreateTUNFromFile(int fd, int mtu);

}  // namespace tervane::tun
