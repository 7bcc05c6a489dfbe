/*
 * These tests drive a Device through state changes, bind updates, TUN events, key and peer
 * changes, load detection and keepalives, and judge the result from log lines, counters in the
 * fakes and fields reached through DeviceTestPeer. Tests on the fixture call Make first, which
 * hands a fake TUN and a fake bind to the device but keeps raw pointers to both, so faults can be
 * injected and calls counted later. Work done on background tasks is observed by waiting for a log
 * line or by polling with a time limit. The last test uses a real UDP bind instead of the fake.
 */
#include "engine/device/device.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "engine/conn/conn.h"
#include "engine/device/peer.h"
#include "engine/device/peer_test_peer.h"
#include "engine/device/core_test_fakes.h"
#include "engine/device/device_test_peer.h"

namespace tervane::device {
namespace {

using namespace std::chrono_literals;
using core_fakes::FakeBind;
using core_fakes::FakeTun;
using core_fakes::LogCapture;

// One log entry with an embedded newline, so it is counted as a single line.
constexpr char kOffload[] =
    "ipv4TxOffload: false, ipv4RxOffload: false\nipv6TxOffload: false, ipv6RxOffload: false";

struct DeviceFixture : ::testing::Test {
  void Make(int bind_batch = 128, int tun_batch = 1, int mtu = 1420) {
    auto t = std::make_unique<FakeTun>(tun_batch, mtu);
    auto b = std::make_unique<FakeBind>(bind_batch);
    // The raw pointers must be taken before the moves below, which leave t and b null.
    tun = t.get();
    bind = b.get();
    dev = NewDevice(std::move(t), std::move(b), log.logger(), true);
  }
  uint16_t Port() {
    ReaderLock l(DeviceTestPeer::net(*dev).mu);
    return DeviceTestPeer::net(*dev).port;
  }
  // Writes the field directly without touching the socket, so the port matters only at the next
  // bind update or up.
  void SetPort(uint16_t p) {
    WriterLock l(DeviceTestPeer::net(*dev).mu);
    DeviceTestPeer::net(*dev).port = p;
  }

  // Declared before dev: members are destroyed in reverse order, so the log outlives the device
  // that writes to it.
  LogCapture log;
  FakeTun* tun = nullptr;
  FakeBind* bind = nullptr;
  std::unique_ptr<Device> dev;
};

TEST(DeviceStateTest, TextForm) {
  struct {
    // The value 7 matches no named state and falls back to the numeric form.
    uint32_t v;
    const char* want;
  } cases[] = {{0, "down"}, {1, "up"}, {2, "closed"}, {7, "deviceState(7)"}};
  for (const auto& c : cases) EXPECT_EQ(String(static_cast<deviceState>(c.v)), c.want);
  EXPECT_EQ(fmt::format("{}", deviceStateUp), "up");
}

TEST_F(DeviceFixture, NewDeviceIsDownWithoutSocket) {
  Make(/*bind_batch=*/128, /*tun_batch=*/1, /*mtu=*/1280);
  EXPECT_EQ(dev->CurrentState(), deviceStateDown);
  EXPECT_EQ(bind->opens, 0);
  EXPECT_EQ(dev->BatchSize(), 128);
  EXPECT_EQ(DeviceTestPeer::tun(*dev).mtu.load(), 1280);
  EXPECT_TRUE(DeviceTestPeer::UdpMode(*dev).load());
  EXPECT_FALSE(DeviceTestPeer::ServerMode(*dev).load());
}

TEST_F(DeviceFixture, BatchSizeIsTheLargerOfBindAndTun) {
  Make(/*bind_batch=*/1, /*tun_batch=*/4);
  EXPECT_EQ(dev->BatchSize(), 4);
}

TEST(DeviceMTUTest, UnreadableMTUAssumesDefault) {
  LogCapture log;
  auto t = std::make_unique<FakeTun>();
  // The failure must be in place before NewDevice, which reads the MTU while constructing. Make
  // creates its own FakeTun, so it cannot be used here.
  t->SetMTU(0, Error::New("no such device"));
  auto dev = NewDevice(std::move(t), std::make_unique<FakeBind>(), log.logger(), true);
  EXPECT_EQ(DeviceTestPeer::tun(*dev).mtu.load(), DefaultMTU);
  EXPECT_EQ(log.Errors(), std::vector<std::string>{"Trouble determining MTU, assuming default: no such device"});
}

TEST_F(DeviceFixture, UpAndDownLogTransitionsAndMoveTheBind) {
  Make();
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(dev->Up());
  EXPECT_TRUE(dev->isUp());
  EXPECT_TRUE(bind->IsOpen());
  // The fake bind hands out 40000 when asked for port 0, and the device stores the port it was
  // given.
  EXPECT_EQ(Port(), 40000);
  EXPECT_EQ(log.Count("UDP bind has been updated"), 1);
  EXPECT_EQ(log.Count(kOffload), 1);
  EXPECT_EQ(log.Count("Interface state was down, requested up, now up"), 1);

  // A second up changes nothing and logs nothing (worker tasks log on
  // their own, so only the state machine's lines are counted).
  auto state_lines = [&] {
    int n = 0;
    // rfind with position 0 can match only at the start of the line, so this is a prefix test. The
    // bool adds 0 or 1 to the count.
    for (const auto& l : log.Lines()) n += l.rfind("Interface ", 0) == 0 || l.rfind("UDP bind", 0) == 0;
    return n;
  };
  int lines = state_lines();
  ASSERT_FALSE(dev->Up());
  EXPECT_EQ(state_lines(), lines);
  EXPECT_EQ(bind->opens, 1);

  ASSERT_FALSE(dev->Down());
  EXPECT_EQ(dev->CurrentState(), deviceStateDown);
  EXPECT_FALSE(bind->IsOpen());
  EXPECT_EQ(log.Count("Interface state was up, requested down, now down"), 1);
  lines = state_lines();
  ASSERT_FALSE(dev->Down());
  EXPECT_EQ(state_lines(), lines);

  // The bound port is kept and asked for again on the next up.
  ASSERT_FALSE(dev->Up());
  EXPECT_EQ(bind->last_open_port, 40000);
}

TEST_F(DeviceFixture, FailedOpenResetsPortAndFallsBackToDown) {
  Make();
  // Makes the fake refuse this port, so the open inside Up fails.
  bind->busy.insert(51822);
  SetPort(51822);
  Error err = dev->Up();
  ASSERT_TRUE(err);
  EXPECT_EQ(dev->CurrentState(), deviceStateDown);
  // Zeroing the port keeps a retry from asking for the refused port again.
  EXPECT_EQ(Port(), 0);
  EXPECT_EQ(log.Errors(), std::vector<std::string>{"Unable to update bind: " + err.message()});
  // The line names the state actually reached, so it ends in "now down" although up was requested.
  EXPECT_EQ(log.Count("Interface state was down, requested up, now down"), 1);

  // The next up takes whatever port the system assigns.
  ASSERT_FALSE(dev->Up());
  EXPECT_EQ(bind->last_open_port, 0);
  EXPECT_EQ(Port(), 40000);
}

TEST_F(DeviceFixture, PortSetWhileDownIsOnlyStored) {
  Make();
  SetPort(5000);
  // While the device is down, a bind update succeeds without opening a socket.
  ASSERT_FALSE(dev->BindUpdate());
  EXPECT_EQ(bind->opens, 0);
  EXPECT_EQ(Port(), 5000);
  ASSERT_FALSE(dev->Up());
  EXPECT_EQ(bind->last_open_port, 5000);
  EXPECT_EQ(Port(), 5000);
}

TEST_F(DeviceFixture, BindCloseFailureIsLoggedAndReturned) {
  Make();
  ASSERT_FALSE(dev->Up());
  bind->close_err = Error::New("close failed");
  Error err = dev->Down();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "close failed");
  EXPECT_EQ(log.Errors(), std::vector<std::string>{"Bind close failed: close failed"});
  // A close error is reported but does not hold the device up.
  EXPECT_EQ(dev->CurrentState(), deviceStateDown);
}

TEST_F(DeviceFixture, MarkIsAppliedOnOpenAndWhileUp) {
  Make();
  ASSERT_FALSE(dev->BindSetMark(7));  // down: only stored
  EXPECT_TRUE(bind->marks.empty());
  ASSERT_FALSE(dev->Up());
  // The mark stored while down is applied once, by the open.
  EXPECT_EQ(bind->marks, std::vector<uint32_t>{7});
  ASSERT_FALSE(dev->BindSetMark(7));  // unchanged: nothing to do
  ASSERT_FALSE(dev->BindSetMark(9));
  EXPECT_EQ(bind->marks, (std::vector<uint32_t>{7, 9}));

  // A failing SetMark during an up fails the up, which closes the bind.
  ASSERT_FALSE(dev->Down());
  bind->mark_err = Error::New("operation not permitted");
  EXPECT_TRUE(dev->Up());
  EXPECT_EQ(dev->CurrentState(), deviceStateDown);
  EXPECT_FALSE(bind->IsOpen());
}

TEST_F(DeviceFixture, CloseIsFinal) {
  Make();
  ASSERT_FALSE(dev->Up());
  // Any value other than 4 will do: the check below then shows that Close itself puts 4 back.
  MessageTransportType.store(77);
  dev->Close();
  EXPECT_TRUE(dev->Wait().IsNotified());
  EXPECT_TRUE(dev->isClosed());
  EXPECT_FALSE(bind->IsOpen());
  EXPECT_EQ(log.Count("Device closing"), 1);
  EXPECT_EQ(log.Count("Device closed"), 1);
  EXPECT_EQ(MessageTransportType.load(), 4u);

  // Requests on a closed device are ignored with a log line and return no error.
  EXPECT_FALSE(dev->Up());
  EXPECT_FALSE(dev->Down());
  EXPECT_EQ(log.Count("Interface closed, ignored requested state up"), 1);
  EXPECT_EQ(log.Count("Interface closed, ignored requested state down"), 1);
  EXPECT_TRUE(dev->isClosed());

  dev->Close();
  EXPECT_EQ(log.Count("Device closing"), 1);
  std::shared_ptr<Peer> p;
  NoisePublicKey pk;
  pk.b[0] = 1;
  EXPECT_EQ(dev->NewPeer(pk, &p).message(), "device closed");
}

TEST_F(DeviceFixture, TunEventsCapMTUAndDriveState) {
  Make();
  // Rows run in order and share one device. The negative and the failing row therefore expect
  // 65503, the value the 70000 row left stored.
  struct {
    int mtu;
    const char* err;
    const char* line;  // verbose or error line expected
    int32_t stored;
  } cases[] = {
      {1400, nullptr, "MTU updated: 1400", 1400},
      {70000, nullptr, "MTU updated: 65503 (too large, capped at 65503)", 65503},
      {-1, nullptr, "MTU not updated to negative value: -1", 65503},
      {1300, "ioctl failed", "Failed to load updated MTU of device: ioctl failed", 65503},
      {65503, nullptr, "MTU updated: 1280", 1280},  // see below
  };
  for (auto& c : cases) {
    // This value only selects the special row; the MTU that row ends with is 1280.
    if (c.mtu == 65503) {
      // An unchanged value logs nothing: send it, then a change, and see
      // only the change.
      tun->SetMTU(65503);
      tun->Send(tun::EventMTUUpdate);
      tun->SetMTU(1280);
    } else {
      tun->SetMTU(c.mtu, c.err ? Error::New(c.err) : Error());
    }
    tun->Send(tun::EventMTUUpdate);
    // Events are handled on another thread. Reading the stored MTU after the line appears relies
    // on the worker storing it before logging.
    ASSERT_TRUE(log.WaitFor(c.line)) << c.line;
    EXPECT_EQ(DeviceTestPeer::tun(*dev).mtu.load(), c.stored) << c.line;
  }
  EXPECT_EQ(log.Count("MTU updated: 65503 (too large, capped at 65503)"), 1);
  // Count compares whole lines, so the capped message above does not match this shorter text. Zero
  // shows the repeated 65503 was not logged as an update.
  EXPECT_EQ(log.Count("MTU updated: 65503"), 0);

  tun->Send(tun::EventUp);
  ASSERT_TRUE(log.WaitFor("Interface state was down, requested up, now up"));
  EXPECT_EQ(log.Count("Interface up requested"), 1);
  tun->Send(tun::EventDown);
  ASSERT_TRUE(log.WaitFor("Interface state was up, requested down, now down"));
  EXPECT_EQ(log.Count("Interface down requested"), 1);

  dev->Close();
  ASSERT_TRUE(log.WaitFor("Routine: event worker - stopped"));
}

NoisePrivateKey KeyFrom(uint8_t seed) {
  NoisePrivateKey k;
  // Seed 1 gives bytes 1, 2, 3 and so on, so each seed yields a repeatable key. Clamping comes
  // last because filling the bytes afterwards would undo it.
  for (size_t i = 0; i < k.b.size(); i++) k.b[i] = static_cast<uint8_t>(seed + i);
  k.clamp();
  return k;
}

// The keypair is default-constructed, with no cipher key set: enough for watching the send
// counter, which starts at 0, but not for sending.
void GiveCurrentKeypair(Peer& p) {
  WriterLock l(p.keypairs().mu);
  p.keypairs().current = std::make_shared<Keypair>();
}

// Needs a current keypair, since the pointer is not checked; call GiveCurrentKeypair first.
uint64_t CurrentNonce(Peer& p) {
  ReaderLock l(p.keypairs().mu);
  return p.keypairs().current->sendNonce.load();
}

TEST_F(DeviceFixture, SetPrivateKey) {
  Make();
  NoisePrivateKey sk1 = KeyFrom(1), sk2 = KeyFrom(2), other = KeyFrom(3);
  {
    // SetPrivateKey is called with the ipc mutex held. The scope releases it before the peer calls
    // that follow.
    WriterLock ipc(DeviceTestPeer::ipcMutex(*dev));
    ASSERT_FALSE(dev->SetPrivateKey(sk1));
  }
  std::shared_ptr<Peer> a, b;
  ASSERT_FALSE(dev->NewPeer(other.publicKey(), &a));
  ASSERT_FALSE(dev->NewPeer(sk2.publicKey(), &b));
  GiveCurrentKeypair(*a);
  GiveCurrentKeypair(*b);

  // The same key again touches no peer.
  {
    WriterLock ipc(DeviceTestPeer::ipcMutex(*dev));
    ASSERT_FALSE(dev->SetPrivateKey(sk1));
  }
  EXPECT_EQ(CurrentNonce(*a), 0u);
  EXPECT_EQ(CurrentNonce(*b), 0u);

  // sk2's public key is b's key: b goes; a gets the new static-static
  // secret and its keypairs stop sending.
  {
    WriterLock ipc(DeviceTestPeer::ipcMutex(*dev));
    ASSERT_FALSE(dev->SetPrivateKey(sk2));
  }
  EXPECT_EQ(dev->LookupPeer(sk2.publicKey()), nullptr);
  ASSERT_EQ(dev->LookupPeer(other.publicKey()), a);
  // The keypair stays installed and is retired by pushing its counter to the limit.
  EXPECT_EQ(CurrentNonce(*a), RejectAfterNonce);
  Hash32 want{};
  // Computed independently from the new private key and a's public key, as the reference for the
  // worker's result.
  ASSERT_FALSE(sk2.sharedSecret(other.publicKey(), want));
  // An idle handshake worker derives it in the background, with no
  // handshake, from the identity then in force.
  bool derived = false;
  // Polls at most 500 times with 10 ms pauses, about 5 seconds. The read lock is dropped before
  // each sleep so the worker can take the mutex to store its result.
  for (int i = 0; i < 500 && !derived; i++) {
    {
      ReaderLock h(a->handshake().mutex);
      derived = !a->handshake().static_static_pending;
      if (derived) {
        EXPECT_EQ(a->handshake().precomputedStaticStatic, want);
      }
    }
    if (!derived) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(derived);
  {
    ReaderLock id(DeviceTestPeer::staticIdentity(*dev).mu);
    EXPECT_TRUE(DeviceTestPeer::staticIdentity(*dev).publicKey.Equals(sk2.publicKey()));
  }
}

TEST_F(DeviceFixture, PeerTableOperations) {
  Make();
  NoisePublicKey k1 = KeyFrom(1).publicKey(), k2 = KeyFrom(2).publicKey(), k3 = KeyFrom(3).publicKey();
  std::shared_ptr<Peer> p1, p2;
  ASSERT_FALSE(dev->NewPeer(k1, &p1));
  ASSERT_FALSE(dev->NewPeer(k2, &p2));
  EXPECT_EQ(dev->LookupPeer(k1), p1);
  EXPECT_EQ(dev->LookupPeer(k3), nullptr);
  dev->RemovePeer(k3);  // absent: no error, nothing changes
  dev->RemovePeer(k1);
  EXPECT_EQ(dev->LookupPeer(k1), nullptr);
  EXPECT_EQ(dev->LookupPeer(k2), p2);
  dev->RemoveAllPeers();
  EXPECT_EQ(dev->LookupPeer(k2), nullptr);
  ReaderLock l(DeviceTestPeer::peers(*dev).mu);
  EXPECT_TRUE(DeviceTestPeer::peers(*dev).keyMap.empty());
}

// Constructed without NewDevice so no handshake worker drains the queue.
TEST(DeviceLoadTest, UnderLoadWindow) {
  LogCapture log;
  Device dev(std::make_unique<FakeTun>(), std::make_unique<FakeBind>(), log.logger(), true);
  auto t0 = std::chrono::system_clock::now();
  auto now = t0;
  // The lambda captures now by reference, so assigning to now moves the device's clock without
  // sleeping.
  DeviceTestPeer::SetNow(dev, [&now] { return now; });

  auto put = [&](HandshakeLane lane) {
    QueueHandshakeElement e;
    ASSERT_TRUE(DeviceTestPeer::queue(dev).handshake.TryPut(e, lane));
  };
  // Only the normal lane counts: the priority lane holds what already
  // passed the load checks.
  for (int i = 0; i < 200; i++) put(HandshakeLane::kPriority);
  // Stops one short of the mark: a mark of 4 would give i = 0, 1, 2, so three entries. The next
  // put reaches the mark exactly and must flip the answer.
  for (size_t i = 0; i + 1 < HandshakeLoadMark; i++) put(HandshakeLane::kNormal);
  EXPECT_FALSE(dev.IsUnderLoad());
  put(HandshakeLane::kNormal);
  EXPECT_TRUE(dev.IsUnderLoad());

  std::vector<QueueHandshakeElement> batch;
  // Empties the queue, so from here only the time window can report load.
  while (DeviceTestPeer::queue(dev).handshake.TryTakeBatch(&batch)) {
  }
  now = t0 + 999ms;
  EXPECT_TRUE(dev.IsUnderLoad());  // within a second of the last busy call
  now = t0 + 1s;
  // The window excludes its end: exactly one second is no longer load. The call at 999 ms found
  // the queue below the mark and so did not extend the window.
  EXPECT_FALSE(dev.IsUnderLoad());
  // Refusals at arrival keep it under load for another second.
  dev.NoteHandshakeLoad();
  // The refusal was noted at t0 + 1s, so its window covers t0 + 1.999s and has ended at t0 + 2s.
  now = t0 + 1s + 999ms;
  EXPECT_TRUE(dev.IsUnderLoad());
  now = t0 + 2s;
  EXPECT_FALSE(dev.IsUnderLoad());
}

TEST_F(DeviceFixture, KeepalivesOnlyToPeersWithFreshCurrentKeypair) {
  Make();
  NoisePublicKey k1 = KeyFrom(1).publicKey(), k2 = KeyFrom(2).publicKey();
  std::shared_ptr<Peer> fresh, stale;
  ASSERT_FALSE(dev->NewPeer(k1, &fresh));
  ASSERT_FALSE(dev->NewPeer(k2, &stale));
  ASSERT_FALSE(dev->Up());
  for (auto* p : {fresh.get(), stale.get()}) {
    p->SetEndpoint(conn::ParseStdNetEndpoint("127.0.0.1:9").ep);
    WriterLock l(p->keypairs().mu);
    auto kp = std::make_shared<Keypair>();
    std::array<uint8_t, 32> key{};
    // Sending needs an initialised cipher, unlike the nonce checks in the key test.
    ASSERT_TRUE(kp->send.Init(key));
    kp->created = std::chrono::steady_clock::now();
    p->keypairs().current = kp;
  }
  {
    WriterLock l(stale->keypairs().mu);
    // Backdates the keypair to one second past the age limit, leaving age as the only difference
    // between the two peers.
    stale->keypairs().current->created -= RejectAfterTime + 1s;
  }
  dev->SendKeepalivesToPeersWithCurrentKeypair();
  // Each keepalive is one 32-byte datagram; only the fresh peer sent one.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Sending happens in the background, so wait up to 10 seconds for the byte counter to move.
  while (fresh->txBytes() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(fresh->txBytes(), MessageKeepaliveSize);
  EXPECT_EQ(stale->txBytes(), 0u);
}

// The real bind on loopback: a port taken by another socket fails the up
// and the next up binds a system-assigned port.
TEST(DeviceRealBindTest, BusyPortThenAnyPort) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  // sa is zeroed, so the port is 0 and the kernel picks a free one; getsockname then reads it
  // back. This is a plain TEST, so bind names the socket call and not the fixture member.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  uint16_t busy = ntohs(sa.sin_port);

  LogCapture log;
  auto dev = NewDevice(std::make_unique<FakeTun>(), conn::NewStdNetBind(), log.logger(), true);
  {
    WriterLock l(DeviceTestPeer::net(*dev).mu);
    DeviceTestPeer::net(*dev).port = busy;
  }
  EXPECT_TRUE(dev->Up());
  EXPECT_EQ(dev->CurrentState(), deviceStateDown);
  // Must be an ASSERT, because the next line indexes the first entry.
  ASSERT_EQ(log.Errors().size(), 1u);
  // Only the prefix is compared, since the rest is the system's own error text.
  EXPECT_EQ(log.Errors()[0].rfind("Unable to update bind: ", 0), 0u);

  ASSERT_FALSE(dev->Up());
  uint16_t port;
  {
    ReaderLock l(DeviceTestPeer::net(*dev).mu);
    port = DeviceTestPeer::net(*dev).port;
  }
  EXPECT_NE(port, 0);
  // The first socket stays open until the end of the test, so the system cannot assign its port
  // here.
  EXPECT_NE(port, busy);
  ASSERT_FALSE(dev->Down());
  close(fd);
}

}  // namespace
}  // namespace tervane::device
