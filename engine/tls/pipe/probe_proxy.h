// ProbeProxy is the loopback HTTP server that refused pipe connections are
// relayed to when a probe reverse proxy site is configured: every request is
// forwarded to that site (its scheme and host, its path joined in front of
// the request path, the queries joined with "&", Host set to the site's
// host, no forwarding headers added) and the answer is sent back; the
// connection is closed after the answer.
//
// Thread-safety: Serve runs the proxy's event loop on the calling thread
// and serves every connection there, asynchronously: the proxy adds no
// thread per connection. Close may be called from any thread and makes
// Serve return once the connections it cut have wound down. At most
// kMaxProbeConnections connections are served at once (more are accepted
// and closed at once); each phase of one has its deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

namespace tervane::pipe {

inline constexpr size_t kMaxProbeConnections = 256;
// Reading a client's request: the header read timeout of an HTTP server.
inline constexpr std::chrono::seconds kProbeRequestTimeout{60};
// Resolving, connecting, handshaking, sending to and hearing from the site.
inline constexpr std::chrono::seconds kProbeForwardTimeout{30};
// Writing the answer back to the client.
inline constexpr std::chrono::seconds kProbeAnswerTimeout{30};

class ProbeProxy {
 public:
  // Listen parses the site URL ("reverse proxy URL must be a valid URL: %w")
  // and listens on 127.0.0.1 on a free port ("failed to start probe reverse
  // proxy: %w").
  static std::pair<std::unique_ptr<ProbeProxy>, Error> Listen(const std::string& url);
  // Not while Serve runs: Close, then wait for Serve to return.
  ~ProbeProxy();

  // Serve accepts and proxies until Close ("http: Server closed") or an
  // accept failure that is not a lack of resources (that failure); it
  // returns when no connection is left. Call it once.
  Error Serve();
  void Close();
  std::string Addr() const;

  struct Impl;

 private:
  explicit ProbeProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervane::pipe
