// Router: maps request paths to handlers, the way the control service's
// routes are written: a pattern ending in "/" matches every path below it,
// any other pattern matches only itself, and the longest matching pattern
// wins. Requests carry plain values, so handlers and their tests never see
// the HTTP library.
//
// Thread-safety: Handle and AllowHosts are called during set-up only; Serve
// may then be called from many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tervane::api {

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded path, no query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // False when the body could not be read completely (malformed chunking,
  // too large): `body` then holds only what was read.
  bool body_ok = true;

  // Header gives the first value of the named header (any case), "" if none.
  std::string Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void SetHeader(std::string name, std::string value);
  std::string Header(std::string_view name) const;
};

using Handler = std::function<void(const Request&, Response&)>;

class Router {
 public:
  // Handle registers `handler` for `pattern` ("/", "/api/getwg", ...).
  // A later registration of the same pattern replaces the earlier one.
  void Handle(std::string pattern, Handler handler);

  // AllowHosts sets the Host header values the service answers to (compared
  // without regard to case), see ServiceHosts. Until it is called every
  // request is refused.
  void AllowHosts(std::vector<std::string> hosts);

  // Serve answers one request. Refused with 403 before any handler runs:
  // - a Host header that is not one of the allowed names: a page whose name
  //   its owner points at 127.0.0.1 (DNS rebinding) is same-origin with
  //   itself, so only the Host header still shows it is not the service;
  // - an Origin header that names another origin than the service's own
  //   (http:// plus its Host header): browsers send Origin on cross-site
  //   posts, so a page elsewhere cannot reconfigure the host through the
  //   user's browser.
  // Unmatched paths get 404.
  void Serve(const Request& req, Response& res) const;

 private:
  std::map<std::string, Handler> routes_;
  std::vector<std::string> hosts_;  // lower case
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
