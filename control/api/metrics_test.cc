/*
 * Checks the metrics page at three levels: the text WriteExposition makes from fixed samples, the
 * route as served through a Router, and the live reading of /proc. TwoPeers and Page supply the
 * fixed input, one busy peer and one that never connected, and Has looks for whole lines in the
 * result. The promtool test hands the same page to an outside parser and is skipped where that
 * tool is not installed.
 */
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

// Counts not set here are expected to read as zero; the page test relies on that for the
// unknown_peer cause.
device::DeviceSample TwoPeers() {
  device::DeviceSample s;
  s.counts[size_t(Count::DatagramsReceived)] = 1234;
  s.counts[size_t(Count::DropReplayed)] = 3;
  s.counts[size_t(Count::JunkSent)] = 9;
  s.under_load = true;
  s.peer_count = 2;
  // Use this reference only before the next emplace_back, which may move the elements.
  device::PeerSample& a = s.peers.emplace_back();
  a.publicKey.b.fill(0xfb);  // Base64 with '+' and '/': no escaping
  a.endpoint = "[2001:db8::1]:51820";
  a.txBytes = 5;
  // The largest uint64_t: it would come out changed if the value passed through a double on its
  // way to the page.
  a.rxBytes = 18446744073709551615u;
  a.handshakeAttempts = 4;
  a.state = device::StateConnected;
  a.last_handshake_age_seconds = 12.5;
  device::PeerSample& b = s.peers.emplace_back();  // no endpoint, never connected
  b.publicKey.b.fill(0);
  b.endpoint = "";
  return s;
}

// The quarter second shows that fractions survive. It is exact in binary, so the expected
// timestamps can be compared as text.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1800000000250));

std::string Page(const device::DeviceSample& s) {
  std::string out;
  // Filled by position: ok, threads, resident_bytes, cpu_seconds, start_time_seconds. Reordering
  // the struct's fields changes what these numbers mean.
  ProcessSample proc{true, 7, 1 << 20, 0.25, 1700000000.5};
  WriteExposition(s, proc, kNow, &out);
  return out;
}

// The line feeds on both sides force a whole-line match, so "tervane_peers 2" is not found in
// "tervane_peers 20". The very first line of a page cannot match, as nothing precedes it.
bool Has(const std::string& page, const std::string& line) {
  return page.find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsTest, PageCarriesDevicePeerAndProcessSeries) {
  const std::string page = Page(TwoPeers());
  const device::DeviceSample s = TwoPeers();
  // Left without the closing brace so that the checks can go on with either "}" or a further
  // endpoint label.
  const std::string key_a = "{public_key=\"" + KeyToBase64(s.peers[0].publicKey.b) + "\"";
  const std::string zero = "{public_key=\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"}";
  for (const std::string& line : {
           std::string("# TYPE tervane_datagrams_received_total counter"),
           std::string("tervane_datagrams_received_total 1234"),
           std::string("tervane_junk_datagrams_sent_total 9"),
           std::string("tervane_dropped_packets_total{cause=\"replayed\"} 3"),
           std::string("tervane_dropped_packets_total{cause=\"unknown_peer\"} 0"),
           std::string("tervane_under_load 1"),
           std::string("tervane_peers 2"),
           "tervane_peer_received_bytes_total" + key_a + "} 18446744073709551615",
           "tervane_peer_info" + key_a + ",endpoint=\"[2001:db8::1]:51820\"} 1",
           std::string("tervane_peer_info{public_key=\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\",endpoint=\"\"} 1"),
           std::string("tervane_build_info{version=\"" TERVANE_VERSION "\"} 1"),
           std::string("process_start_time_seconds 1700000000.5"),
           "tervane_peer_state" + zero + " 0",
           "tervane_peer_handshake_attempts" + zero + " 0",
           std::string("# TYPE tervane_peer_state gauge"),
           std::string("process_threads 7"),
           std::string("process_resident_memory_bytes 1048576"),
           std::string("process_cpu_seconds_total 0.25"),
       }) {
    EXPECT_TRUE(Has(page, line)) << line << "\n" << page;
  }
  // The handshake 12.5 s before the scrape, as Unix time.
  EXPECT_TRUE(Has(page, "tervane_peer_last_handshake_timestamp_seconds" + key_a + "} 1799999987.75")) << page;
  // The peer without a handshake has no such series.
  EXPECT_EQ(page.find("tervane_peer_last_handshake_timestamp_seconds" + zero), std::string::npos);
  // The endpoint is the label of the info series only: a roaming peer
  // keeps its counters' series.
  size_t labels = 0;
  // Counts the label in the whole page. Two peers give two hits, both from tervane_peer_info; a
  // third would mean another family had gained the label.
  for (size_t at = page.find("endpoint="); at != std::string::npos; at = page.find("endpoint=", at + 1)) labels++;
  EXPECT_EQ(labels, 2u) << page;
  for (size_t c = size_t(device::kFirstDrop); c < device::kCountKinds; c++) {
    EXPECT_NE(page.find("cause=\"" + std::string(device::DropCauseName(Count(c))) + "\""), std::string::npos);
  }
}

TEST(MetricsTest, LabelValuesAreEscaped) {
  device::DeviceSample s = TwoPeers();
  s.peers[1].endpoint = "a\"b\\c\nd";
  // Searches for a fragment, not with Has, because it starts in the middle of a line. The raw line
  // feed must come out as a backslash and an n, or it would split the sample in two.
  EXPECT_NE(Page(s).find(",endpoint=\"a\\\"b\\\\c\\nd\"} 1"), std::string::npos);
}

// promtool is the reference parser and linter of the format.
TEST(MetricsTest, PromtoolAcceptsThePage) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool not installed";
  const std::string path = ::testing::TempDir() + "metrics_page.txt";
  for (bool per_peer : {true, false}) {
    device::DeviceSample s = TwoPeers();
    // Only the list is cleared; peer_count stays 2, as in a sample taken without per-peer values.
    if (!per_peer) s.peers.clear();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before promtool reads it.
    std::ofstream(path) << Page(s);
    // Standard error is merged in so that lint messages land in the captured output.
    const std::string cmd = "promtool check metrics < " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    // Stricter than the exit status: any message at all fails the test.
    EXPECT_EQ(out, "") << "lint findings";
  }
  std::remove(path.c_str());
}

// The page is served behind the same Host allow-list as the console.
TEST(MetricsTest, RouteServesTheSampleItWasGiven) {
  struct Case {
    bool per_peer;
    std::string method;
    std::string host;
    int status;
    bool PeerSeries;
  };
  // The cases are: with peers, without peers, a refused method, and a Host outside the allow-list.
  for (const Case& c : {Case{true, "GET", "127.0.0.1:8080", 200, true}, Case{false, "GET", "localhost:8080", 200, false},
                        Case{true, "POST", "127.0.0.1:8080", 405, false},
                        Case{true, "GET", "rebound.example:8080", 403, false}}) {
    SCOPED_TRACE(c.method + " " + c.host);
    Router router;
    // Needed for the 200 cases: a router with an empty host list refuses every request.
    router.AllowHosts(ServiceHosts("127.0.0.1", 8080));
    bool asked = false, sampled = false;
    RegisterMetrics(router,
                    [&](bool with_peers) {
                      sampled = true;
                      asked = with_peers;
                      device::DeviceSample s = TwoPeers();
                      if (!with_peers) s.peers.clear();
                      return s;
                    },
                    c.per_peer);
    Request req;
    req.method = c.method;
    req.target = req.path = "/metrics";
    req.headers = {{"Host", c.host}};
    Response res;
    router.Serve(req, res);
    EXPECT_EQ(res.status, c.status);
    // A refused request, whether by the router (403) or by the handler (405), must not reach the
    // engine.
    EXPECT_EQ(sampled, c.status == 200);
    if (c.status != 200) continue;
    EXPECT_EQ(asked, c.per_peer);
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    // The trailing underscore matters: tervane_peers is on both pages and must not count as a
    // per-peer series.
    EXPECT_EQ(res.body.find("tervane_peer_") != std::string::npos, c.PeerSeries);
    EXPECT_TRUE(Has(res.body, "tervane_peers 2"));
  }
}

TEST(MetricsTest, ProcessSampleReadsThisProcess) {
  ProcessSample p = ReadProcessSample();
  // Stops here on failure, since the checks below would only see default values.
  ASSERT_TRUE(p.ok);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Assumes the test process is less than an hour old. The extra second above allows for the boot
  // time being given in whole seconds.
  EXPECT_GT(p.start_time_seconds, now - 3600);
  EXPECT_LT(p.start_time_seconds, now + 1);
  EXPECT_GE(p.threads, 1u);
  EXPECT_GT(p.resident_bytes, 1u << 20);
  // Zero is allowed: a process this young may not have used a full clock tick.
  EXPECT_GE(p.cpu_seconds, 0);
}

}  // namespace
}  // namespace tervane::api
