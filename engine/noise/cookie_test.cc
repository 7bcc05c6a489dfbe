#include "engine/noise/cookie.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace tervane::device {
namespace {

using namespace std::chrono_literals;

// A checker for the receiving device and the generator its peer keeps for
// it, on one hand-moved clock.
class CookieTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NoisePrivateKey sk;
    ASSERT_FALSE(newPrivateKey(&sk));
    pk = sk.publicKey();
    auto clock = [this] { return now; };
    checker.timeNow = clock;
    gen.timeNow = clock;
    checker.rand_bytes = [this](std::span<uint8_t> b) {
      draws++;
      return CryptoRandBytes(b);
    };
    checker.Init(pk);
    gen.Init(pk);
  }
  std::vector<uint8_t> Message(size_t size, uint8_t seed) {
    std::vector<uint8_t> m(size);
    for (size_t i = 0; i < size - 32; i++) m[i] = uint8_t(seed + i);
    return m;
  }
  static bool Mac2IsZero(const std::vector<uint8_t>& m) {
    return isZero(std::span(m).subspan(m.size() - 16));
  }
  // Gets a cookie for `src` from the checker into the generator.
  void FetchCookie(std::vector<uint8_t>& m) {
    gen.AddMacs(m);
    MessageCookieReply reply;
    ASSERT_FALSE(checker.CreateReply(m, 1234, src, 3, &reply));
    EXPECT_EQ(reply.Type, 3u);
    EXPECT_EQ(reply.Receiver, 1234u);
    ASSERT_TRUE(gen.ConsumeReply(reply));
  }

  NoisePublicKey pk;
  CookieChecker checker;
  CookieGenerator gen;
  WallClock::time_point now = WallClock::time_point(1'700'000'000s);
  int draws = 0;
  std::vector<uint8_t> src = {192, 0, 2, 1, 0x6e, 0xca};
};

TEST_F(CookieTest, AnyFlippedBitBeforeMAC2BreaksMAC1) {
  for (size_t size : {MessageInitiationSize, MessageResponseSize}) {
    std::vector<uint8_t> m = Message(size, 7);
    gen.AddMacs(m);
    ASSERT_TRUE(checker.CheckMAC1(m)) << size;
    for (size_t bit = 0; bit < (size - 16) * 8; bit++) {
      m[bit / 8] ^= uint8_t(1 << (bit % 8));
      EXPECT_FALSE(checker.CheckMAC1(m)) << size << " bit " << bit;
      m[bit / 8] ^= uint8_t(1 << (bit % 8));
    }
    // MAC2 is not covered by MAC1.
    m[size - 1] ^= 1;
    EXPECT_TRUE(checker.CheckMAC1(m));
  }
  // A checker for another key refuses it.
  NoisePrivateKey other;
  ASSERT_FALSE(newPrivateKey(&other));
  CookieChecker wrong;
  wrong.Init(other.publicKey());
  std::vector<uint8_t> m = Message(MessageInitiationSize, 1);
  gen.AddMacs(m);
  EXPECT_FALSE(wrong.CheckMAC1(m));
}

TEST_F(CookieTest, MAC2FailsAfterCheckerIsRekeyed) {
  std::vector<uint8_t> m = Message(MessageInitiationSize, 1);
  // Before any secret exists, nothing passes, and the first reply draws one
  // (the second draw is the reply nonce).
  EXPECT_FALSE(checker.CheckMAC2(m, src));
  FetchCookie(m);
  EXPECT_EQ(draws, 2);
  gen.AddMacs(m);
  ASSERT_FALSE(Mac2IsZero(m));
  EXPECT_TRUE(checker.CheckMAC2(m, src));
  std::vector<uint8_t> other_src = {192, 0, 2, 1, 0x6e, 0xcb};
  EXPECT_FALSE(checker.CheckMAC2(m, other_src));

  checker.Init(pk);
  EXPECT_FALSE(checker.CheckMAC2(m, src));
  MessageCookieReply reply;
  ASSERT_FALSE(checker.CreateReply(m, 1, src, 3, &reply));
  EXPECT_EQ(draws, 4);  // new secret + nonce
  // The old cookie does not match the new secret.
  EXPECT_FALSE(checker.CheckMAC2(m, src));
}

TEST_F(CookieTest, SecretLivesExactly120Seconds) {
  std::vector<uint8_t> m = Message(MessageResponseSize, 3);
  FetchCookie(m);
  gen.AddMacs(m);
  now += 120s;
  EXPECT_TRUE(checker.CheckMAC2(m, src));
  now += 1ns;
  EXPECT_FALSE(checker.CheckMAC2(m, src));
  MessageCookieReply reply;
  int before = draws;
  ASSERT_FALSE(checker.CreateReply(m, 1, src, 3, &reply));
  EXPECT_EQ(draws, before + 2);  // renewed
}

// A snapshot of the keys answers as the checker does at the moment it was
// taken, through the secret's draw, its 120 s and a new key.
TEST_F(CookieTest, SnapshotAnswersAsTheChecker) {
  std::vector<uint8_t> m = Message(MessageInitiationSize, 5);
  std::vector<uint8_t> other_src = {192, 0, 2, 1, 0x6e, 0xcb};
  auto same = [&](const char* when) {
    MacKeys k;
    checker.Snapshot(&k);
    EXPECT_EQ(k.CheckMAC1(m), checker.CheckMAC1(m)) << when;
    EXPECT_EQ(k.CheckMAC2(m, src), checker.CheckMAC2(m, src)) << when;
    EXPECT_EQ(k.CheckMAC2(m, other_src), checker.CheckMAC2(m, other_src)) << when;
    return k.CheckMAC2(m, src);
  };
  gen.AddMacs(m);
  EXPECT_FALSE(same("no secret yet"));
  FetchCookie(m);
  gen.AddMacs(m);
  EXPECT_TRUE(same("with a cookie"));
  std::vector<uint8_t> saved = m;
  std::fill(m.end() - 16, m.end(), 0);
  EXPECT_FALSE(same("zero MAC2"));
  m = saved;
  m[3] ^= 1;
  EXPECT_FALSE(same("changed message"));
  m[3] ^= 1;
  now += 120s;
  EXPECT_TRUE(same("secret 120 s old"));
  now += 1ns;
  EXPECT_FALSE(same("secret older"));
  now -= 1ns;
  checker.Init(pk);
  EXPECT_FALSE(same("after a new key"));
}

TEST_F(CookieTest, CookieUsedFor120SecondsAfterArrival) {
  std::vector<uint8_t> m = Message(MessageInitiationSize, 9);
  FetchCookie(m);
  now += 120s;
  std::vector<uint8_t> fresh = Message(MessageInitiationSize, 9);
  gen.AddMacs(fresh);
  EXPECT_FALSE(Mac2IsZero(fresh));
  now += 1ns;
  std::vector<uint8_t> stale = Message(MessageInitiationSize, 9);
  gen.AddMacs(stale);
  EXPECT_TRUE(Mac2IsZero(stale));
}

TEST_F(CookieTest, RepliesMustAnswerTheLastMessage) {
  std::vector<uint8_t> older = Message(MessageInitiationSize, 1);
  std::vector<uint8_t> newer = Message(MessageInitiationSize, 2);
  MessageCookieReply to_older, to_newer;
  // Nothing sent yet: no reply can be accepted.
  ASSERT_FALSE(checker.CreateReply(older, 1, src, 3, &to_older));
  EXPECT_FALSE(gen.ConsumeReply(to_older));

  gen.AddMacs(older);
  ASSERT_FALSE(checker.CreateReply(older, 1, src, 3, &to_older));
  gen.AddMacs(newer);
  ASSERT_FALSE(checker.CreateReply(newer, 1, src, 3, &to_newer));
  EXPECT_FALSE(gen.ConsumeReply(to_older));

  MessageCookieReply tampered = to_newer;
  tampered.Cookie[0] ^= 1;
  EXPECT_FALSE(gen.ConsumeReply(tampered));
  tampered = to_newer;
  tampered.Nonce[23] ^= 1;
  EXPECT_FALSE(gen.ConsumeReply(tampered));
  // Failures left no cookie behind.
  std::vector<uint8_t> probe = Message(MessageInitiationSize, 5);
  gen.AddMacs(probe);
  EXPECT_TRUE(Mac2IsZero(probe));

  // The generator's last message is now `probe`; answer that one.
  MessageCookieReply to_probe;
  ASSERT_FALSE(checker.CreateReply(probe, 1, src, 3, &to_probe));
  EXPECT_TRUE(gen.ConsumeReply(to_probe));
}

TEST_F(CookieTest, RandomFailureIsReturned) {
  Error boom = Error::New("no entropy");
  checker.rand_bytes = [&](std::span<uint8_t>) { return boom; };
  std::vector<uint8_t> m = Message(MessageInitiationSize, 1);
  MessageCookieReply reply;
  EXPECT_TRUE(checker.CreateReply(m, 1, src, 3, &reply).Is(boom));
}

}  // namespace
}  // namespace tervane::device
