/*
 * Queues datagrams in a byte ring described by a parallel ring of records, and copies them out in
 * batches. Push writes behind the newest record, or directly into lent buffers while nothing is
 * queued; Take copies from the oldest record and only then frees its space. Both rings move under
 * one mutex, and resume callbacks run after it is released, so a callback may call back into the
 * inbox.
 */
#include "engine/tls/pipe/inbox.h"

#include <algorithm>
#include <cstring>

namespace tervane::pipe {

Inbox::Inbox() : bytes_(kCapacity), records_(kMaxRecords) {}

void Inbox::Open() {
  MutexLock l(mu_);
  open_ = true;
}

void Inbox::Close() {
  std::vector<std::function<void()>> resumes;
  {
    MutexLock l(mu_);
    open_ = false;
    // The record slots outlive the queue, so without this they would keep the endpoints alive
    // until overwritten.
    for (size_t i = 0; i < count_; i++) records_[(head_ + i) % kMaxRecords].from.reset();
    head_ = count_ = write_pos_ = 0;
    gen_++;
    resumes.swap(resumes_);
  }
  for (auto& r : resumes) r();
}

bool Inbox::Empty() const {
  MutexLock l(mu_);
  return count_ == 0 && lent_n_ == 0;
}

// Only the spans are kept, so the arrays must stay valid until Undirect. Calling this again first
// would forget how many buffers were filled.
void Inbox::Direct(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                   std::span<std::shared_ptr<conn::Endpoint>> eps) {
  MutexLock l(mu_);
  lent_bufs_ = bufs;
  lent_sizes_ = sizes;
  lent_eps_ = eps;
  lent_n_ = 0;
}

int Inbox::Undirect() {
  MutexLock l(mu_);
  const size_t n = lent_n_;
  lent_bufs_ = {};
  lent_sizes_ = {};
  lent_eps_ = {};
  lent_n_ = 0;
  return int(n);
}

size_t Inbox::LentRoom() const {
  MutexLock l(mu_);
  // While records are queued, Push bypasses the lent buffers to keep the order, so none count as
  // free.
  return count_ == 0 ? lent_bufs_.size() - lent_n_ : 0;
}

uint64_t Inbox::Dropped() const {
  MutexLock l(mu_);
  return dropped_;
}

// Measures the span from oldest record to write position, including a tail skipped at a wrap. With
// the head at 2,000,000 and the write position at 1,000 that is 97,152 + 1,000 = 98,152. Equal
// positions with records queued mean a full ring.
size_t Inbox::BytesLocked() const {
  if (count_ == 0) return 0;
  const size_t head_off = records_[head_].off;
  return write_pos_ > head_off ? write_pos_ - head_off : kCapacity - head_off + write_pos_;
}

bool Inbox::PlaceLocked(size_t n, size_t* off) const {
  if (count_ == kMaxRecords || n > kCapacity) return false;
  if (count_ == 0) {
    *off = 0;
    return true;
  }
  // Records are contiguous; one that does not fit before the end of the
  // buffer starts again at its front.
  const size_t head_off = records_[head_].off;
  // With the head at 1,000,000 and the write position at 2,096,000, only 1,152 bytes remain at the
  // end, so a 1,400-byte datagram goes to offset 0.
  if (write_pos_ > head_off) {
    if (write_pos_ + n <= kCapacity) {
      *off = write_pos_;
      return true;
    }
    if (n <= head_off) {
      *off = 0;
      return true;
    }
    return false;
  }
  // Wrapped: the free space is [write_pos_, head_off).
  if (write_pos_ < head_off && write_pos_ + n <= head_off) {
    *off = write_pos_;
    return true;
  }
  return false;
}

bool Inbox::Push(std::span<const std::span<const uint8_t>> datagrams, const std::shared_ptr<conn::Endpoint>& from,
                 const std::function<void()>& resume) {
  bool more = true;
  {
    MutexLock l(mu_);
    if (!open_) return true;  // nobody receives; the datagrams go as on a closed socket
    for (const auto& d : datagrams) {
      if (d.empty()) continue;  // an empty message carries nothing
      if (count_ == 0 && lent_n_ < lent_bufs_.size()) {  // nothing older waits: straight to the consumer
        const size_t len = std::min(d.size(), lent_bufs_[lent_n_].size());
        std::memcpy(lent_bufs_[lent_n_].data(), d.data(), len);
        lent_sizes_[lent_n_] = int(len);
        lent_eps_[lent_n_] = from;
        lent_n_++;
        continue;
      }
      size_t off;
      if (!PlaceLocked(d.size(), &off)) {
        dropped_++;
        continue;
      }
      std::memcpy(bytes_.data() + off, d.data(), d.size());
      Record& r = records_[(head_ + count_) % kMaxRecords];
      r.off = uint32_t(off);
      r.len = uint32_t(d.size());
      r.from = from;
      count_++;
      write_pos_ = off + d.size();
    }
    // The record limit matters for tiny datagrams: 8,129 of them trigger a pause however few bytes
    // they hold.
    if (BytesLocked() >= kHighMark || count_ + 64 > kMaxRecords) {
      more = false;
      resumes_.push_back(resume);
    }
  }
  return more;
}

int Inbox::Take(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes,
                std::span<std::shared_ptr<conn::Endpoint>> eps) {
  thread_local std::vector<uint32_t> offs;
  size_t n;
  uint64_t gen;
  {
    MutexLock l(mu_);
    if (count_ == 0) return 0;
    gen = gen_;
    n = std::min(count_, bufs.size());
    offs.resize(n);
    for (size_t i = 0; i < n; i++) {
      Record& r = records_[(head_ + i) % kMaxRecords];
      eps[i] = std::move(r.from);
      sizes[i] = int(r.len);
      offs[i] = r.off;
    }
  }
  // The producer writes only where no queued record lies, so these bytes
  // stay put until the records are given back below.
  for (size_t i = 0; i < n; i++) {
    const size_t len = std::min(size_t(sizes[i]), bufs[i].size());
    std::memcpy(bufs[i].data(), bytes_.data() + offs[i], len);
    sizes[i] = int(len);
  }
  std::vector<std::function<void()>> resumes;
  {
    MutexLock l(mu_);
    // Subtracting n after a Close had zeroed count_ would underflow it.
    if (gen == gen_) {  // else a Close in between emptied the inbox
      head_ = (head_ + n) % kMaxRecords;
      count_ -= n;
      if (count_ == 0) write_pos_ = 0;
    }
    if (!resumes_.empty() && BytesLocked() <= kLowMark) resumes.swap(resumes_);
  }
  for (auto& r : resumes) r();
  return int(n);
}

}  // namespace tervane::pipe
