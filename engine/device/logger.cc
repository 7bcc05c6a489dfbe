#include "engine/device/logger.h"

#include <condition_variable>
#include <system_error>
#include <thread>

#include "base/default_log.h"
#include "base/thread_annotations.h"

namespace tervane::device {

namespace {

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The writer behind QueuedLogger: producers append to `pending_`, the
// writer thread swaps it out and writes it with one DefaultLogLines call.
// The writer is woken only when it sleeps; a busy writer finds new lines on
// its next round.
class LogQueue {
 public:
  static constexpr size_t kMaxBytes = 1 << 20;

  static LogQueue& Get() {
    // Never destroyed: the one writer thread of the process runs until the
    // process ends. When that thread cannot be had, lines are written by
    // their callers instead: slower, but nothing is lost and nothing throws.
    static LogQueue* q = [] {
      auto* p = new LogQueue();
      try {
        std::thread([p] { p->Run(); }).detach();
      } catch (const std::system_error& e) {
        p->direct_ = true;
        DefaultLogf("engine log writer thread not started ({}): writing lines directly", e.what());
      }
      return p;
    }();
    return *q;
  }

  void Push(std::string_view lines, size_t count) {
    if (direct_) {
      if (!lines.empty() && lines.back() == '\n') lines.remove_suffix(1);
      DefaultLogLines(lines);
      return;
    }
    bool wake;
    {
      MutexLock l(mu_);
      if (pending_.size() + lines.size() + 1 > kMaxBytes) {
        dropped_ += count;
        return;
      }
      pending_.append(lines);
      if (lines.empty() || lines.back() != '\n') pending_ += '\n';
      queued_++;
      wake = sleeping_;
      sleeping_ = false;
    }
    if (wake) cv_.notify_one();
  }

  void Flush(std::chrono::steady_clock::time_point deadline) {
    MutexLock l(mu_);
    const uint64_t target = queued_;
    while (written_ < target && std::chrono::steady_clock::now() < deadline) {
      if (sleeping_) {
        sleeping_ = false;
        cv_.notify_one();
      }
      done_.wait_until(mu_, deadline);
    }
  }

 private:
  void Run() {
    std::string out;
    for (;;) {
      uint64_t batch_end;
      size_t dropped;
      {
        MutexLock l(mu_);
        while (pending_.empty() && dropped_ == 0) {
          sleeping_ = true;
          cv_.wait(mu_);
        }
        out.swap(pending_);
        pending_.clear();
        batch_end = queued_;
        dropped = dropped_;
        dropped_ = 0;
      }
      if (!out.empty() && out.back() == '\n') out.pop_back();
      if (!out.empty()) DefaultLogLines(out);
      if (dropped > 0) DefaultLogf("{} engine log lines dropped: the log could not keep up", dropped);
      // Keep the buffer from growing for ever after a burst.
      if (out.capacity() > kMaxBytes / 4) std::string().swap(out);
      {
        MutexLock l(mu_);
        written_ = batch_end;
      }
      done_.notify_all();
    }
  }

  bool direct_ = false;  // set once in Get before the queue is shared
  Mutex mu_;  // leaf lock
  std::condition_variable_any cv_;    // lines for a sleeping writer
  std::condition_variable_any done_;  // written_ advanced
  std::string pending_ TV_GUARDED_BY(mu_);
  size_t dropped_ TV_GUARDED_BY(mu_) = 0;
  uint64_t queued_ TV_GUARDED_BY(mu_) = 0;   // Push calls accepted
  uint64_t written_ TV_GUARDED_BY(mu_) = 0;  // of them, written
  bool sleeping_ TV_GUARDED_BY(mu_) = false;
};

size_t CountLines(std::string_view lines) {
  size_t n = lines.empty() || lines.back() != '\n';
  for (char c : lines) n += c == '\n';
  return n;
}

}  // namespace

LineLimiter::Slot* LineLimiter::Find(const void* site) {
  const size_t start = (reinterpret_cast<uintptr_t>(site) >> 3) % kSlots;
  for (size_t i = 0; i < 8; i++) {
    Slot& s = slots_[(start + i) % kSlots];
    const void* cur = s.site.load(std::memory_order_acquire);
    if (cur == site) return &s;
    if (cur == nullptr) {
      if (s.site.compare_exchange_strong(cur, site, std::memory_order_acq_rel) || cur == site) return &s;
    }
  }
  return &overflow_;
}

bool LineLimiter::Allow(const void* site, uint64_t* stands_for) {
  Slot* s = Find(site);
  const int64_t now = SteadyNanos();
  int64_t next = s->next_ns.load(std::memory_order_relaxed);
  // Relaxed: the slot's fields are counters; a line more or less in a
  // count does not matter, only that one thread wins each interval.
  if (now >= next && s->next_ns.compare_exchange_strong(next, now + interval_, std::memory_order_relaxed)) {
    *stands_for = s->held.exchange(0, std::memory_order_relaxed) + 1;
    return true;
  }
  s->held.fetch_add(1, std::memory_order_relaxed);
  return false;
}

std::string StandsForSuffix(uint64_t stands_for) {
  if (stands_for <= 1) return std::string();
  return fmt::format(" (and {} more like it)", stands_for - 1);
}

Logger DefaultLogger() {
  auto sink = [](std::string_view line) { DefaultLog(line); };
  return Logger{sink, sink, [](std::string_view lines) { DefaultLogLines(lines); }, nullptr};
}

Logger QueuedLogger(bool verbose) {
  Logger l;
  l.error = [](std::string_view line) { LogQueue::Get().Push(line, 1); };
  if (verbose) {
    l.verbose = [](std::string_view line) { LogQueue::Get().Push(line, 1); };
    l.verboseLines = [](std::string_view lines) { LogQueue::Get().Push(lines, CountLines(lines)); };
  }
  l.limiter = std::make_shared<LineLimiter>();
  (void)LogQueue::Get();  // the writer starts now, not on the packet path
  return l;
}

void FlushQueuedLog(std::chrono::steady_clock::time_point deadline) { LogQueue::Get().Flush(deadline); }

void LineBatch::Flush() {
  if (lines_.empty()) return;
  if (log_.verboseLines) {
    log_.verboseLines(lines_);
  } else {
    std::string_view rest(lines_);
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      log_.verbose(rest.substr(0, nl));
      rest.remove_prefix(nl + 1);
    }
  }
  lines_.clear();
}

}  // namespace tervane::device
