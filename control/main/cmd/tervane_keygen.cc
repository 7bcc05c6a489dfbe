// tervane-keygen prints a fresh X25519 key pair for the configuration
// protocol: the private key on the first line, the public key on the second,
// each as 44 characters of standard Base64 (`tervane genkey` and `tervane
// pubkey` do the same one step at a time).
//
// With "pub" as its only argument it reads a Base64 private key from
// standard input instead and prints the matching public key.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "control/cli/keys.h"

namespace {

int PrintPublic(const std::string& priv) {
  std::string pub;
  if (tervane::Error err = tervane::cli::PubKey(priv, &pub)) {
    std::fprintf(stderr, "tervane-keygen: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("%s\n", pub.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "pub") == 0) {
    std::string line;
    std::getline(std::cin, line);
    return PrintPublic(line);
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: tervane-keygen [pub]\n");
    return 2;
  }
  const std::string priv = tervane::cli::GenKey();
  std::printf("%s\n", priv.c_str());
  return PrintPublic(priv);
}
