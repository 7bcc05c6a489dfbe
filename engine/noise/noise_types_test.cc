/*
 * Checks hex loading, clamping, comparison and X25519 agreement of the key types through their
 * public functions. An Error converts to true when it carries a failure, so ASSERT_FALSE around a
 * call means that the call succeeded. Tests that expect bytes to be kept or overwritten first fill
 * them with a marker value.
 */
#include "engine/noise/noise_types.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/noise/noise_testutil.h"

namespace tervane::device {
namespace {

using testutil::hex;

TEST(NoiseTypesTest, FromMaybeZeroHexClampsOnlyRealKeys) {
  NoisePrivateKey sk;
  // Clamping would set bit 6 of byte 31, so the key can stay zero only if the clamp is skipped.
  ASSERT_FALSE(sk.FromMaybeZeroHex(std::string(64, '0')));
  EXPECT_TRUE(sk.IsZero());

  ASSERT_FALSE(sk.FromMaybeZeroHex(std::string(64, 'f')));
  // From all 0xFF, clamping clears the low three bits of byte 0, giving 0xF8, and bit 7 of byte
  // 31, giving 0x7F; byte 15 stays as loaded.
  EXPECT_EQ(sk.b[0], 0xF8);
  EXPECT_EQ(sk.b[31], 0x7F);
  EXPECT_EQ(sk.b[15], 0xFF);

  // Upper-case digits decode too.
  ASSERT_FALSE(sk.FromMaybeZeroHex(std::string(64, 'F')));
  EXPECT_EQ(sk.b[0], 0xF8);
}

TEST(NoiseTypesTest, BadHexLeavesKeyUnchanged) {
  struct Case {
    std::string text;
    std::string err;
  } cases[] = {
      {std::string(62, 'a'), "hex string does not fit the slice"},
      {std::string(66, 'a'), "hex string does not fit the slice"},
      {"", "hex string does not fit the slice"},
      {std::string(63, 'a'), "encoding/hex: odd length hex string"},
      {std::string(62, 'a') + "zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"g" + std::string(63, 'a'), "encoding/hex: invalid byte: U+0067 'g'"},
  };
  for (const auto& c : cases) {
    NoisePublicKey pk;
    pk.b.fill(0x11);
    Error err = pk.FromHex(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.message(), c.err) << c.text;
    // The "zz" case has 31 good bytes before the bad one, so an unchanged byte 0 rules out a
    // partial write.
    EXPECT_EQ(pk.b[0], 0x11);
    EXPECT_EQ(pk.b[31], 0x11);

    NoisePrivateKey sk;
    sk.b.fill(0x22);
    EXPECT_TRUE(sk.FromMaybeZeroHex(c.text));
    EXPECT_EQ(sk.b[0], 0x22);
  }
}

TEST(NoiseTypesTest, ZeroAndEquality) {
  NoisePublicKey a, b;
  EXPECT_TRUE(a.IsZero());
  EXPECT_TRUE(a.Equals(b));
  b.b[31] = 1;  // a difference in the last byte counts
  EXPECT_FALSE(b.IsZero());
  EXPECT_FALSE(a.Equals(b));
  EXPECT_FALSE(a == b);
  uint8_t buf[5] = {0, 0, 0, 0, 9};
  EXPECT_FALSE(isZero(buf));
  setZero(buf);
  EXPECT_TRUE(isZero(buf));
}

TEST(NoiseTypesTest, LowOrderPublicKeyGivesInvalidPublicKey) {
  NoisePrivateKey sk;
  ASSERT_FALSE(newPrivateKey(&sk));
  EXPECT_EQ(sk.b[0] & 7, 0);
  EXPECT_EQ(sk.b[31] & 0xC0, 0x40);
  // u = 0 and u = 1 are points of small order.
  for (uint8_t u : {0, 1}) {
    NoisePublicKey low;
    low.b[0] = u;
    std::array<uint8_t, 32> ss;
    // The marker proves that the zeros found below were written by the call.
    ss.fill(0xAA);
    Error err = sk.sharedSecret(low, ss);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(errInvalidPublicKey()));
    EXPECT_EQ(err.message(), "invalid public key");
    EXPECT_TRUE(isZero(ss));  // the zero result is handed back
  }
  // A real key agrees in both directions.
  NoisePrivateKey other;
  ASSERT_FALSE(newPrivateKey(&other));
  std::array<uint8_t, 32> s1, s2;
  ASSERT_FALSE(sk.sharedSecret(other.publicKey(), s1));
  ASSERT_FALSE(other.sharedSecret(sk.publicKey(), s2));
  EXPECT_EQ(hex(s1), hex(s2));
}

}  // namespace
}  // namespace tervane::device
