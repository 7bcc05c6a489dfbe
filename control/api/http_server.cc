// The only translation unit that sees Beast: it is slow to compile.
#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it

#include "control/api/http_server.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <optional>
#include <vector>

#include "base/default_log.h"
#include "base/format.h"
#include "base/hostport.h"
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

// Connections served at once; beyond it idle ones make room.
constexpr size_t kMaxConnections = 128;
// Deadlines: a request's header must be in within kHeaderTimeout of the
// connection (or the previous answer), its body within kBodyTimeout after
// that, an answer out within kWriteTimeout.
constexpr auto kHeaderTimeout = std::chrono::seconds(10);
constexpr auto kBodyTimeout = std::chrono::seconds(30);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
// After an answer to a request whose body was not read.
constexpr auto kLingerTime = std::chrono::milliseconds(200);
constexpr size_t kLingerBytes = 1 << 20;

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

}  // namespace

// One accepted connection. Lives on the io thread: every member is used
// only there (the HttpSession's handlers are the io_context's).
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(HttpServer::Impl& server, tcp::socket sock) : server_(server), stream_(std::move(sock)) {}

  void Start() { ReadHeader(); }
  // Waiting for (the start of) a request: may be closed without loss.
  bool Idle() const { return idle_; }
  void Close();

 private:
  void ReadHeader();
  void OnHeader(beast::error_code ec);
  void ReadBody();
  void OnBody(beast::error_code ec);
  void Respond();
  void OnWrite(beast::error_code ec);
  void WriteRawAndClose(std::string_view bytes);
  void Linger();

  HttpServer::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> out_;
  Request req_;
  bool idle_ = true;
  bool body_failed_ = false;
  bool keep_alive_ = false;
  bool closed_ = false;
  size_t lingered_ = 0;
  std::array<char, 16384> discard_;
};

struct HttpServer::Impl {
  explicit Impl(const Router& r) : router(r) {}

  void StartAccept();
  // Io thread: forgets a closed session.
  void Remove(HttpSession* s);
  // Io thread: what Shutdown asks for (stop accepting, close idle sessions;
  // with `cut` every session).
  void Stop(bool cut);

  // Constant after construction.
  const Router& router;

  // Used by Serve's thread (io.run) and, through posted handlers, only there.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::steady_timer> retry;
  uint16_t port = 0;
  bool stopping = false;  // io thread's copy of shutting_down
  std::list<std::shared_ptr<HttpSession>> sessions;  // oldest first

  Mutex mu;  // leaf lock
  std::condition_variable_any ended;  // open went down
  bool shutting_down TV_GUARDED_BY(mu) = false;
  size_t open TV_GUARDED_BY(mu) = 0;  // sessions not closed yet
};

void HttpSession::Close() {
  if (closed_) return;
  closed_ = true;
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
  server_.Remove(this);
}

void HttpSession::ReadHeader() {
  idle_ = true;
  body_failed_ = false;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(kBodyLimit);
  // From the end of the last answer (or the accept) to the end of the
  // header: an idle or slowly talking client cannot hold its slot longer.
  stream_.expires_after(kHeaderTimeout);
  http::async_read_header(stream_, buf_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
}

void HttpSession::OnHeader(beast::error_code ec) {
  if (closed_) return;
  idle_ = false;
  // A declared length beyond the limit is found with the header; the
  // request is still answered, as one whose body could not be read.
  if (ec == http::error::body_limit) {
    body_failed_ = true;
    ec = {};
  }
  if (ec) {
    if (IsDisconnect(ec)) return Close();
    return WriteRawAndClose(kBadRequest);
  }
  req_ = Request();
  {
    const auto& h = parser_->get();
    req_.method = std::string(h.method_string());
    req_.target = std::string(h.target());
    for (const auto& f : h) req_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  if (!DecodePath(req_.target, req_.path)) return WriteRawAndClose(kBadRequest);
  keep_alive_ = parser_->get().keep_alive() && !body_failed_;
  req_.body_ok = !body_failed_;
  if (!body_failed_ && beast::iequals(req_.Header("Expect"), "100-continue")) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(kWriteTimeout);
    asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                      [self = shared_from_this()](beast::error_code wec, size_t) {
                        if (wec) return self->Close();
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

void HttpSession::ReadBody() {
  if (body_failed_ || parser_->is_done()) return Respond();
  stream_.expires_after(kBodyTimeout);
  http::async_read(stream_, buf_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->OnBody(ec); });
}

void HttpSession::OnBody(beast::error_code ec) {
  if (closed_) return;
  if (ec) {
    if (IsDisconnect(ec)) return Close();
    req_.body_ok = false;  // malformed chunking or too large
    keep_alive_ = false;
  }
  Respond();
}

void HttpSession::Respond() {
  req_.body = std::move(parser_->get().body());
  Response res;
  try {
    server_.router.Serve(req_, res);
  } catch (const std::exception& e) {
    // A handler's failure costs this request, not the server.
    res = Response();
    res.status = 500;
    res.body = "500 Internal Server Error\n";
  }
  out_ = {};
  out_.version(11);
  out_.result(static_cast<unsigned>(res.status));
  for (const auto& [k, v] : res.headers) out_.set(k, v);
  if (res.Header("Content-Type").empty() && !res.body.empty()) {
    out_.set(http::field::content_type, SniffContentType(res.body));
  }
  out_.set(http::field::date, HttpDate(std::chrono::system_clock::now()));
  if (server_.stopping) keep_alive_ = false;
  out_.keep_alive(keep_alive_);
  if (req_.method == "HEAD") {
    out_.content_length(res.body.size());
  } else {
    out_.body() = std::move(res.body);
    out_.prepare_payload();
  }
  stream_.expires_after(kWriteTimeout);
  http::async_write(stream_, out_, [self = shared_from_this()](beast::error_code ec, size_t) { self->OnWrite(ec); });
}

void HttpSession::OnWrite(beast::error_code ec) {
  if (closed_) return;
  if (ec) return Close();
  if (!req_.body_ok) return Linger();
  if (!keep_alive_ || server_.stopping) return Close();
  ReadHeader();
}

void HttpSession::WriteRawAndClose(std::string_view bytes) {
  stream_.expires_after(kWriteTimeout);
  asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                    [self = shared_from_this()](beast::error_code, size_t) { self->Close(); });
}

// Linger: closing a socket with unread input makes the kernel reset the
// connection, which can destroy the answer just written before the client
// reads it. So stop sending and take in what the client still sends, for a
// short while and a bounded amount.
void HttpSession::Linger() {
  if (lingered_ == 0) {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLingerTime);
  }
  if (lingered_ >= kLingerBytes) return Close();
  stream_.async_read_some(asio::buffer(discard_), [self = shared_from_this()](beast::error_code ec, size_t n) {
    if (self->closed_) return;
    if (ec) return self->Close();
    self->lingered_ += n + 1;
    self->Linger();
  });
}

void HttpServer::Impl::Remove(HttpSession* s) {
  for (auto it = sessions.begin(); it != sessions.end(); ++it) {
    if (it->get() == s) {
      // The session's pending handlers hold it alive until they have run.
      sessions.erase(it);
      break;
    }
  }
  {
    MutexLock l(mu);
    open--;
  }
  ended.notify_all();
}

void HttpServer::Impl::Stop(bool cut) {
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);
  if (retry) retry->cancel();
  // Close copies: Close removes from the list.
  std::vector<std::shared_ptr<HttpSession>> all(sessions.begin(), sessions.end());
  for (auto& s : all) {
    if (cut || s->Idle()) s->Close();
  }
}

void HttpServer::Impl::StartAccept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open() || stopping) return;
    if (ec) {
      // Out of descriptors and the like: try again a little later.
      retry = std::make_unique<asio::steady_timer>(io, std::chrono::milliseconds(50));
      retry->async_wait([this](beast::error_code tec) {
        if (!tec && acceptor.is_open()) StartAccept();
      });
      return;
    }
    if (sessions.size() >= kMaxConnections) {
      // Full: the longest-waiting idle connection makes room (its client
      // loses nothing but the connection); with none idle the new one goes.
      std::shared_ptr<HttpSession> victim;
      for (auto& s : sessions) {
        if (s->Idle()) {
          victim = s;
          break;
        }
      }
      if (victim) {
        victim->Close();
      } else {
        beast::error_code cec;
        sock.close(cec);
        StartAccept();
        return;
      }
    }
    {
      MutexLock l(mu);
      open++;
    }
    sessions.push_back(std::make_shared<HttpSession>(*this, std::move(sock)));
    sessions.back()->Start();
    StartAccept();
  });
}

HttpServer::HttpServer(const Router& router) : impl_(std::make_unique<Impl>(router)) {}

HttpServer::~HttpServer() {
  // Serve has returned (or never ran): no handler of the io_context runs.
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

const Error& HttpServer::ErrServerClosed() {
  static const Error* e = new Error(Error::New("http: Server closed"));
  return *e;
}

uint16_t HttpServer::port() const { return impl_->port; }

Error HttpServer::Listen(std::string_view address) {
  Impl& s = *impl_;
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    return Errorf("listen tcp {}: {}: {}", address, op, ec.message());
  };
  std::string host;
  uint16_t port = 0;
  if (Error err = SplitHostPortNumber(address, &host, &port)) return Wrapf(err, "listen tcp {}: {}", address, err);
  const std::string port_text = std::to_string(port);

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
  // A handler that throws ends only its request (HttpSession::Respond); what
  // reaches here is Asio's own failure.
  for (;;) {
    try {
      s.io.run();
      break;
    } catch (const std::exception& e) {
      DefaultLogf("http: {}", e.what());
    }
  }
  // Sessions cut at the end hold nothing any more.
  s.sessions.clear();
  MutexLock l(s.mu);
  if (s.shutting_down) return ErrServerClosed();
  return Error::New("http: accept loop ended");
}

Error HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  MutexLock l(s.mu);
  if (!s.shutting_down) {
    s.shutting_down = true;
    // The acceptor and the sessions belong to Serve's thread: stop them there.
    asio::post(s.io, [&s] { s.Stop(/*cut=*/false); });
  }
  while (s.open > 0 && std::chrono::steady_clock::now() < deadline) s.ended.wait_until(s.mu, deadline);
  if (s.open == 0) return Error();
  asio::post(s.io, [&s] { s.Stop(/*cut=*/true); });
  return Error::New("context deadline exceeded");
}

}  // namespace tervane::api
