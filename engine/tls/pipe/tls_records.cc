#include "engine/tls/pipe/tls_records.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>

namespace tervane::pipe {

namespace {

std::string LastSslError() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
  return buf;
}

}  // namespace

BIO_METHOD* TlsRecords::Method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls records");
    BIO_meth_set_read(m, &TlsRecords::BioRead);
    BIO_meth_set_write(m, &TlsRecords::BioWrite);
    BIO_meth_set_ctrl(m, &TlsRecords::BioCtrl);
    return m;
  }();
  return method;
}

// The BIO callbacks run inside the session's calls, which hold mu_; the
// analysis cannot follow the lock through the session.
int TlsRecords::BioRead(BIO* bio, char* out, int len) TV_NO_THREAD_SAFETY_ANALYSIS {
  auto* self = static_cast<TlsRecords*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (self->in_.empty()) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const size_t n = std::min(self->in_.size(), static_cast<size_t>(len));
  std::memcpy(out, self->in_.data(), n);
  self->in_ = self->in_.subspan(n);
  return static_cast<int>(n);
}

int TlsRecords::BioWrite(BIO* bio, const char* in, int len) TV_NO_THREAD_SAFETY_ANALYSIS {
  auto* self = static_cast<TlsRecords*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  self->out_.insert(self->out_.end(), reinterpret_cast<const uint8_t*>(in),
                    reinterpret_cast<const uint8_t*>(in) + len);
  return len;
}

long TlsRecords::BioCtrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;  // writes are complete as they return
}

void TlsRecords::Adopt(SSL* ssl) {
  MutexLock l(mu_);
  // What the handshake's transport received beyond what the session read.
  BIO* old = SSL_get_rbio(ssl);
  uint8_t buf[4096];
  for (int n; old && (n = BIO_read(old, buf, sizeof(buf))) > 0;) carried_.insert(carried_.end(), buf, buf + n);
  in_ = carried_;
  BIO* bio = BIO_new(Method());
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);  // frees the old transport; one reference serves both directions
  // Every Seal writes all it is given.
  SSL_clear_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
  ssl_ = ssl;
}

void TlsRecords::Feed(std::span<const uint8_t> wire) {
  MutexLock l(mu_);
  if (in_.empty()) {
    in_ = wire;
    return;
  }
  // Not all was read yet: keep both, in order, in a buffer of our own.
  std::vector<uint8_t> both(in_.begin(), in_.end());
  both.insert(both.end(), wire.begin(), wire.end());
  carried_ = std::move(both);
  in_ = carried_;
}

TlsRecords::Opened TlsRecords::Open(std::span<uint8_t> out) {
  MutexLock l(mu_);
  ERR_clear_error();
  const int r = SSL_read(ssl_, out.data(), static_cast<int>(std::min(out.size(), size_t{INT_MAX})));
  if (r > 0) return {Status::kData, static_cast<size_t>(r), Error()};
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
      if (in_.empty() && !carried_.empty()) std::vector<uint8_t>().swap(carried_);
      return {Status::kNeedMore, 0, Error()};
    case SSL_ERROR_ZERO_RETURN:
      return {Status::kEnd, 0, Error()};
    default:
      return {Status::kFailed, 0, Error::New(LastSslError())};
  }
}

bool TlsRecords::HasOutput() {
  MutexLock l(mu_);
  return !out_.empty();
}

Error TlsRecords::Seal(std::span<const uint8_t> plain, std::vector<uint8_t>* wire) {
  MutexLock l(mu_);
  while (!plain.empty()) {
    ERR_clear_error();
    const int r = SSL_write(ssl_, plain.data(), static_cast<int>(std::min(plain.size(), size_t{INT_MAX / 2})));
    if (r <= 0) return Error::New(LastSslError());
    plain = plain.subspan(static_cast<size_t>(r));
  }
  if (wire->empty()) {
    std::swap(*wire, out_);  // no copy for the common case: the wire had been sent
  } else {
    wire->insert(wire->end(), out_.begin(), out_.end());
  }
  out_.clear();
  return Error();
}

}  // namespace tervane::pipe
