#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/default_log.h"
#include "engine/tls/tunnel/log.h"
#include "engine/tls/tunnel/msg.h"
#include "engine/tls/tunnel/tunnel.h"
#include "gtest/gtest.h"

namespace tervane::pipe {
namespace {

// MemStream: writes append, reads consume, at most `chunk` bytes per read so
// that ReadFull's looping is exercised.
class MemStream : public ReadWriter {
 public:
  explicit MemStream(size_t chunk = 7) : chunk_(chunk) {}
  IoResult Read(std::span<uint8_t> b) override {
    if (pos_ == data.size()) return {0, ErrEOF()};
    size_t n = std::min({b.size(), chunk_, data.size() - pos_});
    std::copy_n(data.begin() + pos_, n, b.begin());
    pos_ += n;
    return {n, Error()};
  }
  IoResult Write(std::span<const uint8_t> b) override {
    ++writes;
    data.insert(data.end(), b.begin(), b.end());
    return {b.size(), Error()};
  }
  std::vector<uint8_t> data;
  int writes = 0;

 private:
  size_t chunk_;
  size_t pos_ = 0;
};

// LogCapture redirects the default logger into a temporary file.
class LogCapture {
 public:
  LogCapture() {
    f_ = std::tmpfile();
    SetDefaultLogFd(fileno(f_));
  }
  ~LogCapture() {
    SetDefaultLogFd(2);
    std::fclose(f_);
  }
  std::string Text() {
    std::string out;
    std::rewind(f_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  FILE* f_;
};

struct FrameCase {
  size_t len;
  size_t min_pad;
};

class FrameSizeTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameSizeTest, FrameLayoutPaddingBoundsAndRoundTrip) {
  LogCapture quiet;  // long messages warn; keep the test output readable
  const FrameCase c = GetParam();
  std::vector<uint8_t> msg(c.len);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7 + 3);
  size_t min_seen = 1000, max_seen = 0;
  // Enough draws that a wrong bound (off by one at either end) shows up.
  for (int i = 0; i < 400; ++i) {
    MemStream s;
    MsgReadWriter rw(s);
    IoResult w = rw.Write(msg);
    ASSERT_FALSE(w.err);
    ASSERT_EQ(w.n, c.len);
    ASSERT_EQ(s.writes, 1);
    ASSERT_GE(s.data.size(), 4 + c.len);
    EXPECT_EQ(s.data[0], c.len >> 8);
    EXPECT_EQ(s.data[1], c.len & 0xff);
    size_t pad = (size_t{s.data[2 + c.len]} << 8) | s.data[3 + c.len];
    ASSERT_EQ(s.data.size(), 4 + c.len + pad);
    min_seen = std::min(min_seen, pad);
    max_seen = std::max(max_seen, pad);
    std::vector<uint8_t> out(65535);
    IoResult r = rw.Read(out);
    ASSERT_FALSE(r.err) << r.err.message();
    ASSERT_EQ(r.n, c.len);
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), out.begin()));
  }
  EXPECT_GE(min_seen, c.min_pad);
  EXPECT_LE(max_seen, 255u);
  // The draw is r mod (256 - min), so over many draws the range is covered
  // close to both ends.
  EXPECT_LE(min_seen, c.min_pad + 20);
  EXPECT_GE(max_seen, 235u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameSizeTest,
                         ::testing::Values(FrameCase{0, 100}, FrameCase{1, 99}, FrameCase{40, 60},
                                           FrameCase{99, 1}, FrameCase{100, 1}, FrameCase{1312, 1},
                                           FrameCase{1420, 1}, FrameCase{65535, 1}));

TEST(MsgReadWriterTest, LongMessageWarningIsRateLimited) {
  LogCapture log;
  MemStream s;
  MsgReadWriter rw(s);
  std::vector<uint8_t> out(2000);
  // A full-size transport message at MTU 1280 (1312 bytes) is normal.
  ASSERT_FALSE(rw.Write(std::vector<uint8_t>(1312)).err);
  ASSERT_EQ(rw.Read(out).n, 1312u);
  EXPECT_EQ(log.Text(), "");
  // Longer ones warn with length and limit, once per interval however many
  // arrive.
  for (int i = 0; i < 100; ++i) {
    ASSERT_FALSE(rw.Write(std::vector<uint8_t>(1420, 0xab)).err);
    ASSERT_EQ(rw.Read(out).n, 1420u);
  }
  std::string text = log.Text();
  const std::string line =
      "[error] Warning: received message of length 1420 larger than 1312, considering reducing the MTU\n";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find("Warning", text.find(line) + line.size()), std::string::npos) << text;
}

TEST(LogLimiterTest, OneLinePerIntervalWithTheHeldBackCount) {
  LogLimiter l(std::chrono::milliseconds(50));
  uint64_t held = 7;
  EXPECT_TRUE(l.Allow(&held));
  EXPECT_EQ(held, 0u);
  EXPECT_FALSE(l.Allow(&held));
  EXPECT_FALSE(l.Allow(&held));
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(l.Allow(&held));
  EXPECT_EQ(held, 2u);
}

TEST(MsgReadWriterTest, AcceptsZeroPaddingAndReportsStreamEnds) {
  // Message "hi", zero filler, then a frame cut after its first length byte.
  MemStream s;
  s.data = {0x00, 0x02, 'h', 'i', 0x00, 0x00, 0x00};
  MsgReadWriter rw(s);
  std::vector<uint8_t> out(16);
  IoResult r = rw.Read(out);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(std::string(out.begin(), out.begin() + r.n), "hi");
  r = rw.Read(out);
  EXPECT_TRUE(r.err.Is(ErrUnexpectedEOF())) << r.err.message();

  MemStream empty;
  MsgReadWriter rw2(empty);
  EXPECT_TRUE(rw2.Read(out).err.Is(ErrEOF()));

  // Ends inside the message body and inside the filler.
  for (std::vector<uint8_t> cut : {std::vector<uint8_t>{0x00, 0x05, 'a', 'b'},
                                   std::vector<uint8_t>{0x00, 0x01, 'a', 0x00, 0x03, 'x'},
                                   std::vector<uint8_t>{0x00, 0x01, 'a'}}) {
    MemStream c;
    c.data = cut;
    MsgReadWriter rwc(c);
    IoResult rc = rwc.Read(out);
    EXPECT_TRUE(rc.err.Is(ErrUnexpectedEOF()) || rc.err.Is(ErrEOF())) << rc.err.message();
    EXPECT_EQ(rc.n, 0u);
  }
}

TEST(MsgReadWriterTest, ShortBufferConsumesFrameAndNamesLengths) {
  MemStream s;
  MsgReadWriter rw(s);
  ASSERT_FALSE(rw.Write(std::vector<uint8_t>(20, 1)).err);
  ASSERT_FALSE(rw.Write(std::vector<uint8_t>(3, 2)).err);
  std::vector<uint8_t> small(10);
  IoResult r = rw.Read(small);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.message(), "message length 20 is greater than the buffer size 10");
  r = rw.Read(small);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(small[0], 2);
}

TEST(MsgReadWriterTest, WriteFailureReturnsZero) {
  class Failing : public ReadWriter {
   public:
    IoResult Read(std::span<uint8_t>) override { return {0, ErrEOF()}; }
    IoResult Write(std::span<const uint8_t>) override { return {0, ErrClosed()}; }
  } f;
  MsgReadWriter rw(f);
  IoResult r = rw.Write(std::vector<uint8_t>(5));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Is(ErrClosed()));
}

// SockConn: one end of a socketpair of datagrams; Close shuts it down so a
// blocked Read returns.
class SockConn : public Conn {
 public:
  explicit SockConn(int fd) : fd_(fd) {}
  ~SockConn() override { ::close(fd_); }
  IoResult Read(std::span<uint8_t> b) override {
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    if (n < 0) return {0, Error::FromErrno("read", errno)};
    if (n == 0) return {0, ErrEOF()};
    return {static_cast<size_t>(n), Error()};
  }
  IoResult Write(std::span<const uint8_t> b) override {
    ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0) return {0, Error::FromErrno("write", errno)};
    return {static_cast<size_t>(n), Error()};
  }
  Error Close() override {
    ::shutdown(fd_, SHUT_RDWR);
    return Error();
  }

 private:
  int fd_;
};

TEST(TunnelTest, RelaysBothWaysAndEndsOnlyWhenBothDirectionsFail) {
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, b), 0);
  SockConn left(a[1]), right(b[0]);
  SockConn outer_left(a[0]), outer_right(b[1]);
  std::atomic<bool> done{false};
  std::thread t([&] {
    Tunnel(left, right);
    done = true;
  });
  auto roundtrip = [](SockConn& from, SockConn& to, const std::string& text) {
    from.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    std::vector<uint8_t> buf(100);
    IoResult r = to.Read(buf);
    return std::string(buf.begin(), buf.begin() + r.n);
  };
  EXPECT_EQ(roundtrip(outer_left, outer_right, "to the right"), "to the right");
  EXPECT_EQ(roundtrip(outer_right, outer_left, "to the left"), "to the left");
  // The left side goes away: left->right reads EOF and ends, but right->left
  // stays blocked in its read until the right connection is closed too.
  EXPECT_FALSE(outer_left.Close());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(right.Close());
  t.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace tervane::pipe
