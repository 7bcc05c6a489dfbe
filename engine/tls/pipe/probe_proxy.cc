#include <utility>  // before Asio: Boost 1.74 needs it with GCC 12

#include "engine/tls/pipe/probe_proxy.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <new>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/loop_thread.h"
#include "engine/tls/tunnel/log.h"

namespace tervane::pipe {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using std::chrono::steady_clock;

namespace {

struct Target {
  bool tls = false;
  std::string host;  // as in the URL, with the port when given
  std::string hostname;
  std::string port;
  std::string path;
  std::string query;
};

std::pair<Target, Error> ParseTarget(const std::string& url) {
  Target t;
  const size_t sep = url.find("://");
  if (sep == std::string::npos) return {t, Errorf("parse {}: missing protocol scheme", Quote(url))};
  std::string scheme = url.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    return {t, Errorf("parse {}: unsupported protocol scheme {}", Quote(url), Quote(scheme))};
  }
  t.tls = scheme == "https";
  std::string rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  const size_t slash = rest.find_first_of("/?");
  t.host = rest.substr(0, slash);
  std::string pathq = slash == std::string::npos ? "" : rest.substr(slash);
  const size_t q = pathq.find('?');
  t.path = pathq.substr(0, q);
  t.query = q == std::string::npos ? "" : pathq.substr(q + 1);
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') {
      return {t, Errorf("parse {}: invalid character in URL", Quote(url))};
    }
  }
  if (t.host.empty() || t.host.find('@') != std::string::npos) {
    return {t, Errorf("parse {}: invalid host", Quote(url))};
  }
  if (t.host.front() == '[') {
    const size_t close = t.host.find(']');
    if (close == std::string::npos) return {t, Errorf("parse {}: missing ']' in host", Quote(url))};
    t.hostname = t.host.substr(1, close - 1);
    std::string tail = t.host.substr(close + 1);
    if (!tail.empty() && tail.front() != ':') return {t, Errorf("parse {}: invalid port", Quote(url))};
    t.port = tail.empty() ? "" : tail.substr(1);
  } else {
    const size_t colon = t.host.rfind(':');
    t.hostname = t.host.substr(0, colon);
    t.port = colon == std::string::npos ? "" : t.host.substr(colon + 1);
  }
  for (char c : t.port) {
    if (!isdigit(static_cast<unsigned char>(c))) return {t, Errorf("parse {}: invalid port", Quote(url))};
  }
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  return {t, Error()};
}

// JoinPath joins the site's path and the request's with exactly one slash.
std::string JoinPath(const std::string& a, const std::string& b) {
  const bool aslash = !a.empty() && a.back() == '/';
  const bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return a + b.substr(1);
  if (!aslash && !bslash) return a + "/" + b;
  return a + b;
}

}  // namespace

class ProxyConn;

// Everything but target, ssl and addr (set up by Listen) is used on the
// thread that runs Serve only: Close reaches it through a posted handler.
// No lock: nothing is shared between threads but io itself.
struct ProbeProxy::Impl {
  // Declared before io: the connections and TLS streams that io's pending
  // handlers may still hold need them until io is gone.
  Target target;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  std::string addr;
  std::set<ProxyConn*> conns;  // the connections being served
  LogLimiter refuse_log{std::chrono::seconds(10)};

  asio::io_context io;
  // The thread running io (Serve's); the loop-only entry points assert it.
  LoopThread on_loop;
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_retry{io};
  bool closed = false;
  Error result;  // what Serve returns

  void Accept();
  void OnAccepted(const error_code& ec, tcp::socket sock);
  void Shutdown();
};

namespace {

// A resource failure of accept refuses one connection; the listener goes on.
bool LackOfResources(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

// ProxyConn serves one client connection: it reads one request, forwards it
// to the site over a connection of its own and writes the answer (or an
// empty 502 when the forward failed) back, then closes. Owned by the
// handlers of its pending operations; lives on the proxy's loop thread.
class ProxyConn : public std::enable_shared_from_this<ProxyConn> {
 public:
  ProxyConn(ProbeProxy::Impl& px, tcp::socket sock)
      : px_(px), client_(std::move(sock)), resolver_(px.io), upstream_(px.io), deadline_(px.io) {
    px_.conns.insert(this);
  }
  ~ProxyConn() { px_.conns.erase(this); }
  ProxyConn(const ProxyConn&) = delete;
  ProxyConn& operator=(const ProxyConn&) = delete;

  void Start() {
    px_.on_loop.AssertOnLoop();
    Arm(kProbeRequestTimeout);
    http::async_read(client_, buf_, req_, [self = shared_from_this()](const error_code& ec, size_t) {
      if (self->aborted_ || ec) return;
      self->Forward();
    });
  }

  // Abort ends the connection: every pending operation fails and no new
  // one starts.
  void Abort() {
    px_.on_loop.AssertOnLoop();
    aborted_ = true;
    CloseUpstream();
    error_code ec;
    client_.close(ec);  // (void): closing a socket that may be half gone
    deadline_.cancel();
  }

 private:
  enum class Phase { kRequest, kForward, kAnswer };

  void Arm(steady_clock::duration d) {
    deadline_.expires_after(d);
    deadline_.async_wait([weak = weak_from_this()](const error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->deadline_.expiry() > steady_clock::now()) return;
      // A site too slow fails the forward (the client gets the 502); a
      // client too slow loses its connection.
      if (self->phase_ == Phase::kForward) {
        self->CloseUpstream();
      } else {
        self->Abort();
      }
    });
  }

  void CloseUpstream() {
    resolver_.cancel();
    error_code ec;
    upstream_.close(ec);  // (void): the forward fails with the cancelled operation
  }

  void Forward() {
    phase_ = Phase::kForward;
    Arm(kProbeForwardTimeout);
    const Target& t = px_.target;
    std::string target(req_.target());
    const size_t q = target.find('?');
    std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    std::string joined_query = t.query.empty() || query.empty() ? t.query + query : t.query + "&" + query;
    std::string out = JoinPath(t.path, path);
    if (!joined_query.empty()) out += "?" + joined_query;
    req_.target(out);
    req_.set(http::field::host, t.host);
    // Hop-by-hop headers belong to the client's connection, not the site's.
    for (auto f : {http::field::connection, http::field::keep_alive, http::field::proxy_authenticate,
                   http::field::proxy_authorization, http::field::te, http::field::trailer,
                   http::field::transfer_encoding, http::field::upgrade, http::field::proxy_connection}) {
      req_.erase(f);
    }
    req_.keep_alive(false);
    req_.prepare_payload();
    resolver_.async_resolve(t.hostname, t.port,
                            [self = shared_from_this()](const error_code& ec, tcp::resolver::results_type r) {
                              if (self->aborted_) return;
                              if (ec) return self->Answer(ec);
                              self->Connect(r);
                            });
  }

  void Connect(const tcp::resolver::results_type& endpoints) {
    asio::async_connect(upstream_, endpoints, [self = shared_from_this()](const error_code& ec, const tcp::endpoint&) {
      if (self->aborted_) return;
      if (ec) return self->Answer(ec);
      if (!self->px_.target.tls) return self->Send(self->upstream_);
      self->Handshake();
    });
  }

  void Handshake() {
    const std::string& name = px_.target.hostname;
    tls_.emplace(upstream_, px_.ssl);
    SSL_set_tlsext_host_name(tls_->native_handle(), name.c_str());
    X509_VERIFY_PARAM_set1_host(SSL_get0_param(tls_->native_handle()), name.data(), name.size());
    tls_->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](const error_code& ec) {
      if (self->aborted_) return;
      if (ec) return self->Answer(ec);
      self->Send(*self->tls_);
    });
  }

  template <typename Stream>
  void Send(Stream& s) {
    http::async_write(s, req_, [self = shared_from_this(), &s](const error_code& ec, size_t) {
      if (self->aborted_) return;
      if (ec) return self->Answer(ec);
      http::async_read(s, self->up_buf_, self->res_, [self](const error_code& ec, size_t) {
        if (self->aborted_) return;
        // A site that closes without an answer gives an empty one.
        self->Answer(ec == http::error::end_of_stream ? error_code() : ec);
      });
    });
  }

  // answer writes the site's answer, or the 502 for a failed forward.
  void Answer(const error_code& forward_error) {
    CloseUpstream();
    phase_ = Phase::kAnswer;
    Arm(kProbeAnswerTimeout);
    if (forward_error) {
      res_ = {};
      res_.version(req_.version());
      res_.result(http::status::bad_gateway);
    }
    res_.keep_alive(false);
    res_.prepare_payload();
    http::async_write(client_, res_, [self = shared_from_this()](const error_code&, size_t) {
      error_code ec;
      self->client_.shutdown(tcp::socket::shutdown_both, ec);  // (void): the connection ends either way
      self->Abort();
    });
  }

  ProbeProxy::Impl& px_;
  tcp::socket client_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  tcp::resolver resolver_;
  tcp::socket upstream_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  beast::flat_buffer up_buf_;
  http::response<http::string_body> res_;
  asio::steady_timer deadline_;
  Phase phase_ = Phase::kRequest;
  bool aborted_ = false;
};

std::pair<std::unique_ptr<ProbeProxy>, Error> ProbeProxy::Listen(const std::string& url) {
  auto impl = std::make_unique<Impl>();
  auto [t, err] = ParseTarget(url);
  if (err) return {nullptr, Wrapf(err, "reverse proxy URL must be a valid URL: {}", err)};
  impl->target = t;
  SSL_CTX_set_verify(impl->ssl.native_handle(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(impl->ssl.native_handle());
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    Error e = Errorf("listen tcp 127.0.0.1:0: {}", ec.message());
    return {nullptr, Wrapf(e, "failed to start probe reverse proxy: {}", e)};
  }
  auto local = impl->acceptor.local_endpoint(ec);
  impl->addr = fmt::format("127.0.0.1:{}", local.port());
  return {std::unique_ptr<ProbeProxy>(new ProbeProxy(std::move(impl))), Error()};
}

ProbeProxy::ProbeProxy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A Close posted after Serve returned never runs; the io_context drops it.
ProbeProxy::~ProbeProxy() { Close(); }

std::string ProbeProxy::Addr() const { return impl_->addr; }

void ProbeProxy::Close() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->Shutdown(); });
}

Error ProbeProxy::Serve() {
  asio::post(impl_->io, [impl = impl_.get()] { impl->Accept(); });
  impl_->on_loop.Enter();
  for (;;) {
    try {
      impl_->io.run();  // until the listener and every connection are done
      break;
    } catch (const std::exception& e) {
      // One connection's handler failed (memory); its connection is gone,
      // the others go on.
      Logf(LogLevel::kError, "probe reverse proxy: {}", e.what());
    }
  }
  impl_->on_loop.Leave();
  return impl_->result;
}

void ProbeProxy::Impl::Shutdown() {
  on_loop.AssertOnLoop();
  if (!result) result = Error::New("http: Server closed");
  closed = true;
  error_code ec;
  acceptor.close(ec);  // (void): a pending accept ends with the cancellation
  accept_retry.cancel();
  for (ProxyConn* c : conns) c->Abort();
}

void ProbeProxy::Impl::Accept() {
  on_loop.AssertOnLoop();
  if (closed) return;
  acceptor.async_accept([this](const error_code& ec, tcp::socket sock) { OnAccepted(ec, std::move(sock)); });
}

void ProbeProxy::Impl::OnAccepted(const error_code& ec, tcp::socket sock) {
  on_loop.AssertOnLoop();
  if (closed) return;
  uint64_t held = 0;
  if (ec && LackOfResources(ec)) {
    if (refuse_log.Allow(&held)) Logf(LogLevel::kError, "probe reverse proxy: accept: {} ({} more)", ec.message(), held);
    accept_retry.expires_after(std::chrono::milliseconds(100));
    accept_retry.async_wait([this](const error_code& tec) {
      if (!tec) Accept();
    });
    return;
  }
  if (ec) {
    result = Error::New(ec.message());
    closed = true;
    error_code cec;
    acceptor.close(cec);  // (void): the listener is given up
    return;
  }
  if (conns.size() >= kMaxProbeConnections) {
    // sock closes as it goes out of scope.
    if (refuse_log.Allow(&held)) {
      Logf(LogLevel::kError, "probe reverse proxy: {} connections already, refusing one ({} more)",
           kMaxProbeConnections, held);
    }
  } else {
    try {
      std::make_shared<ProxyConn>(*this, std::move(sock))->Start();
    } catch (const std::bad_alloc&) {
      if (refuse_log.Allow(&held)) Logf(LogLevel::kError, "probe reverse proxy: out of memory, refusing one connection ({} more)", held);
    }
  }
  Accept();
}

}  // namespace tervane::pipe
