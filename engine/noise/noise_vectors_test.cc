// Whole handshakes reproduced byte for byte from
// testdata/oracles/handshake-vectors.json: initiation, response, session keys,
// transport messages, cookie reply and MAC2, with default and configured
// message-type values.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "engine/noise/cookie.h"
#include "engine/noise/indextable.h"
#include "engine/noise/noise_protocol.h"
#include "engine/noise/noise_testutil.h"

namespace tervane::device {
namespace {

using testutil::hex;
using testutil::Unhex;
using testutil::UnhexN;

// One end of a handshake, without a Device around it.
struct Side {
  NoisePrivateKey sk;
  NoisePublicKey pk;
  Handshake hs;
  Keypairs keypairs;
  IndexTable table;
  NoiseEnv env;
};

// Needs self.sk and remote.pk filled in beforehand, since the static-static secret is computed
// here once and kept in the handshake. The test calls it in both directions, so each side ends up
// with the other's public key and the same preshared key.
void SetupPeer(Side& self, const Side& remote, const NoisePresharedKey& psk) {
  WriterLock l(self.hs.mutex);
  self.hs.remoteStatic = remote.pk;
  self.hs.presharedKey = psk;
  // A failed DH leaves zeros, as configuration does.
  (void)self.sk.sharedSecret(remote.pk, self.hs.precomputedStaticStatic);
}

// Builds a transport message as the send path does.
std::vector<uint8_t> SealTransport(const Keypair& kp, uint32_t type, uint64_t counter,
                                   const std::vector<uint8_t>& plain) {
  // The extra 16 bytes hold the authentication tag, so an empty plaintext still gives a header
  // plus a tag.
  std::vector<uint8_t> out(MessageTransportHeaderSize + plain.size() + 16);
  PutU32LE(out.data(), type);
  PutU32LE(out.data() + MessageTransportOffsetReceiver, kp.remoteIndex);
  PutU64LE(out.data() + MessageTransportOffsetCounter, counter);
  // The 12-byte nonce is four zero bytes followed by the counter in little-endian order, the same
  // eight bytes that the header carries.
  std::array<uint8_t, 12> nonce{};
  PutU64LE(nonce.data() + 4, counter);
  if (!plain.empty()) std::memcpy(out.data() + MessageTransportOffsetContent, plain.data(), plain.size());
  std::span<uint8_t> content(out.data() + MessageTransportOffsetContent, plain.size() + 16);
  // Seals in place: the plaintext already lies at the start of the output span, and the tag lands
  // behind it.
  EXPECT_EQ(kp.send.Seal(content, nonce, content.first(plain.size())), plain.size() + 16);
  return out;
}

// Takes the message by value because decryption overwrites it, so the caller's copy stays sealed
// and can be opened again. The message must be at least a header long, or the content length would
// wrap around. No replay state is kept, and `plain` is written only on success.
bool OpenTransport(const Keypair& kp, std::vector<uint8_t> msg, std::vector<uint8_t>* plain) {
  std::array<uint8_t, 12> nonce{};
  std::memcpy(nonce.data() + 4, msg.data() + MessageTransportOffsetCounter, 8);
  std::span<uint8_t> content(msg.data() + MessageTransportOffsetContent,
                             msg.size() - MessageTransportOffsetContent);
  size_t n = 0;
  if (!kp.receive.Open(content, &n, nonce, content)) return false;
  plain->assign(content.begin(), content.begin() + n);
  return true;
}

// The parameter is an index into the "cases" array of the vector file.
class HandshakeVectorTest : public ::testing::TestWithParam<int> {};

// Runs one exchange from start to end, each step working on the state left by the one before.
// Everything normally random or taken from the clock is pinned to the vector's inputs first, which
// is what makes the messages comparable byte for byte. ASSERT is used where later steps could not
// go on, EXPECT for plain comparisons.
TEST_P(HandshakeVectorTest, WholeExchangeByteForByte) {
  nlohmann::json all = testutil::LoadOracle("handshake-vectors.json");
  const auto& c = all["cases"][GetParam()];
  SCOPED_TRACE(std::string(c["name"]));
  const auto& in = c["inputs"];
  const auto& dv = c["derived"];
  const auto& out = c["outputs"];
  const uint32_t t_init = in["type_initiation"], t_resp = in["type_response"],
                 t_cookie = in["type_cookie_reply"], t_transport = in["type_transport"];

  Side ini, res;
  ini.sk.b = UnhexN<32>(in["initiator_static_private"]);
  res.sk.b = UnhexN<32>(in["responder_static_private"]);
  ini.pk = ini.sk.publicKey();
  res.pk = res.sk.publicKey();
  ASSERT_EQ(hex(ini.pk.b), dv["initiator_static_public"]);
  ASSERT_EQ(hex(res.pk.b), dv["responder_static_public"]);
  NoisePresharedKey psk;
  psk.b = UnhexN<32>(in["preshared_key"]);
  SetupPeer(ini, res, psk);
  SetupPeer(res, ini, psk);

  auto fixed_key = [](const std::string& h) {
    // Captured by value, because `h` refers to a temporary string made from the JSON value, which
    // is gone by the time the handshake code calls this.
    return [h](NoisePrivateKey* k) {
      k->b = UnhexN<32>(h);
      return Error();
    };
  };
  auto fixed_index = [](uint32_t v) {
    return [v](uint32_t* i) {
      *i = v;
      return Error();
    };
  };
  ini.env.new_ephemeral = fixed_key(in["initiator_ephemeral_private"]);
  res.env.new_ephemeral = fixed_key(in["responder_ephemeral_private"]);
  int64_t secs = in["timestamp_unix_seconds"], nanos = in["timestamp_nanoseconds"];
  ini.env.wall_now = [=] {
    // The cast is needed because nanoseconds do not convert implicitly to a system clock with
    // coarser ticks.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
  };
  ini.table.rand_index = fixed_index(in["initiator_sender_index"]);
  res.table.rand_index = fixed_index(in["responder_sender_index"]);

  // Each side's generator toward the other, each side's checker for itself.
  CookieGenerator to_res, to_ini;
  // A generator is initialised with the receiver's public key and a checker with its owner's, so
  // to_res and res_checker share res.pk and their MACs can match.
  to_res.Init(res.pk);
  to_ini.Init(ini.pk);
  CookieChecker res_checker, ini_checker;
  res_checker.Init(res.pk);
  ini_checker.Init(ini.pk);

  // Initiation.
  MessageInitiation init;
  ASSERT_FALSE(noise::CreateMessageInitiation(ini.hs, ini.pk, t_init, ini.table, nullptr, ini.env, &init));
  std::array<uint8_t, MessageInitiationSize> init_bytes;
  init.Marshal(init_bytes);
  // The MACs are computed over the marshalled bytes, so this has to follow Marshal.
  to_res.AddMacs(init_bytes);
  EXPECT_EQ(hex(init_bytes), out["initiation"]);
  // MAC1 fills bytes 116 to 131 of the initiation; MAC2, compared near the end, follows in bytes
  // 132 to 147.
  EXPECT_EQ(hex(std::span(init_bytes).subspan(116, 16)), out["initiation_mac1"]);
  EXPECT_TRUE(res_checker.CheckMAC1(init_bytes));

  MessageInitiation got_init;
  ASSERT_TRUE(got_init.Unmarshal(init_bytes));
  // Yields a handshake only for the initiator's static key, so acceptance also shows that the key
  // was recovered correctly from the message.
  auto find = [&](const NoisePublicKey& pk) { return pk.Equals(ini.pk) ? &res.hs : nullptr; };
  Handshake* hs = nullptr;
  tai64n::Timestamp ts;
  if (t_init != 1) {
    // The default type word is not accepted while another is configured.
    EXPECT_EQ(noise::ConsumeMessageInitiation(got_init, 1, res.sk, res.pk, find, res.env, &hs, &ts),
              ConsumeResult::kRejected);
  }
  // Takes the same message that may just have been rejected, so a rejection must not use up the
  // handshake.
  ASSERT_EQ(noise::ConsumeMessageInitiation(got_init, t_init, res.sk, res.pk, find, res.env, &hs, &ts),
            ConsumeResult::kAccepted);
  EXPECT_EQ(hs, &res.hs);
  {
    // The lock lives in its own block so that it is released before res.hs is passed on to create
    // the response.
    ReaderLock l(res.hs.mutex);
    EXPECT_EQ(hex(res.hs.hash), dv["initiation_hash_final"]);
    EXPECT_EQ(hex(res.hs.chainKey), dv["initiation_chain_key_final"]);
    EXPECT_EQ(hex(res.hs.lastTimestamp.b), dv["timestamp_tai64n"]);
    EXPECT_EQ(res.hs.remoteIndex, uint32_t(in["initiator_sender_index"]));
  }

  // Response.
  MessageResponse resp;
  ASSERT_FALSE(noise::CreateMessageResponse(res.hs, t_resp, res.table, nullptr, res.env, &resp));
  std::array<uint8_t, MessageResponseSize> resp_bytes;
  resp.Marshal(resp_bytes);
  to_ini.AddMacs(resp_bytes);
  EXPECT_EQ(hex(resp_bytes), out["response"]);
  EXPECT_TRUE(ini_checker.CheckMAC1(resp_bytes));

  MessageResponse got_resp;
  ASSERT_TRUE(got_resp.Unmarshal(resp_bytes));
  if (t_resp != 2) {
    EXPECT_EQ(noise::ConsumeMessageResponse(got_resp, 2, ini.sk, ini.table), nullptr);
    ReaderLock l(ini.hs.mutex);
    // The unchanged state shows that the refused response did no harm, and the real one can still
    // be consumed below.
    EXPECT_EQ(ini.hs.state, handshakeInitiationCreated);
  }
  // The result is not looked at; the state read under the lock below tells whether the response
  // was taken.
  noise::ConsumeMessageResponse(got_resp, t_resp, ini.sk, ini.table);
  {
    ReaderLock l(ini.hs.mutex);
    ASSERT_EQ(ini.hs.state, handshakeResponseConsumed);
    EXPECT_EQ(hex(ini.hs.hash), dv["response_hash_final"]);
    EXPECT_EQ(hex(ini.hs.chainKey), dv["response_chain_key_final"]);
  }

  // Sessions: current at once on the initiator, next on the responder.
  ASSERT_FALSE(noise::BeginSymmetricSession(ini.hs, ini.keypairs, ini.table, ini.env));
  ASSERT_FALSE(noise::BeginSymmetricSession(res.hs, res.keypairs, res.table, res.env));
  std::shared_ptr<Keypair> ik = ini.keypairs.Current();
  std::shared_ptr<Keypair> rk;
  {
    // `next` is read directly from the guarded fields, so the lock is taken by hand and dropped
    // before the keypairs are used again.
    WriterLock l(res.keypairs.mu);
    EXPECT_EQ(res.keypairs.current, nullptr);
    rk = res.keypairs.next;
  }
  ASSERT_NE(ik, nullptr);
  ASSERT_NE(rk, nullptr);
  EXPECT_TRUE(ik->isInitiator);
  EXPECT_FALSE(rk->isInitiator);
  // Each side addresses the other by the index that the other chose, so the two pairs must cross.
  EXPECT_EQ(ik->remoteIndex, rk->localIndex);
  EXPECT_EQ(rk->remoteIndex, ik->localIndex);
  // The index that stood for the handshake now leads to the keypair instead, without changing its
  // value.
  EXPECT_EQ(ini.table.Lookup(ik->localIndex).keypair, ik);
  EXPECT_EQ(ini.table.Lookup(ik->localIndex).handshake, nullptr);

  // The vectors hold plaintext that is already padded, since SealTransport adds no padding.
  std::vector<uint8_t> i2r = Unhex(dv["transport_padded_plaintext_i2r"]);
  std::vector<uint8_t> r2i = Unhex(dv["transport_padded_plaintext_r2i"]);
  auto data_msg = SealTransport(*ik, t_transport, in["transport_i2r_counter_data"], i2r);
  EXPECT_EQ(hex(data_msg), out["transport_i2r_data_counter0"]);
  auto keepalive = SealTransport(*ik, t_transport, in["transport_i2r_counter_keepalive"], {});
  EXPECT_EQ(hex(keepalive), out["transport_i2r_keepalive_counter1"]);
  auto back = SealTransport(*rk, t_transport, in["transport_r2i_counter_data"], r2i);
  EXPECT_EQ(hex(back), out["transport_r2i_data_counter0"]);

  std::vector<uint8_t> plain;
  // Opening works while rk is still only `next`; decryption alone does not promote it.
  ASSERT_TRUE(OpenTransport(*rk, data_msg, &plain));
  EXPECT_EQ(plain, i2r);
  ASSERT_TRUE(OpenTransport(*ik, back, &plain));
  EXPECT_EQ(plain, r2i);
  // Flips one bit in the last tag byte. The untouched message opened above with the same keypair
  // and counter, so this failure can only come from authentication.
  data_msg.back() ^= 0x80;
  EXPECT_FALSE(OpenTransport(*rk, data_msg, &plain));
  // The first message under the waiting keypair promotes it.
  EXPECT_TRUE(noise::ReceivedWithKeypair(res.keypairs, rk.get(), res.table));
  EXPECT_EQ(res.keypairs.Current(), rk);
  // By now rk is current, so a further message reports no promotion.
  EXPECT_FALSE(noise::ReceivedWithKeypair(res.keypairs, rk.get(), res.table));

  // Cookie reply from the responder, then MAC2 on the initiation.
  std::vector<uint8_t> secret = Unhex(in["cookie_secret"]), nonce = Unhex(in["cookie_nonce"]);
  // The first draw must return the cookie secret and later ones the nonce, so the vector matches
  // only if CreateReply asks for them in that order.
  int draws = 0;
  res_checker.rand_bytes = [&](std::span<uint8_t> b) {
    const auto& src = draws++ == 0 ? secret : nonce;
    EXPECT_EQ(b.size(), src.size());
    std::copy_n(src.begin(), std::min(b.size(), src.size()), b.begin());
    return Error();
  };
  std::vector<uint8_t> source = Unhex(in["cookie_source_bytes"]);
  MessageCookieReply reply;
  ASSERT_FALSE(res_checker.CreateReply(init_bytes, init.Sender, source, t_cookie, &reply));
  std::array<uint8_t, MessageCookieReplySize> reply_bytes;
  reply.Marshal(reply_bytes);
  EXPECT_EQ(hex(reply_bytes), out["cookie_reply"]);

  MessageCookieReply got_reply;
  ASSERT_TRUE(got_reply.Unmarshal(reply_bytes));
  // Has to be the generator that stamped init_bytes, because a cookie reply is bound to the MAC1
  // of the message it answers.
  ASSERT_TRUE(to_res.ConsumeReply(got_reply));
  std::array<uint8_t, MessageInitiationSize> again;
  init.Marshal(again);
  // With the cookie now held, the same call also fills in MAC2; the fields of `init` are
  // unchanged, so the rest of the message repeats.
  to_res.AddMacs(again);
  EXPECT_EQ(hex(std::span(again).subspan(132, 16)), out["initiation_mac2_after_cookie"]);
  EXPECT_EQ(hex(again), out["initiation_with_mac2"]);
  // Must be the checker that made the reply, as it holds the secret from which the cookie for this
  // source is derived.
  EXPECT_TRUE(res_checker.CheckMAC2(again, source));
  source[0] ^= 1;  // another sender address
  EXPECT_FALSE(res_checker.CheckMAC2(again, source));
}

// These are positions in the vector file's case list; a case added there runs only once its index
// is added here.
INSTANTIATE_TEST_SUITE_P(Oracle, HandshakeVectorTest, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace tervane::device
