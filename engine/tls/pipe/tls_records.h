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
// Thread-safety: mu_ (a leaf lock) guards the session, so Open and Seal may
// be called from different threads; Feed and Open are the reader's, one
// thread at a time.
// Ownership: the SSL object is not owned and must outlive this; it owns the
// BIO, which holds a plain pointer back here, used only within calls made
// under mu_.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace tervane::pipe {

class TlsRecords {
 public:
  TlsRecords() = default;
  TlsRecords(const TlsRecords&) = delete;
  TlsRecords& operator=(const TlsRecords&) = delete;

  // Adopt takes over `ssl`'s transport; call once, with no I/O in flight.
  void Adopt(SSL* ssl) TV_EXCLUDES(mu_);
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
  // True when the session queued bytes of its own while opening (an alert,
  // the answer to a key update): the writer should Seal soon.
  bool HasOutput() TV_EXCLUDES(mu_);

  // Seal encrypts `plain` into records and appends them, after whatever the
  // session queued itself, to *wire.
  Error Seal(std::span<const uint8_t> plain, std::vector<uint8_t>* wire) TV_EXCLUDES(mu_);

 private:
  static BIO_METHOD* Method();
  static int BioRead(BIO* bio, char* out, int len);
  static int BioWrite(BIO* bio, const char* in, int len);
  static long BioCtrl(BIO* bio, int cmd, long larg, void* parg);

  SSL* ssl_ = nullptr;  // set by Adopt, before the first Open or Seal
  Mutex mu_;
  std::span<const uint8_t> in_ TV_GUARDED_BY(mu_);   // fed bytes not yet read by the session
  std::vector<uint8_t> carried_ TV_GUARDED_BY(mu_);  // what the old transport held
  std::vector<uint8_t> out_ TV_GUARDED_BY(mu_);      // records not yet handed out
};

}  // namespace tervane::pipe
