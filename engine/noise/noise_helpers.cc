/*
 * Builds the handshake's symmetric primitives in layers over libb2 and BoringSSL. HmacBlake2s is
 * the base of HMAC1 and HMAC2, the KDF functions chain those, and mixKey is a KDF1 step on the
 * chaining key, while mixHash needs only the plain hash. The four one-shot AEAD functions differ
 * only in cipher and direction and share AeadOp. The sole lasting state is the pair of initial
 * transcript values, computed once and read-only afterwards.
 */
#include "engine/noise/noise_helpers.h"

#include <blake2.h>
#include <openssl/aead.h>
#include <openssl/crypto.h>
#include <openssl/mem.h>

#include <cstring>

namespace tervane::device {

namespace {

// The BLAKE2s input block size, to which HMAC pads its key.
constexpr size_t kBlockSize = 64;

std::span<const uint8_t> AsBytes(const char* s, size_t n) {
  return {reinterpret_cast<const uint8_t*>(s), n};
}

// The order matters: hash is computed over the finished chainKey followed by the identifier.
struct InitialValues {
  Hash32 chainKey;
  Hash32 hash;
  InitialValues() {
    // The - 1 drops the terminating NUL, which is not part of the hashed label: sizeof gives 38
    // here and 37 bytes are hashed.
    Blake2s256(chainKey, AsBytes(NoiseConstruction, sizeof(NoiseConstruction) - 1));
    Blake2s256(hash, chainKey, AsBytes(WGIdentifier, sizeof(WGIdentifier) - 1));
  }
};

const InitialValues& Initial() {
  static const InitialValues v;
  return v;
}

// Computed during static initialisation, before any device exists; the
// function-local static keeps earlier static initialisers safe too.
[[maybe_unused]] const InitialValues& kInitial = Initial();

// HmacBlake2s computes HMAC over the concatenation of up to two inputs.
void HmacBlake2s(std::span<uint8_t, 32> out, std::span<const uint8_t> key,
                 std::span<const uint8_t> in0, std::span<const uint8_t> in1) {
  // Starts zeroed, so a shorter key is already padded: a 32-byte chaining key is followed by 32
  // zero bytes.
  uint8_t k[kBlockSize] = {};
  // A key above 64 bytes is replaced by its 32-byte hash, as HMAC prescribes; one of exactly 64
  // bytes is used unchanged.
  if (key.size() > kBlockSize) {
    blake2s(k, key.data(), nullptr, kBlake2sSize, key.size(), 0);
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[kBlockSize];
  for (size_t i = 0; i < kBlockSize; i++) pad[i] = k[i] ^ 0x36;
  blake2s_state st;
  uint8_t inner[kBlake2sSize];
  blake2s_init(&st, kBlake2sSize);
  blake2s_update(&st, pad, kBlockSize);
  // An empty span may carry a null data pointer, so empty inputs are skipped; they would add
  // nothing to the hash.
  if (!in0.empty()) blake2s_update(&st, in0.data(), in0.size());
  if (!in1.empty()) blake2s_update(&st, in1.data(), in1.size());
  blake2s_final(&st, inner, kBlake2sSize);
  // The outer pad is derived from k again, not from the inner pad, so k must stay intact until
  // this point.
  for (size_t i = 0; i < kBlockSize; i++) pad[i] = k[i] ^ 0x5c;
  blake2s_init(&st, kBlake2sSize);
  blake2s_update(&st, pad, kBlockSize);
  blake2s_update(&st, inner, kBlake2sSize);
  blake2s_final(&st, out.data(), kBlake2sSize);
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on locals that are about to
  // go out of scope.
  OPENSSL_cleanse(k, sizeof(k));
  OPENSSL_cleanse(pad, sizeof(pad));
  OPENSSL_cleanse(inner, sizeof(inner));
  OPENSSL_cleanse(&st, sizeof(st));
}

// Keys a context for a single operation and destroys it again. The key and nonce lengths must suit
// the chosen aead; the wrappers below enforce that through their fixed-extent spans.
bool AeadOp(const EVP_AEAD* aead, bool seal, std::span<uint8_t> out,
            std::span<const uint8_t> key, std::span<const uint8_t> nonce,
            std::span<const uint8_t> in, std::span<const uint8_t> ad) {
  EVP_AEAD_CTX ctx;
  if (EVP_AEAD_CTX_init(&ctx, aead, key.data(), key.size(), EVP_AEAD_DEFAULT_TAG_LENGTH,
                        nullptr) != 1) {
    return false;
  }
  // The length is needed by the BoringSSL call but not passed on, since callers can derive it from
  // in.size() and the 16-byte tag.
  size_t n = 0;
  int ok = seal ? EVP_AEAD_CTX_seal(&ctx, out.data(), &n, out.size(), nonce.data(), nonce.size(),
                                    in.data(), in.size(), ad.data(), ad.size())
                : EVP_AEAD_CTX_open(&ctx, out.data(), &n, out.size(), nonce.data(), nonce.size(),
                                    in.data(), in.size(), ad.data(), ad.size());
  // Runs whether or not the operation succeeded, so the key schedule does not outlive the call.
  EVP_AEAD_CTX_cleanup(&ctx);
  return ok == 1;
}

}  // namespace

const Hash32& InitialChainKey() { return Initial().chainKey; }
const Hash32& InitialHash() { return Initial().hash; }

void Blake2s256(std::span<uint8_t, 32> out, std::span<const uint8_t> a,
                std::span<const uint8_t> b) {
  blake2s_state st;
  blake2s_init(&st, kBlake2sSize);
  if (!a.empty()) blake2s_update(&st, a.data(), a.size());
  if (!b.empty()) blake2s_update(&st, b.data(), b.size());
  blake2s_final(&st, out.data(), kBlake2sSize);
}

void Blake2s128Keyed(std::span<uint8_t, 16> out, std::span<const uint8_t> key,
                     std::span<const uint8_t> in) {
  blake2s_state st;
  // The digest length is a BLAKE2s parameter, so this is not a 32-byte digest cut in half. The key
  // must be 1 to 32 bytes long.
  blake2s_init_key(&st, kBlake2sSize128, key.data(), key.size());
  if (!in.empty()) blake2s_update(&st, in.data(), in.size());
  blake2s_final(&st, out.data(), kBlake2sSize128);
  OPENSSL_cleanse(&st, sizeof(st));
}

void HMAC1(std::span<uint8_t, 32> out, std::span<const uint8_t> key, std::span<const uint8_t> in) {
  HmacBlake2s(out, key, in, {});
}

void HMAC2(std::span<uint8_t, 32> out, std::span<const uint8_t> key, std::span<const uint8_t> in0,
           std::span<const uint8_t> in1) {
  HmacBlake2s(out, key, in0, in1);
}

// Extract then expand: prk condenses key and input, and the output is the HMAC of a counter byte
// under prk.
void KDF1(std::span<uint8_t, 32> t0, std::span<const uint8_t> key, std::span<const uint8_t> input) {
  Hash32 prk;
  HMAC1(prk, key, input);
  static constexpr uint8_t kOne[1] = {0x1};
  HMAC1(t0, prk, kOne);
  OPENSSL_cleanse(prk.data(), prk.size());
}

// t1 is computed from the finished t0, so the two must be different buffers. key may share storage
// with t0 because it is last read when prk is made.
void KDF2(std::span<uint8_t, 32> t0, std::span<uint8_t, 32> t1, std::span<const uint8_t> key,
          std::span<const uint8_t> input) {
  Hash32 prk;
  HMAC1(prk, key, input);
  static constexpr uint8_t kOne[1] = {0x1}, kTwo[1] = {0x2};
  HMAC1(t0, prk, kOne);
  HMAC2(t1, prk, t0, kTwo);
  OPENSSL_cleanse(prk.data(), prk.size());
}

// Continues the same chain, T3 = HMAC(prk, T2 ‖ 3), so for equal key and input T1 and T2 match
// what KDF2 gives.
void KDF3(std::span<uint8_t, 32> t0, std::span<uint8_t, 32> t1, std::span<uint8_t, 32> t2,
          std::span<const uint8_t> key, std::span<const uint8_t> input) {
  Hash32 prk;
  HMAC1(prk, key, input);
  static constexpr uint8_t kOne[1] = {0x1}, kTwo[1] = {0x2}, kThree[1] = {0x3};
  HMAC1(t0, prk, kOne);
  HMAC2(t1, prk, t0, kTwo);
  HMAC2(t2, prk, t1, kThree);
  OPENSSL_cleanse(prk.data(), prk.size());
}

void mixHash(std::span<uint8_t, 32> dst, std::span<const uint8_t, 32> h,
             std::span<const uint8_t> data) {
  Hash32 tmp;
  Blake2s256(tmp, h, data);
  std::memcpy(dst.data(), tmp.data(), tmp.size());
}

// The old chaining key is only replaced once the new one is complete, and the temporary copy is
// wiped because it is key material.
void mixKey(std::span<uint8_t, 32> dst, std::span<const uint8_t, 32> c,
            std::span<const uint8_t> data) {
  Hash32 tmp;
  KDF1(tmp, c, data);
  std::memcpy(dst.data(), tmp.data(), tmp.size());
  OPENSSL_cleanse(tmp.data(), tmp.size());
}

bool AeadSeal(std::span<uint8_t> out, std::span<const uint8_t, 32> key,
              std::span<const uint8_t, 12> nonce, std::span<const uint8_t> in,
              std::span<const uint8_t> ad) {
  return AeadOp(EVP_aead_chacha20_poly1305(), true, out, key, nonce, in, ad);
}

bool AeadOpen(std::span<uint8_t> out, std::span<const uint8_t, 32> key,
              std::span<const uint8_t, 12> nonce, std::span<const uint8_t> in,
              std::span<const uint8_t> ad) {
  return AeadOp(EVP_aead_chacha20_poly1305(), false, out, key, nonce, in, ad);
}

bool XaeadSeal(std::span<uint8_t> out, std::span<const uint8_t, 32> key,
               std::span<const uint8_t, 24> nonce, std::span<const uint8_t> in,
               std::span<const uint8_t> ad) {
  return AeadOp(EVP_aead_xchacha20_poly1305(), true, out, key, nonce, in, ad);
}

bool XaeadOpen(std::span<uint8_t> out, std::span<const uint8_t, 32> key,
               std::span<const uint8_t, 24> nonce, std::span<const uint8_t> in,
               std::span<const uint8_t> ad) {
  return AeadOp(EVP_aead_xchacha20_poly1305(), false, out, key, nonce, in, ad);
}

// Unequal lengths return false at once, so only the contents are compared in constant time, not
// the length.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tervane::device
