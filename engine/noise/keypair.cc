/*
 * Wraps one BoringSSL AEAD context whose ready_ flag records whether ctx_ holds a key: Init sets
 * it, Seal and Open refuse to run without it, and the destructor consults it before cleaning up.
 */
#include "engine/noise/keypair.h"

namespace tervane::device {

AEAD::~AEAD() {
  // Cleanup wipes the key schedule.
  if (ready_) EVP_AEAD_CTX_cleanup(&ctx_);
}

bool AEAD::Init(std::span<const uint8_t, 32> key) {
  // Rekeying must release the old context first, because EVP_AEAD_CTX_init overwrites ctx_ without
  // cleaning it up.
  if (ready_) {
    EVP_AEAD_CTX_cleanup(&ctx_);
    ready_ = false;
  }
  ready_ = EVP_AEAD_CTX_init(&ctx_, EVP_aead_chacha20_poly1305(), key.data(), key.size(),
                             EVP_AEAD_DEFAULT_TAG_LENGTH, nullptr) == 1;
  return ready_;
}

size_t AEAD::Seal(std::span<uint8_t> out, std::span<const uint8_t, 12> nonce,
                  std::span<const uint8_t> in, std::span<const uint8_t> ad) const {
  if (!ready_) return 0;
  size_t n = 0;
  if (EVP_AEAD_CTX_seal(&ctx_, out.data(), &n, out.size(), nonce.data(), nonce.size(), in.data(),
                        in.size(), ad.data(), ad.size()) != 1) {
    return 0;
  }
  // A successful seal yields at least 16 bytes, the bare tag for empty input, so 0 is free to mean
  // failure.
  return n;
}

bool AEAD::Open(std::span<uint8_t> out, size_t* n, std::span<const uint8_t, 12> nonce,
                std::span<const uint8_t> in, std::span<const uint8_t> ad) const {
  if (!ready_) return false;
  return EVP_AEAD_CTX_open(&ctx_, out.data(), n, out.size(), nonce.data(), nonce.size(), in.data(),
                           in.size(), ad.data(), ad.size()) == 1;
}

}  // namespace tervane::device
