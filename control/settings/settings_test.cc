/*
 * Runs LoadSettings against environments made from a map, so the result does not depend on the
 * variables of the process that runs the tests. The cases cover the defaults, a full set of
 * values, the accepted edge forms and the refused ones, which must name their variable. Two more
 * rules are held across the whole list: each variable that is read has a row in SettingDocs, and a
 * refused secret never appears in the error text.
 */
#include "control/settings/settings.h"

#include <algorithm>
#include <map>
#include <string>

#include "gtest/gtest.h"

namespace tervane::settings {
namespace {

// The lookup owns its map, so it can outlive the caller's. A name mapped to "" counts as set but
// empty, and a name left out as not set, the same distinction ProcessEnv makes.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SettingsTest, DefaultsWhenNothingIsSet) {
  Settings s;
  s.mtu = 1;  // overwritten: LoadSettings starts from the defaults
  // An Error is true on failure, so ASSERT_FALSE means that loading worked.
  ASSERT_FALSE(LoadSettings(&s, FakeEnv({})));
  EXPECT_EQ(s.log_file, "logs/tervane.log");
  EXPECT_EQ(s.log_level, "debug");
  EXPECT_EQ(s.http_addr, "127.0.0.1:8080");
  EXPECT_EQ(s.ifname, "utun9");
  EXPECT_EQ(s.mtu, 1280);
  EXPECT_EQ(s.listen_port, 51822);
  EXPECT_EQ(s.private_key, "");
  EXPECT_EQ(s.pipe_password, "");
  EXPECT_EQ(s.socket_dir, "/var/run/pelnor");
  EXPECT_EQ(s.bind_batch, 128);
  EXPECT_TRUE(s.tun_offload);
  // 0 cannot be entered by a user, since the accepted range starts at 1; it marks that no number
  // of lanes was chosen.
  EXPECT_EQ(s.lanes, 0);
  EXPECT_EQ(s.state_dir, "/var/lib/tervane");
  EXPECT_FALSE(s.autoconnect);
}

TEST(SettingsTest, ValuesAreTaken) {
  // 43 characters and one '=' make the 44 of a Base64 key.
  std::string b64 = std::string(43, 'A') + "=";
  Settings s;
  // Each value differs from its default, such as MTU 1420 against 1280, so an assignment that got
  // lost would show up below.
  ASSERT_FALSE(LoadSettings(&s, FakeEnv({{"TERVANE_LOG_FILE", ""},
                                         {"TERVANE_LOG_LEVEL", "Error"},
                                         {"TERVANE_HTTP_ADDR", "[::1]:0"},
                                         {"TERVANE_IFNAME", "utun3"},
                                         {"TERVANE_MTU", "1420"},
                                         {"TERVANE_LISTEN_PORT", "0"},
                                         {"TERVANE_PRIVATE_KEY", b64},
                                         {"TERVANE_PIPE_PASSWORD", "abc123"},
                                         {"TERVANE_SOCKET_DIR", "/tmp/x"},
                                         {"TERVANE_BIND_BATCH", "1"},
                                         {"TERVANE_TUN_OFFLOAD", "0"},
                                         {"TERVANE_LANES", "3"},
                                         {"TERVANE_CRYPTO_HELPERS", "2"},
                                         {"TERVANE_SOCKET_READERS", "3"},
                                         {"TERVANE_METRICS_PEERS", "0"},
                                         {"TERVANE_STATE_DIR", "/tmp/state"},
                                         {"TERVANE_AUTOCONNECT", "1"}})));
  EXPECT_EQ(s.state_dir, "/tmp/state");
  EXPECT_TRUE(s.autoconnect);
  EXPECT_EQ(s.log_file, "");
  // Matching ignores case, but the stored text keeps the user's spelling.
  EXPECT_EQ(s.log_level, "Error");
  EXPECT_EQ(s.http_addr, "[::1]:0");
  EXPECT_EQ(s.ifname, "utun3");
  EXPECT_EQ(s.mtu, 1420);
  EXPECT_EQ(s.listen_port, 0);
  EXPECT_EQ(s.private_key, b64);
  EXPECT_EQ(s.pipe_password, "abc123");
  EXPECT_EQ(s.socket_dir, "/tmp/x");
  EXPECT_EQ(s.bind_batch, 1);
  EXPECT_FALSE(s.tun_offload);
  EXPECT_EQ(s.lanes, 3);
  EXPECT_EQ(s.crypto_helpers, 2);
  EXPECT_EQ(s.socket_readers, 3);
  EXPECT_FALSE(s.metrics_peers);
}

TEST(SettingsTest, ConsoleUsersAreResolvedAndRootIsAlwaysAmongThem) {
  Settings s;
  ASSERT_FALSE(LoadSettings(&s, FakeEnv({})));
  EXPECT_FALSE(s.console_uids);  // unset: every local user
  ASSERT_FALSE(LoadSettings(&s, FakeEnv({{"TERVANE_CONSOLE_USERS", ""}})));
  // Set but empty is not the same as unset: it restricts the service to root.
  EXPECT_EQ(s.console_uids, std::vector<uid_t>{0});
  ASSERT_FALSE(LoadSettings(&s, FakeEnv({{"TERVANE_CONSOLE_USERS", "nobody, root"}})));
  // The first 0 is the entry that is always there, 65534 is nobody, and the last 0 comes from
  // naming root again. The blank after the comma is trimmed. The names are looked up in the user
  // database of the machine, so nobody must have that uid there.
  EXPECT_EQ(s.console_uids, (std::vector<uid_t>{0, 65534, 0}));
}

TEST(SettingsTest, AcceptedForms) {
  struct Case {
    const char* var;
    const char* value;
  };
  // Mostly values at the edge of a range, such as port 65535, batch 128 and 16 lanes, and empty
  // values where empty has a meaning. The hex key mixes upper and lower case.
  const Case cases[] = {
      {"TERVANE_HTTP_ADDR", ":8080"},  // every address, when asked for
      {"TERVANE_HTTP_ADDR", "localhost:8080"},
      {"TERVANE_HTTP_ADDR", "10.0.0.1:65535"},
      {"TERVANE_MTU", "65535"},
      {"TERVANE_LISTEN_PORT", "65535"},
      {"TERVANE_PRIVATE_KEY", ""},
      {"TERVANE_PRIVATE_KEY", "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef"},
      {"TERVANE_LOG_LEVEL", "WARN"},
      {"TERVANE_IFNAME", "utun"},     // the kernel picks the number
      {"TERVANE_IFNAME", "utun7abc"}, // the TUN layer makes it utun7
      {"TERVANE_BIND_BATCH", "128"},
      {"TERVANE_TUN_OFFLOAD", "1"},
      {"TERVANE_LANES", "16"},
      {"TERVANE_METRICS_ADDR", ""},  // no metrics listener
      {"TERVANE_METRICS_ADDR", "0.0.0.0:9586"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    Settings s;
    // Only acceptance is checked here, not the stored value.
    EXPECT_FALSE(LoadSettings(&s, FakeEnv({{c.var, c.value}})));
  }
}

TEST(SettingsTest, MalformedValuesNameTheVariable) {
  struct Case {
    const char* var;
    const char* value;
  };
  // Several rows sit one step outside a range: batch 129, lanes 17, helpers 4, readers 5.
  // "99999999999" has 11 digits and fails on length before its value is computed. "::1:80" lacks
  // the brackets that would set the port apart, and "metrics.example:9586" has a host name where
  // an address is wanted.
  const Case cases[] = {
      {"TERVANE_LISTEN_PORT", "70000"}, {"TERVANE_LISTEN_PORT", "-1"},
      {"TERVANE_LISTEN_PORT", ""},      {"TERVANE_LISTEN_PORT", " 80"},
      {"TERVANE_MTU", "abc"},           {"TERVANE_MTU", "0"},
      {"TERVANE_MTU", "99999999999"},   {"TERVANE_HTTP_ADDR", "127.0.0.1"},
      {"TERVANE_HTTP_ADDR", ""},        {"TERVANE_HTTP_ADDR", "127.0.0.1:"},
      {"TERVANE_HTTP_ADDR", "::1:80"},  {"TERVANE_HTTP_ADDR", "[zz]:80"},
      {"TERVANE_HTTP_ADDR", "a b:80"},  {"TERVANE_IFNAME", ""},
      {"TERVANE_IFNAME", "../x"},       {"TERVANE_IFNAME", "averyveryverylongname"},
      {"TERVANE_SOCKET_DIR", ""},       {"TERVANE_LOG_LEVEL", "bogus"},
      {"TERVANE_LOG_LEVEL", ""},        {"TERVANE_IFNAME", "tun0"},
      {"TERVANE_IFNAME", "utunx"},      {"TERVANE_IFNAME", "utun-1"},
      {"TERVANE_BIND_BATCH", "abc"},    {"TERVANE_BIND_BATCH", "0"},
      {"TERVANE_BIND_BATCH", "129"},    {"TERVANE_BIND_BATCH", ""},
      {"TERVANE_TUN_OFFLOAD", "7"},     {"TERVANE_TUN_OFFLOAD", ""},
      {"TERVANE_LANES", "0"},           {"TERVANE_LANES", "17"},
      {"TERVANE_CRYPTO_HELPERS", "4"},  {"TERVANE_CRYPTO_HELPERS", "-1"},
      {"TERVANE_SOCKET_READERS", "0"},  {"TERVANE_SOCKET_READERS", "5"},
      {"TERVANE_TUN_OFFLOAD", "yes"},   {"TERVANE_LOG_FILE", "logs/a\nb"}, {"TERVANE_METRICS_PEERS", "yes"},
      {"TERVANE_METRICS_ADDR", "9586"}, {"TERVANE_METRICS_ADDR", "metrics.example:9586"},
      {"TERVANE_STATE_DIR", ""},        {"TERVANE_STATE_DIR", "state"},    {"TERVANE_AUTOCONNECT", "yes"},
      {"TERVANE_CONSOLE_USERS", "root,no-such-user-here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.var) + "=" + c.value);
    Settings s;
    // One variable is set at a time, so the error can only come from the value under test.
    Error err = LoadSettings(&s, FakeEnv({{c.var, c.value}}));
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.var), std::string::npos) << err.message();
  }
}

// --help lists every variable LoadSettings reads, and only those.
TEST(SettingsTest, EveryVariableIsDocumented) {
  // The lookup records each name and reports it as not set. With no value to refuse, LoadSettings
  // runs to its end and asks for every variable, including the one read through LoadSocketDir.
  std::vector<std::string> read;
  Settings s;
  (void)LoadSettings(&s, [&](const std::string& name) -> std::optional<std::string> {
    read.push_back(name);
    return std::nullopt;
  });
  std::vector<std::string> documented;
  for (const SettingDoc& d : SettingDocs()) documented.emplace_back(d.name);
  // Sorting makes the order irrelevant. Comparing vectors and not sets also catches a variable
  // that is read or documented twice.
  std::sort(read.begin(), read.end());
  std::sort(documented.begin(), documented.end());
  EXPECT_EQ(read, documented);
}

TEST(SettingsTest, SecretsAreRejectedWithoutShowingThem) {
  struct Case {
    const char* var;
    std::string value;
  };
  // The second value would add a setting line of its own if it reached the configuration text; at
  // 58 characters it has neither accepted length. The third has the 64 characters of a hex key and
  // fails on its first letter.
  const Case cases[] = {
      {"TERVANE_PRIVATE_KEY", "hunter2-secret"},
      {"TERVANE_PRIVATE_KEY", std::string(43, 'A') + "=\nlisten_port=1"},
      {"TERVANE_PRIVATE_KEY", "secret" + std::string(58, '0')},  // 64 chars, not hex
      {"TERVANE_PIPE_PASSWORD", "secret\nmore"},
  };
  for (const Case& c : cases) {
    // Traces the name alone, so that the value stays out of the test output too.
    SCOPED_TRACE(c.var);
    Settings s;
    Error err = LoadSettings(&s, FakeEnv({{c.var, c.value}}));
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.var), std::string::npos) << err.message();
    // "secret" is the marker looked for: finding it would mean that the message quotes the value.
    EXPECT_EQ(err.message().find("secret"), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace tervane::settings
