#include "control/api/wgrequest.h"

#include <gtest/gtest.h>

namespace tervane::api {
namespace {

constexpr char kFull[] = R"({
  "interface": {"interface_name": "wg0", "listen_port": "51820", "private_key": "cHJpdg==",
                "addresses": "10.99.0.6", "dns": "8.8.8.8", "is_tcp": true, "is_server": false, "is_global": true},
  "peer": {"public_key": "cHVi", "preshared_key": "cHNr", "persistent_keepalive": "25",
           "allowed_ip": "0.0.0.0/0", "endpoint": "203.0.113.5:51820"}
})";

TEST(DecodeWGRequest, FullRequest) {
  WGRequest r;
  ASSERT_FALSE(DecodeWGRequest(kFull, r));
  EXPECT_EQ(r.Interface.InterfaceName, "wg0");
  EXPECT_EQ(r.Interface.ListenPort, "51820");
  EXPECT_EQ(r.Interface.PrivateKey, "cHJpdg==");
  EXPECT_TRUE(r.Interface.IsTCP);
  EXPECT_FALSE(r.Interface.IsServer);
  EXPECT_TRUE(r.Interface.IsGlobal);
  EXPECT_EQ(r.Peer.PresharedKey, "cHNr");
  EXPECT_EQ(r.Peer.Endpoint, "203.0.113.5:51820");
}

TEST(DecodeWGRequest, NamesInAnyCaseUnknownIgnoredNullsAndMissingLeaveEmpty) {
  WGRequest r;
  ASSERT_FALSE(DecodeWGRequest(
      R"({"Interface": {"LISTEN_PORT": "1", "Private_Key": null, "extra": [1, {"a": 2}]}, "PEER": {"Endpoint": "e"},
          "unknown": 5})",
      r));
  EXPECT_EQ(r.Interface.ListenPort, "1");
  EXPECT_EQ(r.Interface.PrivateKey, "");
  EXPECT_EQ(r.Peer.Endpoint, "e");
  EXPECT_EQ(r.Peer.PublicKey, "");
  WGRequest empty;
  EXPECT_FALSE(DecodeWGRequest("{}", empty));
  EXPECT_FALSE(DecodeWGRequest("null", empty));
  EXPECT_FALSE(DecodeWGRequest(R"({"interface": null, "peer": null})", empty));
}

TEST(DecodeWGRequest, RefusesWhatIsNotAWGRequest) {
  const char* bad[] = {
      "",
      "   ",
      R"({"interface": {"listen_port": 51820}})",
      R"({"interface": {"is_tcp": "true"}})",
      R"({"peer": {"endpoint": ["a"]}})",
      R"({"peer": "x"})",
      R"([])",
      R"("text")",
      R"({"interface": {}} {})",
      R"({"interface": {"listen_port": "1"})",
      "{\"peer\": {\"endpoint\": \"\xff\"}}",
  };
  for (const char* body : bad) {
    WGRequest r;
    EXPECT_TRUE(DecodeWGRequest(body, r)) << body;
  }
  std::string deep(200000, '[');
  WGRequest r;
  EXPECT_TRUE(DecodeWGRequest(deep, r));
}

TEST(FormatForLog, FieldNamesAndNoSecrets) {
  WGRequest r;
  ASSERT_FALSE(DecodeWGRequest(kFull, r));
  EXPECT_EQ(FormatForLog(r),
            "{Interface:{InterfaceName:wg0 ListenPort:51820 PrivateKey: Addresses:10.99.0.6 DNS:8.8.8.8 IsTCP:true "
            "IsServer:false IsGlobal:true} Peer:{PublicKey:cHVi PresharedKey: PersistentKeepalive:25 "
            "AllowedIP:0.0.0.0/0 Endpoint:203.0.113.5:51820}}");
}

TEST(BuildConfigText, FixedObfuscationValuesAndValuesUnchanged) {
  WGRequest r;
  ASSERT_FALSE(DecodeWGRequest(kFull, r));
  std::string text;
  ASSERT_FALSE(BuildConfigText(r, text));
  EXPECT_EQ(text,
            "private_key=cHJpdg==\nlisten_port=51820\nis_tcp=false\nis_server=false\njc=3\njmin=10\njmax=30\n"
            "s1=11\ns2=22\nh1=33\nh2=44\nh3=55\nh4=66\npublic_key=cHVi\npreshared_key=cHNr\n"
            "allowed_ip=0.0.0.0/0\nendpoint=203.0.113.5:51820\npersistent_keepalive_interval=25\n");
}

TEST(BuildConfigText, LineBreaksCannotAddLines) {
  const std::pair<const char*, std::string* (*)(WGRequest&)> fields[] = {
      {"private_key", [](WGRequest& r) { return &r.Interface.PrivateKey; }},
      {"listen_port", [](WGRequest& r) { return &r.Interface.ListenPort; }},
      {"public_key", [](WGRequest& r) { return &r.Peer.PublicKey; }},
      {"preshared_key", [](WGRequest& r) { return &r.Peer.PresharedKey; }},
      {"allowed_ip", [](WGRequest& r) { return &r.Peer.AllowedIP; }},
      {"endpoint", [](WGRequest& r) { return &r.Peer.Endpoint; }},
      {"persistent_keepalive", [](WGRequest& r) { return &r.Peer.PersistentKeepalive; }},
  };
  for (const auto& [name, field] : fields) {
    for (const char* value : {"1\nreplace_peers=true", "25\r"}) {
      WGRequest r;
      *field(r) = value;
      std::string text;
      Error err = BuildConfigText(r, text);
      EXPECT_EQ(err.message(), fmt::format("invalid value of \"{}\": contains a line break", name));
    }
  }
  WGRequest unused;  // values that are not put into the text may hold anything
  unused.Interface.DNS = "a\nb";
  std::string text;
  EXPECT_FALSE(BuildConfigText(unused, text));
}

TEST(StatusJSON, FlatSortedIndentedWithoutSecrets) {
  std::string get =
      "private_key=aa\nlisten_port=51822\npublic_key=bb\npreshared_key=cc\nallowed_ip=10.0.0.0/8\n"
      "allowed_ip=0.0.0.0/0\n   \nrx_bytes=0\nnovalue\n_public_key=dd\nx=a=b\n\n";
  EXPECT_EQ(StatusJSON(get),
            "{\n  \"_public_key\": \"dd\",\n  \"allowed_ip\": \"0.0.0.0/0\",\n  \"listen_port\": \"51822\",\n"
            "  \"novalue\": \"\",\n  \"public_key\": \"bb\",\n  \"rx_bytes\": \"0\",\n"
            "  \"x\": \"a=b\"\n}");
  EXPECT_EQ(StatusJSON(""), "{}");
  EXPECT_EQ(StatusJSON("k=<a&b>\n"), "{\n  \"k\": \"\\u003ca\\u0026b\\u003e\"\n}");
}

TEST(IsPlainIPv4, OnlyOneDottedDecimalAddress) {
  EXPECT_TRUE(IsPlainIPv4("10.99.0.6"));
  for (const char* bad : {"", "10.99.0.6/16", "10.99.0", "::1", "10.99.0.256", "10.99.0.6 ", "a.b.c.d", "10.99.0.6,1.2.3.4"}) {
    EXPECT_FALSE(IsPlainIPv4(bad)) << bad;
  }
}

}  // namespace
}  // namespace tervane::api
