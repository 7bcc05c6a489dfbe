// A TLS 1.2 client and server session joined in memory, handshaken and
// handed to a TlsRecords each, for the record layer's tests and
// benchmarks. Test support only; not part of the library.
#pragma once

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "engine/tls/pipe/stub_cert.h"
#include "engine/tls/pipe/tls_records.h"

namespace tervane::pipe::testing {

class TlsPair {
 public:
  // `suite`: an OpenSSL cipher name; `direct_*`: whether each side's
  // TlsRecords may take the records over from the library; `early`: what
  // the client's session sends through its old transport before the
  // TlsRecords take over, so the server's has it to carry over.
  TlsPair(const std::string& suite, bool direct_client, bool direct_server, const std::string& early = "") {
    static const TLSCertificate cert = createStubCertificate("pair.test").first;
    sctx_.reset(SSL_CTX_new(TLS_method()));
    cctx_.reset(SSL_CTX_new(TLS_method()));
    bssl::UniquePtr<BIO> cb(BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size())));
    bssl::UniquePtr<BIO> kb(BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size())));
    bssl::UniquePtr<X509> x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    bssl::UniquePtr<EVP_PKEY> k(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    SSL_CTX_use_certificate(sctx_.get(), x.get());
    SSL_CTX_use_PrivateKey(sctx_.get(), k.get());
    SSL_CTX_set_max_proto_version(cctx_.get(), TLS1_2_VERSION);
    ok_ = SSL_CTX_set_strict_cipher_list(cctx_.get(), suite.c_str()) == 1;
    client_.reset(SSL_new(cctx_.get()));
    server_.reset(SSL_new(sctx_.get()));
    SSL_set_connect_state(client_.get());
    SSL_set_accept_state(server_.get());
    SSL_set_bio(client_.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_bio(server_.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    // Shuttle the handshake's flights until both ends are done.
    for (int i = 0; i < 20 && ok_; i++) {
      const int c = SSL_do_handshake(client_.get());
      Move(client_.get(), server_.get());
      const int s = SSL_do_handshake(server_.get());
      Move(server_.get(), client_.get());
      if (c == 1 && s == 1) break;
    }
    ok_ = ok_ && SSL_is_init_finished(client_.get()) && SSL_is_init_finished(server_.get());
    if (!ok_) return;
    if (!early.empty()) {
      SSL_write(client_.get(), early.data(), static_cast<int>(early.size()));
      Move(client_.get(), server_.get());
    }
    client_records.Adopt(client_.get(), direct_client);
    server_records.Adopt(server_.get(), direct_server);
  }

  bool ok() const { return ok_; }
  SSL* client() { return client_.get(); }

  TlsRecords client_records;
  TlsRecords server_records;

 private:
  // Move hands what `from` wrote to `to`'s read side.
  static void Move(SSL* from, SSL* to) {
    char buf[16384];
    for (int n; (n = BIO_read(SSL_get_wbio(from), buf, sizeof(buf))) > 0;) BIO_write(SSL_get_rbio(to), buf, n);
  }

  bssl::UniquePtr<SSL_CTX> sctx_, cctx_;
  bssl::UniquePtr<SSL> client_, server_;
  bool ok_ = false;
};

// OpenAll feeds `wire` to `r` in pieces of `piece` bytes (0: whole) and
// returns the plaintext of every record it opens; *last is the status that
// ended the opening of the last piece.
inline std::vector<uint8_t> OpenAll(TlsRecords& r, std::span<const uint8_t> wire, size_t piece,
                                    TlsRecords::Status* last) {
  std::vector<uint8_t> plain;
  std::vector<uint8_t> room(16384 + 256);
  *last = TlsRecords::Status::kNeedMore;
  for (size_t off = 0; off < wire.size();) {
    const size_t n = piece == 0 ? wire.size() : std::min(piece, wire.size() - off);
    r.Feed(wire.subspan(off, n));
    off += n;
    for (;;) {
      const TlsRecords::Opened o = r.Open(room);
      *last = o.status;
      if (o.status != TlsRecords::Status::kData) break;
      plain.insert(plain.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(o.n));
    }
    if (*last != TlsRecords::Status::kNeedMore) break;
  }
  return plain;
}

}  // namespace tervane::pipe::testing
