// All Asio/Beast use of the pipe lives in this file: it is slow to compile.
#include <utility>  // before Asio: Boost 1.74 needs it with GCC 12

#include "engine/tls/pipe/server.h"

#include <openssl/mem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstring>
#include <future>

#include "base/format.h"
#include "engine/tls/pipe/stub_cert.h"
#include "engine/tls/tunnel/log.h"
#include "engine/tls/tunnel/msg.h"
#include "engine/tls/tunnel/tunnel.h"

namespace tervane::pipe {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using OpResult = std::pair<error_code, size_t>;

// Done completes the promise of a RunOnIo call.
struct Done {
  std::promise<OpResult>* p;
  void operator()(error_code ec) const { p->set_value({ec, 0}); }
  void operator()(error_code ec, size_t n) const { p->set_value({ec, n}); }
};

// RunOnIo starts an asynchronous operation on the I/O thread and waits for
// its completion. Every Asio object of a server is touched only by that
// thread, so the relay tasks never race on TLS or WebSocket state. Never
// call it from the I/O thread.
template <typename F>
OpResult RunOnIo(asio::io_context& io, F&& initiate) {
  std::promise<OpResult> p;
  auto f = p.get_future();
  asio::post(io, [&] { initiate(Done{&p}); });
  return f.get();
}

template <typename F>
void CallOnIo(asio::io_context& io, F&& fn) {
  RunOnIo(io, [&](Done done) {
    fn();
    done(error_code());
  });
}

Error ToError(const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == websocket::error::closed) {
    return ErrEOF();
  }
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return ErrClosed();
  return Error::New(ec.message());
}

std::string EndpointString(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// TeeStream is the layer under the WebSocket stream: it forwards to TLS and,
// while `record` is set, keeps a copy of every byte read. The client uses the
// copy to see whether the server sent data right behind its handshake reply.
class TeeStream {
 public:
  using next_layer_type = asio::ssl::stream<tcp::socket>;
  using executor_type = next_layer_type::executor_type;

  TeeStream(asio::io_context& io, asio::ssl::context& ctx) : s_(io, ctx) {}
  next_layer_type& next_layer() { return s_; }
  executor_type get_executor() { return s_.get_executor(); }

  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& b, Handler&& h) {
    return asio::async_initiate<Handler, void(error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          s_.async_read_some(b, [this, b, handler = std::move(handler)](error_code ec, size_t n) mutable {
            if (record != nullptr && n > 0) {
              const size_t old = record->size();
              record->resize(old + n);
              asio::buffer_copy(asio::buffer(record->data() + old, n), b, n);
            }
            std::move(handler)(ec, n);
          });
        },
        h, b);
  }

  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& b, Handler&& h) {
    return s_.async_write_some(b, std::forward<Handler>(h));
  }

  std::string* record = nullptr;

 private:
  next_layer_type s_;
};

template <typename Handler>
void async_teardown(beast::role_type role, TeeStream& s, Handler&& h) {
  using websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

bool PasswordsEqual(const std::string& a, const std::string& b) {
  // Equal-length digests keep the comparison's time independent of where
  // and whether the texts differ.
  uint8_t da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const uint8_t*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

bool QueryUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= in.size() || !isxdigit(static_cast<unsigned char>(in[i + 1])) ||
          !isxdigit(static_cast<unsigned char>(in[i + 2]))) {
        return false;
      }
      out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

// QueryParam returns the first value of `key` in the target's query, decoded;
// pairs with malformed escapes are skipped.
std::string QueryParam(std::string_view target, std::string_view key) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    std::string k, v;
    if (!QueryUnescape(pair.substr(0, eq), k)) continue;
    if (!QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), v)) continue;
    if (k == key) return v;
  }
  return "";
}

}  // namespace

struct Server::Io {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  asio::ssl::context ssl{asio::ssl::context::tls};
  // Server mode; used only on the I/O thread after createListener.
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
};

// Closer: an entry of srcConns/dstConns.
class Server::Closer {
 public:
  virtual ~Closer() = default;
  // ForceClose makes every blocked read or write fail at once.
  virtual void ForceClose() = 0;
  // CloseConn is the ordinary close at the end of a connection.
  virtual void CloseConn() { ForceClose(); }
};

namespace {

class UdpSrc final : public Server::Closer {
 public:
  explicit UdpSrc(std::shared_ptr<udpConn> c) : conn(std::move(c)) {}
  void ForceClose() override { conn->Close(); }
  const std::shared_ptr<udpConn> conn;
};

// SocketConn: the connected UDP socket of a server-mode relay, or the TCP
// connection to the probe reverse proxy. Read and Write may run in two
// tasks; ForceClose from any thread.
class SocketConn final : public Server::Closer, public Conn {
 public:
  SocketConn(int fd, bool stream) : fd_(fd), stream_(stream) {}
  ~SocketConn() override { ::close(fd_); }
  IoResult Read(std::span<uint8_t> b) override {
    ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
    // Relaxed: the flag only tells a shut-down socket's empty read from an
    // empty datagram; shutdown itself orders the wake-up.
    if (closed_.load(std::memory_order_relaxed)) return {0, ErrClosed()};
    if (n < 0) return {0, Error::FromErrno(stream_ ? "read tcp" : "read udp", errno)};
    if (n == 0 && stream_) return {0, ErrEOF()};
    return {static_cast<size_t>(n), Error()};
  }
  IoResult Write(std::span<const uint8_t> b) override {
    ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0) return {0, Error::FromErrno(stream_ ? "write tcp" : "write udp", errno)};
    return {static_cast<size_t>(n), Error()};
  }
  Error Close() override {
    ForceClose();
    return Error();
  }
  void ForceClose() override {
    closed_.store(true, std::memory_order_relaxed);
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  const int fd_;
  const bool stream_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// TlsConn: one TLS connection, first used raw (HTTP request, 403 page) and
// then as a WebSocket stream (wsConn). Every operation runs on the I/O
// thread; the calling task waits for it. One reader and one writer task at a
// time; ForceClose/CloseConn from any thread.
class Server::TlsConn final : public Server::Closer, public Conn, public std::enable_shared_from_this<TlsConn> {
 public:
  TlsConn(asio::io_context& io, asio::ssl::context& ctx, bool server)
      : io_(io), ws_(io, ctx), deadline_(io), server_(server) {
    ws_.binary(true);
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(4096);
    if (server) {
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.erase(http::field::server); }));
    } else {
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
    }
  }

  tcp::socket& socket() { return beast::get_lowest_layer(ws_); }
  asio::ssl::stream<tcp::socket>& tls() { return ws_.next_layer().next_layer(); }
  websocket::stream<TeeStream>& ws() { return ws_; }
  asio::io_context& io() { return io_; }

  std::string remote;

  Error Assign(int fd) {
    error_code ec;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    CallOnIo(io_, [&] {
      socket().assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (!ec) remote = EndpointString(socket().remote_endpoint(ec));
    });
    if (ec) ::close(fd);
    return ec ? ToError(ec) : Error();
  }

  Error Handshake() {
    auto [ec, n] = RunOnIo(io_, [&](Done done) {
      tls().async_handshake(server_ ? asio::ssl::stream_base::server : asio::ssl::stream_base::client, done);
    });
    if (!ec) handshakeDone_.store(true, std::memory_order_release);
    return ec ? ToError(ec) : Error();
  }

  IoResult RawRead(std::span<uint8_t> b) {
    auto [ec, n] = RunOnIo(io_, [&](Done done) { tls().async_read_some(asio::buffer(b.data(), b.size()), done); });
    return {n, ec ? ToError(ec) : Error()};
  }

  IoResult RawWrite(std::span<const uint8_t> b) {
    auto [ec, n] =
        RunOnIo(io_, [&](Done done) { asio::async_write(tls(), asio::buffer(b.data(), b.size()), done); });
    return {n, ec ? ToError(ec) : Error()};
  }

  // AcceptWs runs the server handshake on the bytes already read (the
  // request and whatever followed it), then on the live connection.
  Error AcceptWs(const std::string& raw) {
    auto [ec, n] = RunOnIo(io_, [&](Done done) { ws_.async_accept(asio::buffer(raw), done); });
    return ec ? ToError(ec) : Error();
  }

  // HandshakeWs runs the client handshake; `after` receives the number of
  // bytes the server sent beyond its response that were already read.
  Error HandshakeWs(const std::string& host, const std::string& target, size_t& after) {
    std::string recorded;
    websocket::response_type res;
    auto [ec, n] = RunOnIo(io_, [&](Done done) {
      ws_.next_layer().record = &recorded;
      ws_.async_handshake(res, host, target, [this, done](error_code ec) {
        ws_.next_layer().record = nullptr;
        done(ec);
      });
    });
    if (ec) return ToError(ec);
    const size_t end = recorded.find("\r\n\r\n");
    after = end == std::string::npos ? 0 : recorded.size() - (end + 4);
    return Error();
  }

  // Read of wsConn: one message's payload over as many reads as needed. A
  // read that finishes a message begun by an earlier read carries the
  // end-of-stream indication, which the exact-length frame reads accept
  // with their last byte; a failure at a message start reads as end of
  // stream. Payload is fetched in large chunks and served from rbuf_, so the
  // small reads of the frame reader do not each cost a trip to the I/O
  // thread.
  IoResult Read(std::span<uint8_t> b) override {
    if (rpos_ == rlen_) {
      const bool fresh = !inMessage_;
      if (fresh) Logf(LogLevel::kDebug, "Reading the next WebSocket frame from {}", remote);
      if (rbuf_.empty()) rbuf_.resize(65536);
      bool msgDone = false;
      auto [ec, n] = RunOnIo(io_, [&](Done done) {
        ws_.async_read_some(asio::buffer(rbuf_), [this, done, &msgDone](error_code ec, size_t n) {
          msgDone = ws_.is_message_done();
          done(ec, n);
        });
      });
      if (ec) {
        inMessage_ = false;
        return {0, fresh ? ErrEOF() : ToError(ec)};
      }
      if (fresh) Logf(LogLevel::kDebug, "Received WebSocket data len={} fin={} from {}", n, msgDone, remote);
      rpos_ = 0;
      rlen_ = n;
      chunkEndsMessage_ = msgDone;
    }
    const size_t n = std::min(b.size(), rlen_ - rpos_);
    if (n > 0) std::memcpy(b.data(), rbuf_.data() + rpos_, n);
    rpos_ += n;
    const bool ends = rpos_ == rlen_ && chunkEndsMessage_;
    const bool wasInMessage = inMessage_;
    inMessage_ = !ends;
    if (ends && wasInMessage) return {n, ErrEOF()};
    return {n, Error()};
  }

  // Write of wsConn: b as one complete binary message, in 4096-byte frames.
  IoResult Write(std::span<const uint8_t> b) override {
    Logf(LogLevel::kDebug, "Writing data len={} to the WebSocket {}", b.size(), remote);
    auto [ec, n] = RunOnIo(io_, [&](Done done) { ws_.async_write(asio::buffer(b.data(), b.size()), done); });
    if (ec) return {0, ToError(ec)};
    return {b.size(), Error()};
  }

  Error Close() override {
    ForceClose();
    return Error();
  }

  // SetDeadline closes the connection if it is still open after `d`.
  void SetDeadline(std::chrono::milliseconds d) {
    asio::post(io_, [self = shared_from_this(), d] {
      self->deadline_.expires_after(d);
      self->deadline_.async_wait([self](error_code ec) {
        if (!ec) self->CloseSocketOnIo();
      });
    });
  }

  void ClearDeadline() {
    asio::post(io_, [self = shared_from_this()] { self->deadline_.cancel(); });
  }

  void ForceClose() override {
    asio::post(io_, [self = shared_from_this()] { self->CloseSocketOnIo(); });
  }

  // CloseConn says goodbye with a TLS close_notify when the handshake was
  // done, and closes the socket when the peer answers or after a second.
  void CloseConn() override {
    asio::post(io_, [self = shared_from_this()] {
      if (!self->handshakeDone_.load(std::memory_order_acquire) || !self->socket().is_open()) {
        self->CloseSocketOnIo();
        return;
      }
      self->deadline_.expires_after(std::chrono::seconds(1));
      self->deadline_.async_wait([self](error_code ec) {
        if (!ec) self->CloseSocketOnIo();
      });
      self->tls().async_shutdown([self](error_code) { self->CloseSocketOnIo(); });
    });
  }

 private:
  void CloseSocketOnIo() {
    error_code ec;
    deadline_.cancel();
    if (socket().is_open()) {
      socket().shutdown(tcp::socket::shutdown_both, ec);
      socket().close(ec);
    }
  }

  asio::io_context& io_;
  websocket::stream<TeeStream> ws_;
  asio::steady_timer deadline_;  // I/O thread only
  const bool server_;
  // Release/acquire: published by the handshake task, read on the I/O
  // thread when closing.
  std::atomic<bool> handshakeDone_{false};
  // Reader task only: the buffered payload and where the message stands.
  std::vector<uint8_t> rbuf_;
  size_t rpos_ = 0;
  size_t rlen_ = 0;
  bool chunkEndsMessage_ = false;
  bool inMessage_ = false;
};

namespace {

// ReplayConn reads the bytes already taken from a connection before reading
// it live, so a probe's request reaches the reverse proxy whole.
class ReplayConn final : public Conn {
 public:
  ReplayConn(const std::string& raw, Server::TlsConn& c, IoResult (Server::TlsConn::*read)(std::span<uint8_t>),
             IoResult (Server::TlsConn::*write)(std::span<const uint8_t>))
      : raw_(raw), c_(c), read_(read), write_(write) {}
  IoResult Read(std::span<uint8_t> b) override {
    if (pos_ < raw_.size()) {
      const size_t n = std::min(b.size(), raw_.size() - pos_);
      std::memcpy(b.data(), raw_.data() + pos_, n);
      pos_ += n;
      return {n, Error()};
    }
    return (c_.*read_)(b);
  }
  IoResult Write(std::span<const uint8_t> b) override { return (c_.*write_)(b); }
  Error Close() override { return c_.Close(); }

 private:
  const std::string& raw_;
  size_t pos_ = 0;
  Server::TlsConn& c_;
  IoResult (Server::TlsConn::*read_)(std::span<uint8_t>);
  IoResult (Server::TlsConn::*write_)(std::span<const uint8_t>);
};

}  // namespace

std::pair<std::unique_ptr<Server>, Error> Server::NewServer(const Config& config) {
  std::unique_ptr<Server> s(new Server(config));
  if (Error e = s->createTLSConfig(config)) {
    return {nullptr, Wrapf(e, "failed to prepare TLS configuration: {}", e)};
  }
  if (!config.ProxyURL.empty()) {
    auto [proxy, err] = ParseProxyURL(config.ProxyURL);
    if (err) {
      if (err.message().rfind("proxy: unknown scheme: ", 0) == 0) {
        return {nullptr, Wrapf(err, "failed to initialize proxy dialer: {}", err)};
      }
      return {nullptr, Wrapf(err, "invalid proxy URL: {}", err)};
    }
    s->dialer_ = std::make_unique<Dialer>(std::move(proxy));
  }
  return {std::move(s), Error()};
}

Server::Server(const Config& config)
    : listenAddr_(config.ListenAddr),
      destinationAddr_(config.DestinationAddr),
      serverMode_(config.ServerMode),
      probeReverseProxyURL_(config.ProbeReverseProxyURL),
      password_(config.Password),
      dialer_(std::make_unique<Dialer>()),
      io_(std::make_unique<Io>()) {
  io_->thread = std::thread([io = io_.get()] { io->ctx.run(); });
}

Server::~Server() {
  bool started;
  {
    ReaderLock l(lock_);
    started = started_;
  }
  if (started) Shutdown();
  waitShutdown(std::nullopt);
  CallOnIo(io_->ctx, [this] {
    if (io_->acceptor) {
      error_code ec;
      io_->acceptor->close(ec);
    }
  });
  // Let pending closes finish; then the I/O thread runs out of work.
  io_->work.reset();
  io_->thread.join();
}

Error Server::createTLSConfig(const Config& config) {
  serverName_ = config.TLSServerName;
  if (serverName_.empty()) {
    Logf(LogLevel::kInfo, "TLS server name is not configured, using {} by default", kPlaceholderServerName);
    serverName_ = kPlaceholderServerName;
  }
  SSL_CTX* ctx = io_->ssl.native_handle();
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION)) return Error::New("cannot set TLS version");
  if (serverMode_) {
    TLSCertificate cert;
    if (!config.Certificate) {
      Logf(LogLevel::kInfo, "Generating a stub certificate for {}", serverName_);
      Error err;
      std::tie(cert, err) = createStubCertificate(serverName_);
      if (err) return Wrapf(err, "failed to generate a stub certificate: {}", err);
    } else {
      Logf(LogLevel::kInfo, "Using the supplied TLS certificate");
      cert = *config.Certificate;
    }
    error_code ec;
    io_->ssl.use_certificate_chain(asio::buffer(cert.certPEM), ec);
    if (!ec) io_->ssl.use_private_key(asio::buffer(cert.keyPEM), asio::ssl::context::pem, ec);
    if (ec) return Errorf("failed to load the TLS certificate: {}", ec.message());
    return Error();
  }
  // The ClientHello of a mobile HTTP client: TLS 1.2 only, these suites in
  // this order, no tickets, these groups and signature algorithms, OCSP
  // stapling requested per connection.
  static const uint16_t kSigAlgs[] = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  if (!SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) ||
      !SSL_CTX_set_strict_cipher_list(ctx,
                                      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-CHACHA20-POLY1305:"
                                      "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:"
                                      "AES256-GCM-SHA384:AES128-SHA:AES256-SHA") ||
      !SSL_CTX_set_verify_algorithm_prefs(ctx, kSigAlgs, std::size(kSigAlgs)) ||
      !SSL_CTX_set1_curves_list(ctx, "X25519:P-256:P-384")) {
    return Error::New("cannot configure the TLS client");
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  if (config.VerifyCertificate) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx);
    verify_ = true;
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  return Error();
}

std::string Server::String() const {
  if (serverMode_) return fmt::format("tls://{} <-> udp://{}", listenAddr_, destinationAddr_);
  return fmt::format("udp://{} <-> tls://{}", listenAddr_, destinationAddr_);
}

std::string Server::Addr() {
  MutexLock l(listenMu_);
  return addr_;
}

Error Server::createListener() {
  if (!serverMode_) {
    auto [l, err] = Listener::Listen("udp", listenAddr_);
    if (err) return err;
    MutexLock lock(listenMu_);
    addr_ = l->Addr().String();
    udpListen_ = std::move(l);
    return Error();
  }
  auto [hp, err] = SplitHostPort(listenAddr_);
  if (err) return Errorf("listen tcp {}: {}", listenAddr_, err);
  tcp::resolver resolver(io_->ctx);
  error_code ec;
  auto results = resolver.resolve(hp.first.empty() ? "0.0.0.0" : hp.first, hp.second,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return Errorf("listen tcp {}: {}", listenAddr_, ec ? ec.message() : "no address");
  const tcp::endpoint ep = results.begin()->endpoint();
  std::string step;
  CallOnIo(io_->ctx, [&] {
    io_->acceptor.emplace(io_->ctx);
    tcp::acceptor& a = *io_->acceptor;
    step = "socket";
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) {
      step = "bind";
      a.bind(ep, ec);
    }
    if (!ec) {
      step = "listen";
      a.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      error_code ignored;
      a.close(ignored);
    } else {
      MutexLock l(listenMu_);
      addr_ = EndpointString(a.local_endpoint(ec));
    }
  });
  if (ec) return Errorf("listen tcp {}: {}: {}", listenAddr_, step, ec.message());
  return Error();
}

Error Server::Start() {
  Logf(LogLevel::kInfo, "Starting the server {}", String());
  WriterLock l(lock_);
  if (started_) return Error::New("Server is already started");
  dialer_->Reset();
  {
    MutexLock ml(listenMu_);
    probe_.reset();  // a previous run's task has been joined by Shutdown
  }
  if (Error e = createListener()) return Wrapf(e, "failed to start pipe: {}", e);
  if (!probeReverseProxyURL_.empty()) {
    auto [probe, err] = ProbeProxy::Listen(probeReverseProxyURL_);
    if (err) {
      stopListener();
      return Wrapf(err, "failed to start probe reverse proxy: {}", err);
    }
    ProbeProxy* p = probe.get();
    {
      MutexLock ml(listenMu_);
      probe_ = std::move(probe);
    }
    spawn([p] {
      Logf(LogLevel::kInfo, "Starting probe reverse proxy");
      Error e = p->Serve();
      Logf(LogLevel::kInfo, "Probe reverse proxy has been stopped due to: {}", e);
    });
  }
  spawn([this] { serve(); });
  started_ = true;
  Logf(LogLevel::kInfo, "Server has been started");
  return Error();
}

void Server::stopListener() {
  std::shared_ptr<Listener> udp;
  {
    MutexLock l(listenMu_);
    udp = std::move(udpListen_);
    // The proxy object stays until the next Start: its serving task may
    // still be returning.
    if (probe_) probe_->Close();
  }
  if (udp) {
    if (Error e = udp->Close()) Logf(LogLevel::kDebug, "failed to close the listener: {}", e);
  }
  if (serverMode_) {
    CallOnIo(io_->ctx, [this] {
      if (io_->acceptor) {
        error_code ec;
        io_->acceptor->close(ec);
        if (ec) Logf(LogLevel::kDebug, "failed to close the listener: {}", ec.message());
      }
    });
  }
}

bool Server::isStarted() {
  ReaderLock l(lock_);
  return started_;
}

void Server::stopServeLoop() {
  WriterLock l(lock_);
  started_ = false;
}

void Server::spawn(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(tasksMu_);
  // Join the threads that have finished since the last spawn.
  for (auto id : finished_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == id) {
        it->join();
        threads_.erase(it);
        break;
      }
    }
  }
  finished_.clear();
  ++running_;
  threads_.emplace_back([this, fn = std::move(fn)] {
    fn();
    std::lock_guard<std::mutex> l(tasksMu_);
    finished_.push_back(std::this_thread::get_id());
    --running_;
    tasksCv_.notify_all();
  });
}

Error Server::waitShutdown(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::list<std::thread> done;
  {
    std::unique_lock<std::mutex> l(tasksMu_);
    auto idle = [&] { return running_ == 0; };
    if (deadline) {
      if (!tasksCv_.wait_until(l, *deadline, idle)) return Error::New("context deadline exceeded");
    } else {
      tasksCv_.wait(l, idle);
    }
    done.swap(threads_);
    finished_.clear();
  }
  for (auto& t : done) t.join();
  return Error();
}

void Server::serve() {
  while (isStarted()) {
    if (Error e = acceptConn()) {
      if (isStarted()) Logf(LogLevel::kError, "exit serve loop due to: {}", e);
      break;
    }
  }
  stopListener();
}

Error Server::acceptConn() {
  std::shared_ptr<Closer> src;
  std::string remote;
  if (serverMode_) {
    auto c = std::make_shared<TlsConn>(io_->ctx, io_->ssl, true);
    auto [ec, n] = RunOnIo(io_->ctx, [&](Done done) {
      if (!io_->acceptor || !io_->acceptor->is_open()) {
        done(asio::error::bad_descriptor);
        return;
      }
      io_->acceptor->async_accept(c->socket(), [c, done](error_code ec) {
        if (!ec) {
          error_code ignored;
          c->socket().set_option(tcp::no_delay(true), ignored);
          c->remote = EndpointString(c->socket().remote_endpoint(ignored));
        }
        done(ec);
      });
    });
    if (ec) return ToError(ec);
    remote = c->remote;
    src = c;
  } else {
    std::shared_ptr<Listener> l;
    {
      MutexLock lock(listenMu_);
      l = udpListen_;
    }
    if (l == nullptr) return ErrClosed();
    auto [c, err] = l->Accept();
    if (err) return err;
    remote = c->RemoteAddr().String();
    src = std::make_shared<UdpSrc>(std::move(c));
  }
  Logf(LogLevel::kDebug, "Accepted new connection from {}", remote);
  saveSrcConn(src);
  spawn([this, src] { serveConn(src); });
  return Error();
}

void Server::saveSrcConn(const std::shared_ptr<Closer>& c) {
  {
    MutexLock l(srcConnsMu_);
    srcConns_.insert(c);
  }
  // A connection saved after Shutdown swept the set is closed here, so no
  // task outlives the shutdown waiting on a handshake deadline.
  if (!isStarted()) c->ForceClose();
}

void Server::closeSrcConn(const std::shared_ptr<Closer>& c) {
  c->CloseConn();
  MutexLock l(srcConnsMu_);
  srcConns_.erase(c);
}

void Server::saveDstConn(const std::shared_ptr<Closer>& c) {
  {
    MutexLock l(dstConnsMu_);
    dstConns_.insert(c);
  }
  if (!isStarted()) c->ForceClose();
}

void Server::closeDstConn(const std::shared_ptr<Closer>& c) {
  c->CloseConn();
  MutexLock l(dstConnsMu_);
  dstConns_.erase(c);
}

void Server::closeConnections(Mutex& mu, std::set<std::shared_ptr<Closer>>& conns) {
  MutexLock l(mu);
  for (const auto& c : conns) c->ForceClose();
}

void Server::serveConn(std::shared_ptr<Closer> src) {
  if (serverMode_) {
    auto& c = static_cast<TlsConn&>(*src);
    if (Error e = upgradeServerConn(c)) {
      Logf(LogLevel::kError, "failed to accept server conn: {}", e);
    } else {
      processConn(src, c);
    }
  } else {
    processConn(src, *static_cast<UdpSrc&>(*src).conn);
  }
  closeSrcConn(src);
}

void Server::processConn(const std::shared_ptr<Closer>& src, Conn& stream) {
  std::shared_ptr<Closer> dst;
  Conn* dstStream = nullptr;
  if (serverMode_) {
    auto [fd, err] = dialer_->DialUDP(destinationAddr_);
    if (err) {
      Logf(LogLevel::kError, "failed to connect to {}: {}", destinationAddr_, err);
      return;
    }
    auto u = std::make_shared<SocketConn>(fd, false);
    dstStream = u.get();
    dst = u;
    saveDstConn(dst);
  } else {
    auto [fd, err] = dialer_->DialTCP(destinationAddr_);
    if (err) {
      Error e = Wrapf(err, "failed to open connection to {}: {}", destinationAddr_, err);
      Logf(LogLevel::kError, "failed to connect to {}: {}", destinationAddr_, e);
      return;
    }
    auto c = std::make_shared<TlsConn>(io_->ctx, io_->ssl, false);
    dstStream = c.get();
    dst = c;
    // Saved before the handshake, which has no time limit, so that Shutdown
    // can abort it.
    saveDstConn(dst);
    Error herr = c->Assign(fd);
    if (!herr) {
      SSL* ssl = c->tls().native_handle();
      SSL_set_tlsext_host_name(ssl, serverName_.c_str());
      SSL_enable_ocsp_stapling(ssl);
      if (verify_) {
        X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl), serverName_.data(), serverName_.size());
      }
      herr = c->Handshake();
    }
    if (herr) {
      Error e = Wrapf(herr, "cannot establish connection to {}: {}", destinationAddr_, herr);
      Logf(LogLevel::kError, "failed to connect to {}: {}", destinationAddr_, e);
      closeDstConn(dst);
      return;
    }
    if (Error e = upgradeClientConn(*c)) {
      Logf(LogLevel::kError, "failed to upgrade: {}", e);
      closeDstConn(dst);
      return;
    }
  }
  // When either direction ends, both connections are closed so the other
  // direction ends too; otherwise a relay whose peer went away would wait
  // forever on a UDP read that never fails.
  auto closeBoth = [&] {
    src->ForceClose();
    dst->ForceClose();
  };
  if (serverMode_) {
    MsgReadWriter left(stream);
    Tunnel(left, *dstStream, closeBoth);
  } else {
    MsgReadWriter right(*dstStream);
    Tunnel(stream, right, closeBoth);
  }
  closeDstConn(dst);
}

Error Server::upgradeClientConn(TlsConn& c) {
  Logf(LogLevel::kDebug, "Upgrading connection to {}", c.remote);
  c.SetDeadline(upgradeTimeout_);
  struct Clear {
    TlsConn& c;
    ~Clear() { c.ClearDeadline(); }
  } clear{c};
  // The password goes into the URL unescaped; characters that would break
  // the request line are refused (without echoing the secret).
  for (char ch : serverName_ + password_) {
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7f) {
      return Error::New("parse WebSocket URL: invalid character in URL");
    }
  }
  size_t after = 0;
  if (Error e = c.HandshakeWs(serverName_, "/?password=" + password_, after)) {
    return Wrapf(e, "failed to upgrade: {}", e);
  }
  if (after > 0) return Errorf("received initial data len={} from the server", after);
  return Error();
}

Error Server::upgradeServerConn(TlsConn& c) {
  Logf(LogLevel::kDebug, "Upgrading connection from {}", c.remote);
  c.SetDeadline(upgradeTimeout_);
  struct Clear {
    TlsConn& c;
    ~Clear() { c.ClearDeadline(); }
  } clear{c};
  if (Error e = c.Handshake()) return Wrapf(e, "cannot read HTTP request: {}", e);
  // Every byte read is kept: the WebSocket handshake reads the request again
  // from this copy, followed by whatever the client sent behind it.
  std::string raw;
  size_t consumed = 0;
  http::request_parser<http::empty_body> parser;
  uint8_t chunk[4096];
  while (!parser.is_header_done()) {
    IoResult r = c.RawRead(chunk);
    raw.append(reinterpret_cast<const char*>(chunk), r.n);
    error_code ec;
    consumed += parser.put(asio::buffer(raw.data() + consumed, raw.size() - consumed), ec);
    if (ec && ec != http::error::need_more) {
      Error e = ToError(ec);
      return Wrapf(e, "cannot read HTTP request: {}", e);
    }
    if (parser.is_header_done()) break;
    if (r.err) {
      Error e = r.err.Is(ErrEOF()) && !raw.empty() ? ErrUnexpectedEOF() : r.err;
      return Wrapf(e, "cannot read HTTP request: {}", e);
    }
  }
  const auto& req = parser.get();
  if (beast::iequals(req[http::field::upgrade], "websocket")) {
    const std::string target(req.target());
    const std::string clientPassword = QueryParam(target, "password");
    if (!password_.empty() && !PasswordsEqual(clientPassword, password_)) {
      respondToProbe(c, req.version(), raw);
      return Error::New("wrong password");
    }
    if (Error e = c.AcceptWs(raw)) return Wrapf(e, "failed to upgrade WebSocket: {}", e);
    return Error();
  }
  respondToProbe(c, req.version(), raw);
  return Error::New("not a websocket");
}

void Server::respondToProbe(TlsConn& c, unsigned version, const std::string& raw) {
  std::string probeAddr;
  {
    MutexLock l(listenMu_);
    if (probe_) probeAddr = probe_->Addr();
  }
  if (!probeAddr.empty()) {
    Logf(LogLevel::kDebug, "Probe reverse proxy is configured, tunnel data to it");
    Dialer direct;
    auto [fd, err] = direct.DialTCP(probeAddr);
    if (err) {
      Logf(LogLevel::kError, "Failed to connect to the probe reverse proxy: {}", err);
      return;
    }
    auto proxy = std::make_shared<SocketConn>(fd, true);
    saveDstConn(proxy);
    ReplayConn replay(raw, c, &TlsConn::RawRead, &TlsConn::RawWrite);
    // Both sides are closed when either ends: a kept-alive proxy connection
    // would otherwise hold this task until Shutdown.
    Tunnel(replay, *proxy, [&] {
      c.ForceClose();
      proxy->ForceClose();
    });
    closeDstConn(proxy);
    return;
  }
  Logf(LogLevel::kDebug, "No probe reverse proxy configured, respond with a dummy 403 page");
  const std::string page = fmt::format(
      "HTTP/{}.{} 403 Forbidden\r\n"
      "Server: nginx\r\n"
      "Date: {}\r\n"
      "Content-Type: text/html\r\n"
      "Connection: close\r\n"
      "\r\n"
      "<html>\r\n"
      "<head><title>403 Forbidden</title></head>\r\n"
      "<center><h1>403 Forbidden</h1></center>\r\n"
      "<hr><center>nginx</center>\r\n"
      "</body>\r\n"
      "</html>\r\n",
      version / 10, version % 10, HttpDate(std::chrono::system_clock::now()));
  c.RawWrite(std::span(reinterpret_cast<const uint8_t*>(page.data()), page.size()));
}

Error Server::Shutdown(std::optional<std::chrono::steady_clock::time_point> deadline) {
  Logf(LogLevel::kInfo, "Stopping the server {}", String());
  stopServeLoop();
  stopListener();
  dialer_->Cancel();
  closeConnections(srcConnsMu_, srcConns_);
  closeConnections(dstConnsMu_, dstConns_);
  Error err = waitShutdown(deadline);
  Logf(LogLevel::kInfo, "Server has been stopped");
  return err;
}

}  // namespace tervane::pipe
