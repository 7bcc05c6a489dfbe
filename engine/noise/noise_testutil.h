// Helpers shared by the handshake tests: hex codecs and the oracle files.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace tervane::device::testutil {

// Digits are read in pairs, so an odd last digit is dropped: "abc" yields the single byte 0xab.
inline std::vector<uint8_t> Unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The high nibble is written first, in lowercase, so 0xA5 becomes "a5".
inline std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// A wrong length is a non-fatal test failure, so the copy is bounded by the shorter size and
// missing bytes stay zero.
template <size_t N>
std::array<uint8_t, N> UnhexN(const std::string& s) {
  std::vector<uint8_t> v = Unhex(s);
  EXPECT_EQ(v.size(), N) << s;
  std::array<uint8_t, N> a{};
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

// EXPECT_TRUE does not stop a missing file; parse then throws on the empty stream.
inline nlohmann::json LoadOracle(const char* name) {
  std::ifstream in(std::string(TERVANE_SOURCE_DIR) + "/testdata/oracles/" + name);
  EXPECT_TRUE(in.good()) << name;
  return nlohmann::json::parse(in);
}

}  // namespace tervane::device::testutil
