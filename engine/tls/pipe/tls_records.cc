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
  Append(self->out_, std::span(reinterpret_cast<const uint8_t*>(in), static_cast<size_t>(len)));
  return len;
}

long TlsRecords::BioCtrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;  // writes are complete as they return
}

void TlsRecords::Adopt(SSL* ssl, bool direct) {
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
  direct_ = direct;
  TakeOverReading();
  TakeOverWriting();
}

void TlsRecords::TakeOverReading() {
  // The library's read buffer must be empty: what follows in in_ is then a
  // record's first byte, and nothing is left behind in the session.
  if (!direct_ || opener_ || SSL_has_pending(ssl_)) return;
  opener_ = RecordCipher::For(ssl_, RecordCipher::Direction::kRead);
  if (!opener_) direct_ = false;  // a suite the library alone handles
}

void TlsRecords::TakeOverWriting() {
  // What the library queued goes first, from its own sealing.
  if (!direct_ || sealer_ || !out_.empty()) return;
  sealer_ = RecordCipher::For(ssl_, RecordCipher::Direction::kWrite);
  if (!sealer_) direct_ = false;
}

bool TlsRecords::DirectReading() {
  MutexLock l(mu_);
  return opener_.has_value();
}

bool TlsRecords::DirectWriting() {
  MutexLock l(mu_);
  return sealer_.has_value();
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
  if (opener_) return OpenDirect(out);
  const Opened o = OpenWithLibrary(out);
  if (o.status == Status::kData) TakeOverReading();
  return o;
}

TlsRecords::Opened TlsRecords::OpenWithLibrary(std::span<uint8_t> out) {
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

TlsRecords::Opened TlsRecords::NeedMore() {
  partial_.insert(partial_.end(), in_.begin(), in_.end());
  in_ = {};
  if (!carried_.empty()) std::vector<uint8_t>().swap(carried_);
  return {Status::kNeedMore, 0, Error()};
}

bool TlsRecords::CompletePartial(Error* err) {
  size_t want = RecordCipher::kHeader;
  for (;;) {
    if (partial_.size() >= RecordCipher::kHeader) {
      auto [size, e] = opener_->RecordSize(std::span(partial_).first(RecordCipher::kHeader));
      if (e) {
        *err = e;
        return false;
      }
      want = size;
    }
    if (partial_.size() >= want) return true;
    const size_t take = std::min(want - partial_.size(), in_.size());
    if (take == 0) return false;
    partial_.insert(partial_.end(), in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(take));
    in_ = in_.subspan(take);
  }
}

TlsRecords::Opened TlsRecords::OpenDirect(std::span<uint8_t> out) {
  std::span<const uint8_t> record;
  if (!partial_.empty()) {
    Error err;
    if (!CompletePartial(&err)) return err ? Opened{Status::kFailed, 0, err} : NeedMore();
    record = partial_;
  } else {
    if (in_.size() < RecordCipher::kHeader) return NeedMore();
    auto [size, err] = opener_->RecordSize(in_.first(RecordCipher::kHeader));
    if (err) return {Status::kFailed, 0, err};
    if (in_.size() < size) return NeedMore();
    record = in_.first(size);
    in_ = in_.subspan(size);
  }
  const RecordCipher::Opened o = opener_->Open(record, out);
  if (record.data() == partial_.data()) partial_.clear();
  switch (o.kind) {
    case RecordCipher::Kind::kData:
      return {Status::kData, o.n, Error()};
    case RecordCipher::Kind::kEnd:
      return {Status::kEnd, 0, Error()};
    case RecordCipher::Kind::kFailed:
      break;
  }
  return {Status::kFailed, 0, o.err};
}

void TlsRecords::Release() {
  MutexLock l(mu_);
  if (partial_.empty()) std::vector<uint8_t>().swap(partial_);
}

bool TlsRecords::HasOutput() {
  MutexLock l(mu_);
  return !out_.empty();
}

Error TlsRecords::Seal(std::span<const uint8_t> plain, ByteBuffer* wire) {
  MutexLock l(mu_);
  TakeOverWriting();
  if (sealer_) {
    // What the library wrote after we took its writing over goes nowhere:
    // only a failing read writes (its alert), and with a stale sequence
    // number the peer could not open it. The reader ends the connection.
    out_.clear();
    return sealer_->Seal(plain, wire);
  }
  while (!plain.empty()) {
    ERR_clear_error();
    const int r = SSL_write(ssl_, plain.data(), static_cast<int>(std::min(plain.size(), size_t{INT_MAX / 2})));
    if (r <= 0) return Error::New(LastSslError());
    plain = plain.subspan(static_cast<size_t>(r));
  }
  if (wire->empty()) {
    std::swap(*wire, out_);  // no copy for the common case: the wire had been sent
  } else {
    Append(*wire, out_);
  }
  out_.clear();
  return Error();
}

}  // namespace tervane::pipe
