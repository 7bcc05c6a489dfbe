/*
 * Tests the limiter, the line batch and the queued logger by the lines that come out. The limiter
 * tests write into an in-memory recorder, with intervals chosen so that they either pass during
 * the test or cannot. The queued logger writes through the process's log, so its test points that
 * log at a memory file, flushes, and reads the file back.
 */
#include "engine/device/logger.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "base/default_log.h"
#include "base/thread_annotations.h"

namespace tervane::device {
namespace {

// A logger that records its lines.
struct Recorder {
  // Needed because sinks may run on several threads at once.
  Mutex mu;
  std::vector<std::string> lines TV_GUARDED_BY(mu);

  // The sink captures this, so the Recorder must outlive the Logger and its copies.
  Logger Make(std::shared_ptr<LineLimiter> limiter) {
    Logger l;
    l.verbose = [this](std::string_view s) {
      MutexLock m(mu);
      lines.emplace_back(s);
    };
    l.limiter = std::move(limiter);
    return l;
  }
  std::vector<std::string> Lines() {
    MutexLock m(mu);
    return lines;
  }
};

TEST(LineLimiter, OneLinePerIntervalAndCallSiteWithTheCountItStandsFor) {
  Recorder rec;
  Logger log = rec.Make(std::make_shared<LineLimiter>(std::chrono::milliseconds(200)));
  for (int i = 0; i < 1000; i++) {
    log.PerPacketf("packet {}", i);
    log.PerPacketf("other {}", i);  // a call site of its own
  }
  // Longer than the 200 ms interval, so the next line may pass. Packet 0 was written and 1 to 999
  // were held, hence "999 more".
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // The limiter tells sites apart by the address of the format string, so this line continues the
  // loop's count only if both equal literals share one address.
  log.PerPacketf("packet {}", 1000);
  // Ordinary verbose lines are never limited.
  for (int i = 0; i < 3; i++) log.Verbosef("event {}", i);
  EXPECT_EQ(rec.Lines(), (std::vector<std::string>{"packet 0", "other 0", "packet 1000 (and 999 more like it)",
                                                   "event 0", "event 1", "event 2"}));
}

TEST(LineLimiter, LineBatchLinesAreLimitedAcrossThreads) {
  Recorder rec;
  // An hour cannot pass during the test, so one of the 40000 lines gets through, whichever thread
  // writes it; the other batches flush nothing.
  Logger log = rec.Make(std::make_shared<LineLimiter>(std::chrono::hours(1)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      LineBatch batch(log);
      for (int i = 0; i < 10000; i++) batch.Verbosef("ASec: line {}", i);
      batch.Flush();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rec.Lines().size(), 1u);
  // Without a limiter every line passes (tests and tools that want them all).
  Recorder all;
  Logger unlimited = all.Make(nullptr);
  LineBatch batch(unlimited);
  for (int i = 0; i < 3; i++) batch.Verbosef("ASec: line {}", i);
  batch.Flush();
  EXPECT_EQ(all.Lines(), (std::vector<std::string>{"ASec: line 0", "ASec: line 1", "ASec: line 2"}));
}

TEST(QueuedLogger, WritesInOrderOffTheCallersThreadAndHonoursVerbosity) {
  int fd = memfd_create("engine-log", 0);
  ASSERT_GE(fd, 0);
  SetDefaultLogFd(fd);
  Logger quiet = QueuedLogger(false);
  quiet.Verbosef("hidden verbose");
  quiet.PerPacketf("hidden packet");
  quiet.Errorf("shown error {}", 1);
  Logger chatty = QueuedLogger(true);
  chatty.Verbosef("shown verbose");
  LineBatch batch(chatty);
  batch.Verbosef("batched a");
  batch.Verbosef("batched b");  // another call site
  batch.Flush();
  // Must come before the descriptor is switched back, so that the queued lines land in the memory
  // file.
  FlushQueuedLog(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  SetDefaultLogFd(2);

  std::string out;
  char buf[4096];
  off_t off = 0;
  // pread takes its own offset, so it reads from the start although the writes moved the file
  // position.
  for (ssize_t n; (n = pread(fd, buf, sizeof buf, off)) > 0; off += n) out.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
  const size_t e = out.find("shown error 1\n"), v = out.find("shown verbose\n"), a = out.find("batched a\n"),
               b = out.find("batched b\n");
  ASSERT_NE(e, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  // With b known to be found, this chain also proves v and a were: npos is the largest value and
  // would break it.
  EXPECT_LT(e, v);
  EXPECT_LT(v, a);
  EXPECT_LT(a, b);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
}

}  // namespace
}  // namespace tervane::device
