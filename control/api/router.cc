#include "control/api/router.h"

#include <algorithm>

namespace tervane::api {

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

void Response::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool SameOrigin(std::string_view origin, std::string_view host) {
  if (host.empty()) return false;
  // Origins and hosts compare without regard to case; a default port may be
  // written or left out.
  std::string o = Lower(origin), h = Lower(host);
  if (o == "http://" + h) return true;
  auto strip80 = [](std::string s) {
    if (s.size() > 3 && s.compare(s.size() - 3, 3, ":80") == 0) s.resize(s.size() - 3);
    return s;
  };
  return strip80(o) == "http://" + strip80(h);
}

std::vector<std::string> ServiceHosts(std::string_view listen_host, uint16_t port) {
  std::string h = Lower(listen_host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::vector<std::string> names = {"127.0.0.1", "localhost", "[::1]"};
  // A wildcard address has no name of its own to be reached by.
  if (!h.empty() && h != "0.0.0.0" && h != "::") {
    std::string own = h.find(':') != std::string::npos ? "[" + h + "]" : h;
    if (std::find(names.begin(), names.end(), own) == names.end()) names.push_back(own);
  }
  std::vector<std::string> hosts;
  for (const std::string& n : names) {
    hosts.push_back(n + ":" + std::to_string(port));
    if (port == 80) hosts.push_back(n);  // browsers leave the default port out
  }
  return hosts;
}

void Router::Handle(std::string pattern, Handler handler) { routes_[std::move(pattern)] = std::move(handler); }

void Router::AllowHosts(std::vector<std::string> hosts) {
  hosts_.clear();
  for (const std::string& h : hosts) hosts_.push_back(Lower(h));
}

void Router::Serve(const Request& req, Response& res) const {
  const std::string host = Lower(req.Header("Host"));
  if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) {
    res.status = 403;
    res.SetHeader("Content-Type", "text/plain; charset=utf-8");
    res.body = "403 Forbidden: unknown host\n";
    return;
  }
  std::string origin = req.Header("Origin");
  if (!origin.empty() && !SameOrigin(origin, host)) {
    res.status = 403;
    res.SetHeader("Content-Type", "text/plain; charset=utf-8");
    res.body = "403 Forbidden: cross-origin request refused\n";
    return;
  }
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, handler] : routes_) {
    bool match = !pattern.empty() && pattern.back() == '/' ? req.path.compare(0, pattern.size(), pattern) == 0
                                                           : req.path == pattern;
    if (match && (best == nullptr || pattern.size() > best_len)) {
      best = &handler;
      best_len = pattern.size();
    }
  }
  if (best == nullptr) {
    res.status = 404;
    res.SetHeader("Content-Type", "text/plain; charset=utf-8");
    res.body = "404 page not found\n";
    return;
  }
  (*best)(req, res);
}

}  // namespace tervane::api
