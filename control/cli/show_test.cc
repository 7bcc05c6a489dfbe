/*
 * Checks the status text: first the age and size formatters alone, then one get answer and one
 * handshake answer taken through ParseGet, AddHandshakes and FormatShow to the exact output.
 * ParseGet has to come first, as AddHandshakes only adds times to peers already in the view. The
 * current time is passed in, so no clock affects the result. The last test covers the key helpers.
 */
#include "control/cli/show.h"

#include <gtest/gtest.h>

#include "control/cli/keys.h"

namespace tervane::cli {
namespace {

TEST(ShowTest, AgesAndSizesReadAsPeopleWriteThem) {
  // A year counts as 365 days (31536000 seconds). 90061 is 86400 + 3600 + 60 + 1, one of each
  // unit, while two years and 120 seconds show neither days nor hours.
  const std::pair<int64_t, const char*> ages[] = {
      {0, "0 seconds"},        {1, "1 second"},           {65, "1 minute, 5 seconds"},
      {3600, "1 hour"},        {90061, "1 day, 1 hour, 1 minute, 1 second"},
      {2 * 31536000 + 120, "2 years, 2 minutes"},
  };
  for (const auto& [s, want] : ages) EXPECT_EQ(AgeText(s), want) << s;
  // Units step by 1024 and TiB is the last one, so 5000 TiB is not carried further. 1258291 /
  // 1048576 gives 1.20.
  const std::pair<uint64_t, const char*> sizes[] = {
      {0, "0 B"},          {1023, "1023 B"},           {1024, "1.00 KiB"},
      {1258291, "1.20 MiB"}, {3565158, "3.40 MiB"},    {uint64_t{3} << 40, "3.00 TiB"},
      {uint64_t{5000} << 40, "5000.00 TiB"},
  };
  for (const auto& [b, want] : sizes) EXPECT_EQ(BytesText(b), want) << b;
}

// A get output and the handshake times make the status text; unknown keys
// and times for peers that are gone are ignored.
TEST(ShowTest, GetAndTimesMakeTheStatus) {
  const std::string get =
      "_public_key=DEVKEY=\nlisten_port=51820\njc=3\njmin=10\nis_tcp=true\nis_server=false\n"
      "server_ip_port=198.51.100.7:443\n"
      "public_key=PEERA=\npreshared_key=AAAA\nprotocol_version=1\nendpoint=127.0.0.1:51820\ntry_num=0\n"
      "state=connected\ntx_bytes=3565158\nrx_bytes=1258291\npersistent_keepalive_interval=25\n"
      "allowed_ip=10.0.0.2/32\nallowed_ip=fd00::2/128\n"
      "public_key=PEERB=\nstate=disconnected\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n"
      "errno=0\n";
  const std::string times =
      "public_key=PEERA=\nlast_handshake_time_sec=1000\nlast_handshake_time_nsec=5\n"
      "public_key=GONE=\nlast_handshake_time_sec=999\n"
      "public_key=PEERB=\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n";
  InterfaceView v = ParseGet("utun9", get);
  AddHandshakes(times, &v);
  // This is 65 seconds after PEERA's handshake at 1000. PEERB's time of 0 means no handshake, so
  // that line is absent, as are its zero transfer and keepalive.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1065));
  EXPECT_EQ(FormatShow(v, now),
            "interface: utun9\n"
            "  public key: DEVKEY=\n"
            "  listening port: 51820\n"
            "  jc: 3\n"
            "  jmin: 10\n"
            "  pipe: client to 198.51.100.7:443\n"
            "\n"
            "peer: PEERA=\n"
            "  endpoint: 127.0.0.1:51820\n"
            "  allowed ips: 10.0.0.2/32, fd00::2/128\n"
            "  state: connected\n"
            "  latest handshake: 1 minute, 5 seconds ago\n"
            "  transfer: 1.20 MiB received, 3.40 MiB sent\n"
            "  persistent keepalive: every 25 seconds\n"
            "\n"
            "peer: PEERB=\n"
            "  allowed ips: (none)\n"
            "  state: disconnected\n");
}

TEST(KeysTest, PubKeyOfGenKeyAndRefusals) {
  const std::string priv = GenKey();
  ASSERT_EQ(priv.size(), 44u);
  std::string pub, again;
  ASSERT_FALSE(PubKey(priv + "\n", &pub));
  ASSERT_FALSE(PubKey(priv, &again));
  EXPECT_EQ(pub, again);
  EXPECT_NE(pub, priv);
  // A 32-byte key is 43 base64 digits and one "=", so a length of 44 alone does not make a key
  // valid.
  for (const std::string bad : {std::string(""), std::string("short"), std::string(44, '!'),
                                std::string(43, 'A') + "A"}) {  // 33 bytes' worth, no padding
    std::string out;
    EXPECT_TRUE(PubKey(bad, &out)) << bad;
  }
}

}  // namespace
}  // namespace tervane::cli
