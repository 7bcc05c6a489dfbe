// RecordCipher: one direction of an established TLS 1.2 session whose suite
// is an AEAD (AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305), sealed or
// opened with the session's own keys in one pass between the caller's
// buffers. The library's record layer copies every record twice on the way
// in (into its buffer, then out of it) and once on the way out; this is
// where the relay's bulk data goes, so it skips them. The records are the
// library's to the byte: same header, explicit nonce (the sequence number,
// for GCM), additional data and tag, so the peer cannot tell the
// difference.
//
// It takes over a direction only at a record boundary, from the library's
// own state (key block and next sequence number), and leaves everything
// else (handshake, alerts on the way out) to the library.
//
// Thread-safety: none; one thread at a time per object. The two directions
// of a session are two objects and may run on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <openssl/aead.h>
#include <openssl/ssl.h>

#include "base/byte_buffer.h"
#include "base/error.h"

namespace tervane::pipe {

class RecordCipher {
 public:
  enum class Direction { kRead, kWrite };
  static constexpr size_t kHeader = 5;
  static constexpr size_t kMaxPlain = 16384;

  // For takes `ssl`'s keys and next sequence number for one direction;
  // nullopt when the session is not one it handles (not TLS 1.2, or a
  // suite that is no AEAD). Call it where the library's state is at a
  // record boundary in that direction.
  static std::optional<RecordCipher> For(const SSL* ssl, Direction dir);

  // RecordSize: the whole size of the record whose header starts `wire`
  // (at least kHeader bytes), or an error when the header is not one this
  // session may send (version, length). Decided before the body is read.
  std::pair<size_t, Error> RecordSize(std::span<const uint8_t> header) const;

  enum class Kind { kData, kEnd, kFailed };
  struct Opened {
    Kind kind;
    size_t n = 0;  // plaintext bytes written, with kData
    Error err;     // with kFailed
  };
  // Open authenticates and decrypts one whole record (RecordSize bytes)
  // into `out` (room for kMaxPlain). As with the library, a warning alert
  // other than close_notify is skipped (kData of no bytes), up to
  // kMaxWarnings in a row; a fatal alert, a handshake (renegotiation) or
  // a record that fails its tag is kFailed.
  static constexpr int kMaxWarnings = 4;
  Opened Open(std::span<const uint8_t> record, std::span<uint8_t> out);

  // Seal appends `plain` to *wire as application-data records of at most
  // kMaxPlain bytes each. It fails only on a broken key.
  Error Seal(std::span<const uint8_t> plain, ByteBuffer* wire) { return SealRecords(kApplicationData, plain, wire); }
  // SealRecords is Seal for records of any type (tests send alerts).
  static constexpr uint8_t kAlert = 21;
  static constexpr uint8_t kApplicationData = 23;
  Error SealRecords(uint8_t type, std::span<const uint8_t> plain, ByteBuffer* wire);

  RecordCipher(RecordCipher&&) = default;
  RecordCipher& operator=(RecordCipher&&) = default;

 private:
  RecordCipher() = default;
  // The nonce of the record with sequence number `seq` (and, for GCM, the
  // explicit part it carries).
  void Nonce(uint64_t seq, const uint8_t* explicit_part, uint8_t out[12]) const;
  size_t ExplicitLen() const { return fixed_iv_len_ == 4 ? 8 : 0; }

  bssl::UniquePtr<EVP_AEAD_CTX> ctx_;
  uint8_t fixed_iv_[12] = {};
  size_t fixed_iv_len_ = 0;  // 4: GCM (salt plus explicit nonce); 12: ChaCha20 (XOR)
  size_t tag_len_ = 0;
  uint64_t seq_ = 0;
  int warnings_ = 0;  // warning alerts skipped since the last other record
};

}  // namespace tervane::pipe
