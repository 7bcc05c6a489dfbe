/*
 * Checks the routing and admission rules without a network. Most tests build a Router, send it
 * plain Request values and compare the status and body that come back, while the rest call
 * ServiceHosts and SameOrigin directly. Handlers answer with a short fixed word, so the body shows
 * which pattern won. A Router needs AllowHosts before any route can answer, so the shared set-up
 * does that too.
 */
#include "control/api/router.h"

#include <gtest/gtest.h>

namespace tervane::api {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs one request through Serve and folds the result into "status body", such as "200 index". The
// default header set holds an allowed Host, so tests about paths are not refused for their header.
std::string Route(const Router& r, const std::string& path, Headers h = {{"Host", "127.0.0.1:8080"}},
                  const char* method = "GET") {
  Request req;
  req.method = method;
  req.path = path;
  req.headers = std::move(h);
  Response res;
  r.Serve(req, res);
  return std::to_string(res.status) + " " + res.body;
}

// The "/" route ends in a slash and so catches paths the two exact patterns miss; with it
// registered, no path here gives 404.
Router ThreeRoutes() {
  Router r;
  r.Handle("/", [](const Request&, Response& res) { res.body = "index"; });
  r.Handle("/api/getwg", [](const Request&, Response& res) { res.body = "get"; });
  r.Handle("/api/setwg", [](const Request&, Response& res) { res.body = "set"; });
  r.AllowHosts(ServiceHosts("127.0.0.1", 8080));
  return r;
}

TEST(Router, ExactPatternsAndTheCatchAll) {
  Router r = ThreeRoutes();
  // "/api/getwg/" and "/api/getwgx" guard against prefix matching of an exact pattern, and
  // "/api/GETWG" against ignoring case in paths.
  const std::pair<const char*, const char*> cases[] = {
      {"/", "200 index"},          {"/api/getwg", "200 get"},  {"/api/setwg", "200 set"},
      {"/api/getwg/", "200 index"}, {"/api/GETWG", "200 index"}, {"/api/getwgx", "200 index"},
      {"/favicon.ico", "200 index"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(Route(r, path), want) << path;
}

TEST(Router, SubtreePatternsPreferTheLongest) {
  Router r;
  r.AllowHosts({"127.0.0.1:8080"});
  r.Handle("/api/", [](const Request&, Response& res) { res.body = "api"; });
  r.Handle("/api/x", [](const Request&, Response& res) { res.body = "x"; });
  EXPECT_EQ(Route(r, "/api/x"), "200 x");
  EXPECT_EQ(Route(r, "/api/y/z"), "200 api");
  // No "/" pattern is registered here, so a path outside "/api/" matches nothing.
  EXPECT_EQ(Route(r, "/other").substr(0, 3), "404");
}

TEST(Router, RefusesRequestsFromOtherOrigins) {
  Router r = ThreeRoutes();
  EXPECT_EQ(Route(r, "/api/setwg", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}), "200 set");
  EXPECT_EQ(Route(r, "/api/setwg", {{"Host", "127.0.0.1:8080"}}), "200 set");  // curl and scripts send none
  // Each origin differs from the service in one respect: name, port, scheme, the opaque "null", or
  // a suffix that a plain prefix comparison would let through.
  for (const char* origin : {"http://evil.example", "http://127.0.0.1:9090", "https://127.0.0.1:8080", "null",
                             "http://127.0.0.1:8080.evil.example"}) {
    EXPECT_EQ(Route(r, "/api/setwg", {{"host", "127.0.0.1:8080"}, {"origin", origin}}).substr(0, 3), "403") << origin;
  }
  EXPECT_EQ(Route(r, "/", {{"Origin", "http://127.0.0.1:8080"}}).substr(0, 3), "403");  // no Host
}

TEST(Router, AnswersOnlyToItsOwnHostNames) {
  Router r = ThreeRoutes();
  for (const char* host : {"127.0.0.1:8080", "LOCALHOST:8080", "[::1]:8080"}) {
    EXPECT_EQ(Route(r, "/api/getwg", {{"Host", host}}), "200 get") << host;
  }
  // A rebound name, another port, a look-alike, none at all: nothing runs,
  // whatever the method or path, even with a matching Origin.
  for (const char* host : {"evil.example:8080", "127.0.0.1:9090", "127.0.0.1", "127.0.0.1:8080.evil", "",
                           "localhost:8080 "}) {
    for (const char* path : {"/", "/api/getwg", "/api/setwg"}) {
      for (const char* method : {"GET", "POST"}) {
        Headers h = {{"Origin", std::string("http://") + host}};
        // The empty entry stands for a request with no Host header at all, so none is added.
        if (*host) h.emplace_back("Host", host);
        // The first 403 is the status that Route() prepends; the second begins the body text.
        EXPECT_EQ(Route(r, path, h, method), "403 403 Forbidden: unknown host\n") << host << path << method;
      }
    }
  }
  EXPECT_EQ(Route(Router(), "/", {{"Host", "127.0.0.1:8080"}}).substr(0, 3), "403");  // no AllowHosts
}

TEST(Router, AllowUsersAdmitsOnlyThemAndRoot) {
  Router r = ThreeRoutes();
  r.AllowUsers({1000});
  // Pairs of client uid and expected result (1 admitted, 0 refused). Root passes without being
  // listed, and an unknown uid is refused.
  const std::optional<uid_t> cases[][2] = {{1000, 1}, {0, 1}, {65534, 0}, {std::nullopt, 0}};
  for (const auto& [uid, admitted] : cases) {
    Request req;
    req.method = "POST";
    req.path = "/api/setwg";
    req.headers = {{"Host", "127.0.0.1:8080"}};
    req.peer_uid = uid;
    Response res;
    uint64_t limit = 0;
    EXPECT_EQ(r.Admit(req, res, &limit), *admitted == 1) << (uid ? static_cast<int>(*uid) : -1);
    if (*admitted == 0) {
      EXPECT_EQ(res.status, 403);
    }
  }
}

TEST(ServiceHosts, LoopbackNamesAndTheListenAddress) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ServiceHosts("127.0.0.1", 8080), (V{"127.0.0.1:8080", "localhost:8080", "[::1]:8080"}));
  EXPECT_EQ(ServiceHosts("", 8080), ServiceHosts("127.0.0.1", 8080));
  EXPECT_EQ(ServiceHosts("0.0.0.0", 8080), ServiceHosts("127.0.0.1", 8080));
  // A listen address other than loopback is appended after the three loopback names; the
  // comparison also fixes their order.
  EXPECT_EQ(ServiceHosts("10.0.0.1", 81), (V{"127.0.0.1:81", "localhost:81", "[::1]:81", "10.0.0.1:81"}));
  EXPECT_EQ(ServiceHosts("[fd00::1]", 81).back(), "[fd00::1]:81");
  EXPECT_EQ(ServiceHosts("::1", 80), (V{"127.0.0.1:80", "127.0.0.1", "localhost:80", "localhost", "[::1]:80", "[::1]"}));
}

TEST(SameOrigin, CaseAndDefaultPort) {
  EXPECT_TRUE(SameOrigin("http://LocalHost:8080", "localhost:8080"));
  EXPECT_TRUE(SameOrigin("http://example.test", "example.test:80"));
  EXPECT_TRUE(SameOrigin("http://[::1]:8080", "[::1]:8080"));
  // A missing port counts as 80, so 81 differs.
  EXPECT_FALSE(SameOrigin("http://example.test:81", "example.test"));
}

}  // namespace
}  // namespace tervane::api
