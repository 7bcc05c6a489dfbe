/*
 * Checks host and port parsing and the text codecs against exact expected results. The host and
 * port cases pin the full error text of rejected input, while PercentDecode is held only to its
 * false return. The codec test also sends every byte value through encode and decode.
 */
#include <gtest/gtest.h>

#include "base/hostport.h"
#include "base/text_codec.h"

namespace tervane {
namespace {

TEST(HostPort, SplitTable) {
  struct Case {
    // host and port are compared only for rows with an empty err, so failing rows leave them
    // blank.
    std::string in, host, port, err;  // err: "" for success
  } cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080", ""},
      {"[::1]:51820", "::1", "51820", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", ""},
      {"host", "", "", "address host: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]80:1", "", "", "address [::1]80:1: missing ']' in address"},
      {"a]:1", "", "", "address a]:1: unexpected ']' in address"},
      {"a[b:1", "", "", "address a[b:1: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    HostPort hp;
    Error err = SplitHostPort(c.in, &hp);
    EXPECT_EQ(err.message(), c.err) << c.in;
    if (c.err.empty()) {
      EXPECT_EQ(hp.host, c.host) << c.in;
      EXPECT_EQ(hp.port, c.port) << c.in;
    }
  }
}

TEST(HostPort, NumberAndJoin) {
  std::string host;
  uint16_t port = 0;
  // An Error tests true on failure, so this asserts that the split succeeded.
  ASSERT_FALSE(SplitHostPortNumber("[::1]:65535", &host, &port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, 65535);
  // 65536 is one past the uint16_t range; the other ports are empty, signed, spaced, six digits
  // long or prefixed with 0x.
  for (const char* bad : {"a:65536", "a:", "a:+1", "a: 1", "a:123456", "a:0x1"}) {
    EXPECT_EQ(SplitHostPortNumber(bad, &host, &port).message(), std::string("address ") + bad + ": invalid port");
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("10.0.0.1", "80"), "10.0.0.1:80");
}

TEST(TextCodec, HexAndPercent) {
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('f'), 15);
  EXPECT_EQ(HexValue('F'), 15);
  EXPECT_EQ(HexValue('g'), -1);
  const uint8_t bytes[] = {0x00, 0xab, 0xff};
  EXPECT_EQ(HexEncode(bytes), "00abff");

  // Every byte survives a round trip; the characters that URL parsers treat
  // specially are all escaped.
  std::string all;
  // The counter is an int because a uint8_t would wrap before 256 and never end the loop.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string encoded = PercentEncode(all);
  EXPECT_EQ(encoded.find_first_of("+%&#; /?=:@"), encoded.find('%'));
  for (char c : std::string("+&#; /?=:@")) EXPECT_EQ(PercentEncode(std::string(1, c)).front(), '%') << c;
  std::string decoded;
  ASSERT_TRUE(PercentDecode(encoded, &decoded));
  EXPECT_EQ(decoded, all);

  ASSERT_TRUE(PercentDecode("a+b%2Bc%2b", &decoded));
  EXPECT_EQ(decoded, "a+b+c+");
  // Only "%zz" is long enough to reach the digit check; the rest fail on length.
  for (const char* bad : {"%", "%2", "%zz", "a%2", "%%"}) EXPECT_FALSE(PercentDecode(bad, &decoded)) << bad;
}

}  // namespace
}  // namespace tervane
