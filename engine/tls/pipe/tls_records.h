// TlsRecords carries an established TLS session's records through memory
// buffers of the caller's, in place of the TLS stream's own transport: the
// reader feeds the ciphertext it received and opens the records in it; the
// writer seals a whole batch of plaintext into records and writes them with
// one system call of its own. (The stream's transport writes one record per
// system call.)
//
// After the handshake (run elsewhere on the same SSL object), Adopt replaces
// the session's transport by a BIO of this class: reads come from the bytes
// last fed, writes are appended to an output buffer that Seal hands out.
// Bytes the old transport had received but the session had not yet read are
// carried over, so nothing read ahead of the handshake's end is lost.
//
// Each direction is then taken over by a RecordCipher where the session
// allows it (TLS 1.2 with an AEAD suite, which is what the pipe's client
// offers), at the first record boundary: records are opened straight from
// the fed bytes into the caller's room, and sealed straight into the wire.
// Otherwise the library does it, through the BIO.
//
// Thread-safety: mu_ (a leaf lock) guards the session and both directions,
// so Open and Seal may be called from different threads; Feed and Open are
// the reader's, one thread at a time. (The relay opens on its loop and
// seals there too, except for the few records a sender writes itself on an
// idle connection.)
// Ownership: the SSL object is not owned and must outlive this; it owns the
// BIO, which holds a plain pointer back here, used only within calls made
// under mu_.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "engine/tls/pipe/record_cipher.h"

namespace tervane::pipe {

class TlsRecords {
 public:
  TlsRecords() = default;
  TlsRecords(const TlsRecords&) = delete;
  TlsRecords& operator=(const TlsRecords&) = delete;

  // Adopt takes over `ssl`'s transport; call once, with no I/O in flight.
  // With `direct` false the library seals and opens every record (tests
  // and benchmarks compare the two).
  void Adopt(SSL* ssl, bool direct = true) TV_EXCLUDES(mu_);
  bool adopted() const { return ssl_ != nullptr; }

  // Feed gives the reader's next received bytes. They must stay valid until
  // Open has returned kNeedMore (which means it has taken them all).
  void Feed(std::span<const uint8_t> wire) TV_EXCLUDES(mu_);

  enum class Status { kData, kNeedMore, kEnd, kFailed };
  struct Opened {
    Status status;
    size_t n = 0;  // plaintext bytes written, with kData
    Error err;     // with kFailed
  };
  // Open decrypts at most one record into `out` (give it room for a
  // record: 16 KiB). kEnd: the peer closed the session (close_notify).
  Opened Open(std::span<uint8_t> out) TV_EXCLUDES(mu_);
  // Release gives back the room of a record split across reads once it is
  // opened; the reader's, for a quiet connection.
  void Release() TV_EXCLUDES(mu_);
  // True when the session queued bytes of its own while opening (an alert,
  // the answer to a key update): the writer should Seal soon.
  bool HasOutput() TV_EXCLUDES(mu_);

  // Seal encrypts `plain` into records and appends them, after whatever the
  // session queued itself, to *wire.
  Error Seal(std::span<const uint8_t> plain, ByteBuffer* wire) TV_EXCLUDES(mu_);

  // Whether each direction is sealed or opened here rather than by the
  // library (for tests).
  bool DirectReading() TV_EXCLUDES(mu_);
  bool DirectWriting() TV_EXCLUDES(mu_);

 private:
  Opened OpenWithLibrary(std::span<uint8_t> out) TV_REQUIRES(mu_);
  Opened OpenDirect(std::span<uint8_t> out) TV_REQUIRES(mu_);
  // The status for `in_` taken whole: what is left of a record is kept.
  Opened NeedMore() TV_REQUIRES(mu_);
  // CompletePartial moves bytes from in_ to partial_ until it holds a whole
  // record (true) or in_ is empty (false); a header no peer sends is *err.
  bool CompletePartial(Error* err) TV_REQUIRES(mu_);
  // The takeovers: each direction at a record boundary of the library's.
  void TakeOverReading() TV_REQUIRES(mu_);
  void TakeOverWriting() TV_REQUIRES(mu_);

  static BIO_METHOD* Method();
  static int BioRead(BIO* bio, char* out, int len);
  static int BioWrite(BIO* bio, const char* in, int len);
  static long BioCtrl(BIO* bio, int cmd, long larg, void* parg);

  SSL* ssl_ = nullptr;  // set by Adopt, before the first Open or Seal
  Mutex mu_;
  bool direct_ TV_GUARDED_BY(mu_) = false;           // the directions may still be taken over
  std::optional<RecordCipher> opener_ TV_GUARDED_BY(mu_);
  std::optional<RecordCipher> sealer_ TV_GUARDED_BY(mu_);
  std::span<const uint8_t> in_ TV_GUARDED_BY(mu_);   // fed bytes not yet read
  std::vector<uint8_t> carried_ TV_GUARDED_BY(mu_);  // what the old transport held
  std::vector<uint8_t> partial_ TV_GUARDED_BY(mu_);  // the start of a record the next feed ends
  ByteBuffer out_ TV_GUARDED_BY(mu_);                // records not yet handed out
};

}  // namespace tervane::pipe
