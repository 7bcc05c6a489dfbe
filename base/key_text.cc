/*
 * Converts key text by decoding it into a temporary byte buffer and encoding those bytes in the
 * other form. Neither conversion checks for 32 bytes; only KeyToBase64 fixes that length, through
 * its parameter type. Empty text converts to empty text in both directions.
 */
#include "base/key_text.h"

#include <openssl/base64.h>
#include <openssl/mem.h>

#include <vector>

#include "base/format.h"
#include "base/text_codec.h"

namespace tervane {

Error base64ToHex(std::string_view b64, std::string* hex) {
  hex->clear();
  if (b64.empty()) return Error();
  size_t max_len = 0;
  // Padded Base64 comes in groups of four; the error gives the end of the last whole group, 8 for
  // 10 characters.
  if (b64.size() % 4 != 0 || !EVP_DecodedLength(&max_len, b64.size())) {
    return Errorf("illegal base64 data at input byte {}", b64.size() - b64.size() % 4);
  }
  // max_len is an upper bound: 44 characters give 33, yet a 32-byte key sets n to 32.
  std::vector<uint8_t> raw(max_len);
  size_t n = 0;
  if (!EVP_DecodeBase64(raw.data(), &n, raw.size(), reinterpret_cast<const uint8_t*>(b64.data()),
                        b64.size())) {
    return Errorf("illegal base64 data");
  }
  *hex = HexEncode(std::span<const uint8_t>(raw.data(), n));
  OPENSSL_cleanse(raw.data(), raw.size());  // the bytes may be a private key
  return Error();
}

namespace {

std::string EncodeBase64(std::span<const uint8_t> raw) {
  size_t len = 0;
  // The length includes the NUL that EVP_EncodeBlock appends: 45 for 32 bytes, cut to 44 by the
  // resize.
  EVP_EncodedLength(&len, raw.size());
  std::string out(len, '\0');
  size_t n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(out.data()), raw.data(), raw.size());
  out.resize(n);
  return out;
}

}  // namespace

Error hexToBase64(std::string_view hex, std::string* b64) {
  if (hex.size() % 2 != 0) return Error::New("encoding/hex: odd length hex string");
  std::vector<uint8_t> raw(hex.size() / 2);
  for (size_t i = 0; i < raw.size(); i++) {
    int hi = HexValue(hex[2 * i]), lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return Errorf("encoding/hex: invalid byte: {}", QuoteChar(char32_t(uint8_t(hex[hi < 0 ? 2 * i : 2 * i + 1]))));
    }
    raw[i] = uint8_t(hi << 4 | lo);
  }
  *b64 = EncodeBase64(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return Error();
}

std::string KeyToBase64(std::span<const uint8_t, 32> key) { return EncodeBase64(key); }

}  // namespace tervane
