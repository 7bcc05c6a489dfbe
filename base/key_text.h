// Key text: the Base64 and hex forms of 32-byte keys as the configuration
// protocol writes and reads them. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tervane {

// base64ToHex decodes standard Base64 with padding and returns lower-case hex.
Error base64ToHex(std::string_view b64, std::string* hex);
// hexToBase64 decodes hex and returns standard Base64 with padding.
Error hexToBase64(std::string_view hex, std::string* b64);
// Standard Base64 of 32 bytes (44 characters).
std::string KeyToBase64(std::span<const uint8_t, 32> key);

}  // namespace tervane
