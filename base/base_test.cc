#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/loop_thread.h"
#include "base/run_caught.h"
#include "base/sync.h"

namespace tervane {
namespace {

TEST(Error, WrapKeepsCauseAndIs) {
  static const Error kSentinel = Error::New("use of closed network connection");
  Error e = Wrapf(kSentinel, "read udp: {}", kSentinel);
  EXPECT_TRUE(e);
  EXPECT_EQ(e.message(), "read udp: use of closed network connection");
  EXPECT_TRUE(e.Is(kSentinel));
  EXPECT_FALSE(Error::New("other").Is(kSentinel));
  EXPECT_FALSE(Error());
  Error coded = Error::WithCode(-22, "IPC error -22: bad", Error::FromErrno("op", EINVAL));
  Error outer = Wrapf(coded, "outer: {}", coded);
  EXPECT_EQ(outer.FindCoded().code(), -22);
  EXPECT_EQ(outer.sys_errno(), EINVAL);
}

TEST(Format, QuoteTable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"配置", "\"配置\""},
      {"\u200b", "\"\\u200b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
  EXPECT_EQ(QuoteChar('x'), "'x'");
  EXPECT_EQ(QuoteChar('\n'), "'\\n'");
  EXPECT_EQ(QuoteChar('\''), "'\\''");
  EXPECT_EQ(FormatList(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(FormatList(std::vector<int>{}), "[]");
}

TEST(Format, HttpDate) {
  // 2026-12-18 14:05:09 UTC.
  auto t = std::chrono::system_clock::from_time_t(1797602709);
  EXPECT_EQ(HttpDate(t), "Fri, 18 Dec 2026 14:05:09 GMT");
}

TEST(BoundedQueue, WritersCloseAndDrain) {
  BoundedQueue<int> q(2);
  q.AddWriters(2);
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(q.Put(i));
    q.RemoveWriter();
  });
  int sum = 0, n = 0;
  std::thread consumer([&] {
    while (auto v = q.Take()) sum += *v, ++n;
  });
  producer.join();
  EXPECT_FALSE(q.IsClosed());
  q.RemoveWriter();
  consumer.join();
  EXPECT_EQ(n, 100);
  EXPECT_EQ(sum, 4950);
  EXPECT_FALSE(q.Put(1));
  int x = 5;
  EXPECT_FALSE(q.TryPut(x));
}

TEST(Sync, WaitGroupAndSignal) {
  WaitGroup wg;
  Signal s;
  std::vector<std::thread> ts;
  wg.Add(4);
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { s.Wait(); wg.Done(); });
  EXPECT_FALSE(s.WaitFor(std::chrono::milliseconds(1)));
  s.Notify();
  wg.Wait();
  EXPECT_EQ(wg.Count(), 0);
  for (auto& t : ts) t.join();
}

// A one-slot queue between four producers and four consumers makes every
// put and take wait on the other side's notify, so a lost wake-up hangs
// the test; WaitUntil reports a deadline that passed, and a far deadline
// still wakes at a notify.
TEST(Sync, CondVarLosesNoWakeUpAndKeepsDeadlines) {
  BoundedQueue<int> q(1);
  q.AddWriters(4);
  std::vector<std::thread> ts;
  std::atomic<long> sum{0};
  for (int p = 0; p < 4; ++p) {
    ts.emplace_back([&] {
      for (int i = 1; i <= 20000; ++i) ASSERT_TRUE(q.Put(i));
      q.RemoveWriter();
    });
  }
  for (int c = 0; c < 4; ++c) {
    ts.emplace_back([&] {
      while (auto v = q.Take()) sum += *v;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(sum.load(), 4L * 20000 * 20001 / 2);

  Mutex mu;
  CondVar cv;
  bool ready = false;
  {
    MutexLock l(mu);
    const auto t0 = std::chrono::steady_clock::now();
    while (cv.WaitUntil(mu, t0 + std::chrono::milliseconds(20))) {
    }  // (a spurious wake-up returns true before the deadline)
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
  }
  std::thread notifier([&] {
    MutexLock l(mu);
    ready = true;
    cv.NotifyAll();
  });
  {
    MutexLock l(mu);
    while (!ready) cv.WaitUntil(mu, std::chrono::steady_clock::time_point::max());
  }
  notifier.join();
}

#if defined(__linux__)
// NotifyOne wakes the waiter that came last, NotifyAll every one, and a
// waiter that timed out leaves the stack, so the next notify finds a live
// waiter. (The wait loops re-check their own turn, so a spurious wake-up
// cannot take another's.)
TEST(Sync, LifoCondVarWakesTheLastWaiterFirst) {
  Mutex mu;
  LifoCondVar cv;
  int turn = -1;  // the waiter allowed to leave; guarded by mu
  std::vector<int> left;
  std::vector<std::thread> ts;
  auto wait_for_waiting = [&](uint32_t n) {
    while (cv.Waiting() != n) std::this_thread::yield();
  };
  {
    MutexLock l(mu);
    const auto t0 = std::chrono::steady_clock::now();
    while (cv.WaitUntil(mu, t0 + std::chrono::milliseconds(10))) {
    }
  }
  EXPECT_EQ(cv.Waiting(), 0u);
  for (int id = 0; id < 3; ++id) {
    ts.emplace_back([&, id] {
      MutexLock l(mu);
      while (turn != id && turn != 99) cv.Wait(mu);
      left.push_back(id);
    });
    wait_for_waiting(id + 1);
  }
  {
    MutexLock l(mu);
    turn = 2;
  }
  cv.NotifyOne();
  // A first-in wake would pick waiter 0, which waits on: nobody leaves.
  for (int i = 0; i < 2000; ++i) {
    {
      MutexLock l(mu);
      if (!left.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  {
    MutexLock l(mu);
    EXPECT_EQ(left, std::vector<int>{2});
    turn = 99;
  }
  cv.NotifyAll();
  for (auto& t : ts) t.join();
  EXPECT_EQ(left.size(), 3u);
  EXPECT_EQ(cv.Waiting(), 0u);
}
#endif

// Resource failures thrown by the standard library become error values.
TEST(LoopThread, OnlyTheEnteredThreadIsOnTheLoop) {
  LoopThread loop;
  EXPECT_FALSE(loop.IsOnLoop());
  Signal entered, checked;
  bool on_loop_there = false;
  std::thread t([&] {
    loop.Enter();
    on_loop_there = loop.IsOnLoop();
    entered.Notify();
    checked.Wait();
    loop.Leave();
  });
  entered.Wait();
  EXPECT_TRUE(on_loop_there);
  EXPECT_FALSE(loop.IsOnLoop());
  checked.Notify();
  t.join();
  loop.Enter();
  EXPECT_TRUE(loop.IsOnLoop());
  loop.Leave();
  EXPECT_FALSE(loop.IsOnLoop());
}

TEST(RunCaught, ExceptionsBecomeErrors) {
  struct Row {
    std::function<Error()> f;
    std::string want;  // the message; "" for no error
  } rows[] = {
      {[] { return Error(); }, ""},
      {[] { return Error::New("own"); }, "own"},  // f's own error as it is
      {[]() -> Error { throw std::bad_alloc(); }, "op: out of memory"},
      {[]() -> Error { throw std::system_error(EAGAIN, std::generic_category(), "thread"); },
       "op: thread: Resource temporarily unavailable"},
      {[]() -> Error { throw 7; }, "op: unknown failure"},
  };
  for (const auto& r : rows) {
    Error err = RunCaught("op", r.f);
    EXPECT_EQ(err ? err.message() : "", r.want);
  }
}

}  // namespace
}  // namespace tervane
