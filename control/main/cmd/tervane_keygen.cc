// tervane-keygen prints a fresh X25519 key pair for the configuration
// protocol: the private key on the first line, the public key on the second,
// each as 44 characters of standard Base64.
//
// With "pub" as its only argument it reads a Base64 private key from
// standard input instead and prints the matching public key.
#include <openssl/base64.h>
#include <openssl/curve25519.h>
#include <openssl/mem.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

std::string ToBase64(const uint8_t key[32]) {
  uint8_t out[45];
  EVP_EncodeBlock(out, key, 32);
  return std::string(reinterpret_cast<char*>(out), 44);
}

int PrintPublic() {
  std::string line;
  std::getline(std::cin, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  uint8_t priv[32 + 2];
  size_t n = 0;
  if (line.size() != 44 ||
      !EVP_DecodeBase64(priv, &n, sizeof priv, reinterpret_cast<const uint8_t*>(line.data()),
                        line.size()) ||
      n != 32) {
    std::fprintf(stderr, "tervane-keygen: want a private key of 32 bytes in Base64\n");
    return 1;
  }
  uint8_t pub[32];
  X25519_public_from_private(pub, priv);
  OPENSSL_cleanse(priv, sizeof priv);
  std::printf("%s\n", ToBase64(pub).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "pub") == 0) return PrintPublic();
  if (argc != 1) {
    std::fprintf(stderr, "usage: tervane-keygen [pub]\n");
    return 2;
  }
  uint8_t pub[32], priv[32];
  X25519_keypair(pub, priv);
  std::printf("%s\n%s\n", ToBase64(priv).c_str(), ToBase64(pub).c_str());
  OPENSSL_cleanse(priv, sizeof priv);
  return 0;
}
