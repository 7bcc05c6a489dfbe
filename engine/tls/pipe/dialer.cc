/*
 * Turns a proxy URL into a ProxyConfig and opens connected TCP or UDP sockets, either directly or
 * through a SOCKS5 proxy. A TCP dial resolves the name, tries the resolved addresses in turn on a
 * non-blocking socket, runs the proxy handshake if one is configured, and hands over the
 * descriptor in blocking mode. Waits for socket readiness in the TCP path go through WaitFd, which
 * also polls the shared eventfd, and that is how Cancel on another thread interrupts them. A
 * descriptor belongs to the dial until it is returned; the failure paths close it.
 */
#include "engine/tls/pipe/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/hostport.h"
#include "base/text_codec.h"
#include "engine/tls/tunnel/stream.h"

namespace tervane::pipe {

std::pair<ProxyConfig, Error> ParseProxyURL(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos || sep == 0) {
    return {{}, Errorf("parse {}: missing protocol scheme", Quote(url))};
  }
  std::string scheme = url.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  ProxyConfig p;
  // The last '@' ends the credentials, so a raw '@' inside a password stays part of it.
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) {
    std::string userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // The first colon separates user from password, so later colons belong to the password.
    // Splitting comes before decoding, which lets "%3A" stand for a colon in the user name.
    const size_t colon = userinfo.find(':');
    std::string user, pass;
    if (!PercentDecode(userinfo.substr(0, colon), &user) ||
        (colon != std::string::npos && !PercentDecode(userinfo.substr(colon + 1), &pass))) {
      return {{}, Errorf("parse {}: invalid userinfo", Quote(url))};
    }
    p.user = user;
    p.password = pass;
  }
  if (rest.empty()) return {{}, Errorf("parse {}: missing host", Quote(url))};
  // Host with or without a port; a bare IPv6 literal needs brackets.
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return {{}, Errorf("parse {}: missing ']' in host", Quote(url))};
    p.host = rest.substr(1, close - 1);
    std::string tail = rest.substr(close + 1);
    if (!tail.empty() && tail.front() != ':') return {{}, Errorf("parse {}: invalid port", Quote(url))};
    p.port = tail.size() > 1 ? tail.substr(1) : "";
  } else {
    const size_t colon = rest.rfind(':');
    p.host = rest.substr(0, colon);
    p.port = colon == std::string::npos ? "" : rest.substr(colon + 1);
  }
  for (char c : p.port) {
    if (!isdigit(static_cast<unsigned char>(c))) return {{}, Errorf("parse {}: invalid port", Quote(url))};
  }
  // Covers both "host" and "host:", since each leaves the port empty.
  if (p.port.empty()) p.port = "1080";
  if (scheme != "socks5" && scheme != "socks5h") {
    // Reported by the dialer factory, not the URL parser.
    Error e = Errorf("proxy: unknown scheme: {}", url.substr(0, sep));
    return {{}, Error::Wrap(e.message(), ErrUnknownProxyScheme())};
  }
  return {p, Error()};
}

const Error& ErrUnknownProxyScheme() {
  static const Error e = Error::New("proxy: unknown scheme");
  return e;
}

Dialer::Dialer() : cancel_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Dialer::Dialer(ProxyConfig proxy) : proxy_(std::move(proxy)), cancel_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Dialer::~Dialer() { ::close(cancel_fd_); }

void Dialer::Cancel() {
  uint64_t one = 1;
  (void)!::write(cancel_fd_, &one, sizeof one);
}

// One read returns the eventfd's whole count and zeroes it, so a single Reset undoes several
// Cancels. With no Cancel pending, EFD_NONBLOCK makes the read fail instead of hanging.
void Dialer::Reset() {
  uint64_t v;
  (void)!::read(cancel_fd_, &v, sizeof v);
}

// Waits without a timeout. Success means only that poll woke for fd, possibly for an error or
// hangup, so the caller learns the outcome from its next call on the socket.
Error Dialer::WaitFd(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {cancel_fd_, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Error::FromErrno("poll", errno);
    // Tested before fd, so Cancel wins when both are ready. The eventfd is not drained here, so
    // one Cancel reaches every waiter and stays in force for later waits.
    if (fds[1].revents) return ErrClosed();
    return Error();
  }
}

bool Dialer::RetryIO(int fd, short events, int e, std::string_view call, Error* err) {
  if (e != EAGAIN) {
    *err = Error::FromErrno(call, e);
    return false;
  }
  *err = WaitFd(fd, events);
  return !*err;
}

// Tries addresses one after another in resolver order; `what` only labels errors. If a name
// resolves to two addresses and the first refuses, the second is tried. The returned socket is
// still non-blocking.
std::pair<int, Error> Dialer::ConnectTCP(const std::string& host, const std::string& port, const std::string& what) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return {-1, Errorf("dial tcp {}: lookup {}: {}", what, host, gai_strerror(rc))};
  Error last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = Error::FromErrno(fmt::format("dial tcp {}", what), errno);
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = Error::FromErrno(fmt::format("dial tcp {}", what), errno);
      ::close(fd);
      continue;
    }
    // Cancellation or a poll failure ends the whole dial; moving on to the next address is for
    // errors of a single address.
    if (Error e = WaitFd(fd, POLLOUT)) {
      ::close(fd);
      freeaddrinfo(res);
      return {-1, e};
    }
    // A failed connect also makes the socket writable, so SO_ERROR tells the two apart: 0 when
    // connected, otherwise an errno value such as ECONNREFUSED.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      last = Error::FromErrno(fmt::format("dial tcp {}", what), soerr);
      ::close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    freeaddrinfo(res);
    return {fd, Error()};
  }
  freeaddrinfo(res);
  return {-1, last ? last : Errorf("dial tcp {}: no address", what)};
}

Error Dialer::WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // May accept only part of the data: if 4 of 10 bytes go out, the next round sends the other 6.
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      Error err;
      if (RetryIO(fd, POLLOUT, errno, "write", &err)) continue;
      return err;
    }
    off += n;
  }
  return Error();
}

// Asks for no more than the bytes still missing, so whatever follows the handshake reply stays in
// the socket for the caller.
Error Dialer::ReadExact(int fd, uint8_t* out, size_t len) {
  size_t off = 0;
  while (off < len) {
    ssize_t n = ::recv(fd, out + off, len - off, 0);
    if (n < 0) {
      Error err;
      if (RetryIO(fd, POLLIN, errno, "read", &err)) continue;
      return err;
    }
    // A close before the first byte is a plain EOF; one after a partial read means a truncated
    // message.
    if (n == 0) return off == 0 ? ErrEOF() : ErrUnexpectedEOF();
    off += n;
  }
  return Error();
}

Error Dialer::Socks5Handshake(int fd, const std::string& host, const std::string& port) {
  const bool auth = proxy_->user.has_value();
  // The explicit lengths keep the zero bytes, at which a plain C string would end. With
  // credentials both "no authentication" and "user/password" are offered, and the proxy picks.
  std::string greet = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (Error e = WriteAll(fd, greet)) return e;
  uint8_t reply[2];
  if (Error e = ReadExact(fd, reply, 2)) return e;
  if (reply[0] != 5) return Errorf("unexpected protocol version {}", reply[0]);
  if (reply[1] == 2 && auth) {
    const std::string& u = *proxy_->user;
    const std::string& p = proxy_->password;
    // Each length travels in a single byte.
    if (u.size() > 255 || p.size() > 255) return Error::New("invalid username/password");
    std::string req;
    req += '\x01';
    req += static_cast<char>(u.size());
    req += u;
    req += static_cast<char>(p.size());
    req += p;
    if (Error e = WriteAll(fd, req)) return e;
    if (Error e = ReadExact(fd, reply, 2)) return e;
    if (reply[1] != 0) return Error::New("username/password authentication failed");
  } else if (reply[1] != 0) {
    return Error::New("no acceptable authentication methods");
  }
  // atoi yields 0 for a service name such as "https", so the proxy path needs a numeric port.
  const int portnum = std::atoi(port.c_str());
  if (portnum <= 0 || portnum > 65535) return Errorf("invalid port {}", port);
  std::string req("\x05\x01\x00", 3);
  in_addr v4;
  in6_addr v6;
  // Address literals go out in binary; any other host is sent as a name for the proxy to resolve.
  // This holds for socks5 and socks5h alike, as ProxyConfig does not keep the scheme.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(&v4), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<const char*>(&v6), 16);
  } else {
    if (host.size() > 255) return Errorf("FQDN too long");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // High byte first: port 443 is sent as 0x01 0xBB.
  req += static_cast<char>(portnum >> 8);
  req += static_cast<char>(portnum & 0xff);
  if (Error e = WriteAll(fd, req)) return e;
  uint8_t head[4];
  if (Error e = ReadExact(fd, head, 4)) return e;
  if (head[1] != 0) return Errorf("unknown error code {}", head[1]);
  // The bound address in the reply is not used but has to be read off, or its bytes would be taken
  // for the start of the tunnelled stream.
  size_t skip;
  if (head[3] == 1) {
    skip = 4;
  } else if (head[3] == 4) {
    skip = 16;
  } else if (head[3] == 3) {
    uint8_t l;
    if (Error e = ReadExact(fd, &l, 1)) return e;
    skip = l;
  } else {
    return Errorf("unknown address type {}", head[3]);
  }
  // The longest case is a 255-byte name plus the 2-byte port, 257 bytes.
  uint8_t rest[258];
  return ReadExact(fd, rest, skip + 2);
}

std::pair<int, Error> Dialer::DialTCP(const std::string& address) {
  HostPort hp;
  Error err = SplitHostPort(address, &hp);
  if (err) return {-1, Errorf("dial tcp {}: {}", address, err)};
  int fd;
  if (!proxy_) {
    std::tie(fd, err) = ConnectTCP(hp.host, hp.port, address);
    if (err) return {-1, err};
  } else {
    const std::string proxy_addr = proxy_->host + ":" + proxy_->port;
    std::tie(fd, err) = ConnectTCP(proxy_->host, proxy_->port, proxy_addr);
    if (err) return {-1, err};
    if (Error e = Socks5Handshake(fd, hp.host, hp.port)) {
      ::close(fd);
      return {-1, Wrapf(e, "socks connect tcp {}->{}: {}", proxy_addr, address, e)};
    }
  }
  // The caller drives the socket with blocking I/O or hands it to asio.
  int flags = fcntl(fd, F_GETFL);
  // Has to wait until the handshake is over: on a blocking socket, send and recv would block
  // inside the call instead of returning EAGAIN and reaching WaitFd.
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return {fd, Error()};
}

std::pair<int, Error> Dialer::DialUDP(const std::string& address) {
  if (proxy_) return {-1, Errorf("dial udp {}: network not implemented", address)};
  HostPort hp;
  if (Error err = SplitHostPort(address, &hp)) return {-1, Errorf("dial udp {}: {}", address, err)};
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // With an empty host, as in ":53", the null node makes getaddrinfo return the loopback address.
  int rc = getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &res);
  if (rc != 0) return {-1, Errorf("dial udp {}: lookup {}: {}", address, hp.host, gai_strerror(rc))};
  int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Connecting a UDP socket only fixes its peer and sends nothing, so success does not show that
  // anyone listens. Only the first resolved address is used.
  if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    Error e = Error::FromErrno(fmt::format("dial udp {}", address), errno);
    if (fd >= 0) ::close(fd);
    freeaddrinfo(res);
    return {-1, e};
  }
  freeaddrinfo(res);
  return {fd, Error()};
}

}  // namespace tervane::pipe
