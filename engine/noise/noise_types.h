// Noise key types: 32-byte X25519 private and public keys and the optional
// preshared key of the psk2 step. All zero means "not set".
//
// Keys are plain values and thread-compatible. IsZero and Equals examine all
// 32 bytes whatever they hold, so their time does not depend on key contents.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tervane::device {

inline constexpr size_t NoisePublicKeySize = 32;
inline constexpr size_t NoisePrivateKeySize = 32;
inline constexpr size_t NoisePresharedKeySize = 32;

// errInvalidPublicKey: a DH yielded all zeros (low-order point) or the peer
// cannot be handshaken with for that reason.
const Error& errInvalidPublicKey();

struct NoisePublicKey;

struct NoisePrivateKey {
  std::array<uint8_t, NoisePrivateKeySize> b{};

  // clamp applies the X25519 scalar clamping in place.
  void clamp();
  // publicKey is X25519 of the key with the base point.
  NoisePublicKey publicKey() const;
  // sharedSecret writes X25519(this, pk) to `ss`; when all result bytes are
  // zero, the (zero) result is written and errInvalidPublicKey returned.
  Error sharedSecret(const NoisePublicKey& pk, std::array<uint8_t, 32>& ss) const;
  bool IsZero() const;
  bool Equals(const NoisePrivateKey& other) const;
  // FromHex loads 64 hex digits exactly; FromMaybeZeroHex then clamps unless
  // the key is all zero (no key). On error the key is unchanged.
  Error FromHex(std::string_view text);
  Error FromMaybeZeroHex(std::string_view text);

  uint8_t* data() { return b.data(); }
  const uint8_t* data() const { return b.data(); }
};

struct NoisePublicKey {
  std::array<uint8_t, NoisePublicKeySize> b{};

  bool IsZero() const;
  bool Equals(const NoisePublicKey& other) const;
  Error FromHex(std::string_view text);

  // Constant-time equality, so public keys can key maps.
  bool operator==(const NoisePublicKey& other) const { return Equals(other); }
  uint8_t* data() { return b.data(); }
  const uint8_t* data() const { return b.data(); }
};

struct NoisePresharedKey {
  std::array<uint8_t, NoisePresharedKeySize> b{};

  bool IsZero() const;
  Error FromHex(std::string_view text);
  uint8_t* data() { return b.data(); }
  const uint8_t* data() const { return b.data(); }
};

// newPrivateKey draws a fresh clamped private key from the system's
// cryptographic random source.
Error newPrivateKey(NoisePrivateKey* out);

// loadExactHex decodes `text` into `dst`; wrong length gives
// "hex string does not fit the slice". `dst` is written only on success.
Error loadExactHex(std::span<uint8_t> dst, std::string_view text);

// isZero examines every byte; setZero overwrites with zeros (not elided).
bool isZero(std::span<const uint8_t> b);
void setZero(std::span<uint8_t> b);

}  // namespace tervane::device

template <>
struct std::hash<tervane::device::NoisePublicKey> {
  size_t operator()(const tervane::device::NoisePublicKey& k) const noexcept {
    size_t h;
    static_assert(sizeof(h) <= tervane::device::NoisePublicKeySize);
    __builtin_memcpy(&h, k.b.data(), sizeof(h));
    return h;
  }
};
