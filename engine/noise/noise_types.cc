/*
 * Implements the key types' arithmetic, comparison, hex parsing and wiping on top of the crypto
 * library. Private keys enter through newPrivateKey, which clamps random bytes, or through hex,
 * where FromHex keeps the bytes as given and FromMaybeZeroHex clamps non-zero ones. Hex parsing
 * for the key types goes through loadExactHex, which changes the key only on success. An empty
 * Error means success.
 */
#include "engine/noise/noise_types.h"

#include <openssl/crypto.h>
#include <openssl/curve25519.h>
#include <openssl/mem.h>
#include <openssl/rand.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/text_codec.h"

namespace tervane::device {

const Error& errInvalidPublicKey() {
  static const Error e = Error::New("invalid public key");
  return e;
}

bool isZero(std::span<const uint8_t> b) {
  // Accumulate over every byte so the time does not depend on the contents.
  uint8_t acc = 0;
  for (uint8_t x : b) acc |= x;
  return acc == 0;
}

// OPENSSL_cleanse is used because the compiler may drop a plain memset on a buffer that is about
// to die.
void setZero(std::span<uint8_t> b) { OPENSSL_cleanse(b.data(), b.size()); }

// Makes the scalar a multiple of 8, clears bit 255 and sets bit 254: a last byte of 0xff becomes
// 0x7f, and 0x00 becomes 0x40. A clamped key is therefore never all zero.
void NoisePrivateKey::clamp() {
  b[0] &= 248;
  b[31] = (b[31] & 127) | 64;
}

NoisePublicKey NoisePrivateKey::publicKey() const {
  NoisePublicKey pk;
  X25519_public_from_private(pk.b.data(), b.data());
  return pk;
}

Error NoisePrivateKey::sharedSecret(const NoisePublicKey& pk, std::array<uint8_t, 32>& ss) const {
  // X25519() reports an all-zero output (low-order point) by returning 0; it
  // still writes the zero result, which callers may store.
  if (X25519(ss.data(), b.data(), pk.b.data()) == 0 || isZero(ss)) {
    return errInvalidPublicKey();
  }
  return Error();
}

bool NoisePrivateKey::IsZero() const { return isZero(b); }
bool NoisePrivateKey::Equals(const NoisePrivateKey& o) const {
  // CRYPTO_memcmp takes the same time wherever the bytes differ, unlike memcmp.
  return CRYPTO_memcmp(b.data(), o.b.data(), b.size()) == 0;
}
bool NoisePublicKey::IsZero() const { return isZero(b); }
bool NoisePublicKey::Equals(const NoisePublicKey& o) const {
  return CRYPTO_memcmp(b.data(), o.b.data(), b.size()) == 0;
}
bool NoisePresharedKey::IsZero() const { return isZero(b); }

Error NoisePrivateKey::FromHex(std::string_view text) { return loadExactHex(b, text); }

Error NoisePrivateKey::FromMaybeZeroHex(std::string_view text) {
  Error err = loadExactHex(b, text);
  if (err) return err;
  // Clamping an all-zero key would set its last byte to 0x40, and IsZero would no longer recognise
  // it.
  if (!IsZero()) clamp();
  return Error();
}

Error NoisePublicKey::FromHex(std::string_view text) { return loadExactHex(b, text); }
Error NoisePresharedKey::FromHex(std::string_view text) { return loadExactHex(b, text); }

Error newPrivateKey(NoisePrivateKey* out) {
  if (RAND_bytes(out->b.data(), out->b.size()) != 1) {
    return Error::New("crypto/rand: failed to read random data");
  }
  out->clamp();
  return Error();
}

namespace {

Error InvalidHexByte(char c) {
  return Errorf("encoding/hex: invalid byte: U+{:04X} {}", static_cast<unsigned>(uint8_t(c)),
                QuoteChar(static_cast<unsigned char>(c)));
}

}  // namespace

Error loadExactHex(std::span<uint8_t> dst, std::string_view text) {
  // Decode into a scratch buffer first so dst is untouched on any failure;
  // the scratch may hold key material and is wiped.
  std::vector<uint8_t> tmp(text.size() / 2);
  size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    if (hi < 0) {
      setZero(tmp);
      return InvalidHexByte(text[i]);
    }
    int lo = HexValue(text[i + 1]);
    if (lo < 0) {
      setZero(tmp);
      return InvalidHexByte(text[i + 1]);
    }
    // For "a5", hi is 10 and lo is 5, giving 0xa5.
    tmp[i / 2] = uint8_t(hi << 4 | lo);
  }
  if (text.size() % 2 == 1) {
    setZero(tmp);
    // The loop leaves i at the unpaired last character, index 2 for "abc", so a bad digit there is
    // reported ahead of the odd length.
    if (HexValue(text[i]) < 0) return InvalidHexByte(text[i]);
    return Error::New("encoding/hex: odd length hex string");
  }
  // Length is compared only after every digit has passed, so a bad digit wins over a wrong size; a
  // 32-byte key needs exactly 64 digits.
  if (tmp.size() != dst.size()) {
    setZero(tmp);
    return Error::New("hex string does not fit the slice");
  }
  std::copy(tmp.begin(), tmp.end(), dst.begin());
  setZero(tmp);
  return Error();
}

}  // namespace tervane::device
