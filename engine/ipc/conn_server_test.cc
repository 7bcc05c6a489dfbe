#include "engine/ipc/conn_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "base/eventually_testing.h"
#include "base/thread_annotations.h"

namespace tervane::ipc {
namespace {

// A line protocol for the tests: an operation is one line; "slow" lines
// wait until the test releases them; "bye" closes after its answer.
class ConnServerTest : public ::testing::Test {
 protected:
  void Start(int max_conns = 8, size_t max_operation = 1 << 20) {
    ConnServer::Options o;
    o.frame = [](std::string_view in, bool eof, size_t* resume) {
      size_t nl = in.find('\n', *resume);
      if (nl == std::string_view::npos) {
        *resume = in.size();
        return eof ? (in.empty() ? ConnServer::kClose : in.size()) : ConnServer::kNeedMore;
      }
      return nl + 1;
    };
    o.serve = [this](std::string_view op, std::string* out) {
      served_++;
      if (op == "slow\n") {
        while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      out->append("ok ").append(op);
      return op != "bye\n";
    };
    o.log = [this](std::string_view line) {
      MutexLock l(mu_);
      logs_.emplace_back(line);
    };
    o.max_conns = max_conns;
    o.max_operation = max_operation;
    ASSERT_FALSE(ConnServer::Start(std::move(o), &server_));
  }
  void TearDown() override {
    release_ = true;
    server_.reset();
    for (int fd : clients_) close(fd);
  }

  // A connected client whose other end the server holds.
  int Client() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    server_->Add(sv[1]);
    clients_.push_back(sv[0]);
    return sv[0];
  }
  static void Send(int fd, std::string_view s) {
    ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size()));
  }
  // Reads until `want` bytes came or the connection ended (10 s at most).
  static std::string Read(int fd, size_t want) {
    std::string got;
    while (got.size() < want) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  }
  static bool Closed(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    char b;
    return read(fd, &b, 1) == 0;
  }
  bool Logged(std::string_view part) {
    MutexLock l(mu_);
    for (auto& s : logs_) {
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::unique_ptr<ConnServer> server_;
  std::vector<int> clients_;
  std::atomic<bool> release_{false};
  std::atomic<int> served_{0};
  Mutex mu_;
  std::vector<std::string> logs_ TV_GUARDED_BY(mu_);
};

// Silent clients, a client stopped half-way through an operation and one
// whose operation is being served do not hold up anybody else.
TEST_F(ConnServerTest, IdleAndSlowConnectionsDoNotBlockOthers) {
  Start();
  int silent = Client();
  int half = Client();
  Send(half, "get=");
  int slow = Client();
  Send(slow, "slow\n");
  ASSERT_TRUE(Eventually([&] { return served_ == 1; }));
  int busy = Client();
  for (int i = 0; i < 20; i++) {
    Send(busy, "x\n");
    EXPECT_EQ(Read(busy, 5), "ok x\n");
  }
  release_ = true;
  EXPECT_EQ(Read(slow, 8), "ok slow\n");
  Send(half, "1\n");
  EXPECT_EQ(Read(half, 9), "ok get=1\n");
  (void)silent;
}

// Operations sent back to back are answered one by one, in order; input
// ending inside an operation serves it, then closes.
TEST_F(ConnServerTest, PipelinedOperationsAnsweredInOrder) {
  Start();
  int c = Client();
  Send(c, "a\nbb\nccc\ntail");
  shutdown(c, SHUT_WR);
  EXPECT_EQ(Read(c, 100), "ok a\nok bb\nok ccc\nok tail");
  EXPECT_TRUE(Eventually([&] { return server_->Connections() == 0; }));
}

// A refused operation closes after its answer; the connection cap closes a
// further connection at once and says so; an operation past the size limit
// closes its connection.
TEST_F(ConnServerTest, LimitsCloseWithALogLine) {
  Start(/*max_conns=*/2, /*max_operation=*/1000);
  int a = Client();
  int b = Client();
  int c = Client();
  EXPECT_TRUE(Closed(c));
  EXPECT_TRUE(Logged("2 control connections open"));

  Send(a, "bye\n");
  EXPECT_EQ(Read(a, 100), "ok bye\n");
  EXPECT_TRUE(Eventually([&] { return server_->Connections() == 1; }));

  Send(b, std::string(2000, 'z'));
  EXPECT_TRUE(Closed(b));
  EXPECT_TRUE(Logged("bytes of input"));
  // Room again for a new client.
  int d = Client();
  Send(d, "y\n");
  EXPECT_EQ(Read(d, 5), "ok y\n");
}

}  // namespace
}  // namespace tervane::ipc
