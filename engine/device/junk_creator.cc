/*
 * Produces random filler bytes and packets from a ChaCha8 generator that replaces its own key. A
 * seed from OpenSSL's RAND_bytes keys the generator, refill turns the key into a buffer of output
 * plus the next key, and Read hands that buffer out, refilling as it runs dry. junkCreator draws
 * packet sizes and contents from this one stream, so each draw is made under mu_.
 */
#include "engine/device/junk_creator.h"

#include <openssl/mem.h>
#include <openssl/rand.h>

#include <cstring>

#include "engine/noise/constants.h"

namespace tervane::device {

namespace {

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// n must stay within 1 to 31: a shift by 32 would be undefined. The callers pass 16, 12, 8 and 7.
inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline void QuarterRound(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d ^= a; d = rotl(d, 16);
  c += d; b ^= c; b = rotl(b, 12);
  a += b; d ^= a; d = rotl(d, 8);
  c += d; b ^= c; b = rotl(b, 7);
}

inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One ChaCha8 block with the generator's adjustment: only the key words are
// added back; constants, counter and the zero nonce are not.
void block(const std::array<uint32_t, 8>& key, uint32_t counter, uint32_t out[16]) {
  uint32_t x[16] = {kSigma[0], kSigma[1], kSigma[2], kSigma[3], key[0], key[1], key[2], key[3],
                    key[4],    key[5],    key[6],    key[7],    counter, 0,     0,      0};
  // Each pass is a column round and a diagonal round, so four passes make the eight rounds.
  for (int i = 0; i < 4; i++) {
    QuarterRound(x[0], x[4], x[8], x[12]);
    QuarterRound(x[1], x[5], x[9], x[13]);
    QuarterRound(x[2], x[6], x[10], x[14]);
    QuarterRound(x[3], x[7], x[11], x[15]);
    QuarterRound(x[0], x[5], x[10], x[15]);
    QuarterRound(x[1], x[6], x[11], x[12]);
    QuarterRound(x[2], x[7], x[8], x[13]);
    QuarterRound(x[3], x[4], x[9], x[14]);
  }
  for (int w = 0; w < 8; w++) x[4 + w] += key[w];
  std::memcpy(out, x, sizeof(x));
}

// A refill makes 16 blocks of 64 bytes, 1024 in all; less the 32 kept for the next key, 992
// remain.
constexpr size_t kOutputPerIteration = 992;

}  // namespace

ChaCha8Rand::ChaCha8Rand(std::span<const uint8_t, 32> seed) {
  for (int i = 0; i < 8; i++) key_[i] = LoadLE32(seed.data() + 4 * i);
  refill();
}

ChaCha8Rand::~ChaCha8Rand() {
  OPENSSL_cleanse(key_.data(), sizeof(key_));
  OPENSSL_cleanse(buf_.data(), buf_.size());
}

void ChaCha8Rand::refill() {
  // Sixteen blocks, interleaved four at a time: for each group of four
  // blocks, word w of each block in turn.
  uint32_t blocks[16][16];
  // The counter restarts at 0 on each refill; the blocks still differ from the last ones because
  // the key has changed.
  for (uint32_t b = 0; b < 16; b++) block(key_, b, blocks[b]);
  uint8_t* p = buf_.data();
  for (int g = 0; g < 16; g += 4) {
    for (int w = 0; w < 16; w++) {
      for (int k = 0; k < 4; k++) {
        // Word w of block g + k lands at byte 64g + 16w + 4k. The last 32 bytes are thus words 14
        // and 15 of blocks 12 to 15 (768 + 224 = 992).
        StoreLE32(p, blocks[g + k][w]);
        p += 4;
      }
    }
  }
  OPENSSL_cleanse(blocks, sizeof(blocks));
  // The last 32 bytes key the next iteration and are never handed out.
  for (int i = 0; i < 8; i++) key_[i] = LoadLE32(buf_.data() + kOutputPerIteration + 4 * i);
  OPENSSL_cleanse(buf_.data() + kOutputPerIteration, buf_.size() - kOutputPerIteration);
  pos_ = 0;
}

// A request may span refills: at pos_ 990, ten bytes take the last 2, refill, then take 8 from the
// new buffer.
void ChaCha8Rand::Read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (pos_ == kOutputPerIteration) refill();
    size_t n = std::min(out.size() - done, kOutputPerIteration - pos_);
    std::memcpy(out.data() + done, buf_.data() + pos_, n);
    pos_ += n;
    done += n;
  }
}

uint64_t ChaCha8Rand::Uint64() {
  uint8_t b[8];
  Read(b);
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | b[i];
  return v;
}

junkCreator::junkCreator(const aSecCfgType* cfg, std::span<const uint8_t, 32> seed)
    : cfg_(cfg), cha8Rand_(seed) {}

// On failure *out is left untouched. cfg is kept by pointer and read again on later calls, so it
// must outlive the creator.
Error junkCreator::NewJunkCreator(const aSecCfgType* cfg, std::unique_ptr<junkCreator>* out) {
  uint8_t seed[32];
  if (RAND_bytes(seed, sizeof(seed)) != 1) {
    return Error::New("failed to read random seed");
  }
  *out = std::make_unique<junkCreator>(cfg, seed);
  OPENSSL_cleanse(seed, sizeof(seed));
  return Error();
}

int64_t junkCreator::randomPacketSizeLocked() {
  const int64_t min = cfg_->junkPacketMinSize;
  const int64_t max = cfg_->junkPacketMaxSize;
  const uint64_t span = uint64_t(max) - uint64_t(min);
  // The settings checks keep min < max; an empty range would divide by zero.
  if (span == 0) return min;
  // min can be drawn, max cannot: with 40 and 70 the span is 30, and a draw of 65 gives 40 + 5 =
  // 45.
  return min + int64_t(cha8Rand_.Uint64() % span);
}

int64_t junkCreator::randomPacketSize() {
  MutexLock l(mu_);
  return randomPacketSizeLocked();
}

Error junkCreator::createJunkPackets(std::vector<std::vector<uint8_t>>* out) {
  out->clear();
  const int64_t count = cfg_->junkPacketCount;
  if (count <= 0) return Error();
  // Held for the whole set, hence the Locked size helper in the loop.
  MutexLock l(mu_);
  out->reserve(size_t(count));
  for (int64_t i = 0; i < count; i++) {
    int64_t size = randomPacketSizeLocked();
    if (size < 0 || size >= int64_t(MaxSegmentSize)) {
      // One bad size discards the packets already built, so the caller gets the full set or none.
      out->clear();
      return Errorf("Failed to create junk packet: {}",
                    fmt::format("invalid junk packet size {}", size));
    }
    std::vector<uint8_t> pkt(static_cast<size_t>(size));
    cha8Rand_.Read(pkt);
    out->push_back(std::move(pkt));
  }
  return Error();
}

Error junkCreator::appendJunk(std::vector<uint8_t>* writer, int64_t size) {
  // Checked before the resize, so a refused size leaves writer as it was; zero is accepted and
  // adds nothing.
  if (size < 0 || size >= int64_t(MaxSegmentSize)) {
    return Errorf("failed to create header junk: {}", fmt::format("invalid junk size {}", size));
  }
  size_t old = writer->size();
  writer->resize(old + size_t(size));
  MutexLock l(mu_);
  cha8Rand_.Read(std::span<uint8_t>(writer->data() + old, size_t(size)));
  return Error();
}

void junkCreator::fill(std::span<uint8_t> out) {
  MutexLock l(mu_);
  cha8Rand_.Read(out);
}

}  // namespace tervane::device
