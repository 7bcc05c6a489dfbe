// Outbound dialer of a pipe server: direct, or through a SOCKS5 proxy
// (RFC 1928, with RFC 1929 user/password). Dials block the calling task but
// end early, with ErrClosed(), once Cancel has been called, so a server can
// shut down while a dial hangs. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tervane::pipe {

struct ProxyConfig {
  std::string host;
  std::string port;  // "1080" when the URL gives none
  std::optional<std::string> user;
  std::string password;
};

// ErrUnknownProxyScheme is wrapped by ParseProxyURL's error for a scheme
// other than socks5 and socks5h (the dialer factory's failure, not a parse
// failure).
const Error& ErrUnknownProxyScheme();

// ParseProxyURL accepts "socks5://" and "socks5h://" URLs with a host, an
// optional port and optional credentials. Any other scheme fails with
// "proxy: unknown scheme: <scheme>".
std::pair<ProxyConfig, Error> ParseProxyURL(const std::string& url);

class Dialer {
 public:
  Dialer();
  explicit Dialer(ProxyConfig proxy);
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // DialTCP returns a connected, blocking TCP socket owned by the caller.
  std::pair<int, Error> DialTCP(const std::string& address);
  // DialUDP returns a connected UDP socket owned by the caller. A SOCKS5
  // proxy cannot carry UDP here, so with a proxy this fails.
  std::pair<int, Error> DialUDP(const std::string& address);
  // Cancel makes every dial in progress and every later dial fail.
  void Cancel();
  // Reset undoes Cancel for a server that is started again.
  void Reset();

 private:
  std::pair<int, Error> ConnectTCP(const std::string& host, const std::string& port, const std::string& what);
  Error Socks5Handshake(int fd, const std::string& host, const std::string& port);
  Error WaitFd(int fd, short events);
  // RetryIO is a loop's answer to its call (named `call`) failing with
  // errno e: true to call again once fd is ready for `events` (EAGAIN);
  // false with *err the failure (Cancel, the poll's error, or e).
  bool RetryIO(int fd, short events, int e, std::string_view call, Error* err);
  Error WriteAll(int fd, const std::string& data);
  Error ReadExact(int fd, uint8_t* out, size_t len);

  // Constant after construction.
  const std::optional<ProxyConfig> proxy_;
  const int cancel_fd_;  // eventfd, readable once Cancel has run
};

}  // namespace tervane::pipe
