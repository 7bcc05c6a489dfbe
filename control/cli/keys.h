// Key pairs for the configuration protocol, as `tervane genkey` and
// `tervane pubkey` print them: 32 bytes in standard Base64 (44 characters).
//
// Thread-safety: reentrant.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tervane::cli {

// GenKey: a fresh X25519 private key.
std::string GenKey();

// PubKey: the public key of a Base64 private key (trailing white space
// ignored); an error for anything that is not 32 bytes of Base64.
Error PubKey(std::string_view private_key, std::string* out);

}  // namespace tervane::cli
