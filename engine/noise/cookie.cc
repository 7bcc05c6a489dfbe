/*
 * Ties handshake messages to the receiver's public key and, once a cookie has been exchanged, to
 * the address they come from. Both Init methods derive the same two keys from that public key, so
 * they must run before any other call. AddMacs stamps an outgoing message and CheckMAC1 recomputes
 * the first MAC. CreateReply seals a cookie made from the source address, ConsumeReply opens it,
 * and later AddMacs calls use it for MAC2, which CheckMAC2 verifies by rebuilding the cookie.
 * MacKeys runs the same checks on copied keys, without the lock.
 */
#include "engine/noise/cookie.h"

#include <openssl/rand.h>

#include <cstring>

#include "engine/noise/constants.h"

namespace tervane::device {

namespace {

// Takes exactly 8 bytes and never looks for a terminator, so s must point to at least 8 readable
// bytes.
std::span<const uint8_t> label(const char* s) {
  return {reinterpret_cast<const uint8_t*>(s), 8};
}

// Positions of the two MACs at the end of a serialized initiation/response.
struct MacPositions {
  size_t smac1, smac2;
};
// A 148-byte initiation gives 116 and 132, a 92-byte response 60 and 76. A len below 32 would wrap
// around, hence the length guarantee asked of callers.
MacPositions MacPositionsOf(size_t len) { return {len - 2 * kBlake2sSize128, len - kBlake2sSize128}; }

}  // namespace

Error CryptoRandBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), out.size()) != 1) {
    return Error::New("crypto/rand: failed to read random data");
  }
  return Error();
}

void CookieChecker::Init(const NoisePublicKey& pk) {
  WriterLock l(mu_);
  Blake2s256(mac1_.key, label(WGLabelMAC1), pk.b);
  Blake2s256(mac2_.encryptionKey, label(WGLabelCookie), pk.b);
  // Resetting the time is enough to retire the old secret, because both MAC2 checks test its age
  // before using it.
  mac2_.secretSet = WallClock::time_point{};
}

namespace {

bool Mac1Matches(const Hash32& key, std::span<const uint8_t> msg) {
  auto [smac1, smac2] = MacPositionsOf(msg.size());
  Mac16 mac1;
  Blake2s128Keyed(mac1, key, msg.subspan(0, smac1));
  return ConstantTimeEqual(mac1, msg.subspan(smac1, kBlake2sSize128));
}

bool Mac2Matches(const Mac16& cookie, std::span<const uint8_t> msg) {
  auto [smac1, smac2] = MacPositionsOf(msg.size());
  Mac16 mac2;
  // The hash runs up to smac2 and so covers MAC1 too: 132 bytes of an initiation, against 116 for
  // MAC1.
  Blake2s128Keyed(mac2, cookie, msg.subspan(0, smac2));
  return ConstantTimeEqual(mac2, msg.subspan(smac2, kBlake2sSize128));
}

}  // namespace

void MacKeys::Clear() {
  setZero(secret);
  secret_fresh = false;
}

bool MacKeys::CheckMAC1(std::span<const uint8_t> msg) const { return Mac1Matches(mac1_key, msg); }

bool MacKeys::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const {
  if (!secret_fresh) return false;
  // A zero MAC2 is what a sender without a cookie sends (and what a flood
  // sends): it fails without the two hashes. Only the received bytes are
  // looked at, so this says nothing about the MAC we expect.
  auto [smac1, smac2] = MacPositionsOf(msg.size());
  if (isZero(msg.subspan(smac2, kBlake2sSize128))) return false;
  Mac16 cookie;
  Blake2s128Keyed(cookie, secret, src);
  const bool ok = Mac2Matches(cookie, msg);
  setZero(cookie);
  return ok;
}

void CookieChecker::Snapshot(MacKeys* out) {
  ReaderLock l(mu_);
  out->mac1_key = mac1_.key;
  // A zero secretSet also lands here: a never-drawn secret is "too old".
  out->secret_fresh = timeNow() - mac2_.secretSet <= CookieRefreshTime;
  if (out->secret_fresh) {
    out->secret = mac2_.secret;
  } else {
    // A reused *out may still hold the secret of an earlier snapshot.
    setZero(out->secret);
  }
}

bool CookieChecker::CheckMAC1(std::span<const uint8_t> msg) {
  Hash32 key;
  {
    ReaderLock l(mu_);
    // The key is copied so that hashing the message does not hold up Init or a secret renewal.
    key = mac1_.key;
  }
  return Mac1Matches(key, msg);
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) {
  Mac16 cookie;
  {
    ReaderLock l(mu_);
    // A zero secretSet also lands here: a never-drawn secret is "too old".
    if (timeNow() - mac2_.secretSet > CookieRefreshTime) return false;
    // Derived under the lock, so the secret itself is not copied out; only the message hash runs
    // after release.
    Blake2s128Keyed(cookie, mac2_.secret, src);
  }
  const bool ok = Mac2Matches(cookie, msg);
  setZero(cookie);
  return ok;
}

Error CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t recv,
                                 std::span<const uint8_t> src, uint32_t type,
                                 MessageCookieReply* reply) {
  auto [smac1, smac2] = MacPositionsOf(msg.size());
  mu_.lock_shared();
  if (timeNow() - mac2_.secretSet > CookieRefreshTime) {
    // A shared lock cannot be upgraded in place, so it is dropped first, and the age is tested
    // again once the exclusive lock is held.
    mu_.unlock_shared();
    mu_.lock();
    // Another worker may have renewed it meanwhile; a second draw is
    // harmless but pointless.
    if (timeNow() - mac2_.secretSet > CookieRefreshTime) {
      if (Error err = rand_bytes(mac2_.secret)) {
        mu_.unlock();
        return err;
      }
      // Set only after a successful draw, so that after a failure the next call tries again.
      mac2_.secretSet = timeNow();
    }
    mu_.unlock();
    mu_.lock_shared();
  }
  Mac16 cookie;
  // The cookie depends only on the secret and src, so nothing is stored per sender and CheckMAC2
  // can recompute it.
  Blake2s128Keyed(cookie, mac2_.secret, src);
  reply->Type = type;
  reply->Receiver = recv;
  if (Error err = rand_bytes(reply->Nonce)) {
    mu_.unlock_shared();
    setZero(cookie);
    return err;
  }
  // The message's MAC1 is bound in as associated data: the reply opens only for a generator whose
  // last MAC1 is the same.
  bool ok = XaeadSeal(reply->Cookie, mac2_.encryptionKey, reply->Nonce, cookie,
                      msg.subspan(smac1, kBlake2sSize128));
  mu_.unlock_shared();
  setZero(cookie);
  if (!ok) return Error::New("failed to seal cookie");
  return Error();
}

void CookieGenerator::Init(const NoisePublicKey& pk) {
  WriterLock l(mu_);
  Blake2s256(mac1_.key, label(WGLabelMAC1), pk.b);
  Blake2s256(mac2_.encryptionKey, label(WGLabelCookie), pk.b);
  mac2_.cookieSet = WallClock::time_point{};
}

void CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  auto [smac1, smac2] = MacPositionsOf(msg.size());
  WriterLock l(mu_);
  Mac16 mac1;
  Blake2s128Keyed(mac1, mac1_.key, msg.subspan(0, smac1));
  // MAC1 must be in place before MAC2 is computed, since MAC2 covers it.
  std::memcpy(msg.data() + smac1, mac1.data(), mac1.size());
  mac2_.lastMAC1 = mac1;
  mac2_.hasLastMAC1 = true;
  // Without a fresh cookie the MAC2 bytes stay as the caller left them. lastMAC1 is already
  // recorded, so a reply to this message can still be consumed.
  if (timeNow() - mac2_.cookieSet > CookieRefreshTime) return;
  Mac16 mac2;
  Blake2s128Keyed(mac2, mac2_.cookie, msg.subspan(0, smac2));
  std::memcpy(msg.data() + smac2, mac2.data(), mac2.size());
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& reply) {
  WriterLock l(mu_);
  if (!mac2_.hasLastMAC1) return false;
  Mac16 cookie;
  // Opens into a local, so a rejected reply leaves the cookie already held and its time untouched.
  if (!XaeadOpen(cookie, mac2_.encryptionKey, reply.Nonce, reply.Cookie, mac2_.lastMAC1)) {
    return false;
  }
  mac2_.cookieSet = timeNow();
  mac2_.cookie = cookie;
  setZero(cookie);
  return true;
}

}  // namespace tervane::device
