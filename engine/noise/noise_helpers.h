// Hash and key-derivation helpers of the Noise handshake: BLAKE2s (libb2),
// HMAC over BLAKE2s (RFC 2104, 64-byte block), the KDF chain, mixHash and
// mixKey, the process-wide initial chaining key and hash, and the
// ChaCha20-Poly1305 / XChaCha20-Poly1305 one-shot operations the handshake
// and cookies use (BoringSSL).
//
// All functions are pure and thread-safe. Output spans may not alias inputs
// unless stated. Intermediate secrets are wiped before returning.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tervane::device {

inline constexpr size_t kBlake2sSize = 32;
inline constexpr size_t kBlake2sSize128 = 16;
inline constexpr size_t kChacha20Poly1305Overhead = 16;

using Hash32 = std::array<uint8_t, kBlake2sSize>;
using Mac16 = std::array<uint8_t, kBlake2sSize128>;

inline constexpr char NoiseConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char WGIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char WGLabelMAC1[] = "mac1----";
inline constexpr char WGLabelCookie[] = "cookie--";

// Computed once, before any device exists.
const Hash32& InitialChainKey();
const Hash32& InitialHash();
inline constexpr std::array<uint8_t, 12> ZeroNonce{};

// Blake2s256 is the unkeyed 32-byte hash of a ‖ b (b may be empty).
void Blake2s256(std::span<uint8_t, 32> out, std::span<const uint8_t> a,
                std::span<const uint8_t> b = {});
// Blake2s128Keyed is BLAKE2s with `key` and a 16-byte digest.
void Blake2s128Keyed(std::span<uint8_t, 16> out, std::span<const uint8_t> key,
                     std::span<const uint8_t> in);

// HMAC1 = HMAC-BLAKE2s(key, in); HMAC2 = HMAC-BLAKE2s(key, in0 ‖ in1).
// `out` may alias any input.
void HMAC1(std::span<uint8_t, 32> out, std::span<const uint8_t> key, std::span<const uint8_t> in);
void HMAC2(std::span<uint8_t, 32> out, std::span<const uint8_t> key, std::span<const uint8_t> in0,
           std::span<const uint8_t> in1);

// KDF1..KDF3: the HKDF-style chain. Outputs may alias `key`.
void KDF1(std::span<uint8_t, 32> t0, std::span<const uint8_t> key, std::span<const uint8_t> input);
void KDF2(std::span<uint8_t, 32> t0, std::span<uint8_t, 32> t1, std::span<const uint8_t> key,
          std::span<const uint8_t> input);
void KDF3(std::span<uint8_t, 32> t0, std::span<uint8_t, 32> t1, std::span<uint8_t, 32> t2,
          std::span<const uint8_t> key, std::span<const uint8_t> input);

// mixHash: dst = BLAKE2s-256(h ‖ data). mixKey: dst = KDF1(c, data).
// dst may alias h / c.
void mixHash(std::span<uint8_t, 32> dst, std::span<const uint8_t, 32> h,
             std::span<const uint8_t> data);
void mixKey(std::span<uint8_t, 32> dst, std::span<const uint8_t, 32> c,
            std::span<const uint8_t> data);

// One-shot ChaCha20-Poly1305 with a 32-byte key and 12-byte nonce.
// AeadSeal writes in.size() + 16 bytes to out; AeadOpen writes
// in.size() - 16 bytes and returns false on a bad tag (out untouched then is
// not guaranteed; callers discard it). out may equal in (in place).
bool AeadSeal(std::span<uint8_t> out, std::span<const uint8_t, 32> key,
              std::span<const uint8_t, 12> nonce, std::span<const uint8_t> in,
              std::span<const uint8_t> ad);
bool AeadOpen(std::span<uint8_t> out, std::span<const uint8_t, 32> key,
              std::span<const uint8_t, 12> nonce, std::span<const uint8_t> in,
              std::span<const uint8_t> ad);
// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies).
bool XaeadSeal(std::span<uint8_t> out, std::span<const uint8_t, 32> key,
               std::span<const uint8_t, 24> nonce, std::span<const uint8_t> in,
               std::span<const uint8_t> ad);
bool XaeadOpen(std::span<uint8_t> out, std::span<const uint8_t, 32> key,
               std::span<const uint8_t, 24> nonce, std::span<const uint8_t> in,
               std::span<const uint8_t> ad);

// ConstantTimeEqual compares equal-length byte strings in time independent
// of their contents.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace tervane::device
