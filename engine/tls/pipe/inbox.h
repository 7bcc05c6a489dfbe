// Inbox: received datagrams on their way from a pipe's connections to the
// engine's receive function, in place of a loopback socket. A connection
// pushes the datagrams of one TLS read as one batch; the receive function
// takes up to a whole receive batch at once, copying each datagram straight
// into the engine's buffers. While the receive function runs the pipe's
// loop itself, it lends the inbox those buffers, and a push into an empty
// inbox goes straight into them.
//
// Back-pressure instead of a socket buffer: when the bytes waiting reach the
// high mark, Push says so and the connection stops reading TLS (TCP then
// slows the sender); once Take has drained the inbox to the low mark, it
// runs the connections' resume callbacks. Nothing is dropped while the
// connections honour the pause; only a push that cannot fit at all (a
// connection that ignored it) loses its datagrams, and they are counted.
//
// Thread-safety: thread-safe, for one producer and one consumer at a time
// (in the engine both are the receive task, which runs the pipe's loop).
// mu_ is a leaf lock. Take copies outside the lock: the producer never
// writes into records not yet taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/thread_annotations.h"
#include "engine/conn/conn.h"

namespace tervane::pipe {

class Inbox {
 public:
  // Bytes the inbox holds at most, and the marks that pause and resume the
  // connections. The high mark leaves room for one more TLS read (a record
  // or a reassembled long message) from every connection that had one in
  // flight.
  static constexpr size_t kCapacity = 2 << 20;
  static constexpr size_t kHighMark = 512 << 10;
  static constexpr size_t kLowMark = 128 << 10;
  static constexpr size_t kMaxRecords = 8192;

  Inbox();

  // Open lets Push queue datagrams again after a Close.
  void Open();
  // Close drops the queued datagrams and whatever is pushed until the next
  // Open, and runs the pending resumes.
  void Close();

  // Push queues the non-empty datagrams of one read, all from `from`. It
  // returns false when the inbox is at its high mark: the caller stops
  // reading, and `resume` runs once (on the taking thread) when it may read
  // again.
  bool Push(std::span<const std::span<const uint8_t>> datagrams, const std::shared_ptr<conn::Endpoint>& from,
            const std::function<void()>& resume);

  // Take stores up to bufs.size() queued datagrams as a ReceiveFunc does (a
  // datagram longer than its buffer is cut short) and returns how many; 0
  // when none is queued.
  int Take(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
           std::span<std::shared_ptr<conn::Endpoint>> eps);

  // Direct lends the consumer's buffers (as Take takes them) to Push while
  // the consumer runs the producer's loop itself: a push into an empty
  // inbox stores its datagrams straight there, one copy fewer. Undirect
  // takes the buffers back and returns how many datagrams they got; the
  // inbox then queues again. The lent datagrams are older than any queued.
  void Direct(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
              std::span<std::shared_ptr<conn::Endpoint>> eps);
  int Undirect();
  // How many of the lent buffers are still free.
  size_t LentRoom() const;
  // Whether a datagram waits: queued, or in the lent buffers.
  bool Empty() const;
  // Datagrams lost because they did not fit.
  uint64_t Dropped() const;

 private:
  struct Record {
    uint32_t off = 0;
    uint32_t len = 0;
    std::shared_ptr<conn::Endpoint> from;
  };
  // Where a datagram of n bytes fits, or false when it does not.
  bool PlaceLocked(size_t n, size_t* off) const TV_REQUIRES(mu_);
  size_t BytesLocked() const TV_REQUIRES(mu_);

  mutable Mutex mu_;
  std::vector<uint8_t> bytes_;  // written by the producer only in free space
  std::vector<Record> records_ TV_GUARDED_BY(mu_);
  size_t head_ TV_GUARDED_BY(mu_) = 0;   // index of the oldest record
  size_t count_ TV_GUARDED_BY(mu_) = 0;  // records queued
  size_t write_pos_ TV_GUARDED_BY(mu_) = 0;
  uint64_t gen_ TV_GUARDED_BY(mu_) = 0;  // counts Closes
  bool open_ TV_GUARDED_BY(mu_) = true;
  uint64_t dropped_ TV_GUARDED_BY(mu_) = 0;
  std::vector<std::function<void()>> resumes_ TV_GUARDED_BY(mu_);
  // The buffers lent by Direct, and how many of them hold a datagram.
  std::span<const std::span<uint8_t>> lent_bufs_ TV_GUARDED_BY(mu_);
  std::span<int> lent_sizes_ TV_GUARDED_BY(mu_);
  std::span<std::shared_ptr<conn::Endpoint>> lent_eps_ TV_GUARDED_BY(mu_);
  size_t lent_n_ TV_GUARDED_BY(mu_) = 0;
};

}  // namespace tervane::pipe
