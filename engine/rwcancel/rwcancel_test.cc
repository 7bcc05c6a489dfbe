/*
 * Exercises cancellation of both descriptor wrappers on real pipes with real threads. The pipes
 * are non-blocking, so an empty one sends a reader into poll, where Cancel or Close must reach it.
 * Results written by a thread are checked after its join.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/rwcancel/cancellable_fd.h"
#include "engine/rwcancel/rwcancel.h"

namespace tervane::rwcancel {
namespace {

TEST(RWCancelTest, RetryAfterError) {
  EXPECT_TRUE(RetryAfterError(Error::FromErrno("read", EAGAIN)));
  EXPECT_TRUE(RetryAfterError(Error::FromErrno("read", EINTR)));
  EXPECT_FALSE(RetryAfterError(Error::FromErrno("read", EBADF)));
  EXPECT_FALSE(RetryAfterError(Error()));
}

TEST(RWCancelTest, ReadsDataAndCancelEndsAWaitingRead) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  std::unique_ptr<RWCancel> rw;
  ASSERT_FALSE(RWCancel::NewRWCancel(p[0], &rw));
  // Data that arrives while a read waits is returned.
  std::thread writer([&] { ASSERT_EQ(write(p[1], "ab", 2), 2); });
  uint8_t buf[8];
  // Either order of the threads gives 2: if the pipe is still empty, read fails with EAGAIN and
  // Read polls until the bytes arrive.
  auto [n, err] = rw->Read(buf);
  writer.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(n, 2);

  // An idle descriptor: Cancel makes the waiting Read return.
  IOResult r;
  std::thread reader([&] { r = rw->Read(buf); });
  // Cancel may run before the reader reaches poll; the byte stays in the pipe, so the result is
  // the same.
  EXPECT_FALSE(rw->Cancel());
  reader.join();
  EXPECT_EQ(r.count, 0);
  EXPECT_TRUE(r.err.Is(ErrFileClosed()));
  EXPECT_EQ(r.err.message(), "file already closed");
  EXPECT_FALSE(rw->ReadyWrite());  // cancellation stays in force
  rw->Close();
  close(p[0]);
  close(p[1]);
}

TEST(CancellableFdTest, CloseWakesWaitersAndWaitsForUsers) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  std::shared_ptr<CancellableFd> c;
  ASSERT_FALSE(CancellableFd::Make(p[0], &c));
  std::atomic<int> inside{0}, woke{0};
  std::atomic<bool> used_after{false};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++) {
    waiters.emplace_back([&] {
      CancellableFd::Use use(*c);
      ASSERT_TRUE(use);
      // Counted only once the guard is held, so Close below starts with three live guards.
      inside++;
      int w = c->WaitReadable();
      EXPECT_EQ(w, ECANCELED);
      if (w == ECANCELED) woke++;
      // Still inside the guard: the descriptor must not be closed yet.
      if (fcntl(use.fd(), F_GETFD) < 0) used_after = true;
    });
  }
  while (inside < 3) std::this_thread::yield();
  EXPECT_FALSE(c->Close());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 3);
  EXPECT_FALSE(used_after);
  // Acquire sees the closing bit and takes its own count back, so this guard's destructor releases
  // nothing.
  CancellableFd::Use late(*c);
  EXPECT_FALSE(late);
  EXPECT_FALSE(c->Close());  // second Close does nothing
  // Make took ownership of p[0], so only the write end is left to close.
  close(p[1]);
}

}  // namespace
}  // namespace tervane::rwcancel
