/*
 * Makes X25519 private keys and derives public ones, both passed as Base64 text. The raw private
 * bytes are wiped before either function returns.
 */
#include "control/cli/keys.h"

#include <openssl/base64.h>
#include <openssl/curve25519.h>
#include <openssl/mem.h>

#include <array>
#include <cstdint>

#include "base/key_text.h"

namespace tervane::cli {

std::string GenKey() {
  std::array<uint8_t, 32> pub, priv;
  X25519_keypair(pub.data(), priv.data());
  std::string text = KeyToBase64(priv);
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is not
  // read again.
  OPENSSL_cleanse(priv.data(), priv.size());
  return text;
}

Error PubKey(std::string_view private_key, std::string* out) {
  while (!private_key.empty() && (private_key.back() == '\n' || private_key.back() == '\r' || private_key.back() == ' ')) {
    private_key.remove_suffix(1);
  }
  std::array<uint8_t, 34> priv{};  // room for what 44 characters may decode to
  size_t n = 0;
  // 44 characters decode to 33 bytes, or 32 with one "=" and 31 with two, so the length of the
  // text alone does not prove a 32-byte key.
  if (private_key.size() != 44 ||
      !EVP_DecodeBase64(priv.data(), &n, priv.size(), reinterpret_cast<const uint8_t*>(private_key.data()),
                        private_key.size()) ||
      n != 32) {
    OPENSSL_cleanse(priv.data(), priv.size());
    return Error::New("want a private key of 32 bytes in Base64");
  }
  std::array<uint8_t, 32> pub;
  X25519_public_from_private(pub.data(), priv.data());
  OPENSSL_cleanse(priv.data(), priv.size());
  *out = KeyToBase64(pub);
  return Error();
}

}  // namespace tervane::cli
