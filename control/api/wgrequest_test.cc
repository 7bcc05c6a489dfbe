/*
 * Pins down how an apply body becomes a request, which requests pass the checks, and what text is
 * built from them. Decoding and checking are separate steps: the decoding tests feed raw JSON,
 * while the checking tests start from a request filled in by hand. The sample body kFull also
 * feeds the log and configuration text tests, so a change to it changes their expected strings.
 * StatusJSON is tested the other way round, from key=value lines to JSON. An Error is true on
 * failure, so EXPECT_FALSE around a call means that it succeeded.
 */
#include "control/api/wgrequest.h"

#include <gtest/gtest.h>

namespace tervane::api {
namespace {

// The keys here are short Base64 strings, not 32-byte keys. Decoding and text building take them
// as they are, but CheckWGRequest would refuse them, which is why its tests start from Valid()
// instead.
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

// A null field stays empty like an absent one, and null is also accepted for a section or for the
// whole document. An unknown member may hold nested values without failing the decode.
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

// Values are not converted: the port has to be a string and is_tcp a real boolean. Other entries
// cover an empty body, a wrong top-level type, a second value after the first, an unclosed outer
// object and a byte that is not UTF-8.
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
  // A parser that recurses once per bracket without a limit could run out of stack here; this body
  // has to come back as an ordinary error.
  std::string deep(200000, '[');
  WGRequest r;
  EXPECT_TRUE(DecodeWGRequest(deep, r));
}

// A body far beyond what an apply can be is refused at its first member
// beyond the bounds, so its cost does not grow with its size.
TEST(DecodeWGRequest, BoundsOnDepthAndWidth) {
  WGRequest r;
  // Objects and arrays both count as levels, even inside an unknown member: the outer object,
  // interface, two arrays and the innermost object make 5. The next body has one array more, which
  // puts its innermost object at level 6.
  EXPECT_FALSE(DecodeWGRequest(R"({"interface":{"x":[[{"a":1}]]}})", r));
  EXPECT_EQ(DecodeWGRequest(R"({"interface":{"x":[[[{"a":1}]]]}})", r).message(),
            "invalid JSON: nested deeper than 5 levels");
  std::string wide = "{";
  // The names k0, k1 and so on are unknown to the request, so this shows that ignored members
  // count towards the limit of 32 as well.
  for (int i = 0; i < 150000; i++) wide += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
  wide += "}";
  EXPECT_EQ(DecodeWGRequest(wide, r).message(), "invalid JSON: more than 32 members in one object");
  // The replace keeps the first and last 1 and puts 97 commas between them, so the array has empty
  // elements and is not valid JSON.
  std::string long_array = R"({"peer":{"x":[)" + std::string(99, '1').replace(1, 97, std::string(97, ',')) + "]}}";
  EXPECT_TRUE(DecodeWGRequest(long_array, r));
  // The last of several spellings of one member wins, in document order.
  WGRequest last;
  ASSERT_FALSE(DecodeWGRequest(R"({"peer":{"Endpoint":"a:1","endpoint":"b:2"}})", last));
  EXPECT_EQ(last.Peer.Endpoint, "b:2");
  // The has_ flags tell a section that was given from one that was left out. Field values cannot
  // show that, since both cases may leave them empty.
  EXPECT_TRUE(last.has_peer);
  EXPECT_FALSE(last.has_interface);
}

// Both keys have the 44-character form of 32 bytes in Base64, ending in one "=". The preshared key
// case below reuses kPub because it needs a value of that same form.
constexpr char kPriv[] = "YVlOv4HZ0fzHWEE1mkmfx4n5GkavXEyCLB+IjetIwHs=";
constexpr char kPub[] = "+K8IkHxXXubqzVbz37yWBolfJMclPWD4gGz3YnPVUSs=";

// Gives the accepted baseline that the check cases alter. The has_ flags are set by hand because
// no decoding runs here, and the preshared key and keepalive stay empty, which is allowed.
WGRequest Valid() {
  WGRequest r;
  r.has_interface = r.has_peer = true;
  r.Interface.PrivateKey = kPriv;
  r.Interface.ListenPort = "51820";
  r.Interface.Addresses = "10.99.0.6";
  r.Peer.PublicKey = kPub;
  r.Peer.AllowedIP = "0.0.0.0/0";
  r.Peer.Endpoint = "203.0.113.5:51820";
  return r;
}

TEST(CheckWGRequest, EveryValueTheApplyUses) {
  EXPECT_FALSE(CheckWGRequest(Valid(), {}));
  struct Case {
    void (*change)(WGRequest&);
    const char* want;  // "" for accepted
  };
  // Where a bound matters, the cases sit on both sides of it: listen_port 65535 passes and 65536
  // fails. Zero is fine as a keepalive but not as an endpoint port. "abcd" is valid Base64 for 3
  // bytes and 64 letters give 48, so both fail on length. A trailing comma in allowed_ip leaves an
  // empty prefix, and an IPv6 endpoint needs brackets to set its port apart.
  const Case cases[] = {
      {[](WGRequest& r) { r.has_interface = false; }, "interface: "},
      {[](WGRequest& r) { r.has_peer = false; }, "peer: "},
      {[](WGRequest& r) { r.Interface.PrivateKey = ""; }, "private_key: missing"},
      {[](WGRequest& r) { r.Interface.PrivateKey = "abcd"; }, "private_key: "},
      {[](WGRequest& r) { r.Interface.PrivateKey = std::string(64, 'a'); }, "private_key: "},
      {[](WGRequest& r) { r.Interface.PrivateKey = std::string(43, 'A') + "="; }, "private_key: "},
      // The same 32 bytes, spelt with unused low bits set: not the engine's form.
      {[](WGRequest& r) { r.Interface.PrivateKey = "YVeFi3TG3qwNMPA9lfhys9l4NxbtWLvSBT+GvbsPkBb="; }, "private_key: "},
      {[](WGRequest& r) { r.Interface.ListenPort = "65536"; }, "listen_port: "},
      {[](WGRequest& r) { r.Interface.ListenPort = "+1"; }, "listen_port: "},
      {[](WGRequest& r) { r.Interface.ListenPort = "65535"; }, ""},
      {[](WGRequest& r) { r.Interface.Addresses = ""; }, "addresses: "},
      {[](WGRequest& r) { r.Peer.PublicKey = "abcd"; }, "public_key: "},
      {[](WGRequest& r) { r.Peer.PresharedKey = kPub; }, ""},
      {[](WGRequest& r) { r.Peer.PresharedKey = "x"; }, "preshared_key: "},
      {[](WGRequest& r) { r.Peer.PersistentKeepalive = ""; }, ""},
      {[](WGRequest& r) { r.Peer.PersistentKeepalive = "0"; }, ""},
      {[](WGRequest& r) { r.Peer.PersistentKeepalive = "65536"; }, "persistent_keepalive: "},
      {[](WGRequest& r) { r.Peer.PersistentKeepalive = " 25"; }, "persistent_keepalive: "},
      {[](WGRequest& r) { r.Peer.AllowedIP = "0.0.0.0/0, ::/0"; }, ""},
      {[](WGRequest& r) { r.Peer.AllowedIP = "::/129"; }, "allowed_ip: "},
      {[](WGRequest& r) { r.Peer.AllowedIP = ""; }, "allowed_ip: "},
      {[](WGRequest& r) { r.Peer.AllowedIP = "0.0.0.0/0,"; }, "allowed_ip: "},
      {[](WGRequest& r) { r.Peer.Endpoint = "[2001:db8::1]:51820"; }, ""},
      {[](WGRequest& r) { r.Peer.Endpoint = "vpn.example:51820"; }, ""},
      {[](WGRequest& r) { r.Peer.Endpoint = "vpn.example:99999"; }, "endpoint: port 99999"},
      {[](WGRequest& r) { r.Peer.Endpoint = "vpn.example:0"; }, "endpoint: "},
      {[](WGRequest& r) { r.Peer.Endpoint = ":51820"; }, "endpoint: "},
      {[](WGRequest& r) { r.Peer.Endpoint = "a b:51820"; }, "endpoint: "},
      {[](WGRequest& r) { r.Peer.Endpoint = "2001:db8::1:51820"; }, "endpoint: "},
  };
  for (const Case& c : cases) {
    // Starting from a fresh request keeps one case's change out of the next, so a refusal comes
    // from that change alone.
    WGRequest r = Valid();
    c.change(r);
    Error err = CheckWGRequest(r, {});
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // the message must begin with the field at fault, and the rest of its wording is free.
      EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << err.message() << " want " << c.want;
    }
  }
  // With a key saved, an empty one keeps it.
  WGRequest keep = Valid();
  keep.Interface.PrivateKey = "";
  // The same empty key is refused as missing in the table above, where the default options say
  // nothing of a saved key.
  EXPECT_FALSE(CheckWGRequest(keep, {.private_key_saved = true}));
}

// The decoded request does hold a private and a preshared key. The log line keeps both labels but
// leaves their values blank, while the public key and endpoint are printed.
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
  // The whole text is compared, so order counts: interface lines come first and the peer's lines
  // follow its public_key. kFull has is_tcp true, yet the line reads false, so it does not follow
  // the request. The interface name, addresses and DNS do not appear.
  EXPECT_EQ(text,
            "private_key=cHJpdg==\nlisten_port=51820\nis_tcp=false\nis_server=false\njc=3\njmin=10\njmax=30\n"
            "s1=11\ns2=22\nh1=33\nh2=44\nh3=55\nh4=66\npublic_key=cHVi\npreshared_key=cHNr\n"
            "allowed_ip=0.0.0.0/0\nendpoint=203.0.113.5:51820\npersistent_keepalive_interval=25\n");
  // Several prefixes give several lines; a previous peer of the console
  // goes in the same text; an empty keepalive is off.
  r.Peer.AllowedIP = "10.0.0.0/8, ::/0";
  r.Peer.PersistentKeepalive = "";
  ASSERT_FALSE(BuildConfigText(r, text, {.remove_peer = "b2xk"}));
  // Matching one unbroken stretch shows that the old peer's removal stands after the interface
  // lines and before the new peer's public_key.
  EXPECT_NE(text.find("h4=66\npublic_key=b2xk\nremove=true\npublic_key=cHVi\npreshared_key=cHNr\n"
                      "allowed_ip=10.0.0.0/8\nallowed_ip=::/0\nendpoint=203.0.113.5:51820\n"
                      "persistent_keepalive_interval=0\n"),
            std::string::npos)
      << text;
  // Naming the request's own peer must not remove it. The string still holds remove=true from the
  // previous build, so this also requires BuildConfigText to replace old contents, not append to
  // them.
  ASSERT_FALSE(BuildConfigText(r, text, {.remove_peer = "cHVi"}));
  EXPECT_EQ(text.find("remove=true"), std::string::npos);
}

// The text has one setting per line, so a value such as "1\nreplace_peers=true" would otherwise
// bring in a setting of its own. A lone carriage return is refused too.
TEST(BuildConfigText, LineBreaksCannotAddLines) {
  // The names are those expected in the error message; the keepalive is reported as
  // persistent_keepalive, although its line in the text is called persistent_keepalive_interval.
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
      // The other fields stay empty, so the error can come only from the field under test.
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
  // A repeated key keeps its last value, here the second allowed_ip. A line without "=" gives an
  // empty string, and "x=a=b" is split at its first "=". Keys are in byte order, which puts "_"
  // before the lower-case letters.
  EXPECT_EQ(StatusJSON(get),
            "{\n  \"_public_key\": \"dd\",\n  \"allowed_ip\": \"0.0.0.0/0\",\n  \"listen_port\": \"51822\",\n"
            "  \"novalue\": \"\",\n  \"public_key\": \"bb\",\n  \"rx_bytes\": \"0\",\n"
            "  \"x\": \"a=b\"\n}");
  EXPECT_EQ(StatusJSON(""), "{}");
  // With a peer key, that peer's lines are reported, whichever comes last.
  std::string two = "listen_port=1\npublic_key=aa\ntx_bytes=5\nallowed_ip=1.0.0.0/8\npublic_key=bb\ntx_bytes=0\n";
  // Lines before the first public_key belong to the interface and stay. Of the peers' lines only
  // those under "aa" are kept, so tx_bytes is 5 and not the later 0.
  EXPECT_EQ(StatusJSON(two, "aa"),
            "{\n  \"allowed_ip\": \"1.0.0.0/8\",\n  \"listen_port\": \"1\",\n  \"public_key\": \"aa\",\n"
            "  \"tx_bytes\": \"5\"\n}");
  // An unknown peer is no error: the interface's lines remain and no other peer's values stand in
  // for it.
  EXPECT_EQ(StatusJSON(two, "gone"), "{\n  \"listen_port\": \"1\"\n}");
  // JSON itself does not require these three characters to be escaped, so a plain serializer would
  // fail this comparison.
  EXPECT_EQ(StatusJSON("k=<a&b>\n"), "{\n  \"k\": \"\\u003ca\\u0026b\\u003e\"\n}");
}

TEST(IsPlainIPv4, OnlyOneDottedDecimalAddress) {
  EXPECT_TRUE(IsPlainIPv4("10.99.0.6"));
  // These cover a prefix length, a missing part, IPv6, a part above 255, a trailing space, letters
  // and a list.
  for (const char* bad : {"", "10.99.0.6/16", "10.99.0", "::1", "10.99.0.256", "10.99.0.6 ", "a.b.c.d", "10.99.0.6,1.2.3.4"}) {
    EXPECT_FALSE(IsPlainIPv4(bad)) << bad;
  }
}

}  // namespace
}  // namespace tervane::api
