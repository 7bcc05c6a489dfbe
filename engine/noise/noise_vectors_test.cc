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
using testutil::unhex;
using testutil::unhexN;

// One end of a handshake, without a Device around it.
struct Side {
  NoisePrivateKey sk;
  NoisePublicKey pk;
  Handshake hs;
  Keypairs keypairs;
  IndexTable table;
  NoiseEnv env;
};

void setupPeer(Side& self, const Side& remote, const NoisePresharedKey& psk) {
  WriterLock l(self.hs.mutex);
  self.hs.remoteStatic = remote.pk;
  self.hs.presharedKey = psk;
  // A failed DH leaves zeros, as configuration does.
  (void)self.sk.sharedSecret(remote.pk, self.hs.precomputedStaticStatic);
}

// Builds a transport message as the send path does.
std::vector<uint8_t> sealTransport(const Keypair& kp, uint32_t type, uint64_t counter,
                                   const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> out(MessageTransportHeaderSize + plain.size() + 16);
  putU32LE(out.data(), type);
  putU32LE(out.data() + MessageTransportOffsetReceiver, kp.remoteIndex);
  putU64LE(out.data() + MessageTransportOffsetCounter, counter);
  std::array<uint8_t, 12> nonce{};
  putU64LE(nonce.data() + 4, counter);
  if (!plain.empty()) std::memcpy(out.data() + MessageTransportOffsetContent, plain.data(), plain.size());
  std::span<uint8_t> content(out.data() + MessageTransportOffsetContent, plain.size() + 16);
  EXPECT_EQ(kp.send.Seal(content, nonce, content.first(plain.size())), plain.size() + 16);
  return out;
}

bool openTransport(const Keypair& kp, std::vector<uint8_t> msg, std::vector<uint8_t>* plain) {
  std::array<uint8_t, 12> nonce{};
  std::memcpy(nonce.data() + 4, msg.data() + MessageTransportOffsetCounter, 8);
  std::span<uint8_t> content(msg.data() + MessageTransportOffsetContent,
                             msg.size() - MessageTransportOffsetContent);
  size_t n = 0;
  if (!kp.receive.Open(content, &n, nonce, content)) return false;
  plain->assign(content.begin(), content.begin() + n);
  return true;
}

class HandshakeVectorTest : public ::testing::TestWithParam<int> {};

TEST_P(HandshakeVectorTest, WholeExchangeByteForByte) {
  nlohmann::json all = testutil::loadOracle("handshake-vectors.json");
  const auto& c = all["cases"][GetParam()];
  SCOPED_TRACE(std::string(c["name"]));
  const auto& in = c["inputs"];
  const auto& dv = c["derived"];
  const auto& out = c["outputs"];
  const uint32_t tInit = in["type_initiation"], tResp = in["type_response"],
                 tCookie = in["type_cookie_reply"], tTransport = in["type_transport"];

  Side ini, res;
  ini.sk.b = unhexN<32>(in["initiator_static_private"]);
  res.sk.b = unhexN<32>(in["responder_static_private"]);
  ini.pk = ini.sk.publicKey();
  res.pk = res.sk.publicKey();
  ASSERT_EQ(hex(ini.pk.b), dv["initiator_static_public"]);
  ASSERT_EQ(hex(res.pk.b), dv["responder_static_public"]);
  NoisePresharedKey psk;
  psk.b = unhexN<32>(in["preshared_key"]);
  setupPeer(ini, res, psk);
  setupPeer(res, ini, psk);

  auto fixedKey = [](const std::string& h) {
    return [h](NoisePrivateKey* k) {
      k->b = unhexN<32>(h);
      return Error();
    };
  };
  auto fixedIndex = [](uint32_t v) {
    return [v](uint32_t* i) {
      *i = v;
      return Error();
    };
  };
  ini.env.newEphemeral = fixedKey(in["initiator_ephemeral_private"]);
  res.env.newEphemeral = fixedKey(in["responder_ephemeral_private"]);
  int64_t secs = in["timestamp_unix_seconds"], nanos = in["timestamp_nanoseconds"];
  ini.env.wallNow = [=] {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
  };
  ini.table.randIndex = fixedIndex(in["initiator_sender_index"]);
  res.table.randIndex = fixedIndex(in["responder_sender_index"]);

  // Each side's generator toward the other, each side's checker for itself.
  CookieGenerator toRes, toIni;
  toRes.Init(res.pk);
  toIni.Init(ini.pk);
  CookieChecker resChecker, iniChecker;
  resChecker.Init(res.pk);
  iniChecker.Init(ini.pk);

  // Initiation.
  MessageInitiation init;
  ASSERT_FALSE(createMessageInitiation(ini.hs, ini.pk, tInit, ini.table, nullptr, ini.env, &init));
  std::array<uint8_t, MessageInitiationSize> initBytes;
  init.marshal(initBytes);
  toRes.AddMacs(initBytes);
  EXPECT_EQ(hex(initBytes), out["initiation"]);
  EXPECT_EQ(hex(std::span(initBytes).subspan(116, 16)), out["initiation_mac1"]);
  EXPECT_TRUE(resChecker.CheckMAC1(initBytes));

  MessageInitiation gotInit;
  ASSERT_TRUE(gotInit.unmarshal(initBytes));
  auto find = [&](const NoisePublicKey& pk) { return pk.Equals(ini.pk) ? &res.hs : nullptr; };
  Handshake* hs = nullptr;
  tai64n::Timestamp ts;
  if (tInit != 1) {
    // The default type word is not accepted while another is configured.
    EXPECT_EQ(consumeMessageInitiation(gotInit, 1, res.sk, res.pk, find, res.env, &hs, &ts),
              ConsumeResult::kRejected);
  }
  ASSERT_EQ(consumeMessageInitiation(gotInit, tInit, res.sk, res.pk, find, res.env, &hs, &ts),
            ConsumeResult::kAccepted);
  EXPECT_EQ(hs, &res.hs);
  {
    ReaderLock l(res.hs.mutex);
    EXPECT_EQ(hex(res.hs.hash), dv["initiation_hash_final"]);
    EXPECT_EQ(hex(res.hs.chainKey), dv["initiation_chain_key_final"]);
    EXPECT_EQ(hex(res.hs.lastTimestamp.b), dv["timestamp_tai64n"]);
    EXPECT_EQ(res.hs.remoteIndex, uint32_t(in["initiator_sender_index"]));
  }

  // Response.
  MessageResponse resp;
  ASSERT_FALSE(createMessageResponse(res.hs, tResp, res.table, nullptr, res.env, &resp));
  std::array<uint8_t, MessageResponseSize> respBytes;
  resp.marshal(respBytes);
  toIni.AddMacs(respBytes);
  EXPECT_EQ(hex(respBytes), out["response"]);
  EXPECT_TRUE(iniChecker.CheckMAC1(respBytes));

  MessageResponse gotResp;
  ASSERT_TRUE(gotResp.unmarshal(respBytes));
  if (tResp != 2) {
    EXPECT_EQ(consumeMessageResponse(gotResp, 2, ini.sk, ini.table), nullptr);
    ReaderLock l(ini.hs.mutex);
    EXPECT_EQ(ini.hs.state, handshakeInitiationCreated);
  }
  consumeMessageResponse(gotResp, tResp, ini.sk, ini.table);
  {
    ReaderLock l(ini.hs.mutex);
    ASSERT_EQ(ini.hs.state, handshakeResponseConsumed);
    EXPECT_EQ(hex(ini.hs.hash), dv["response_hash_final"]);
    EXPECT_EQ(hex(ini.hs.chainKey), dv["response_chain_key_final"]);
  }

  // Sessions: current at once on the initiator, next on the responder.
  ASSERT_FALSE(beginSymmetricSession(ini.hs, ini.keypairs, ini.table, ini.env));
  ASSERT_FALSE(beginSymmetricSession(res.hs, res.keypairs, res.table, res.env));
  std::shared_ptr<Keypair> ik = ini.keypairs.Current();
  std::shared_ptr<Keypair> rk;
  {
    WriterLock l(res.keypairs.mu);
    EXPECT_EQ(res.keypairs.current, nullptr);
    rk = res.keypairs.next;
  }
  ASSERT_NE(ik, nullptr);
  ASSERT_NE(rk, nullptr);
  EXPECT_TRUE(ik->isInitiator);
  EXPECT_FALSE(rk->isInitiator);
  EXPECT_EQ(ik->remoteIndex, rk->localIndex);
  EXPECT_EQ(rk->remoteIndex, ik->localIndex);
  EXPECT_EQ(ini.table.Lookup(ik->localIndex).keypair, ik);
  EXPECT_EQ(ini.table.Lookup(ik->localIndex).handshake, nullptr);

  std::vector<uint8_t> i2r = unhex(dv["transport_padded_plaintext_i2r"]);
  std::vector<uint8_t> r2i = unhex(dv["transport_padded_plaintext_r2i"]);
  auto dataMsg = sealTransport(*ik, tTransport, in["transport_i2r_counter_data"], i2r);
  EXPECT_EQ(hex(dataMsg), out["transport_i2r_data_counter0"]);
  auto keepalive = sealTransport(*ik, tTransport, in["transport_i2r_counter_keepalive"], {});
  EXPECT_EQ(hex(keepalive), out["transport_i2r_keepalive_counter1"]);
  auto back = sealTransport(*rk, tTransport, in["transport_r2i_counter_data"], r2i);
  EXPECT_EQ(hex(back), out["transport_r2i_data_counter0"]);

  std::vector<uint8_t> plain;
  ASSERT_TRUE(openTransport(*rk, dataMsg, &plain));
  EXPECT_EQ(plain, i2r);
  ASSERT_TRUE(openTransport(*ik, back, &plain));
  EXPECT_EQ(plain, r2i);
  dataMsg.back() ^= 0x80;
  EXPECT_FALSE(openTransport(*rk, dataMsg, &plain));
  // The first message under the waiting keypair promotes it.
  EXPECT_TRUE(receivedWithKeypair(res.keypairs, rk.get(), res.table));
  EXPECT_EQ(res.keypairs.Current(), rk);
  EXPECT_FALSE(receivedWithKeypair(res.keypairs, rk.get(), res.table));

  // Cookie reply from the responder, then MAC2 on the initiation.
  std::vector<uint8_t> secret = unhex(in["cookie_secret"]), nonce = unhex(in["cookie_nonce"]);
  int draws = 0;
  resChecker.randBytes = [&](std::span<uint8_t> b) {
    const auto& src = draws++ == 0 ? secret : nonce;
    EXPECT_EQ(b.size(), src.size());
    std::copy_n(src.begin(), std::min(b.size(), src.size()), b.begin());
    return Error();
  };
  std::vector<uint8_t> source = unhex(in["cookie_source_bytes"]);
  MessageCookieReply reply;
  ASSERT_FALSE(resChecker.CreateReply(initBytes, init.Sender, source, tCookie, &reply));
  std::array<uint8_t, MessageCookieReplySize> replyBytes;
  reply.marshal(replyBytes);
  EXPECT_EQ(hex(replyBytes), out["cookie_reply"]);

  MessageCookieReply gotReply;
  ASSERT_TRUE(gotReply.unmarshal(replyBytes));
  ASSERT_TRUE(toRes.ConsumeReply(gotReply));
  std::array<uint8_t, MessageInitiationSize> again;
  init.marshal(again);
  toRes.AddMacs(again);
  EXPECT_EQ(hex(std::span(again).subspan(132, 16)), out["initiation_mac2_after_cookie"]);
  EXPECT_EQ(hex(again), out["initiation_with_mac2"]);
  EXPECT_TRUE(resChecker.CheckMAC2(again, source));
  source[0] ^= 1;  // another sender address
  EXPECT_FALSE(resChecker.CheckMAC2(again, source));
}

INSTANTIATE_TEST_SUITE_P(Oracle, HandshakeVectorTest, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace tervane::device
