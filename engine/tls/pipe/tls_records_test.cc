#include "engine/tls/pipe/tls_records.h"

#include <openssl/rand.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/tls/pipe/tls_pair_testing.h"
#include "gtest/gtest.h"

namespace tervane::pipe {
namespace {

using testing::OpenAll;
using testing::TlsPair;
using Status = TlsRecords::Status;

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> v(n);
  RAND_bytes(v.data(), n);
  return v;
}

// Seals `messages` with one Seal each and returns the wire.
ByteBuffer SealAll(TlsRecords& r, const std::vector<std::vector<uint8_t>>& messages) {
  ByteBuffer wire;
  for (const auto& m : messages) EXPECT_FALSE(r.Seal(m, &wire));
  return wire;
}

std::vector<uint8_t> Joined(const std::vector<std::vector<uint8_t>>& messages) {
  std::vector<uint8_t> all;
  for (const auto& m : messages) all.insert(all.end(), m.begin(), m.end());
  return all;
}

// Records sealed by either layer (the library's or the direct one) open
// with either, in both directions, in every AEAD suite the client offers,
// whatever the pieces the wire arrives in: so the direct records are the
// library's to the byte, and their sequence numbers carry on across seals.
TEST(TlsRecordsTest, RecordsPassBetweenLibraryAndDirectEndsInEverySuiteAndSplit) {
  const std::vector<std::vector<uint8_t>> messages = {RandomBytes(1), RandomBytes(16384), RandomBytes(16385),
                                                      RandomBytes(70000)};
  const std::vector<uint8_t> all = Joined(messages);
  for (const char* suite :
       {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305"}) {
    for (auto [dc, ds] : {std::pair{true, true}, {true, false}, {false, true}, {false, false}}) {
      for (size_t piece : {size_t{0}, size_t{1}, size_t{5}, size_t{4099}}) {
        SCOPED_TRACE(::testing::Message() << suite << " direct client " << dc << " server " << ds << " piece " << piece);
        TlsPair p(suite, dc, ds);
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p.client_records.DirectWriting(), dc);
        EXPECT_EQ(p.server_records.DirectReading(), ds);
        Status last;
        EXPECT_EQ(OpenAll(p.server_records, SealAll(p.client_records, messages), piece, &last), all);
        EXPECT_EQ(last, Status::kNeedMore);
        EXPECT_EQ(OpenAll(p.client_records, SealAll(p.server_records, messages), piece, &last), all);
        EXPECT_EQ(last, Status::kNeedMore);
      }
    }
  }
}

// What the client sent before the records were taken over (read ahead with
// the handshake's last bytes) comes first, and the direct reading carries
// on from its sequence number.
TEST(TlsRecordsTest, BytesReadBeforeTheTakeoverComeFirst) {
  TlsPair p("ECDHE-RSA-AES128-GCM-SHA256", true, true, "early bytes");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p.server_records.DirectReading());
  const std::vector<uint8_t> later = RandomBytes(3000);
  std::vector<uint8_t> want = {'e', 'a', 'r', 'l', 'y', ' ', 'b', 'y', 't', 'e', 's'};
  want.insert(want.end(), later.begin(), later.end());
  Status last;
  std::vector<uint8_t> got = OpenAll(p.server_records, {}, 0, &last);
  const std::vector<uint8_t> rest = OpenAll(p.server_records, SealAll(p.client_records, {later}), 7, &last);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, want);
}

TEST(TlsRecordsTest, ASuiteThatIsNoAeadStaysWithTheLibrary) {
  TlsPair p("ECDHE-RSA-AES128-SHA", true, true);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p.client_records.DirectWriting());
  EXPECT_FALSE(p.server_records.DirectReading());
  const std::vector<uint8_t> m = RandomBytes(20000);
  Status last;
  EXPECT_EQ(OpenAll(p.server_records, SealAll(p.client_records, {m}), 0, &last), m);
}

// A record that fails its tag, or a header no peer sends, ends the stream
// as a failure; the header is refused before its body arrives.
TEST(TlsRecordsTest, BrokenRecordsFail) {
  struct Case {
    const char* name;
    ByteBuffer (*wire)(TlsRecords& sender);
  };
  const Case cases[] = {
      {"flipped tag",
       [](TlsRecords& s) {
         ByteBuffer w = SealAll(s, {RandomBytes(100)});
         w.back() ^= 1;
         return w;
       }},
      {"shortened header length",
       [](TlsRecords& s) {
         ByteBuffer w = SealAll(s, {RandomBytes(100)});
         w[4] -= 1;
         return w;
       }},
      {"oversized, header only", [](TlsRecords&) { return ByteBuffer{23, 3, 3, 0x48, 0x00}; }},
      {"wrong version", [](TlsRecords&) { return ByteBuffer{23, 3, 1, 0, 40}; }},
      {"change cipher spec", [](TlsRecords&) { return ByteBuffer{20, 3, 3, 0, 1, 1}; }},
  };
  for (const Case& c : cases) {
    for (bool direct : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.name << " direct " << direct);
      TlsPair p("ECDHE-RSA-AES128-GCM-SHA256", direct, direct);
      ASSERT_TRUE(p.ok());
      Status last;
      EXPECT_TRUE(OpenAll(p.server_records, c.wire(p.client_records), 0, &last).empty());
      // The library waits for the oversized record's body; it still never
      // opens it.
      if (direct || std::string(c.name) != "oversized, header only") {
        EXPECT_EQ(last, Status::kFailed);
      }
    }
  }
}

// As with the library, warning alerts other than close_notify are skipped,
// up to four in a row; a fatal alert, close_notify included, fails.
TEST(TlsRecordsTest, WarningAlertsAreSkippedUpToALimitAndFatalOnesFail) {
  using Alert = std::vector<uint8_t>;
  const Alert user_canceled = {1, 90};
  struct Case {
    const char* name;
    std::vector<Alert> alerts;  // sent before one byte of data
    Status want;
  };
  const Case cases[] = {
      {"four warnings", {user_canceled, user_canceled, user_canceled, user_canceled}, Status::kNeedMore},
      {"five warnings", {user_canceled, user_canceled, user_canceled, user_canceled, user_canceled}, Status::kFailed},
      {"fatal close_notify", {{2, 0}}, Status::kFailed},
      {"fatal handshake_failure", {{2, 40}}, Status::kFailed},
  };
  for (const Case& c : cases) {
    for (bool direct : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.name << " direct " << direct);
      TlsPair p("ECDHE-RSA-AES128-GCM-SHA256", true, direct);
      ASSERT_TRUE(p.ok());
      // The client's records are sealed here, from where its session stands.
      std::optional<RecordCipher> client = RecordCipher::For(p.client(), RecordCipher::Direction::kWrite);
      ASSERT_TRUE(client);
      ByteBuffer wire;
      for (const Alert& a : c.alerts) ASSERT_FALSE(client->SealRecords(RecordCipher::kAlert, a, &wire));
      ASSERT_FALSE(client->Seal(std::vector<uint8_t>{'x'}, &wire));
      Status last;
      const std::vector<uint8_t> got = OpenAll(p.server_records, wire, 0, &last);
      EXPECT_EQ(last, c.want);
      EXPECT_EQ(got, c.want == Status::kFailed ? std::vector<uint8_t>{} : std::vector<uint8_t>{'x'});
    }
  }
}

TEST(TlsRecordsTest, CloseNotifyEndsTheStream) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct);
    TlsPair p("ECDHE-RSA-AES128-GCM-SHA256", false, direct);
    ASSERT_TRUE(p.ok());
    const std::vector<uint8_t> m = RandomBytes(500);
    ByteBuffer wire = SealAll(p.client_records, {m});
    SSL_shutdown(p.client());                       // queues the alert through the records' transport
    EXPECT_FALSE(p.client_records.Seal({}, &wire));  // which the next seal hands out
    Status last;
    EXPECT_EQ(OpenAll(p.server_records, wire, 0, &last), m);
    EXPECT_EQ(last, Status::kEnd);
  }
}

}  // namespace
}  // namespace tervane::pipe
