// Router: maps request paths to handlers, the way the control service's
// routes are written: a pattern ending in "/" matches every path below it,
// any other pattern matches only itself, and the longest matching pattern
// wins. Requests carry plain values, so handlers and their tests never see
// the HTTP library.
//
// Requests are decided from their header: Admit looks at the Host, Origin,
// the client's local user and the route (with its body limit) before any
// body byte is read, so a refused request costs its sender, not the service.
//
// Thread-safety: Handle, AllowHosts and AllowUsers are called during set-up
// only; Admit and Serve may then be called from many threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervane::api {

// The body limit of a route registered without one: an apply is under 4 KB.
inline constexpr uint64_t kDefaultBodyLimit = 64 << 10;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path, no query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // False when the body could not be read completely (malformed chunking,
  // too large): `body` then holds only what was read.
  bool body_ok = true;
  // The local user owning the client's socket, when the server looked it up
  // (only while AllowUsers restricts the service).
  std::optional<uid_t> peer_uid;

  // Header gives the first value of the named header (any case), "" if none.
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A handler whose answer is not ready when it returns sets `deferred`
  // instead: the server calls it once with `answer`, which must then be
  // called once, from any thread, with the response to send, before the
  // server is destroyed. The connection waits meanwhile; nothing blocks.
  std::function<void(std::function<void(Response)> answer)> deferred;

  void SetHeader(std::string name, std::string value);
  std::string Header(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

class Router {
 public:
  // Handle registers `handler` for `pattern` ("/", "/api/getwg", ...).
  // A later registration of the same pattern replaces the earlier one.
  // A request whose body is longer than `body_limit` is refused with 413
  // before its body is read.
  void Handle(std::string pattern, Handler handler, uint64_t body_limit = kDefaultBodyLimit);

  // AllowHosts sets the Host header values the service answers to (compared
  // without regard to case), see ServiceHosts. Until it is called every
  // request is refused.
  void AllowHosts(std::vector<std::string> hosts);

  // AllowUsers limits the service to the local users with these uids (root
  // always among them); the server then fills Request::peer_uid. Until it is
  // called, every local user may use the service.
  void AllowUsers(std::vector<uid_t> uids);
  bool RestrictsUsers() const { return users_.has_value(); }

  // Admit decides a request from its header (`head` has no body yet): true
  // with the matched route's body limit in *body_limit, or false with the
  // refusal in `res`. Refused with 403:
  // - a Host header that is not one of the allowed names: a page whose name
  //   its owner points at 127.0.0.1 (DNS rebinding) is same-origin with
  //   itself, so only the Host header still shows it is not the service;
  // - an Origin header that names another origin than the service's own
  //   (http:// plus its Host header): browsers send Origin on cross-site
  //   posts, so a page elsewhere cannot reconfigure the host through the
  //   user's browser;
  // - with AllowUsers, a client whose local user is not one of them (or
  //   could not be found: a client on another host).
  // Unmatched paths get 404.
  bool Admit(const Request& head, Response& res, uint64_t* body_limit) const;

  // Serve answers one request: Admit, then the route's handler.
  void Serve(const Request& req, Response& res) const;

 private:
  struct Route {
    Handler handler;
    uint64_t body_limit;
  };
  const Route* Match(const std::string& path) const;
  // NoteUserRefused logs a refused local user, at most once per
  // kRefusalLogIntervalMs. Thread-safe (atomics only).
  void NoteUserRefused(std::optional<uid_t> uid) const;
  static constexpr int64_t kRefusalLogIntervalMs = 10'000;

  std::map<std::string, Route> routes_;
  std::vector<std::string> hosts_;  // lower case
  std::optional<std::vector<uid_t>> users_;
  // Refusals of local users so far, the count at the last logged line, and
  // when that line was written (steady clock, ms; 0: never). Held apart so
  // that a Router stays movable.
  struct RefusalLog {
    std::atomic<uint64_t> refused{0};
    std::atomic<uint64_t> logged{0};
    std::atomic<int64_t> logged_ms{0};
  };
  std::unique_ptr<RefusalLog> refusals_ = std::make_unique<RefusalLog>();
};

// ServiceHosts gives the Host header values of a service listening on
// `listen_host` (as in the listen address, brackets allowed; empty or a
// wildcard address for every address) and `port`: "127.0.0.1:port",
// "localhost:port", "[::1]:port" and the listen host itself with the port,
// each also without the port when it is 80.
std::vector<std::string> ServiceHosts(std::string_view listen_host, uint16_t port);

// SameOrigin reports whether an Origin header value names the service
// reached through `host` (the request's Host header).
bool SameOrigin(std::string_view origin, std::string_view host);

}  // namespace tervane::api
