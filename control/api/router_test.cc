#include "control/api/router.h"

#include <gtest/gtest.h>

namespace tervane::api {
namespace {

std::string Route(const Router& r, const std::string& path, std::vector<std::pair<std::string, std::string>> h = {}) {
  Request req;
  req.method = "GET";
  req.path = path;
  req.headers = std::move(h);
  Response res;
  r.Serve(req, res);
  return std::to_string(res.status) + " " + res.body;
}

Router ThreeRoutes() {
  Router r;
  r.Handle("/", [](const Request&, Response& res) { res.body = "index"; });
  r.Handle("/api/getwg", [](const Request&, Response& res) { res.body = "get"; });
  r.Handle("/api/setwg", [](const Request&, Response& res) { res.body = "set"; });
  return r;
}

TEST(Router, ExactPatternsAndTheCatchAll) {
  Router r = ThreeRoutes();
  const std::pair<const char*, const char*> cases[] = {
      {"/", "200 index"},          {"/api/getwg", "200 get"},  {"/api/setwg", "200 set"},
      {"/api/getwg/", "200 index"}, {"/api/GETWG", "200 index"}, {"/api/getwgx", "200 index"},
      {"/favicon.ico", "200 index"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(Route(r, path), want) << path;
}

TEST(Router, SubtreePatternsPreferTheLongest) {
  Router r;
  r.Handle("/api/", [](const Request&, Response& res) { res.body = "api"; });
  r.Handle("/api/x", [](const Request&, Response& res) { res.body = "x"; });
  EXPECT_EQ(Route(r, "/api/x"), "200 x");
  EXPECT_EQ(Route(r, "/api/y/z"), "200 api");
  EXPECT_EQ(Route(r, "/other").substr(0, 3), "404");
}

TEST(Router, RefusesRequestsFromOtherOrigins) {
  Router r = ThreeRoutes();
  EXPECT_EQ(Route(r, "/api/setwg", {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}), "200 set");
  EXPECT_EQ(Route(r, "/api/setwg", {{"Host", "127.0.0.1:8080"}}), "200 set");  // curl and scripts send none
  for (const char* origin : {"http://evil.example", "http://127.0.0.1:9090", "https://127.0.0.1:8080", "null",
                             "http://127.0.0.1:8080.evil.example"}) {
    EXPECT_EQ(Route(r, "/api/setwg", {{"host", "127.0.0.1:8080"}, {"origin", origin}}).substr(0, 3), "403") << origin;
  }
  EXPECT_EQ(Route(r, "/", {{"Origin", "http://127.0.0.1:8080"}}).substr(0, 3), "403");  // no Host
}

TEST(SameOrigin, CaseAndDefaultPort) {
  EXPECT_TRUE(SameOrigin("http://LocalHost:8080", "localhost:8080"));
  EXPECT_TRUE(SameOrigin("http://example.test", "example.test:80"));
  EXPECT_TRUE(SameOrigin("http://[::1]:8080", "[::1]:8080"));
  EXPECT_FALSE(SameOrigin("http://example.test:81", "example.test"));
}

}  // namespace
}  // namespace tervane::api
