// The only translation unit that sees Beast: it is slow to compile.
#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it

#include "control/api/http_server.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <thread>

#include "base/format.h"
#include "base/thread_annotations.h"

namespace tervane::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Request bodies are read into memory whole; a body beyond this is answered
// as a body that could not be read rather than exhausting the host's memory.
constexpr uint64_t kBodyLimit = 16 << 20;
constexpr uint32_t kHeaderLimit = 1 << 20;

constexpr char kBadRequest[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// DecodePath gives the percent-decoded path of a request target (origin or
// absolute form). False for a target that has no usable path.
bool DecodePath(std::string_view target, std::string& path) {
  if (target.substr(0, 7) == "http://" || target.substr(0, 8) == "https://") {
    size_t start = target.find("//") + 2;
    size_t slash = target.find('/', start);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target[0] != '/') return false;
  target = target.substr(0, target.find('?'));
  path.clear();
  for (size_t i = 0; i < target.size(); i++) {
    if (target[i] != '%') {
      path += target[i];
      continue;
    }
    if (i + 2 >= target.size()) return false;
    int hi = HexValue(target[i + 1]), lo = HexValue(target[i + 2]);
    if (hi < 0 || lo < 0) return false;
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// The Content-Type a response gets when its handler set none, judged from
// the first bytes of the body.
std::string SniffContentType(std::string_view body) {
  std::string_view head = body.substr(0, 512);
  size_t start = head.find_first_not_of("\t\n\f\r ");
  std::string lower;
  if (start != std::string_view::npos) {
    for (char c : head.substr(start, 14)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0 || lower.rfind("<head", 0) == 0 ||
      lower.rfind("<body", 0) == 0) {
    return "text/html; charset=utf-8";
  }
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// True for errors of the HTTP parser (as opposed to the socket).
bool IsHttpError(const beast::error_code& ec) {
  static const beast::error_category& http_category = make_error_code(http::error::end_of_stream).category();
  return ec.category() == http_category;
}

// True when the client went away: there is nobody to answer.
bool IsDisconnect(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == http::error::partial_message || !IsHttpError(ec);
}

// LingerAfterUnreadBody: closing a socket with unread input makes the
// kernel reset the connection, which can destroy the answer just written
// before the client reads it. So stop sending and take in what the client
// still sends, for a short while and a bounded amount.
void LingerAfterUnreadBody(tcp::socket& sock) {
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  timeval tv{0, 200 * 1000};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[16384];
  size_t total = 0;
  while (total < (1u << 20)) {
    ssize_t n = ::recv(sock.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

}  // namespace

// One accepted connection, served by its own thread.
struct Conn {
  explicit Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  std::thread thread;
  // release/acquire: the thread sets it as its last step; the reaper joins
  // only threads that have set it.
  std::atomic<bool> done{false};

  Mutex mu;  // leaf lock, taken after Impl::mu
  bool idle TV_GUARDED_BY(mu) = true;       // waiting for a request
  bool stopping TV_GUARDED_BY(mu) = false;  // no further request is served
  bool closed TV_GUARDED_BY(mu) = false;    // socket closed: its fd is gone

  // Cut wakes the connection's thread from any blocking read or write.
  // Under mu, so the fd cannot be closed and reused meanwhile.
  void CutLocked() TV_REQUIRES(mu) {
    if (!closed) ::shutdown(sock.native_handle(), SHUT_RDWR);
  }
};

struct HttpServer::Impl {
  explicit Impl(const Router& r) : router(r) {}

  void StartAccept();
  void ServeConn(Conn* c);
  // Moves ended connections out of `conns` for joining outside mu.
  std::list<std::unique_ptr<Conn>> TakeEndedLocked() TV_REQUIRES(mu);

  // Constant after construction.
  const Router& router;

  // Used by Serve's thread (io.run) and, through posted handlers, only there.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::steady_timer> retry;
  std::string address;
  uint16_t port = 0;
  beast::error_code accept_error;

  Mutex mu;  // lock order: mu before Conn::mu
  std::condition_variable_any ended;  // a connection ended
  bool shutting_down TV_GUARDED_BY(mu) = false;
  std::list<std::unique_ptr<Conn>> conns TV_GUARDED_BY(mu);
};

std::list<std::unique_ptr<Conn>> HttpServer::Impl::TakeEndedLocked() {
  std::list<std::unique_ptr<Conn>> out;
  for (auto it = conns.begin(); it != conns.end();) {
    if ((*it)->done.load(std::memory_order_acquire)) {
      out.splice(out.end(), conns, it++);
    } else {
      ++it;
    }
  }
  return out;
}

void HttpServer::Impl::StartAccept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again a little later.
      retry = std::make_unique<asio::steady_timer>(io, std::chrono::milliseconds(50));
      retry->async_wait([this](beast::error_code tec) {
        if (!tec && acceptor.is_open()) StartAccept();
      });
      return;
    }
    std::list<std::unique_ptr<Conn>> ended_conns;
    {
      MutexLock l(mu);
      ended_conns = TakeEndedLocked();
      if (!shutting_down) {
        conns.push_back(std::make_unique<Conn>(std::move(sock)));
        Conn* c = conns.back().get();
        c->thread = std::thread([this, c] { ServeConn(c); });
      }
    }
    for (auto& c : ended_conns) c->thread.join();
    StartAccept();
  });
}

void HttpServer::Impl::ServeConn(Conn* c) {
  beast::flat_buffer buf;
  while (true) {
    {
      MutexLock l(c->mu);
      if (c->stopping) break;
      c->idle = true;
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    beast::error_code ec;
    http::read_header(c->sock, buf, parser, ec);
    {
      MutexLock l(c->mu);
      c->idle = false;
    }
    // A declared length beyond the limit is found with the header; the
    // request is still answered, as one whose body could not be read.
    bool body_failed = false;
    if (getenv("TV_DEBUG_HTTP")) fprintf(stderr, "read_header: %s\n", ec.message().c_str());
    if (ec == http::error::body_limit) {
      body_failed = true;
      ec = {};
    }
    if (ec) {
      if (!IsDisconnect(ec)) {
        beast::error_code wec;
        asio::write(c->sock, asio::buffer(kBadRequest, sizeof kBadRequest - 1), wec);
      }
      break;
    }

    Request req;
    {
      const auto& h = parser.get();
      req.method = std::string(h.method_string());
      req.target = std::string(h.target());
      for (const auto& f : h) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    if (!DecodePath(req.target, req.path)) {
      beast::error_code wec;
      asio::write(c->sock, asio::buffer(kBadRequest, sizeof kBadRequest - 1), wec);
      break;
    }
    if (!body_failed && beast::iequals(req.Header("Expect"), "100-continue")) {
      static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::write(c->sock, asio::buffer(kContinue, sizeof kContinue - 1), ec);
      if (ec) break;
    }
    bool keep_alive = parser.get().keep_alive() && !body_failed;
    req.body_ok = !body_failed;
    if (!body_failed && !parser.is_done()) http::read(c->sock, buf, parser, ec);
    if (ec) {
      if (IsDisconnect(ec)) break;
      req.body_ok = false;  // malformed chunking or too large
      keep_alive = false;
    }
    req.body = std::move(parser.get().body());

    Response res;
    router.Serve(req, res);

    http::response<http::string_body> out;
    out.version(11);
    out.result(static_cast<unsigned>(res.status));
    for (const auto& [k, v] : res.headers) out.set(k, v);
    if (res.Header("Content-Type").empty() && !res.body.empty()) {
      out.set(http::field::content_type, SniffContentType(res.body));
    }
    out.set(http::field::date, HttpDate(std::chrono::system_clock::now()));
    {
      MutexLock l(c->mu);
      if (c->stopping) keep_alive = false;
    }
    out.keep_alive(keep_alive);
    if (req.method == "HEAD") {
      out.content_length(res.body.size());
    } else {
      out.body() = std::move(res.body);
      out.prepare_payload();
    }
    http::write(c->sock, out, ec);
    if (!ec && !req.body_ok) LingerAfterUnreadBody(c->sock);
    if (ec || !keep_alive) break;
  }
  {
    MutexLock l(c->mu);
    beast::error_code ec;
    c->sock.shutdown(tcp::socket::shutdown_send, ec);
    c->sock.close(ec);
    c->closed = true;
  }
  MutexLock l(mu);
  c->done.store(true, std::memory_order_release);
  ended.notify_all();
}

HttpServer::HttpServer(const Router& router) : impl_(std::make_unique<Impl>(router)) {}

HttpServer::~HttpServer() {
  Shutdown(std::chrono::steady_clock::now());
  beast::error_code ec;
  impl_->acceptor.close(ec);
  std::list<std::unique_ptr<Conn>> all;
  {
    MutexLock l(impl_->mu);
    all.swap(impl_->conns);
  }
  for (auto& c : all) c->thread.join();
}

const Error& HttpServer::ErrServerClosed() {
  static const Error* e = new Error(Error::New("http: Server closed"));
  return *e;
}

uint16_t HttpServer::port() const { return impl_->port; }

Error HttpServer::Listen(std::string_view address) {
  Impl& s = *impl_;
  s.address = std::string(address);
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    return Errorf("listen tcp {}: {}: {}", address, op, ec.message());
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Errorf("listen tcp {}: address {}: missing port in address", address, address);
  std::string host(address.substr(0, colon));
  std::string port_text(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long port = 0;
  if (port_text.empty() || port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string::npos ||
      (port = std::stoul(port_text)) > 65535) {
    return Errorf("listen tcp {}: address {}: invalid port", address, port_text);
  }

  beast::error_code ec;
  tcp::endpoint ep;
  bool dual_stack = false;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
    dual_stack = true;
  } else {
    asio::ip::address a = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(s.io);
      auto results = resolver.resolve(host, port_text, ec);
      if (ec || results.empty()) return fail("lookup " + host, ec);
      a = results.begin()->endpoint().address();
    }
    ep = tcp::endpoint(a, static_cast<uint16_t>(port));
  }
  s.acceptor.open(ep.protocol(), ec);
  if (ec && dual_stack) {
    // No IPv6 on this host: every IPv4 address instead.
    ep = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
    dual_stack = false;
    s.acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  if (dual_stack) s.acceptor.set_option(asio::ip::v6_only(false), ec);
  s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  s.acceptor.bind(ep, ec);
  if (ec) {
    beast::error_code cec;
    s.acceptor.close(cec);
    return fail("bind", ec);
  }
  s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code cec;
    s.acceptor.close(cec);
    return fail("listen", ec);
  }
  s.port = s.acceptor.local_endpoint(ec).port();
  return Error();
}

Error HttpServer::Serve() {
  Impl& s = *impl_;
  {
    MutexLock l(s.mu);
    if (s.shutting_down) return ErrServerClosed();
  }
  if (!s.acceptor.is_open()) return Error::New("http: Serve called without a listening socket");
  s.StartAccept();
  s.io.run();
  MutexLock l(s.mu);
  if (s.shutting_down) return ErrServerClosed();
  return Error::New("http: accept loop ended");
}

Error HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  std::list<std::unique_ptr<Conn>> ended_conns;
  bool all_ended;
  {
    MutexLock l(s.mu);
    if (!s.shutting_down) {
      s.shutting_down = true;
      // The acceptor belongs to Serve's thread: close it there.
      asio::post(s.io, [&s] {
        beast::error_code ec;
        s.acceptor.close(ec);
        if (s.retry) s.retry->cancel();
      });
    }
    for (auto& c : s.conns) {
      MutexLock cl(c->mu);
      c->stopping = true;
      if (c->idle) c->CutLocked();
    }
    auto all_done = [&s]() TV_REQUIRES(s.mu) {
      for (auto& c : s.conns) {
        if (!c->done.load(std::memory_order_acquire)) return false;
      }
      return true;
    };
    while (!all_done() && std::chrono::steady_clock::now() < deadline) {
      s.ended.wait_until(s.mu, deadline);
    }
    all_ended = all_done();
    if (!all_ended) {
      for (auto& c : s.conns) {
        MutexLock cl(c->mu);
        c->CutLocked();
      }
    }
    ended_conns = s.TakeEndedLocked();
  }
  for (auto& c : ended_conns) c->thread.join();
  if (!all_ended) return Error::New("context deadline exceeded");
  return Error();
}

}  // namespace tervane::api
