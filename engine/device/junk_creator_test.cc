/*
 * Checks the generator against a stored vector file, then the junk creator built on it: packet
 * counts, length bounds, appending and seeding. Most creator tests share one fixed seed, so their
 * results repeat from run to run; the last one draws its seeds from the system's random source.
 * The creator keeps a pointer to its settings, which lets a test change them between calls without
 * building a new creator.
 */
#include "engine/device/junk_creator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace tervane::device {
namespace {

struct Vectors {
  std::vector<uint8_t> seed;
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> words;
};

// A bracketed line selects the target for the lines after it. A file that cannot be opened gives
// empty vectors, which the size checks in the test catch before a 32-byte span is made from the
// seed.
Vectors LoadVectors() {
  std::ifstream in(TERVANE_SOURCE_DIR "/testdata/oracles/chacha8rand-vectors.txt");
  Vectors v;
  std::string line, section;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    if (section == "[seed-ascii]") {
      v.seed.assign(line.begin(), line.end());
    } else if (section == "[hex]") {
      for (size_t i = 0; i + 1 < line.size(); i += 2) v.bytes.push_back(uint8_t(std::stoul(line.substr(i, 2), nullptr, 16)));
    } else if (section == "[uint64le]") {
      std::stringstream ss(line);
      std::string tok;
      while (std::getline(ss, tok, ',')) {
        // The piece after a trailing comma has no 0x and is skipped; std::stoull would throw on an
        // empty one.
        if (tok.find("0x") != std::string::npos) v.words.push_back(std::stoull(tok, nullptr, 16));
      }
    }
  }
  return v;
}

TEST(ChaCha8RandTest, ReproducesPublishedOutput) {
  Vectors v = LoadVectors();
  ASSERT_EQ(v.seed.size(), 32u);
  // 2976 bytes are three iterations of 992, and 372 words of 8 bytes cover the same stretch.
  ASSERT_EQ(v.bytes.size(), 2976u);
  ASSERT_EQ(v.words.size(), 372u);

  // Byte stream in uneven pieces, so reads cross the 992-byte rekey points.
  ChaCha8Rand r(std::span<const uint8_t, 32>(v.seed.data(), 32));
  std::vector<uint8_t> got(v.bytes.size());
  size_t off = 0, step = 1;
  // Steps run 1, 4, 13, 40, 121, 364, 1093, so the seventh read spans 543 to 1636 and crosses 992;
  // the last is cut to 1340 bytes and crosses 1984.
  while (off < got.size()) {
    size_t n = std::min(step, got.size() - off);
    r.Read(std::span<uint8_t>(got.data() + off, n));
    off += n;
    step = step * 3 + 1;
  }
  EXPECT_EQ(got, v.bytes);

  // r has used up its stream, so the words need a second generator from the same seed.
  ChaCha8Rand w(std::span<const uint8_t, 32>(v.seed.data(), 32));
  for (size_t i = 0; i < v.words.size(); i++) ASSERT_EQ(w.Uint64(), v.words[i]) << "word " << i;
}

std::array<uint8_t, 32> TestSeed() {
  std::array<uint8_t, 32> s;
  for (int i = 0; i < 32; i++) s[i] = uint8_t(i * 7 + 1);
  return s;
}

TEST(JunkCreatorTest, SizesStayInHalfOpenRange) {
  aSecCfgType cfg;
  cfg.junkPacketCount = 3;
  cfg.junkPacketMinSize = 10;
  cfg.junkPacketMaxSize = 30;
  junkCreator jc(&cfg, TestSeed());

  std::set<int64_t> seen;
  for (int i = 0; i < 5000; i++) {
    int64_t s = jc.randomPacketSize();
    ASSERT_GE(s, 10);
    ASSERT_LT(s, 30);
    seen.insert(s);
  }
  // With 20 possible lengths, 5000 draws give each about 250 hits.
  EXPECT_EQ(seen.size(), 20u) << "every length in [10, 30) should occur";

  std::vector<std::vector<uint8_t>> pkts;
  ASSERT_FALSE(jc.createJunkPackets(&pkts));
  ASSERT_EQ(pkts.size(), 3u);
  for (const auto& p : pkts) {
    EXPECT_GE(p.size(), 10u);
    EXPECT_LT(p.size(), 30u);
  }
}

TEST(JunkCreatorTest, EdgeRanges) {
  aSecCfgType cfg;
  junkCreator jc(&cfg, TestSeed());
  // Starts with a stale datagram, so the empty result shows that the output is cleared, not left
  // as it was.
  std::vector<std::vector<uint8_t>> pkts{{1}};

  // No count: no datagrams.
  ASSERT_FALSE(jc.createJunkPackets(&pkts));
  EXPECT_TRUE(pkts.empty());

  // The fallback range [0, 1): every datagram is empty.
  cfg.junkPacketCount = 4;
  cfg.junkPacketMinSize = 0;
  cfg.junkPacketMaxSize = 1;
  ASSERT_FALSE(jc.createJunkPackets(&pkts));
  ASSERT_EQ(pkts.size(), 4u);
  for (const auto& p : pkts) EXPECT_TRUE(p.empty());

  // A one-value range gives exactly that length.
  cfg.junkPacketMinSize = 40;
  cfg.junkPacketMaxSize = 41;
  ASSERT_FALSE(jc.createJunkPackets(&pkts));
  for (const auto& p : pkts) EXPECT_EQ(p.size(), 40u);
}

TEST(JunkCreatorTest, AppendJunkAddsRandomBytesAfterExisting) {
  aSecCfgType cfg;
  junkCreator jc(&cfg, TestSeed());
  std::vector<uint8_t> buf = {0xAA, 0xBB};
  ASSERT_FALSE(jc.appendJunk(&buf, 100));
  ASSERT_EQ(buf.size(), 102u);
  EXPECT_EQ(buf[0], 0xAA);
  EXPECT_EQ(buf[1], 0xBB);
  // 100 bytes from the generator are not all equal.
  EXPECT_NE(std::count(buf.begin() + 2, buf.end(), buf[2]), 100);
  EXPECT_TRUE(jc.appendJunk(&buf, -1)) << "a negative length is refused";
  EXPECT_EQ(buf.size(), 102u);
}

TEST(JunkCreatorTest, FreshCreatorsAreSeededDifferently) {
  aSecCfgType cfg;
  std::unique_ptr<junkCreator> a, b;
  ASSERT_FALSE(junkCreator::NewJunkCreator(&cfg, &a));
  ASSERT_FALSE(junkCreator::NewJunkCreator(&cfg, &b));
  std::vector<uint8_t> x, y;
  ASSERT_FALSE(a->appendJunk(&x, 32));
  ASSERT_FALSE(b->appendJunk(&y, 32));
  EXPECT_NE(x, y);
}

}  // namespace
}  // namespace tervane::device
