#include "control/api/metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/device/peer.h"
#include "base/key_text.h"

namespace tervane::api {
namespace {

using device::Count;

device::DeviceSample TwoPeers() {
  device::DeviceSample s;
  s.counts[size_t(Count::DatagramsReceived)] = 1234;
  s.counts[size_t(Count::DropReplayed)] = 3;
  s.counts[size_t(Count::JunkSent)] = 9;
  s.underLoad = true;
  s.peerCount = 2;
  device::PeerSample& a = s.peers.emplace_back();
  a.publicKey.b.fill(0xfb);  // Base64 with '+' and '/': no escaping
  a.endpoint = "[2001:db8::1]:51820";
  a.txBytes = 5;
  a.rxBytes = 18446744073709551615u;
  a.handshakeAttempts = 4;
  a.state = device::StateConnected;
  a.lastHandshakeAgeSeconds = 12.5;
  device::PeerSample& b = s.peers.emplace_back();  // no endpoint, never connected
  b.publicKey.b.fill(0);
  b.endpoint = "";
  return s;
}

std::string Page(const device::DeviceSample& s) {
  std::string out;
  ProcessSample proc{true, 7, 1 << 20, 0.25};
  WriteExposition(s, proc, &out);
  return out;
}

bool Has(const std::string& page, const std::string& line) {
  return page.find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsTest, PageCarriesDevicePeerAndProcessSeries) {
  const std::string page = Page(TwoPeers());
  const device::DeviceSample s = TwoPeers();
  const std::string keyA = "{public_key=\"" + keyToBase64(s.peers[0].publicKey.b) + "\"";
  const std::string zero = "{public_key=\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"}";
  for (const std::string& line : {
           std::string("# TYPE tervane_datagrams_received_total counter"),
           std::string("tervane_datagrams_received_total 1234"),
           std::string("tervane_junk_datagrams_sent_total 9"),
           std::string("tervane_dropped_packets_total{cause=\"replayed\"} 3"),
           std::string("tervane_dropped_packets_total{cause=\"unknown_peer\"} 0"),
           std::string("tervane_under_load 1"),
           std::string("tervane_peers 2"),
           "tervane_peer_received_bytes_total" + keyA + ",endpoint=\"[2001:db8::1]:51820\"} 18446744073709551615",
           "tervane_peer_state" + zero + " 0",
           "tervane_peer_handshake_attempts" + zero + " 0",
           std::string("# TYPE tervane_peer_state gauge"),
           std::string("process_threads 7"),
           std::string("process_resident_memory_bytes 1048576"),
           std::string("process_cpu_seconds_total 0.25"),
       }) {
    EXPECT_TRUE(Has(page, line)) << line << "\n" << page;
  }
  EXPECT_TRUE(Has(page, "tervane_peer_last_handshake_age_seconds" + keyA + ",endpoint=\"[2001:db8::1]:51820\"} 12.5"));
  // The peer without a handshake has no age series.
  EXPECT_EQ(page.find("tervane_peer_last_handshake_age_seconds" + zero), std::string::npos);
  for (size_t c = size_t(device::kFirstDrop); c < device::kCountKinds; c++) {
    EXPECT_NE(page.find("cause=\"" + std::string(device::DropCauseName(Count(c))) + "\""), std::string::npos);
  }
}

TEST(MetricsTest, LabelValuesAreEscaped) {
  device::DeviceSample s = TwoPeers();
  s.peers[1].endpoint = "a\"b\\c\nd";
  EXPECT_NE(Page(s).find(",endpoint=\"a\\\"b\\\\c\\nd\"}"), std::string::npos);
}

// promtool is the reference parser and linter of the format.
TEST(MetricsTest, PromtoolAcceptsThePage) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  const std::string path = ::testing::TempDir() + "metrics_page.txt";
  for (bool perPeer : {true, false}) {
    device::DeviceSample s = TwoPeers();
    if (!perPeer) s.peers.clear();
    std::ofstream(path) << Page(s);
    const std::string cmd = "promtool check metrics < " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_EQ(out, "") << "lint findings";
  }
  std::remove(path.c_str());
}

// The page is served behind the same Host allow-list as the console.
TEST(MetricsTest, RouteServesTheSampleItWasGiven) {
  struct Case {
    bool perPeer;
    std::string method;
    std::string host;
    int status;
    bool peerSeries;
  };
  for (const Case& c : {Case{true, "GET", "127.0.0.1:8080", 200, true}, Case{false, "GET", "localhost:8080", 200, false},
                        Case{true, "POST", "127.0.0.1:8080", 405, false},
                        Case{true, "GET", "rebound.example:8080", 403, false}}) {
    SCOPED_TRACE(c.method + " " + c.host);
    Router router;
    router.AllowHosts(ServiceHosts("127.0.0.1", 8080));
    bool asked = false, sampled = false;
    RegisterMetrics(router,
                    [&](bool withPeers) {
                      sampled = true;
                      asked = withPeers;
                      device::DeviceSample s = TwoPeers();
                      if (!withPeers) s.peers.clear();
                      return s;
                    },
                    c.perPeer);
    Request req;
    req.method = c.method;
    req.target = req.path = "/metrics";
    req.headers = {{"Host", c.host}};
    Response res;
    router.Serve(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(sampled, c.status == 200);
    if (c.status != 200) continue;
    EXPECT_EQ(asked, c.perPeer);
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(res.body.find("tervane_peer_") != std::string::npos, c.peerSeries);
    EXPECT_TRUE(Has(res.body, "tervane_peers 2"));
  }
}

TEST(MetricsTest, ProcessSampleReadsThisProcess) {
  ProcessSample p = ReadProcessSample();
  ASSERT_TRUE(p.ok);
  EXPECT_GE(p.threads, 1u);
  EXPECT_GT(p.residentBytes, 1u << 20);
  EXPECT_GE(p.cpuSeconds, 0);
}

}  // namespace
}  // namespace tervane::api
