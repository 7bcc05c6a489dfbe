/*
 * Checks a device's text configuration: what a set accepts, what a get prints back, and which code
 * and message each refusal carries. Requests reach the device either by direct IpcSet and IpcGet
 * calls or through a socketpair whose far end runs in a server thread. That thread uses IpcHandle
 * or a loop over FrameOperation and ServeOperation, and several tests run both to hold them to the
 * same replies. The fixture gives each of its tests a device over an in-memory TUN and bind and
 * records the log lines, so tests can compare replies, device state and log. Operation boundaries
 * are also checked without a device.
 */
#include "engine/device/uapi.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/conn/conn.h"
#include "engine/device/device.h"
#include "engine/device/device_test_peer.h"
#include "engine/device/peer.h"
#include "engine/device/peer_test_peer.h"
#include "engine/device/uapi_test_fakes.h"

namespace tervane::device {
namespace {

// One key pair in the text forms the tests send. A preshared key is also made this way: tests put
// priv_b64 of a fresh pair on the preshared_key line.
struct Key {
  NoisePrivateKey priv;
  NoisePublicKey pub;
  std::string priv_b64, pub_b64, pub_hex;
};

// The hex form is derived from the Base64 one through base64ToHex, so tests that send pub_hex
// depend on that converter too. Failures are reported with EXPECT because ASSERT cannot be used in
// a function that returns a value.
Key NewKey() {
  Key k;
  EXPECT_FALSE(newPrivateKey(&k.priv));
  k.pub = k.priv.publicKey();
  k.priv_b64 = KeyToBase64(k.priv.b);
  k.pub_b64 = KeyToBase64(k.pub.b);
  EXPECT_FALSE(base64ToHex(k.pub_b64, &k.pub_hex));
  return k;
}

const std::string kZeroB64 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// The test thread holds the client end of a connection and server_ works on the other end, so the
// device and the log are reached from two threads while a connection is open.
class UapiTest : public ::testing::Test {
 protected:
  // The test keeps its own share of the bind state, so it can still read the mark after the device
  // has taken the bind.
  UapiTest() : bind_state_(std::make_shared<testing::FakeBindState>()) {
    Logger log;
    log.verbose = [this](std::string_view l) { Record(l); };
    log.error = [this](std::string_view l) { Record(l); };
    // Created in the constructor body, when mu_ and lines_ already exist: the device may log from
    // its first moment on, and its callbacks write to both.
    dev_ = testing::NewFakeDevice(bind_state_, log);
  }
  // The order matters. CloseConn joins the server thread, which uses dev_, before the device goes.
  // The explicit reset is needed because dev_ is declared before mu_ and lines_: left to the
  // implicit order, those two would be destroyed first.
  ~UapiTest() override {
    CloseConn();
    dev_.reset();  // before the log it writes to
  }

  void Record(std::string_view l) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(l);
  }
  // Matches a whole line, not a part of one. Lines are kept for the life of the fixture, so a
  // match may stem from any earlier step of the test.
  bool logged(const std::string& line) {
    std::lock_guard<std::mutex> g(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

  // A control connection over a socketpair, served by IpcHandle on the
  // stream, or (framed) cut into operations by FrameOperation and answered
  // by ServeOperation, as the control socket's poll loop does.
  void OpenConn(bool framed = false) {
    // Ends the previous connection first, so a test can call OpenConn once per serving mode in a
    // loop; assigning to a thread that is still joinable would terminate the process.
    CloseConn();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = fds[0];
    if (framed) {
      // The descriptor is captured by value, since fds is gone once OpenConn returns. FramedServe
      // closes it when done.
      server_ = std::thread([this, fd = fds[1]] { FramedServe(fd); });
    } else {
      server_ = std::thread([this, fd = fds[1]] { dev_->IpcHandle(fd); });
    }
  }
  // Serves one operation at a time: frame what is buffered, read only when that is not enough,
  // then write the whole answer before looking at the next operation. Input that arrived beyond
  // the current operation stays in the buffer for the next turn.
  void FramedServe(int fd) {
    std::string in;
    bool eof = false;
    // Carries the progress of the scan from one read to the next, so bytes already searched need
    // not be searched again.
    size_t resume = 0;
    for (;;) {
      size_t n = FrameOperation(in, eof, &resume);
      if (n == kFrameClose) break;
      if (n == kFrameNeedMore) {
        // Reached after framing with eof set, which is the last chance for a set closed by the end
        // of input; if that still needs more, nothing further can come.
        if (eof) break;
        char buf[4096];
        ssize_t r = ::read(fd, buf, sizeof buf);
        // A failed read counts as the end of input, and the loop frames once more before it gives
        // up.
        if (r <= 0) eof = true;
        if (r > 0) in.append(buf, size_t(r));
        continue;
      }
      std::string op = in.substr(0, n);
      in.erase(0, n);
      // The old scan position refers to bytes just erased; the next operation starts at offset
      // zero.
      resume = 0;
      std::string out;
      bool keep = ServeOperation(*dev_, op, &out);
      for (std::string_view o = out; !o.empty();) {
        ssize_t w = ::write(fd, o.data(), o.size());
        if (w <= 0) break;
        o.remove_prefix(size_t(w));
      }
      if (!keep) break;
    }
    ::close(fd);
  }
  // Shutting down only the write side gives the server an end of input, which lets its thread
  // finish; joining before that would wait forever on a server blocked in read. A second call does
  // nothing, because client_ is then -1.
  void CloseConn() {
    if (client_ >= 0) {
      ::shutdown(client_, SHUT_WR);
      // A test may already have joined the thread itself.
      if (server_.joinable()) server_.join();
      ::close(client_);
      client_ = -1;
    }
  }
  // Loops because a stream write may take only part of the data, as with the request of over 70000
  // bytes.
  void Send(std::string_view req) {
    while (!req.empty()) {
      ssize_t n = ::write(client_, req.data(), req.size());
      ASSERT_GT(n, 0);
      req.remove_prefix(size_t(n));
    }
  }
  // Reads one reply: everything through "errno=N\n\n". Returns what arrived
  // up to the end of stream if the server closed first.
  std::string Reply() {
    std::string out;
    char c;
    for (;;) {
      // A blank line alone does not end a reply. The text must end in two newlines, and the first
      // newline after the last "errno=" must be the first of those two. For "errno=0\n\n", nine
      // bytes long, e is 0 and the newline is found at 7, which is 9 - 2.
      size_t e = out.rfind("errno=");
      if (e != std::string::npos && out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") == 0 &&
          out.find('\n', e) == out.size() - 2) {
        return out;
      }
      // Read byte by byte so that nothing of a following reply is taken from the stream.
      ssize_t n = ::read(client_, &c, 1);
      // Whatever arrived stays in front of the marker, so a result of exactly "<closed>" means the
      // server sent nothing at all.
      if (n <= 0) return out + "<closed>";
      out.push_back(c);
    }
  }
  std::string exchange(std::string_view req) {
    Send(req);
    return Reply();
  }
  // Asks the device directly, with no connection and so no errno line at the end.
  std::string get() {
    std::string out;
    Error err = dev_->IpcGet(&out);
    EXPECT_FALSE(err) << err.message();
    return out;
  }
  // keyMap is read under the lock of the peer table, as other threads may use the table.
  size_t peer_count() {
    ReaderLock l(DeviceTestPeer::peers(*dev_).mu);
    return DeviceTestPeer::peers(*dev_).keyMap.size();
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  void Set(const std::string& text) {
    Error err = dev_->IpcSet(text);
    ASSERT_FALSE(err) << err.message();
  }

  std::shared_ptr<testing::FakeBindState> bind_state_;
  std::unique_ptr<Device> dev_;
  // -1 while no connection is open.
  int client_ = -1;
  std::thread server_;
  // Guards lines_.
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(UapiTest, FreshDeviceGetAndExactOperationLines) {
  for (bool framed : {false, true}) {
    OpenConn(framed);
    EXPECT_EQ(exchange("set=1\nlisten_port=51822\n\n"), "errno=0\n\n");
    // The whole answer is compared: the key, mark and peers were never set, so they must leave no
    // line behind.
    EXPECT_EQ(exchange("get=1\n\n"), "listen_port=51822\nis_tcp=false\nis_server=false\nserver_ip_port=\nerrno=0\n\n");
    // "\r" is dropped from set lines only; an operation line must be exact.
    EXPECT_EQ(exchange("set=1\r\n"), "<closed>");
  }
}

// Where each operation ends in a connection's input, as the poll loop of
// the control socket cuts it.
TEST(UapiFrameTest, OperationBoundaries) {
  // Exactly the limit with no newline, which closes the connection. The last row drops one
  // character and adds a newline, so the limit is seen to include the newline.
  const std::string LongLine(BufferedReader::kMaxLine, 'a');
  struct Row {
    std::string in;
    bool eof;
    // Length of the first operation in bytes, or one of the two special results. A get takes its
    // line and one more byte, whatever that is: "get=1\nx" gives 6 + 1 = 7, which leaves it to the
    // serving step to refuse the x. A set runs through its blank line: 6 + 9 + 1 = 16 for
    // "set=1\nfwmark=1\n\n".
    size_t want;
  } rows[] = {
      {"", false, kFrameNeedMore},
      {"", true, kFrameClose},
      {"get=1", false, kFrameNeedMore},
      {"get=1", true, kFrameClose},
      {"get=1\n", false, kFrameNeedMore},
      {"get=1\n", true, kFrameClose},
      {"get=1\n\nget=1\n\n", false, 7},
      {"get=1\nx", false, 7},
      {"set=1\nfwmark=1\n", false, kFrameNeedMore},
      {"set=1\nfwmark=1\n", true, 15},        // the end of input ends a set
      {"set=1\nfwmark=1\n\nget=1\n", false, 16},
      {"set=1\r\nfwmark=1\r\n\r\n", false, 7},  // "set=1\r": not a set, refused
      {"set=1\nfwmark=1\r\n\r\n", false, 18},
      {"frob=1\nrest", false, 7},
      {LongLine, false, kFrameClose},          // no newline within the line limit
      {LongLine.substr(1) + "\n", false, BufferedReader::kMaxLine},
  };
  for (const auto& r : rows) {
    size_t resume = 0;
    EXPECT_EQ(FrameOperation(r.in, r.eof, &resume), r.want) << r.in.substr(0, 40) << " eof " << r.eof;
  }
  // A set arriving in pieces is found the same way with the scan resumed.
  std::string in = "set=1\n";
  // Shared by all calls below, unlike in the rows above, since the same operation keeps growing.
  size_t resume = 0;
  for (int i = 0; i < 100; i++) {
    in += "fwmark=1\n";
    ASSERT_EQ(FrameOperation(in, false, &resume), kFrameNeedMore);
  }
  in += "\nget";
  // The set ends with the blank line; the three bytes of "get" belong to the next operation. That
  // is 6 + 100 * 9 + 1 = 907 of 910 bytes.
  EXPECT_EQ(FrameOperation(in, false, &resume), in.size() - 3);
}

// One connection carries many operations; errors leave it usable.
TEST_F(UapiTest, ErrorCodesKeepTheConnectionUsable) {
  for (bool framed : {false, true}) {
    Key peer = NewKey();
    OpenConn(framed);
    struct Row {
      const char* name;
      std::string request, reply;
    } rows[] = {
        {"fine", "set=1\nfwmark=0\r\n\r\n", "errno=0\n\n"},
        {"line without =", "set=1\nlisten_port\nfwmark=1\n\n", "errno=-100\n\n"},
        {"bad value", "set=1\nlisten_port=70000\n\n", "errno=-22\n\n"},
        {"replace_peers=false", "set=1\nreplace_peers=false\n\n", "errno=-22\n\n"},
        {"device key after public_key", "set=1\npublic_key=" + peer.pub_b64 + "\njmin=3\n\n", "errno=-22\n\n"},
        {"over-long line", "set=1\nserver_ip_port=" + std::string(70000, 'a') + "\nfwmark=2\n\n", "errno=-5\n\n"},
        {"trailing character after get", "get=1\nx", "errno=-22\n\n"},
        {"still usable", "set=1\n\n", "errno=0\n\n"},
    };
    // All requests go over one connection in order, so each reply also shows that the request
    // before it was consumed to its end. If "fwmark=1\n\n" were left unread after the line without
    // "=", it would be taken for an operation and the next reply would be wrong.
    for (const auto& r : rows) EXPECT_EQ(exchange(r.request), r.reply) << r.name;
    EXPECT_TRUE(logged("IPC error -22: invalid UAPI peer key: jmin"));
    EXPECT_TRUE(logged("IPC error -100: failed to parse line \"listen_port\""));
    EXPECT_TRUE(logged("IPC error -22: trailing character in UAPI get: 'x'"));
    // Lines after a failing one are not applied.
    std::string g = get();
    // The only fwmark line before a failure sets 0, which get does not print. The values 1 and 2
    // follow failing lines, so any fwmark line here means one of them was applied.
    EXPECT_EQ(g.find("fwmark="), std::string::npos) << g;
    EXPECT_EQ(bind_state_->mark.load(), 0u);
  }
}

TEST_F(UapiTest, UnknownOperationClosesWithoutAnswer) {
  for (bool framed : {false, true}) {
    OpenConn(framed);
    EXPECT_EQ(exchange("frob=1\n"), "<closed>");
    EXPECT_TRUE(logged("invalid UAPI operation: frob=1\n"));
    // Returns only if the server ended by itself, as the client end is still open at this point.
    server_.join();
  }
}

// IpcStatus wraps a foreign error in the unknown code and keeps its text at the end, passes an
// error that already has an IPC code through unchanged, and leaves "no error" as it is.
TEST_F(UapiTest, NonIPCErrorsReportUnknown) {
  Error st = IpcStatus(Error::New("boom"));
  EXPECT_EQ(ErrorCode(st), IpcErrorUnknown);
  EXPECT_EQ(st.message(), "IPC error -55: other UAPI error: boom");
  Error ipc = ipcErrorf(IpcErrorIO, "x");
  EXPECT_EQ(IpcStatus(ipc), ipc);
  EXPECT_FALSE(IpcStatus(Error()));
}

TEST_F(UapiTest, PortInUseOnARealBind) {
  // A UDP socket holds a port; a device that is up cannot move there.
  int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port in sa is zero, so the kernel picks a free one; getsockname then tells which. This
  // avoids a fixed port that might be taken on the test machine.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(::getsockname(blocker, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const int busy = ntohs(sa.sin_port);

  // A device of its own, because the fixture's fake bind opens no socket and could not collide
  // with the blocker.
  auto d = NewDevice(std::make_unique<testing::FakeTun>(), conn::NewStdNetBind(), DiscardLogger(), true);
  ASSERT_FALSE(d->Up());
  Error err = d->IpcSet("listen_port=" + std::to_string(busy) + "\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(ErrorCode(err), IpcErrorPortInUse);
  // Only the prefix is compared: the rest is the text of the underlying cause.
  EXPECT_TRUE(err.message().starts_with("IPC error -48: failed to set listen_port: ")) << err.message();
  ::close(blocker);
  d->Close();
}

TEST_F(UapiTest, GetReportsDeviceAndPeers) {
  Key dev = NewKey(), peer = NewKey(), psk = NewKey();
  // Device keys come first, because every line after public_key belongs to that peer; a device key
  // placed there is refused.
  Set("private_key=" + dev.priv_b64 + "\nlisten_port=51822\nfwmark=7\n" + "public_key=" + peer.pub_b64 +
      "\npreshared_key=" + psk.priv_b64 + "\nendpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=25\n" +
      "allowed_ip=10.1.2.3/24\nallowed_ip=2001:db8::/32\nprotocol_version=1\n");
  std::string g = get();
  EXPECT_EQ(g, "_public_key=" + dev.pub_b64 + "\nlisten_port=51822\nfwmark=7\n" + "is_tcp=false\nis_server=false\nserver_ip_port=\n" +
                   "public_key=" + peer.pub_b64 + "\npreshared_key=" + psk.priv_b64 + "\nprotocol_version=1\n" +
                   "endpoint=[2001:db8::1]:51820\ntry_num=0\nstate=disconnected\ntx_bytes=0\nrx_bytes=0\n" +
                   "persistent_keepalive_interval=25\nallowed_ip=10.1.2.0/24\nallowed_ip=2001:db8::/32\n");
  EXPECT_EQ(g.find(dev.priv_b64), std::string::npos) << "the private key is never reported";
  EXPECT_TRUE(logged("UAPI: Updating private key"));

  // The same over a connection, followed by the status.
  OpenConn();
  EXPECT_EQ(exchange("get=1\n\n"), g + "errno=0\n\n");
}

TEST_F(UapiTest, PeerSections) {
  Key dev = NewKey(), a = NewKey(), b = NewKey();
  Set("private_key=" + dev.priv_b64 + "\n");

  // Hex and Base64 address the same peer.
  Set("public_key=" + a.pub_hex + "\nallowed_ip=10.0.0.0/8\npublic_key=" + a.pub_b64 + "\nallowed_ip=11.0.0.0/8\n");
  ASSERT_NE(dev_->LookupPeer(a.pub), nullptr);
  std::string g = get();
  // The second section, in the other key form, added to the first peer's prefixes and did not
  // replace them.
  EXPECT_NE(g.find("allowed_ip=10.0.0.0/8\nallowed_ip=11.0.0.0/8\n"), std::string::npos) << g;
  EXPECT_EQ(peer_count(), 1u);

  // The device's own key: accepted, changes nothing.
  Set("public_key=" + dev.pub_b64 + "\nallowed_ip=12.0.0.0/8\nendpoint=1.2.3.4:5\n");
  // The lines of such a section are still accepted, yet no peer exists for them and the prefix
  // shows up nowhere.
  EXPECT_EQ(dev_->LookupPeer(dev.pub), nullptr);
  EXPECT_EQ(get().find("12.0.0.0"), std::string::npos);

  // update_only: an unknown peer is not created, a known one is updated.
  Set("public_key=" + b.pub_b64 + "\nupdate_only=true\nallowed_ip=13.0.0.0/8\n");
  EXPECT_EQ(dev_->LookupPeer(b.pub), nullptr);
  EXPECT_EQ(get().find("13.0.0.0"), std::string::npos);
  Set("public_key=" + a.pub_b64 + "\nupdate_only=true\npersistent_keepalive_interval=5\n");
  EXPECT_NE(get().find("persistent_keepalive_interval=5\n"), std::string::npos);

  // replace_allowed_ips then one new prefix.
  Set("public_key=" + a.pub_b64 + "\nreplace_allowed_ips=true\nallowed_ip=14.0.0.0/8\n");
  g = get();
  EXPECT_EQ(g.find("10.0.0.0"), std::string::npos);
  EXPECT_NE(g.find("allowed_ip=14.0.0.0/8\n"), std::string::npos);

  // remove: later lines of the section land nowhere.
  Set("public_key=" + a.pub_b64 + "\nremove=true\nallowed_ip=15.0.0.0/8\n");
  EXPECT_EQ(dev_->LookupPeer(a.pub), nullptr);
  IPAddr x;
  ASSERT_TRUE(IPAddr::Parse("14.1.1.1", &x));
  EXPECT_EQ(dev_->allowedips().Lookup(x.span()), nullptr) << "removal drops the peer's prefixes";
  ASSERT_TRUE(IPAddr::Parse("15.1.1.1", &x));
  EXPECT_EQ(dev_->allowedips().Lookup(x.span()), nullptr);

  // replace_peers.
  Set("public_key=" + a.pub_b64 + "\npublic_key=" + b.pub_b64 + "\n");
  // A public_key line with nothing after it is enough to create a peer.
  EXPECT_EQ(peer_count(), 2u);
  Set("replace_peers=true\n");
  EXPECT_EQ(peer_count(), 0u);
}

TEST_F(UapiTest, KeyValues) {
  Key dev = NewKey();
  // 64 hex digits load as the key itself.
  std::string hex;
  ASSERT_FALSE(base64ToHex(dev.priv_b64, &hex));
  Set("private_key=" + hex + "\n");
  EXPECT_NE(get().find("_public_key=" + dev.pub_b64 + "\n"), std::string::npos);
  // Valid Base64 of the wrong length is not a key: refused, and the key in
  // force stays; an empty value is "no key".
  for (const char* bad : {"AAAA", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}) {
    Error err = dev_->IpcSet(std::string("private_key=") + bad + "\n");
    EXPECT_EQ(ErrorCode(err), IpcErrorInvalid) << bad;
    EXPECT_EQ(err.message(), "IPC error -22: invalid private key: want 32 bytes in Base64 or 64 hex digits");
    EXPECT_NE(get().find("_public_key=" + dev.pub_b64 + "\n"), std::string::npos) << bad;
  }
  Set("private_key=\n");
  // The leading underscore sets the device's own key apart from the public_key lines of peers.
  EXPECT_EQ(get().find("_public_key="), std::string::npos);

  // A preshared key that fits neither form keeps the current one.
  Key peer = NewKey(), psk = NewKey();
  // Set also requires that the operation succeeds: Base64 of the wrong length is passed over here,
  // while text that is not Base64 fails the operation, as KeyErrors checks.
  Set("public_key=" + peer.pub_b64 + "\npreshared_key=" + psk.priv_b64 + "\npreshared_key=AAAA\n");
  EXPECT_NE(get().find("preshared_key=" + psk.priv_b64 + "\n"), std::string::npos);
  // A peer without a preshared key shows the zero key.
  Key other = NewKey();
  Set("public_key=" + other.pub_b64 + "\n");
  // Searching for both lines together ties the preshared key to this peer; the earlier peer is
  // listed in the same answer.
  EXPECT_NE(get().find("public_key=" + other.pub_b64 + "\npreshared_key=" + kZeroB64 + "\n"), std::string::npos);

  std::string b64;
  ASSERT_FALSE(hexToBase64(hex, &b64));
  EXPECT_EQ(b64, dev.priv_b64);
  // An odd number of digits, then characters that are not hex digits.
  EXPECT_TRUE(hexToBase64("abc", &b64));
  EXPECT_TRUE(hexToBase64("zz", &b64));
  EXPECT_TRUE(base64ToHex("not base64!", &hex));
}

TEST_F(UapiTest, PipeModeKeys) {
  Key peer = NewKey();
  // Neither spelling is an error, but both read as false.
  Set("is_tcp=TRUE\nis_server=yes\nserver_ip_port=\n");
  std::string g = get();
  EXPECT_NE(g.find("is_tcp=false\nis_server=false\nserver_ip_port=\n"), std::string::npos) << g;
  EXPECT_TRUE(DeviceTestPeer::UdpMode(*dev_).load());

  Set("is_tcp=true\nis_server=true\nserver_ip_port=203.0.113.5:443\n");
  g = get();
  EXPECT_NE(g.find("is_tcp=true\nis_server=true\nserver_ip_port=203.0.113.5:443\n"), std::string::npos) << g;
  // An empty value keeps the stored address.
  Set("server_ip_port=\n");
  EXPECT_NE(get().find("server_ip_port=203.0.113.5:443\n"), std::string::npos);

  // In pipe mode an endpoint is validated, then the local pipe port is used.
  Set("public_key=" + peer.pub_b64 + "\nendpoint=198.51.100.7:443\n");
  EXPECT_NE(get().find("endpoint=127.0.0.1:51820\n"), std::string::npos);
  Error err = dev_->IpcSet("public_key=" + peer.pub_b64 + "\nendpoint=nonsense\n");
  EXPECT_TRUE(err);
}

TEST_F(UapiTest, ObfuscationKeysInGetOnlyWhileOn) {
  Set("jc=3\njmin=10\njmax=30\ns1=15\ns2=25\nh1=101\nh2=102\nh3=103\nh4=104\n");
  // Searched as one run up to is_tcp, so the order of these lines and their place before the pipe
  // keys are checked too.
  EXPECT_NE(get().find("jc=3\njmin=10\njmax=30\ns1=15\ns2=25\nh1=101\nh2=102\nh3=103\nh4=104\nis_tcp="),
            std::string::npos);
  Set("jc=0\n");
  EXPECT_EQ(get().find("jc="), std::string::npos);
  EXPECT_EQ(get().find("h1="), std::string::npos);
  // The message types and tables belong to the process, not to a device: neither call names one.
  // Without this reset, tests that run later in the same process would start with the values set
  // above.
  ResetMessageTypes();
  StoreASecTables(std::make_shared<const ASecTables>());
}

TEST_F(UapiTest, ConfiguredPeerStartsWhenDeviceIsUp) {
  Key dev = NewKey(), peer = NewKey();
  // The device comes up before it has a key or a peer, so the peer has to be started by the set
  // operation itself and not by Up.
  ASSERT_FALSE(dev_->Up());
  Set("private_key=" + dev.priv_b64 + "\npublic_key=" + peer.pub_b64 + "\nendpoint=127.0.0.1:9\n");
  auto p = dev_->LookupPeer(peer.pub);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->isRunning());
  EXPECT_TRUE(logged(p->String() + " - UAPI: Created"));
}

// Every error row of the key tables: code and message prefix (the part
// after it is the cause's own text).
TEST_F(UapiTest, KeyErrors) {
  Key peer = NewKey();
  // Opens a peer section, so that the line after it is judged by the peer keys. The same line can
  // differ by place: listen_port=1 is fine for a device but an unknown key for a peer.
  const std::string section = "public_key=" + peer.pub_b64 + "\n";
  struct Row {
    std::string text;
    int64_t code;
    // Compared byte for byte, so a change to the wording of a message needs the same change here.
    // Several rows sit just past a limit: 4294967296 is one more than 32 bits hold, and 65536 one
    // more than 16 bits hold.
    std::string prefix;
  } rows[] = {
      {"private_key=!!!!\n", IpcErrorInvalid, "IPC error -22: failed to convert base64 string to hex string: "},
      {"listen_port=abc\n", IpcErrorInvalid, "IPC error -22: failed to parse listen_port: "},
      {"listen_port=70000\n", IpcErrorInvalid, "IPC error -22: failed to parse listen_port: "},
      {"listen_port=-1\n", IpcErrorInvalid, "IPC error -22: failed to parse listen_port: "},
      {"fwmark=4294967296\n", IpcErrorInvalid, "IPC error -22: invalid fwmark: "},
      {"replace_peers=false\n", IpcErrorInvalid, "IPC error -22: failed to set replace_peers, invalid value: false"},
      {"jc=x\n", IpcErrorInvalid, "IPC error -22: faield to parse junk_packet_count "},
      {"jmin=1.5\n", IpcErrorInvalid, "IPC error -22: faield to parse junk_packet_min_size "},
      {"jmax=\n", IpcErrorInvalid, "IPC error -22: faield to parse junk_packet_max_size "},
      {"s1=99999999999999999999\n", IpcErrorInvalid, "IPC error -22: faield to parse init_packet_junk_size "},
      {"s2=--1\n", IpcErrorInvalid, "IPC error -22: faield to parse response_packet_junk_size "},
      {"h1=-1\n", IpcErrorInvalid, "IPC error -22: faield to parse init_packet_magic_header "},
      {"h2=4294967296\n", IpcErrorInvalid, "IPC error -22: faield to parse response_packet_magic_header "},
      {"h3=+5\n", IpcErrorInvalid, "IPC error -22: faield to parse underload_packet_magic_header "},
      {"h4=x\n", IpcErrorInvalid, "IPC error -22: faield to parse transport_packet_magic_header "},
      {"junk_packet_count=1\n", IpcErrorInvalid, "IPC error -22: invalid UAPI device key: junk_packet_count"},
      {"garbage\n", IpcErrorProtocol, "IPC error -100: failed to parse line \"garbage\""},
      {"public_key=!!!!\n", IpcErrorInvalid, "IPC error -22: failed to convert base64 string to hex string: "},
      {section + "remove=false\n", IpcErrorInvalid, "IPC error -22: failed to set remove, invalid value: false"},
      {section + "update_only=1\n", IpcErrorInvalid, "IPC error -22: failed to set update only, invalid value: 1"},
      {section + "preshared_key=!!!!\n", IpcErrorInvalid,
       "IPC error -22: failed to convert base64 string to hex string: "},
      {section + "endpoint=1.2.3.4\n", IpcErrorInvalid, "IPC error -22: failed to set endpoint 1.2.3.4: "},
      {section + "persistent_keepalive_interval=65536\n", IpcErrorInvalid,
       "IPC error -22: failed to set persistent keepalive interval: "},
      {section + "replace_allowed_ips=false\n", IpcErrorInvalid,
       "IPC error -22: failed to replace allowedips, invalid value: false"},
      {section + "allowed_ip=10.0.0.0/33\n", IpcErrorInvalid, "IPC error -22: failed to set allowed ip: "},
      {section + "protocol_version=2\n", IpcErrorInvalid, "IPC error -22: invalid protocol version: 2"},
      {section + "listen_port=1\n", IpcErrorInvalid, "IPC error -22: invalid UAPI peer key: listen_port"},
      {section + "garbage\n", IpcErrorProtocol, "IPC error -100: failed to parse line \"garbage\""},
  };
  // All rows run against one device, so each also shows that a refused operation does not block
  // the next.
  for (const auto& r : rows) {
    Error err = dev_->IpcSet(r.text);
    ASSERT_TRUE(err) << r.text;
    EXPECT_EQ(ErrorCode(err), r.code) << r.text;
    EXPECT_TRUE(err.message().starts_with(r.prefix)) << r.text << " gave " << err.message();
    EXPECT_TRUE(logged(err.message())) << "the set operation logs its error";
  }
}

}  // namespace
}  // namespace tervane::device
