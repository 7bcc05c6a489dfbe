// State-machine and failure paths of the handshake operations, on two
// in-memory sides with fresh random keys and hand-moved clocks.
#include "engine/noise/noise_protocol.h"

#include <gtest/gtest.h>

#include <chrono>

#include "engine/noise/indextable.h"

namespace tervane::device {
namespace {

using namespace std::chrono_literals;

struct Side {
  Side() {
    EXPECT_FALSE(newPrivateKey(&sk));
    pk = sk.publicKey();
    env.wall_now = [this] { return wall; };
    env.mono_now = [this] { return mono; };
  }
  NoisePrivateKey sk;
  NoisePublicKey pk;
  Handshake hs;
  Keypairs keypairs;
  IndexTable table;
  NoiseEnv env;
  std::chrono::system_clock::time_point wall =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  MonoClock::time_point mono = MonoClock::time_point(1000s);
};

class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PairWith(a, b);
    PairWith(b, a);
  }
  static void PairWith(Side& self, const Side& remote) {
    WriterLock l(self.hs.mutex);
    self.hs.remoteStatic = remote.pk;
    (void)self.sk.sharedSecret(remote.pk, self.hs.precomputedStaticStatic);
  }

  MessageInitiation Initiate(Side& from) {
    MessageInitiation m;
    EXPECT_FALSE(noise::CreateMessageInitiation(from.hs, from.pk, 1, from.table, nullptr, from.env, &m));
    return m;
  }
  ConsumeResult Consume(Side& to, const Side& from, const MessageInitiation& m,
                        tai64n::Timestamp* ts = nullptr) {
    auto find = [&](const NoisePublicKey& pk) { return pk.Equals(from.pk) ? &to.hs : nullptr; };
    Handshake* hs = nullptr;
    tai64n::Timestamp t;
    return noise::ConsumeMessageInitiation(m, 1, to.sk, to.pk, find, to.env, &hs, ts ? ts : &t);
  }
  MessageResponse Respond(Side& from) {
    MessageResponse m;
    EXPECT_FALSE(noise::CreateMessageResponse(from.hs, 2, from.table, nullptr, from.env, &m));
    return m;
  }
  static handshakeState StateOf(Side& s) {
    ReaderLock l(s.hs.mutex);
    return s.hs.state;
  }
  // A whole handshake with `ini` as initiator; both sessions begun.
  void RunHandshake(Side& ini, Side& res) {
    MessageInitiation m = Initiate(ini);
    ASSERT_EQ(Consume(res, ini, m), ConsumeResult::kAccepted);
    MessageResponse r = Respond(res);
    noise::ConsumeMessageResponse(r, 2, ini.sk, ini.table);
    ASSERT_EQ(StateOf(ini), handshakeResponseConsumed);
    ASSERT_FALSE(noise::BeginSymmetricSession(ini.hs, ini.keypairs, ini.table, ini.env));
    ASSERT_FALSE(noise::BeginSymmetricSession(res.hs, res.keypairs, res.table, res.env));
    // Let later initiations from the same side pass the flood check.
    ini.mono += 1s;
    res.mono += 1s;
    ini.wall += 1s;
  }
  static std::shared_ptr<Keypair> Next(Side& s) {
    ReaderLock l(s.keypairs.mu);
    return s.keypairs.next;
  }
  static std::shared_ptr<Keypair> Previous(Side& s) {
    ReaderLock l(s.keypairs.mu);
    return s.keypairs.previous;
  }

  Side a, b;
};

TEST_F(HandshakeTest, ReplayedAndOlderTimestampsAreDropped) {
  MessageInitiation first = Initiate(a);
  ASSERT_EQ(Consume(b, a, first), ConsumeResult::kAccepted);
  b.mono += 1s;
  // The very same message, and one stamped within the same 2^24 ns step.
  tai64n::Timestamp ts;
  EXPECT_EQ(Consume(b, a, first, &ts), ConsumeResult::kReplay);
  EXPECT_EQ(ts, tai64n::Stamp(a.wall));
  a.wall += 10ms;
  EXPECT_EQ(Consume(b, a, Initiate(a)), ConsumeResult::kReplay);

  // A newer one passes; an older one then is a replay, also after a full
  // session was derived in between.
  a.wall += 1s;
  MessageInitiation newer = Initiate(a);
  a.wall -= 500ms;
  MessageInitiation older = Initiate(a);
  ASSERT_EQ(Consume(b, a, newer), ConsumeResult::kAccepted);
  b.mono += 1s;
  EXPECT_EQ(Consume(b, a, older), ConsumeResult::kReplay);
  {
    ReaderLock l(b.hs.mutex);
    EXPECT_EQ(b.hs.state, handshakeInitiationConsumed);
    EXPECT_EQ(b.hs.lastTimestamp, tai64n::Stamp(a.wall + 500ms));
  }
}

TEST_F(HandshakeTest, FloodLimitIsInclusiveAt20ms) {
  ASSERT_EQ(Consume(b, a, Initiate(a)), ConsumeResult::kAccepted);
  a.wall += 1s;
  MessageInitiation m = Initiate(a);
  b.mono += 20ms;
  EXPECT_EQ(Consume(b, a, m), ConsumeResult::kFlood);
  b.mono += 1ns;
  EXPECT_EQ(Consume(b, a, m), ConsumeResult::kAccepted);
}

TEST_F(HandshakeTest, ReplayIsCheckedBeforeFlood) {
  MessageInitiation m = Initiate(a);
  ASSERT_EQ(Consume(b, a, m), ConsumeResult::kAccepted);
  EXPECT_EQ(Consume(b, a, m), ConsumeResult::kReplay);
}

TEST_F(HandshakeTest, UnknownPeerAndTamperedFieldsAreRejected) {
  MessageInitiation m = Initiate(a);
  Side stranger;
  // No configured peer with a's key.
  auto none = [](const NoisePublicKey&) -> Handshake* { return nullptr; };
  Handshake* hs = nullptr;
  tai64n::Timestamp ts;
  EXPECT_EQ(noise::ConsumeMessageInitiation(m, 1, b.sk, b.pk, none, b.env, &hs, &ts),
            ConsumeResult::kRejected);
  // Addressed to someone else's static key.
  EXPECT_EQ(Consume(stranger, a, m), ConsumeResult::kRejected);
  for (auto field : {0, 1, 2}) {
    MessageInitiation bad = m;
    if (field == 0) bad.Ephemeral.b[3] ^= 1;
    if (field == 1) bad.Static[40] ^= 1;
    if (field == 2) bad.Timestamp[0] ^= 1;
    EXPECT_EQ(Consume(b, a, bad), ConsumeResult::kRejected) << field;
  }
  EXPECT_EQ(StateOf(b), handshakeZeroed);
  EXPECT_EQ(Consume(b, a, m), ConsumeResult::kAccepted);
}

TEST_F(HandshakeTest, LowOrderPeerKeyCannotHandshake) {
  Side c;
  NoisePublicKey low;  // u = 0: every DH with it is zero
  {
    WriterLock l(c.hs.mutex);
    c.hs.remoteStatic = low;
    EXPECT_TRUE(c.sk.sharedSecret(low, c.hs.precomputedStaticStatic));
  }
  MessageInitiation m;
  Error err = noise::CreateMessageInitiation(c.hs, c.pk, 1, c.table, nullptr, c.env, &m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid public key");
  EXPECT_EQ(StateOf(c), handshakeZeroed);

  // A configured peer with a zero static-static secret has its initiations
  // dropped even when they decrypt.
  {
    WriterLock l(b.hs.mutex);
    b.hs.precomputedStaticStatic.fill(0);
  }
  EXPECT_EQ(Consume(b, a, Initiate(a)), ConsumeResult::kRejected);
}

TEST_F(HandshakeTest, WrongStatesGiveTheirErrors) {
  MessageResponse r;
  Error err = noise::CreateMessageResponse(a.hs, 2, a.table, nullptr, a.env, &r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "handshake initiation must be consumed first");
  Initiate(a);
  err = noise::CreateMessageResponse(a.hs, 2, a.table, nullptr, a.env, &r);
  EXPECT_EQ(err.message(), "handshake initiation must be consumed first");
  EXPECT_EQ(StateOf(a), handshakeInitiationCreated);

  err = noise::BeginSymmetricSession(b.hs, b.keypairs, b.table, b.env);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid state for keypair derivation: handshakeZeroed");
  err = noise::BeginSymmetricSession(a.hs, a.keypairs, a.table, a.env);
  EXPECT_EQ(err.message(), "invalid state for keypair derivation: handshakeInitiationCreated");

  EXPECT_EQ(String(handshakeResponseConsumed), "handshakeResponseConsumed");
  EXPECT_EQ(String(static_cast<handshakeState>(7)), "Handshake(UNKNOWN:7)");
}

TEST_F(HandshakeTest, ResponseToAbandonedAttemptOrInWrongStateIsDropped) {
  MessageInitiation first = Initiate(a);
  ASSERT_EQ(Consume(b, a, first), ConsumeResult::kAccepted);
  MessageResponse r = Respond(b);
  // a starts over: the first attempt's index is gone.
  a.wall += 1s;
  MessageInitiation second = Initiate(a);
  EXPECT_EQ(a.table.Lookup(first.Sender).handshake, nullptr);
  EXPECT_EQ(a.table.Size(), 1u);
  noise::ConsumeMessageResponse(r, 2, a.sk, a.table);
  EXPECT_EQ(StateOf(a), handshakeInitiationCreated);

  // A response naming the live index but made for the older transcript
  // fails its tag check.
  r.Receiver = second.Sender;
  noise::ConsumeMessageResponse(r, 2, a.sk, a.table);
  EXPECT_EQ(StateOf(a), handshakeInitiationCreated);

  // The proper response completes; once consumed, the same response again
  // finds the wrong state.
  b.mono += 1s;
  ASSERT_EQ(Consume(b, a, second), ConsumeResult::kAccepted);
  MessageResponse r2 = Respond(b);
  noise::ConsumeMessageResponse(r2, 2, a.sk, a.table);
  ASSERT_EQ(StateOf(a), handshakeResponseConsumed);
  {
    WriterLock l(a.hs.mutex);
    a.hs.hash.fill(0x5a);  // any change would show if it were consumed again
  }
  noise::ConsumeMessageResponse(r2, 2, a.sk, a.table);
  ReaderLock l(a.hs.mutex);
  EXPECT_EQ(a.hs.hash[0], 0x5a);
}

TEST_F(HandshakeTest, SessionWipesHandshakeSecrets) {
  MessageInitiation m = Initiate(a);
  ASSERT_EQ(Consume(b, a, m), ConsumeResult::kAccepted);
  noise::ConsumeMessageResponse(Respond(b), 2, a.sk, a.table);
  ASSERT_FALSE(noise::BeginSymmetricSession(a.hs, a.keypairs, a.table, a.env));
  ReaderLock l(a.hs.mutex);
  EXPECT_EQ(a.hs.state, handshakeZeroed);
  EXPECT_TRUE(isZero(a.hs.chainKey));
  EXPECT_TRUE(isZero(a.hs.hash));
  EXPECT_TRUE(a.hs.localEphemeral.IsZero());
  EXPECT_EQ(a.hs.localIndex, 0u);
  // The attempt's index now belongs to the keypair.
  auto entry = a.table.Lookup(m.Sender);
  EXPECT_EQ(entry.handshake, nullptr);
  ASSERT_NE(entry.keypair, nullptr);
  EXPECT_EQ(entry.keypair->localIndex, m.Sender);
}

TEST_F(HandshakeTest, ResponderKeypairWaitsInNextUntilConfirmed) {
  RunHandshake(a, b);  // K1
  auto k1b = Next(b);
  ASSERT_NE(k1b, nullptr);
  EXPECT_EQ(b.keypairs.Current(), nullptr);
  // Some other keypair is not the waiting one.
  EXPECT_FALSE(noise::ReceivedWithKeypair(b.keypairs, a.keypairs.Current().get(), b.table));
  EXPECT_FALSE(noise::ReceivedWithKeypair(b.keypairs, nullptr, b.table));
  EXPECT_EQ(Next(b), k1b);
  ASSERT_TRUE(noise::ReceivedWithKeypair(b.keypairs, k1b.get(), b.table));
  EXPECT_EQ(b.keypairs.Current(), k1b);
  EXPECT_EQ(Next(b), nullptr);
  EXPECT_EQ(Previous(b), nullptr);

  // A second session as responder: current stays K1 until K2 is confirmed,
  // then K1 moves to previous.
  RunHandshake(a, b);  // K2
  auto k2b = Next(b);
  EXPECT_EQ(b.keypairs.Current(), k1b);
  ASSERT_TRUE(noise::ReceivedWithKeypair(b.keypairs, k2b.get(), b.table));
  EXPECT_EQ(b.keypairs.Current(), k2b);
  EXPECT_EQ(Previous(b), k1b);
  // A third: the old previous (K1) leaves the table when promoted out.
  RunHandshake(a, b);  // K3
  auto k3b = Next(b);
  EXPECT_EQ(Previous(b), nullptr);  // a new next clears previous at once
  EXPECT_EQ(b.table.Lookup(k1b->localIndex).keypair, nullptr);
  ASSERT_TRUE(noise::ReceivedWithKeypair(b.keypairs, k3b.get(), b.table));
  EXPECT_EQ(Previous(b), k2b);
  EXPECT_EQ(b.table.Lookup(k2b->localIndex).keypair, k2b);
}

TEST_F(HandshakeTest, InitiatorWithWaitingNextMovesItToPrevious) {
  RunHandshake(a, b);  // K1: a's current
  auto k1 = a.keypairs.Current();
  RunHandshake(b, a);  // K2: waits in a's next
  auto k2 = Next(a);
  ASSERT_NE(k2, nullptr);
  EXPECT_EQ(a.keypairs.Current(), k1);
  RunHandshake(a, b);  // K3: a completes its own handshake
  auto k3 = a.keypairs.Current();
  EXPECT_NE(k3, k1);
  EXPECT_EQ(Previous(a), k2);
  EXPECT_EQ(Next(a), nullptr);
  EXPECT_EQ(a.keypairs.LoadNextRaw(), nullptr);
  // The old current is gone from the table; K2 and K3 are reachable.
  EXPECT_EQ(a.table.Lookup(k1->localIndex).keypair, nullptr);
  EXPECT_EQ(a.table.Lookup(k2->localIndex).keypair, k2);
  EXPECT_EQ(a.table.Lookup(k3->localIndex).keypair, k3);
  EXPECT_EQ(a.table.Size(), 2u);
  // Without a waiting next, the old current simply becomes previous.
  RunHandshake(a, b);  // K4
  EXPECT_EQ(Previous(a), k3);
  EXPECT_EQ(a.table.Lookup(k2->localIndex).keypair, nullptr);
}

TEST_F(HandshakeTest, ClearForgetsTheAttempt) {
  Initiate(a);
  WriterLock l(a.hs.mutex);
  a.hs.Clear();
  EXPECT_EQ(a.hs.state, handshakeZeroed);
  EXPECT_EQ(a.hs.localIndex, 0u);
  EXPECT_TRUE(a.hs.localEphemeral.IsZero());
  EXPECT_TRUE(isZero(a.hs.chainKey));
  // What configuration set survives.
  EXPECT_TRUE(a.hs.remoteStatic.Equals(b.pk));
  EXPECT_FALSE(isZero(a.hs.precomputedStaticStatic));
}

TEST_F(HandshakeTest, RandomSourceFailuresAreReturned) {
  Error boom = Error::New("entropy gone");
  auto fail_key = [&](NoisePrivateKey*) { return boom; };
  auto fail_index = [&](uint32_t*) { return boom; };
  MessageInitiation m;
  a.env.new_ephemeral = fail_key;
  EXPECT_TRUE(noise::CreateMessageInitiation(a.hs, a.pk, 1, a.table, nullptr, a.env, &m).Is(boom));
  EXPECT_EQ(StateOf(a), handshakeZeroed);
  a.env.new_ephemeral = newPrivateKey;
  a.table.rand_index = fail_index;
  EXPECT_TRUE(noise::CreateMessageInitiation(a.hs, a.pk, 1, a.table, nullptr, a.env, &m).Is(boom));
  EXPECT_EQ(StateOf(a), handshakeZeroed);
  a.table.rand_index = nullptr;

  ASSERT_EQ(Consume(b, a, Initiate(a)), ConsumeResult::kAccepted);
  MessageResponse r;
  b.table.rand_index = fail_index;
  EXPECT_TRUE(noise::CreateMessageResponse(b.hs, 2, b.table, nullptr, b.env, &r).Is(boom));
  b.table.rand_index = nullptr;
  b.env.new_ephemeral = fail_key;
  EXPECT_TRUE(noise::CreateMessageResponse(b.hs, 2, b.table, nullptr, b.env, &r).Is(boom));
  EXPECT_EQ(StateOf(b), handshakeInitiationConsumed);
}

}  // namespace
}  // namespace tervane::device
