#include <utility>  // before Asio: Boost 1.74 needs it with GCC 12

#include "engine/tls/pipe/probe_proxy.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"

namespace tervane::pipe {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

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

struct ProbeProxy::Impl {
  Target target;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  std::string addr;

  std::mutex mu;  // guards conns, threads, closed
  std::set<int> conns;  // descriptors of the client connections being served
  std::list<std::thread> threads;
  bool closed = false;

  void ServeConn(tcp::socket& sock);
  Error Forward(http::request<http::string_body>& req, http::response<http::string_body>& res);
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

ProbeProxy::~ProbeProxy() { Close(); }

std::string ProbeProxy::Addr() const { return impl_->addr; }

void ProbeProxy::Close() {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->closed = true;
  if (!impl_->acceptor.is_open()) return;
  // shutdown, not close: the serving tasks still own their descriptors.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  for (int fd : impl_->conns) ::shutdown(fd, SHUT_RDWR);
}

Error ProbeProxy::Serve() {
  Error result;
  for (;;) {
    auto sock = std::make_shared<tcp::socket>(impl_->io);
    error_code ec;
    impl_->acceptor.accept(*sock, ec);
    std::lock_guard<std::mutex> l(impl_->mu);
    if (ec || impl_->closed) {
      result = impl_->closed ? Error::New("http: Server closed") : Error::New(ec.message());
      break;
    }
    const int fd = sock->native_handle();
    impl_->conns.insert(fd);
    impl_->threads.emplace_back([this, sock, fd] {
      impl_->ServeConn(*sock);
      std::lock_guard<std::mutex> l(impl_->mu);
      impl_->conns.erase(fd);
      error_code ec;
      sock->close(ec);  // under mu: Close never sees a reused descriptor
    });
  }
  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    threads.swap(impl_->threads);
  }
  for (auto& t : threads) t.join();
  std::lock_guard<std::mutex> l(impl_->mu);
  error_code ec;
  impl_->acceptor.close(ec);
  return result;
}

void ProbeProxy::Impl::ServeConn(tcp::socket& sock) {
  // The header read timeout of an HTTP server: an idle client is dropped.
  timeval tv{60, 0};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    error_code ec;
    http::read(sock, buf, req, ec);
    if (ec) return;
    http::response<http::string_body> res;
    if (Forward(req, res)) {
      res = {};
      res.version(req.version());
      res.result(http::status::bad_gateway);
      res.keep_alive(false);
    }
    const bool keep = req.keep_alive() && res.keep_alive();
    res.keep_alive(keep);
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec || !keep) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      return;
    }
  }
}

Error ProbeProxy::Impl::Forward(http::request<http::string_body>& req, http::response<http::string_body>& res) {
  std::string target(req.target());
  const size_t q = target.find('?');
  std::string path = target.substr(0, q);
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  std::string joinedQuery = this->target.query.empty() || query.empty() ? this->target.query + query
                                                                         : this->target.query + "&" + query;
  std::string out = JoinPath(this->target.path, path);
  if (!joinedQuery.empty()) out += "?" + joinedQuery;
  req.target(out);
  req.set(http::field::host, this->target.host);
  // Hop-by-hop headers belong to the client's connection, not the site's.
  for (auto f : {http::field::connection, http::field::keep_alive, http::field::proxy_authenticate,
                 http::field::proxy_authorization, http::field::te, http::field::trailer,
                 http::field::transfer_encoding, http::field::upgrade, http::field::proxy_connection}) {
    req.erase(f);
  }
  req.keep_alive(false);
  req.prepare_payload();

  asio::io_context io;
  tcp::resolver resolver(io);
  error_code ec;
  auto endpoints = resolver.resolve(this->target.hostname, this->target.port, ec);
  if (ec) return Error::New(ec.message());
  tcp::socket sock(io);
  asio::connect(sock, endpoints, ec);
  if (ec) return Error::New(ec.message());
  timeval tv{60, 0};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  beast::flat_buffer buf;
  if (!this->target.tls) {
    http::write(sock, req, ec);
    if (!ec) http::read(sock, buf, res, ec);
    return ec && ec != http::error::end_of_stream ? Error::New(ec.message()) : Error();
  }
  asio::ssl::stream<tcp::socket&> tls(sock, ssl);
  SSL_set_tlsext_host_name(tls.native_handle(), this->target.hostname.c_str());
  X509_VERIFY_PARAM_set1_host(SSL_get0_param(tls.native_handle()), this->target.hostname.data(),
                              this->target.hostname.size());
  tls.handshake(asio::ssl::stream_base::client, ec);
  if (!ec) http::write(tls, req, ec);
  if (!ec) http::read(tls, buf, res, ec);
  return ec && ec != http::error::end_of_stream ? Error::New(ec.message()) : Error();
}

}  // namespace tervane::pipe
