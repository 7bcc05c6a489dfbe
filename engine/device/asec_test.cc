/*
 * Feeds settings text through Device::IpcSet and checks what it leaves behind: the config record,
 * the type values, the table snapshot, the on flag and the generator. A table of cases covers
 * validation and exact error text, with a new device per row; the other tests follow one device
 * through several steps. Private Device state is read through DeviceTestPeer under aSecMux_, and
 * the fixture resets the global state around each test.
 */
#include "engine/device/asec.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/device/device.h"
#include "engine/device/device_test_peer.h"
#include "engine/device/junk_creator.h"
#include "engine/device/uapi.h"
#include "engine/device/uapi_test_fakes.h"

namespace tervane::device {
namespace {

// The type values and tables are process-wide: every test leaves them as a
// fresh process has them.
class ASecTest : public ::testing::Test {
 protected:
  void SetUp() override { Restore(); }
  void TearDown() override { Restore(); }
  static void Restore() {
    ResetMessageTypes();
    StoreASecTables(std::make_shared<const ASecTables>());
  }

  std::unique_ptr<Device> NewTestDevice() {
    Logger log;
    // The callback captures this, so the device must be destroyed before the fixture; the tests
    // keep it in a local variable.
    log.verbose = [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu_);
      verbose_.emplace_back(l);
    };
    return testing::NewFakeDevice(nullptr, log);
  }
  // Matches a whole line among all those logged since the test began, not just by the last set.
  bool Logged(const std::string& line) {
    std::lock_guard<std::mutex> g(mu_);
    return std::find(verbose_.begin(), verbose_.end(), line) != verbose_.end();
  }
  static aSecCfgType CfgOf(Device& d) {
    // The record is copied out before the lock is released, so the caller gets a consistent value.
    ReaderLock l(DeviceTestPeer::aSecMux(d));
    return DeviceTestPeer::aSecCfg(d);
  }
  static std::array<uint32_t, 4> types() {
    return {MessageInitiationType.load(), MessageResponseType.load(), MessageCookieReplyType.load(),
            MessageTransportType.load()};
  }

  std::mutex mu_;
  std::vector<std::string> verbose_;
};

struct Case {
  const char* name;
  const char* text;  // device lines of one set operation
  const char* err;   // the complete error text, or "" for success
  // junkPacketCount, min, max, s1, s2 and the four headers in force after
  std::array<int64_t, 9> cfg;
  std::array<uint32_t, 4> types;
  bool on;
};

// Some rows sit right at a limit. 65534 given twice is widened to 65535 and so refused. s1=65386
// makes a 65534-byte init message, the longest accepted; s2=65442 would reach the same length and
// fail the check that sizes differ, hence 65441.
const Case kCases[] = {
    {"range", "jc=3\njmin=10\njmax=30\n", "", {3, 10, 30, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 4}, true},
    {"equal sizes widen the range", "jc=5\njmin=40\njmax=40\n", "", {5, 40, 41, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 4}, true},
    {"equal sizes without count stay", "jc=0\njmin=40\njmax=40\n", "", {0, 40, 40, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 4}, true},
    {"oversized maximum falls back", "jc=4\njmin=65534\njmax=65534\n",
     "IPC error -22: JunkPacketMaxSize: 65535; should be smaller than maxSegmentSize: 65535",
     {4, 0, 1, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 4}, true},
    {"inverted range falls back", "jc=1\njmin=50\njmax=20\n",
     "IPC error -22: maxSize: 20; should be greater than minSize: 50", {1, 0, 1, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 4}, true},
    {"negative minimum refused", "jc=1\njmin=-5\njmax=10\n",
     "IPC error -22: JunkPacketMinSize: -5; should be non negative", {1, 0, 1, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 4}, true},
    {"negative count refused", "jc=-1\n", "IPC error -22: JunkPacketCount should be non negative",
     {0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 4}, true},
    {"negative prefixes refused", "s1=-1\ns2=-2\n",
     "IPC error -22: response header junkSize: -2; should be non negative; "
     "IPC error -22: init header junkSize: -1; should be non negative",
     {0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 4}, true},
    {"largest prefixes", "s1=65386\ns2=65441\n", "", {0, 0, 0, 65386, 65441, 0, 0, 0, 0}, {1, 2, 3, 4}, true},
    {"oversized prefixes", "s1=65387\ns2=65443\n",
     "IPC error -22: response header size(92) + junkSize:65443; should be smaller than maxSegmentSize: 65535; "
     "IPC error -22: init header size(148) + junkSize:65387; should be smaller than maxSegmentSize: 65535",
     {0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 4}, true},
    {"header up to 4 is the default", "h1=3\n", "", {0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 4}, false},
    {"custom headers", "h1=10\nh2=20\nh3=30\nh4=40\n", "", {0, 0, 0, 0, 0, 10, 20, 30, 40}, {10, 20, 30, 40}, true},
    {"colliding headers stay installed", "h1=100\nh2=100\nh3=7\nh4=8\n",
     "IPC error -22: magic headers should differ; got: init:100; recv:100; unde:7; tran:8",
     {0, 0, 0, 0, 0, 100, 100, 7, 8}, {100, 100, 7, 8}, true},
    {"header equal to another header collides", "h1=5\nh2=2\nh4=5\n",
     "IPC error -22: magic headers should differ; got: init:5; recv:2; unde:3; tran:5",
     {0, 0, 0, 0, 0, 5, 0, 0, 5}, {5, 2, 3, 5}, true},
    {"equal message sizes", "s1=0\ns2=56\n", "IPC error -22: new init size:148; and new response size:148; should differ",
     {0, 0, 0, 0, 56, 0, 0, 0, 0}, {1, 2, 3, 4}, true},
    {"only jc", "jc=2\n", "", {2, 0, 1, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 4}, true},
    {"two errors, later first", "jc=-1\njmax=70000\n",
     "IPC error -22: JunkPacketMaxSize: 70000; should be smaller than maxSegmentSize: 65535; "
     "IPC error -22: JunkPacketCount should be non negative",
     {0, 0, 1, 0, 0, 0, 0, 0, 0}, {1, 2, 3, 4}, true},
};

TEST_F(ASecTest, PostConfigTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each row also gets a new device with an all-zero record, so a 0 expected after a rejected
    // prefix is the untouched starting value.
    Restore();
    auto d = NewTestDevice();
    Error err = d->IpcSet(c.text);
    if (c.err[0] == '\0') {
      EXPECT_FALSE(err) << err.message();
    } else {
      // This ends the whole test, not just the row, as there would be no error text to compare.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.err);
      EXPECT_EQ(ErrorCode(err), IpcErrorInvalid);
    }
    aSecCfgType got = CfgOf(*d);
    std::array<int64_t, 9> got_cfg = {got.junkPacketCount,         got.junkPacketMinSize,         got.junkPacketMaxSize,
                                     got.initPacketJunkSize,      got.responsePacketJunkSize,    got.initPacketMagicHeader,
                                     got.responsePacketMagicHeader, got.underloadPacketMagicHeader, got.transportPacketMagicHeader};
    EXPECT_EQ(got_cfg, c.cfg);
    EXPECT_EQ(types(), c.types);
    EXPECT_EQ(d->isAdvancedSecurityOn(), c.on);
    // Whatever failed, the generator never sees an empty, inverted or
    // negative range.
    if (got.junkPacketCount > 0) {
      // Only checked with a positive count, because without one an empty range such as [40, 40) is
      // stored as given.
      EXPECT_GE(got.junkPacketMinSize, 0);
      EXPECT_LT(got.junkPacketMinSize, got.junkPacketMaxSize);
    }
  }
}

TEST_F(ASecTest, TablesFollowSettings) {
  auto d = NewTestDevice();
  ASSERT_FALSE(d->IpcSet("s1=20\ns2=30\nh1=101\nh2=102\nh3=103\nh4=104\n"));
  auto t = LoadASecTables();
  uint32_t ty = 0;
  int64_t js = -1;
  // Lengths include the prefix: 148 + 20 = 168 and 92 + 30 = 122. The other two types have no
  // prefix and stay at 64 and 32.
  EXPECT_TRUE(t->packetSizeToMsgType.Get(168, &ty) && ty == 101);
  EXPECT_TRUE(t->packetSizeToMsgType.Get(122, &ty) && ty == 102);
  EXPECT_TRUE(t->packetSizeToMsgType.Get(64, &ty) && ty == 103);
  EXPECT_TRUE(t->packetSizeToMsgType.Get(32, &ty) && ty == 104);
  EXPECT_FALSE(t->packetSizeToMsgType.Get(148, &ty));
  EXPECT_TRUE(t->msgTypeToJunkSize.Get(101, &js) && js == 20);
  EXPECT_TRUE(t->msgTypeToJunkSize.Get(102, &js) && js == 30);
  // js still holds 30 from the lookup above, so this passes only if Get writes the 0.
  EXPECT_TRUE(t->msgTypeToJunkSize.Get(103, &js) && js == 0);
  EXPECT_TRUE(t->msgTypeToJunkSize.Get(104, &js) && js == 0);
  EXPECT_TRUE(Logged("UAPI: Updating init_packet_magic_header"));

  // Colliding headers: tables still rebuilt, the later entry wins.
  ASSERT_TRUE(d->IpcSet("s1=20\ns2=30\nh1=100\nh2=100\n"));
  // Loaded again because the snapshot in t never changes once installed.
  t = LoadASecTables();
  // Both lengths remain separate keys and now give type 100. In the other table 100 is a single
  // key, where the response's 30 replaced the init's 20.
  EXPECT_TRUE(t->packetSizeToMsgType.Get(168, &ty) && ty == 100);
  EXPECT_TRUE(t->packetSizeToMsgType.Get(122, &ty) && ty == 100);
  EXPECT_TRUE(t->msgTypeToJunkSize.Get(100, &js) && js == 30);
  // Only the second set can have logged this, since the first gave h3=103.
  EXPECT_TRUE(Logged("UAPI: Using default underload type"));

  // Equal message sizes: the previous tables stay.
  auto before = LoadASecTables();
  ASSERT_TRUE(d->IpcSet("s1=0\ns2=56\n"));
  // Compares pointers, so even a rebuilt snapshot with equal contents would fail.
  EXPECT_EQ(LoadASecTables(), before);
}

TEST_F(ASecTest, SetWithoutObfuscationKeysChangesNothing) {
  auto d = NewTestDevice();
  ASSERT_FALSE(d->IpcSet("jc=3\njmin=10\njmax=30\nh1=77\n"));
  auto tables = LoadASecTables();
  const junkCreator* gen;
  {
    ReaderLock l(DeviceTestPeer::aSecMux(*d));
    gen = DeviceTestPeer::junk(*d);
  }
  // Without this, two null pointers would satisfy the last check.
  ASSERT_NE(gen, nullptr);
  // fwmark is not one of the nine keys, so isSet stays false and handlePostConfig returns before
  // changing anything.
  ASSERT_FALSE(d->IpcSet("fwmark=0\n"));
  EXPECT_TRUE(d->isAdvancedSecurityOn());
  EXPECT_EQ(CfgOf(*d).junkPacketMaxSize, 30);
  EXPECT_EQ(MessageInitiationType.load(), 77u);
  EXPECT_EQ(LoadASecTables(), tables);
  ReaderLock l(DeviceTestPeer::aSecMux(*d));
  EXPECT_EQ(DeviceTestPeer::junk(*d), gen) << "generator must not be reseeded";
}

TEST_F(ASecTest, ObfuscationKeysReplaceTheWholeRecordAndReseed) {
  auto d = NewTestDevice();
  ASSERT_FALSE(d->IpcSet("jc=3\njmin=10\njmax=30\nh1=77\n"));
  const junkCreator* first;
  {
    // The block ends the shared lock before the next IpcSet, whose handlePostConfig takes aSecMux_
    // exclusively and would otherwise wait on this very thread.
    ReaderLock l(DeviceTestPeer::aSecMux(*d));
    first = DeviceTestPeer::junk(*d);
  }
  // One key is enough to set isSet. The rest of the temp record is zero, so the junk settings and
  // h1=77 are dropped.
  ASSERT_FALSE(d->IpcSet("h2=0\n"));
  EXPECT_FALSE(d->isAdvancedSecurityOn()) << "keys not given count as 0";
  EXPECT_EQ(MessageInitiationType.load(), 1u);
  ReaderLock l(DeviceTestPeer::aSecMux(*d));
  // Comparing addresses is sound because the new generator is created before the assignment frees
  // the old one.
  EXPECT_NE(DeviceTestPeer::junk(*d), first);
}

TEST_F(ASecTest, CloseResetsTypesButKeepsTables) {
  auto d = NewTestDevice();
  ASSERT_FALSE(d->IpcSet("s1=10\ns2=20\nh1=11\nh2=12\nh3=13\nh4=14\n"));
  auto tables = LoadASecTables();
  d->Close();
  // The extra parentheses keep the preprocessor from splitting the macro argument at the commas.
  EXPECT_EQ(types(), (std::array<uint32_t, 4>{1, 2, 3, 4}));
  // The snapshot outlasts Close, so it takes Restore in TearDown to clear it for the next test.
  EXPECT_EQ(LoadASecTables(), tables);
}

}  // namespace
}  // namespace tervane::device
