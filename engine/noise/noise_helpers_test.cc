// Known-answer tests of the handshake's primitives, driven by the published
// vectors in testdata/oracles/primitives.json.
#include "engine/noise/noise_helpers.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/noise/noise_testutil.h"
#include "engine/noise/noise_types.h"

namespace tervane::device {
namespace {

using testutil::hex;
using testutil::Unhex;
using testutil::UnhexN;

// Copies the characters without a terminating NUL, as the label hashes require.
std::vector<uint8_t> Ascii(const std::string& s) { return {s.begin(), s.end()}; }

// The JSON is loaded once for the whole suite and shared through a static pointer. Each test
// passes ForEach a name prefix and a callback that receives one vector's inputs and expected
// output.
class PrimitiveVectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vectors_ = new nlohmann::json(testutil::LoadOracle("primitives.json")); }
  static void TearDownTestSuite() { delete vectors_; }

  // ForEach runs fn on every vector whose name starts with prefix and
  // checks that at least one was found.
  template <typename Fn>
  void ForEach(const std::string& prefix, Fn fn) {
    int n = 0;
    for (const auto& v : (*vectors_)["vectors"]) {
      std::string name = v["name"];
      // Searching backwards from position 0 can only match at the start, so this is a starts-with
      // test: "kdf" selects "kdf_1" but not "my_kdf".
      if (name.rfind(prefix, 0) != 0) continue;
      SCOPED_TRACE(name);
      // An ASSERT inside the callback returns from the callback only; the loop still counts this
      // vector and goes on to the next.
      fn(v["inputs"], v["output"]);
      n++;
    }
    EXPECT_GT(n, 0) << prefix;
  }

  static nlohmann::json* vectors_;
};
nlohmann::json* PrimitiveVectorTest::vectors_ = nullptr;

TEST_F(PrimitiveVectorTest, Blake2s) {
  ForEach("blake2s256_empty", [](auto& in, auto& out) {
    Hash32 h;
    Blake2s256(h, Unhex(in["message"]));
    EXPECT_EQ(hex(h), out);
  });
  ForEach("blake2s256_abc", [](auto& in, auto& out) {
    Hash32 h;
    Blake2s256(h, Unhex(in["message"]));
    EXPECT_EQ(hex(h), out);
  });
  ForEach("blake2s128_keyed", [](auto& in, auto& out) {
    Mac16 m;
    Blake2s128Keyed(m, Unhex(in["key"]), Unhex(in["message"]));
    EXPECT_EQ(hex(m), out);
  });
}

TEST_F(PrimitiveVectorTest, InitialChainKeyAndHash) {
  ForEach("blake2s256_construction", [](auto& in, auto& out) {
    Hash32 h;
    Blake2s256(h, Ascii(in["message_ascii"]));
    EXPECT_EQ(hex(h), out);
    // Comparing with the same vector ties the built-in construction string to the published text,
    // not just the hash function.
    EXPECT_EQ(hex(InitialChainKey()), out);
  });
  ForEach("blake2s256_initial_hash", [](auto& in, auto& out) {
    // Checked separately so that a differing identifier string shows up as itself and not only as
    // a wrong hash.
    EXPECT_EQ(std::string(in["identifier_ascii"]), WGIdentifier);
    EXPECT_EQ(hex(InitialHash()), out);
  });
}

TEST_F(PrimitiveVectorTest, HMAC) {
  ForEach("hmac_blake2s", [](auto& in, auto& out) {
    Hash32 h;
    HMAC1(h, Unhex(in["key"]), Unhex(in["message"]));
    EXPECT_EQ(hex(h), out);
    // HMAC2 over a split input is the same MAC.
    std::vector<uint8_t> msg = Unhex(in["message"]);
    // The split rounds down: 5 bytes become 2 and 3, and a single byte becomes 0 and 1, which
    // leaves HMAC2's first input empty.
    size_t half = msg.size() / 2;
    Hash32 h2;
    HMAC2(h2, Unhex(in["key"]), std::span(msg).first(half), std::span(msg).subspan(half));
    EXPECT_EQ(hex(h2), out);
  });
}

TEST_F(PrimitiveVectorTest, KDF) {
  ForEach("kdf", [](auto& in, auto& out) {
    std::vector<uint8_t> key = Unhex(in["key"]), input = Unhex(in["input"]);
    Hash32 a, b, c, k1;
    KDF1(k1, key, input);
    EXPECT_EQ(hex(k1), out["t1"]);
    // A longer derivation only extends a shorter one, so t1 has to be identical for KDF1, KDF2 and
    // KDF3.
    KDF2(a, b, key, input);
    EXPECT_EQ(hex(a), out["t1"]);
    EXPECT_EQ(hex(b), out["t2"]);
    // Vectors without a third output stop at KDF2.
    if (out.contains("t3")) {
      KDF3(a, b, c, key, input);
      EXPECT_EQ(hex(a), out["t1"]);
      EXPECT_EQ(hex(b), out["t2"]);
      EXPECT_EQ(hex(c), out["t3"]);
      // Outputs may alias the key, as the handshake's chain key does.
      Hash32 chain = UnhexN<32>(in["key"]);
      Hash32 t1, t2;
      // chain is both key and first output, so it receives T1 while the locals t1 and t2 receive
      // T2 and T3; hence t2 is compared with "t3".
      KDF3(chain, t1, t2, chain, input);
      EXPECT_EQ(hex(chain), out["t1"]);
      EXPECT_EQ(hex(t2), out["t3"]);
    }
  });
}

TEST_F(PrimitiveVectorTest, X25519) {
  ForEach("x25519_rfc7748_5_2_a", [](auto& in, auto& out) {
    NoisePrivateKey sk;
    sk.b = UnhexN<32>(in["scalar"]);
    NoisePublicKey pk;
    pk.b = UnhexN<32>(in["u_coordinate"]);
    std::array<uint8_t, 32> ss;
    // sharedSecret returns an Error that tests true on failure, so ASSERT_FALSE means success.
    ASSERT_FALSE(sk.sharedSecret(pk, ss));
    EXPECT_EQ(hex(ss), out);
  });
  ForEach("x25519_rfc7748_5_2_iterated_1000", [](auto& in, auto& out) {
    NoisePrivateKey k;
    k.b = UnhexN<32>(in["k"]);
    NoisePublicKey u;
    u.b = UnhexN<32>(in["u"]);
    // The RFC 7748 iteration: each result becomes the next scalar and the old scalar becomes the
    // next u coordinate. u must therefore take k before k is overwritten with r.
    for (int i = 0; i < 1000; i++) {
      std::array<uint8_t, 32> r;
      ASSERT_FALSE(k.sharedSecret(u, r));
      u.b = k.b;
      k.b = r;
    }
    EXPECT_EQ(hex(k.b), out);
  });
  ForEach("x25519_rfc7748_6_1_alice_public", [](auto& in, auto& out) {
    NoisePrivateKey sk;
    sk.b = UnhexN<32>(in["private"]);
    EXPECT_EQ(hex(sk.publicKey().b), out);
  });
  ForEach("x25519_rfc7748_6_1_shared", [](auto& in, auto& out) {
    NoisePrivateKey sk;
    sk.b = UnhexN<32>(in["alice_private"]);
    NoisePublicKey pk;
    pk.b = UnhexN<32>(in["bob_public"]);
    std::array<uint8_t, 32> ss;
    ASSERT_FALSE(sk.sharedSecret(pk, ss));
    EXPECT_EQ(hex(ss), out);
  });
}

TEST_F(PrimitiveVectorTest, Clamp) {
  ForEach("clamp_", [](auto& in, auto& out) {
    // X25519 clamping clears the three low bits of the first byte, clears the top bit of the last
    // byte and sets the bit below it: ff at both ends becomes f8 and 7f.
    NoisePrivateKey sk;
    sk.b = UnhexN<32>(in["key"]);
    sk.clamp();
    EXPECT_EQ(hex(sk.b), out);
  });
}

TEST_F(PrimitiveVectorTest, ChaCha20Poly1305) {
  ForEach("chacha20poly1305_", [](auto& in, auto& out_j) {
    // Some vectors give the output as a plain string, others as an object with named parts.
    std::string want = out_j.is_object() ? out_j["ciphertext_and_tag"] : out_j;
    std::vector<uint8_t> pt = Unhex(in["plaintext"]), ad = Unhex(in["aad"]);
    auto key = UnhexN<32>(in["key"]);
    auto nonce = UnhexN<12>(in["nonce"]);
    // Room for the tag: a 114-byte plaintext needs 130 bytes.
    std::vector<uint8_t> ct(pt.size() + 16);
    ASSERT_TRUE(AeadSeal(ct, key, nonce, pt, ad));
    EXPECT_EQ(hex(ct), want);
    std::vector<uint8_t> back(pt.size());
    ASSERT_TRUE(AeadOpen(back, key, nonce, ct, ad));
    EXPECT_EQ(back, pt);
    // A flipped tag bit fails.
    ct.back() ^= 1;
    EXPECT_FALSE(AeadOpen(back, key, nonce, ct, ad));
  });
}

TEST_F(PrimitiveVectorTest, XChaCha20Poly1305) {
  ForEach("xchacha20poly1305_", [](auto& in, auto& out_j) {
    std::string want = out_j.is_object() ? out_j["ciphertext_and_tag"] : out_j;
    std::vector<uint8_t> pt = Unhex(in["plaintext"]), ad = Unhex(in["aad"]);
    auto key = UnhexN<32>(in["key"]);
    auto nonce = UnhexN<24>(in["nonce"]);
    std::vector<uint8_t> ct(pt.size() + 16);
    ASSERT_TRUE(XaeadSeal(ct, key, nonce, pt, ad));
    EXPECT_EQ(hex(ct), want);
    std::vector<uint8_t> back(pt.size());
    ASSERT_TRUE(XaeadOpen(back, key, nonce, ct, ad));
    EXPECT_EQ(back, pt);
    // Poly1305 input pads the associated data with zeros to 16 bytes, so an extra zero byte can
    // leave the padded block unchanged: 12 and 13 bytes both pad to 16. The encoded length still
    // differs, which makes the tag fail.
    ad.push_back(0);
    EXPECT_FALSE(XaeadOpen(back, key, nonce, ct, ad));
  });
}

}  // namespace
}  // namespace tervane::device
