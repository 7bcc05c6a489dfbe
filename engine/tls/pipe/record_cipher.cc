/*
 * Takes the keys and next sequence number of an established TLS 1.2 session, then seals or opens
 * its records directly between the caller's buffers. For builds the state of one direction; a
 * reader passes each header to RecordSize and then the whole record to Open, while a writer goes
 * through SealRecords. Both sides derive the nonce and additional data from seq_, which advances
 * once per record that succeeds, so records must be handled in wire order, none skipped or
 * repeated.
 */
#include "engine/tls/pipe/record_cipher.h"

#include <algorithm>
#include <cstring>

#include <openssl/mem.h>
#include <openssl/nid.h>

#include <fmt/format.h>

#include "engine/tls/tunnel/frame.h"

namespace tervane::pipe {

namespace {

constexpr uint8_t kHandshake = 22;
constexpr uint8_t kWarning = 1;
constexpr uint8_t kCloseNotify = 0;

// Big-endian, as TLS sends numbers: 258 becomes six zero bytes, then 1 and 2.
void PutU64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// The additional data of a TLS 1.2 AEAD record: sequence number, type,
// version and plaintext length.
void AdditionalData(uint64_t seq, uint8_t type, size_t plain_len, uint8_t ad[13]) {
  PutU64(ad, seq);
  ad[8] = type;
  ad[9] = 3;
  ad[10] = 3;
  PutU16(ad + 11, plain_len);
}

}  // namespace

std::optional<RecordCipher> RecordCipher::For(const SSL* ssl, Direction dir) {
  if (SSL_version(ssl) != TLS1_2_VERSION) return std::nullopt;
  const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
  if (suite == nullptr || !SSL_CIPHER_is_aead(suite)) return std::nullopt;
  const EVP_AEAD* aead = nullptr;
  size_t key_len = 0, iv_len = 0;
  switch (SSL_CIPHER_get_cipher_nid(suite)) {
    case NID_aes_128_gcm:
      aead = EVP_aead_aes_128_gcm(), key_len = 16, iv_len = 4;
      break;
    case NID_aes_256_gcm:
      aead = EVP_aead_aes_256_gcm(), key_len = 32, iv_len = 4;
      break;
    case NID_chacha20_poly1305:
      aead = EVP_aead_chacha20_poly1305(), key_len = 32, iv_len = 12;
      break;
    default:
      return std::nullopt;
  }
  // The key block of an AEAD suite: client key, server key, client IV,
  // server IV (no MAC keys).
  uint8_t block[2 * (32 + 12)];
  // 40 bytes for AES-128-GCM, 72 for AES-256-GCM and 88 for ChaCha20-Poly1305, which fills block
  // exactly.
  const size_t block_len = 2 * (key_len + iv_len);
  if (SSL_get_key_block_len(ssl) != block_len || !SSL_generate_key_block(ssl, block, block_len)) return std::nullopt;
  // The client writes with the client's key; the server reads with it.
  const bool client_key = (dir == Direction::kWrite) != (SSL_is_server(ssl) != 0);
  // client_key holds for a client writing or a server reading. With 32-byte keys and 12-byte IVs,
  // the client key is at 0, the server key at 32, the client IV at 64 and the server IV at 76.
  const uint8_t* key = block + (client_key ? 0 : key_len);
  const uint8_t* iv = block + 2 * key_len + (client_key ? 0 : iv_len);
  RecordCipher c;
  c.ctx_.reset(EVP_AEAD_CTX_new(aead, key, key_len, EVP_AEAD_DEFAULT_TAG_LENGTH));
  std::memcpy(c.fixed_iv_, iv, iv_len);
  // Wiped ahead of the null check, so the key bytes leave the stack whether or not the context was
  // created.
  OPENSSL_cleanse(block, sizeof(block));
  if (!c.ctx_) return std::nullopt;
  c.fixed_iv_len_ = iv_len;
  c.tag_len_ = EVP_AEAD_max_overhead(aead);
  c.seq_ = dir == Direction::kRead ? SSL_get_read_sequence(ssl) : SSL_get_write_sequence(ssl);
  return c;
}

void RecordCipher::Nonce(uint64_t seq, const uint8_t* explicit_part, uint8_t out[12]) const {
  if (fixed_iv_len_ == 4) {  // GCM: salt, then the 8 bytes the record carries
    std::memcpy(out, fixed_iv_, 4);
    std::memcpy(out + 4, explicit_part, 8);
    return;
  }
  uint8_t s[8];
  PutU64(s, seq);
  std::memcpy(out, fixed_iv_, 12);
  // The sequence number is XORed into the last 8 of the 12 IV bytes; the first 4 stay as they are.
  for (int i = 0; i < 8; i++) out[4 + i] ^= s[i];
}

std::pair<size_t, Error> RecordCipher::RecordSize(std::span<const uint8_t> header) const {
  const uint8_t type = header[0];
  if (type != kApplicationData && type != kAlert && type != kHandshake) {
    return {0, Error::New(fmt::format("unexpected TLS record type {}", type))};
  }
  if (header[1] != 3 || header[2] != 3) return {0, Error::New("a TLS record of the wrong version")};
  const size_t len = GetU16(header.data() + 3);
  const size_t overhead = ExplicitLen() + tag_len_;
  // With a 16-byte tag, GCM accepts 24 to 16408 bytes and ChaCha20 16 to 16400. The lower bound
  // also keeps the length subtractions in Open from wrapping below zero.
  if (len < overhead || len > kMaxPlain + overhead) {
    return {0, Error::New(fmt::format("a TLS record of {} bytes, which no peer sends", len))};
  }
  return {kHeader + len, Error()};
}

RecordCipher::Opened RecordCipher::Open(std::span<const uint8_t> record, std::span<uint8_t> out) {
  const uint8_t type = record[0];
  const uint8_t* body = record.data() + kHeader;
  const size_t sealed_len = record.size() - kHeader - ExplicitLen();
  const size_t plain_len = sealed_len - tag_len_;
  uint8_t nonce[12], ad[13];
  Nonce(seq_, body, nonce);
  AdditionalData(seq_, type, plain_len, ad);
  size_t n = 0;
  if (!EVP_AEAD_CTX_open(ctx_.get(), out.data(), &n, out.size(), nonce, sizeof(nonce), body + ExplicitLen(),
                         sealed_len, ad, sizeof(ad))) {
    return {Kind::kFailed, 0, Error::New("a TLS record failed its authentication")};
  }
  seq_++;
  // Only an unbroken run of alerts can reach the limit; a data record in between, even an empty
  // one, restarts the count.
  if (type != kAlert) warnings_ = 0;
  switch (type) {
    case kApplicationData:
      return {Kind::kData, n, Error()};
    case kAlert:
      // Tested before the counter, so a close_notify ends the stream cleanly even after four
      // skipped warnings; a fifth other warning in a row falls through to the failure.
      if (n == 2 && out[0] == kWarning && out[1] == kCloseNotify) return {Kind::kEnd, 0, Error()};
      if (n == 2 && out[0] == kWarning && ++warnings_ <= kMaxWarnings) return {Kind::kData, 0, Error()};
      return {Kind::kFailed, 0, Error::New(fmt::format("the peer sent TLS alert {}", n == 2 ? out[1] : -1))};
    default:
      return {Kind::kFailed, 0, Error::New("the peer began a new TLS handshake, which is not supported")};
  }
}

Error RecordCipher::SealRecords(uint8_t type, std::span<const uint8_t> plain, ByteBuffer* wire) {
  const size_t overhead = kHeader + ExplicitLen() + tag_len_;
  size_t at = wire->size();
  // The division rounds up to the number of records. For GCM, 20000 bytes make two records (16384
  // and 3616) of 29 bytes overhead each, so the buffer grows by 20058; empty input adds nothing.
  wire->resize(at + plain.size() + (plain.size() + kMaxPlain - 1) / kMaxPlain * overhead);
  while (!plain.empty()) {
    const size_t n = std::min(plain.size(), kMaxPlain);
    uint8_t* h = wire->data() + at;
    h[0] = type;
    h[1] = 3;
    h[2] = 3;
    PutU16(h + 3, ExplicitLen() + n + tag_len_);
    uint8_t* body = h + kHeader;
    if (ExplicitLen() != 0) PutU64(body, seq_);  // the sequence number, as the library does
    uint8_t nonce[12], ad[13];
    Nonce(seq_, body, nonce);
    AdditionalData(seq_, type, n, ad);
    size_t sealed = 0;
    if (!EVP_AEAD_CTX_seal(ctx_.get(), body + ExplicitLen(), &sealed, n + tag_len_, nonce, sizeof(nonce),
                           plain.data(), n, ad, sizeof(ad))) {
      // Cuts off this record and the space reserved after it, but keeps the records already
      // sealed, whose sequence numbers are spent.
      wire->resize(h - wire->data());
      return Error::New("cannot seal a TLS record");
    }
    seq_++;
    at += overhead + n;
    plain = plain.subspan(n);
  }
  return Error();
}

}  // namespace tervane::pipe
