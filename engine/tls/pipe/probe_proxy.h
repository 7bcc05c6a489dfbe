// ProbeProxy is the loopback HTTP server that refused pipe connections are
// relayed to when a probe reverse proxy site is configured: every request is
// forwarded to that site (its scheme and host, its path joined in front of
// the request path, the queries joined with "&", Host set to the site's
// host, no forwarding headers added) and the answer is sent back.
//
// Thread-safety: Serve runs in one task; Close may be called from any
// thread and makes Serve return. One task per client connection, joined by
// Serve before it returns.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/error.h"

namespace tervane::pipe {

class ProbeProxy {
 public:
  // Listen parses the site URL ("reverse proxy URL must be a valid URL: %w")
  // and listens on 127.0.0.1 on a free port ("failed to start probe reverse
  // proxy: %w").
  static std::pair<std::unique_ptr<ProbeProxy>, Error> Listen(const std::string& url);
  ~ProbeProxy();

  // Serve accepts and proxies until Close; returns the accept error.
  Error Serve();
  void Close();
  std::string Addr() const;

  struct Impl;

 private:
  explicit ProbeProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tervane::pipe
