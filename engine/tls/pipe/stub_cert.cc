/*
 * Builds a self-signed certificate and its private key in memory and returns both as PEM text. The
 * certificate is filled in field by field and signed once complete, then certificate and key are
 * encoded through memory BIOs. Any step that reports failure returns an empty pair with the
 * library's error text. No state is kept between calls, so each call makes a new key and serial.
 */
#include "engine/tls/pipe/stub_cert.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tervane::pipe {
namespace {

// Reports the oldest error in the thread's queue, then empties the queue so that later calls do
// not find leftovers.
Error SslError(const char* what) {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return Errorf("{}: {}", what, buf);
}

// Subject and issuer are both `cert`, as it is self-signed. X509_add_ext stores a copy, so `ext`
// is still ours to free.
bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  bssl::UniquePtr<X509_EXTENSION> ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Copies the bytes out, since the memory belongs to the BIO and goes with it.
std::string BioString(BIO* bio) {
  const uint8_t* data;
  size_t len;
  BIO_mem_contents(bio, &data, &len);
  return std::string(reinterpret_cast<const char*>(data), len);
}

}  // namespace

std::pair<TLSCertificate, Error> createStubCertificate(const std::string& name) {
  bssl::UniquePtr<RSA> rsa(RSA_new());
  bssl::UniquePtr<BIGNUM> e(BN_new());
  if (!rsa || !e || !BN_set_word(e.get(), RSA_F4) || !RSA_generate_key_ex(rsa.get(), 2048, e.get(), nullptr)) {
    return {{}, SslError("failed to generate RSA key")};
  }
  bssl::UniquePtr<EVP_PKEY> pkey(EVP_PKEY_new());
  // set1 takes its own reference, so `rsa` stays usable for the key's PEM below.
  if (!pkey || !EVP_PKEY_set1_RSA(pkey.get(), rsa.get())) return {{}, SslError("failed to wrap RSA key")};

  bssl::UniquePtr<X509> cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3)) return {{}, SslError("failed to create certificate")};

  uint8_t serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  // The bytes are read as an unsigned number, so the serial is never negative: a first byte of
  // 0x80 encodes with a zero byte before it, 17 bytes in all.
  bssl::UniquePtr<BIGNUM> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  bssl::UniquePtr<ASN1_INTEGER> serial_asn1(serial ? BN_to_ASN1_INTEGER(serial.get(), nullptr) : nullptr);
  if (!serial_asn1 || !X509_set_serialNumber(cert.get(), serial_asn1.get())) {
    return {{}, SslError("failed to set serial number")};
  }
  const time_t now = time(nullptr);
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + kStubCertificateValiditySeconds)) {
    return {{}, SslError("failed to set validity")};
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // Fails if the name is not valid UTF-8 or exceeds the library's 64-character limit for O.
  if (!X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const uint8_t*>(name.data()),
                                  name.size(), -1, 0) ||
      !X509_set_issuer_name(cert.get(), subject)) {
    return {{}, SslError("failed to set subject")};
  }
  // The DNS name is built directly rather than through a config string, so
  // no character of the name can be read as syntax.
  bssl::UniquePtr<GENERAL_NAMES> sans(sk_GENERAL_NAME_new_null());
  GENERAL_NAME* dns = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!sans || !dns || !ia5 || !ASN1_STRING_set(ia5, name.data(), name.size())) {
    // Neither object has an owner yet, so both are freed by hand; null is accepted.
    GENERAL_NAME_free(dns);
    ASN1_IA5STRING_free(ia5);
    return {{}, SslError("failed to build subject alternative name")};
  }
  // `dns` takes over `ia5`, and the push hands `dns` to `sans`.
  GENERAL_NAME_set0_value(dns, GEN_DNS, ia5);
  sk_GENERAL_NAME_push(sans.get(), dns);
  if (!X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT) ||
      !AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign") ||
      !AddExt(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE")) {
    return {{}, SslError("failed to add extensions")};
  }
  // The signature covers all fields above, so any change must come before it.
  if (!X509_set_pubkey(cert.get(), pkey.get()) || !X509_sign(cert.get(), pkey.get(), EVP_sha256())) {
    return {{}, SslError("failed to sign certificate")};
  }
  bssl::UniquePtr<BIO> cert_bio(BIO_new(BIO_s_mem()));
  bssl::UniquePtr<BIO> key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || !PEM_write_bio_X509(cert_bio.get(), cert.get()) ||
      !PEM_write_bio_RSAPrivateKey(key_bio.get(), rsa.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return {{}, SslError("failed to encode certificate")};
  }
  return {TLSCertificate{BioString(cert_bio.get()), BioString(key_bio.get())}, Error()};
}

}  // namespace tervane::pipe
