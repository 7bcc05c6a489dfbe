/*
 * Decides which requests reach a handler and runs it. Serve passes each request through Admit,
 * which checks the Host, the Origin, the local user and the route in that order and fills in the
 * refusal itself. AllowHosts, AllowUsers and Handle set up what Admit consults. Host names are
 * lowered on both sides of each comparison, and ServiceHosts builds the usual allow-list for a
 * listen address.
 */
#include "control/api/router.h"

#include <algorithm>
#include <chrono>

#include "base/text_codec.h"
#include "control/logger/logger.h"

namespace tervane::api {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Returns the first match, and an empty string when there is none, so a missing header and an
// empty one look the same to callers.
std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Replaces an existing value whatever the case of its name, so that no header set this way appears
// twice.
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
  // The brackets come off so that the tests below see a bare address. They are put back for IPv6,
  // which a Host header writes in brackets: "[::1]" ends as "[::1]" and is then found to be listed
  // already.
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

void Router::Handle(std::string pattern, Handler handler, uint64_t body_limit) {
  // Registering a pattern again replaces its earlier handler and limit.
  routes_[std::move(pattern)] = Route{std::move(handler), body_limit};
}

// Replaces the whole list. Until it is called with at least one host, Admit answers 403 to
// everything.
void Router::AllowHosts(std::vector<std::string> hosts) {
  hosts_.clear();
  for (const std::string& h : hosts) hosts_.push_back(Lower(h));
}

void Router::AllowUsers(std::vector<uid_t> uids) {
  // Root stays allowed whatever the caller passes; an empty list therefore means root only.
  if (std::find(uids.begin(), uids.end(), 0u) == uids.end()) uids.push_back(0);
  users_ = std::move(uids);
}

// A pattern ending in '/' matches as a prefix, any other only as the exact path, and the longest
// match wins: for "/metrics", the pattern "/metrics" beats "/". The pointer refers into routes_
// and is null when nothing matches.
const Router::Route* Router::Match(const std::string& path) const {
  const Route* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, route] : routes_) {
    bool match = !pattern.empty() && pattern.back() == '/' ? path.compare(0, pattern.size(), pattern) == 0
                                                           : path == pattern;
    if (match && (best == nullptr || pattern.size() > best_len)) {
      best = &route;
      best_len = pattern.size();
    }
  }
  return best;
}

namespace {

void Refuse(Response& res, int status, const char* body) {
  res.status = status;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = body;
}

}  // namespace

// On false the response is complete and *body_limit is untouched.
bool Router::Admit(const Request& head, Response& res, uint64_t* body_limit) const {
  const std::string host = Lower(head.Header("Host"));
  if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) {
    Refuse(res, 403, "403 Forbidden: unknown host\n");
    return false;
  }
  std::string origin = head.Header("Origin");
  // A request without an Origin header passes this check.
  if (!origin.empty() && !SameOrigin(origin, host)) {
    Refuse(res, 403, "403 Forbidden: cross-origin request refused\n");
    return false;
  }
  // Once a user list is set, a client whose user is unknown is refused as well.
  if (users_ && (!head.peer_uid || std::find(users_->begin(), users_->end(), *head.peer_uid) == users_->end())) {
    NoteUserRefused(head.peer_uid);
    Refuse(res, 403, "403 Forbidden: this user may not use the control service\n");
    return false;
  }
  const Route* route = Match(head.path);
  if (route == nullptr) {
    Refuse(res, 404, "404 page not found\n");
    return false;
  }
  *body_limit = route->body_limit;
  return true;
}

void Router::NoteUserRefused(std::optional<uid_t> uid) const {
  // A refused local user is worth a line for the administrator, but a client
  // that retries in a loop must not fill the log: one line per interval,
  // with the count of refusals it stands for.
  const uint64_t refused = refusals_->refused.fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  int64_t last = refusals_->logged_ms.load(std::memory_order_relaxed);
  if (last != 0 && now - last < kRefusalLogIntervalMs) return;
  // Of several threads that get here together, only the one that swaps the time in writes the
  // line.
  if (!refusals_->logged_ms.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  // If the last line was written at refusal 1 and this is refusal 6, it reports 5, itself
  // included.
  const uint64_t since = refused - refusals_->logged.exchange(refused, std::memory_order_relaxed);
  std::string who = uid ? fmt::format("local user {}", *uid) : std::string("a client whose local user is unknown");
  logger::Warnf("⚠️ Control service refused {} ({} refusal(s) since the last such line)", who, since);
}

void Router::Serve(const Request& req, Response& res) const {
  uint64_t limit;
  if (!Admit(req, res, &limit)) return;
  // Match cannot return null here, because Admit has just found a route for the same path.
  Match(req.path)->handler(req, res);
}

}  // namespace tervane::api
