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
  OPENSSL_cleanse(priv.data(), priv.size());
  return text;
}

Error PubKey(std::string_view privateKey, std::string* out) {
  while (!privateKey.empty() && (privateKey.back() == '\n' || privateKey.back() == '\r' || privateKey.back() == ' ')) {
    privateKey.remove_suffix(1);
  }
  std::array<uint8_t, 34> priv{};  // room for what 44 characters may decode to
  size_t n = 0;
  if (privateKey.size() != 44 ||
      !EVP_DecodeBase64(priv.data(), &n, priv.size(), reinterpret_cast<const uint8_t*>(privateKey.data()),
                        privateKey.size()) ||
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
