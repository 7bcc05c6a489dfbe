// The only translation unit that sees Beast: it is slow to compile.
#include <utility>  // before Asio: Boost 1.74 uses std::exchange without it

#include "control/api/http_server.h"

#include <sys/socket.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <limits>
#include <list>
#include <optional>
#include <vector>

#include "base/default_log.h"
#include "base/format.h"
#include "base/hostport.h"
#include "base/loop_thread.h"
#include "base/thread_annotations.h"
#include "control/peercred/peercred.h"

namespace tervane::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A request header beyond this is refused; bodies are bounded per route
// (Router::Handle). Nothing larger is ever buffered for a connection.
constexpr uint32_t kHeaderLimit = 32 << 10;
// Bytes taken from the socket per read.
constexpr size_t kReadChunk = 16 << 10;

// Connections served at once, and from one source address; at either bound
// the connection that has gone longest without progress (a byte received,
// its accept or its last answer) makes room, unless it is being answered.
constexpr size_t kMaxConnections = 128;
constexpr size_t kMaxPerSource = 32;
// One deadline per request: from the accept (or the previous answer) to its
// last body byte. A client that trickles its header or body cannot hold a
// slot longer; an answer must leave within kWriteTimeout.
constexpr auto kRequestTimeout = std::chrono::seconds(15);
constexpr auto kWriteTimeout = std::chrono::seconds(10);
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

}  // namespace

// One accepted connection. Lives on the loop thread: every member is used
// only there (the HttpSession's handlers are the io_context's); the entry
// points from the server and the completion handlers check it.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(HttpServer::Impl& server, tcp::socket sock);

  void Start();
  // Closing it loses no answer: the session is not answering a request.
  bool Evictable() const { return phase_ != Phase::kAnswering; }
  // The last time the client sent a byte, or the accept or last answer.
  std::chrono::steady_clock::time_point progress() const { return progress_; }
  const asio::ip::address& source() const { return source_; }
  void Close();

 private:
  enum class Phase { kReading, kAnswering, kClosing };

  void ReadHeader();
  // Reads once into buf_ and feeds the parser; then OnInput.
  void ReadSome();
  void OnInput(beast::error_code ec);
  void OnHeader();
  void Refuse(Response res);
  void Respond();
  void Send(Response res);
  void OnWrite(beast::error_code ec);
  void WriteRawAndClose(std::string_view bytes);
  void Linger();
  std::optional<uid_t> PeerUid();

  HttpServer::Impl& server_;
  beast::tcp_stream stream_;
  const asio::ip::address source_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> out_;
  Request req_;
  Phase phase_ = Phase::kReading;
  std::chrono::steady_clock::time_point progress_;
  bool header_done_ = false;
  bool keep_alive_ = false;
  bool closed_ = false;
  bool uid_known_ = false;
  std::optional<uid_t> uid_;
  size_t lingered_ = 0;
};

struct HttpServer::Impl {
  explicit Impl(const Router& r) : router(r) {}

  // Loop thread only, like everything below down to `discard`.
  void StartAccept();
  // Admits a new connection, making room at the bounds.
  void OnAccepted(tcp::socket sock);
  // Closes the evictable session (from `source`, if given) that has gone
  // longest without progress; false when there is none.
  bool EvictOne(const asio::ip::address* source);
  // Forgets a closed session.
  void Remove(HttpSession* s);
  // What Shutdown asks for (stop accepting, close idle sessions; with `cut`
  // every session).
  void Stop(bool cut);

  // Constant after construction (and the test hook).
  const Router& router;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  // The thread running Serve, while it runs the loop.
  LoopThread loop;

  // Used by Serve's thread (io.run) and, through posted handlers, only there.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<asio::steady_timer> retry;
  uint16_t port = 0;
  bool stopping = false;  // loop thread's copy of shutting_down
  std::list<std::shared_ptr<HttpSession>> sessions;  // oldest first
  // Where lingering sessions drop what their clients still send; its
  // content is never looked at, so all of them share it.
  std::array<char, 16384> discard;

  Mutex mu;  // leaf lock
  CondVar ended;  // open went down
  bool shutting_down TV_GUARDED_BY(mu) = false;
  size_t open TV_GUARDED_BY(mu) = 0;  // sessions not closed yet
};

namespace {

asio::ip::address SourceOf(const tcp::socket& sock) {
  beast::error_code ec;
  asio::ip::address a = sock.remote_endpoint(ec).address();
  // A dual-stack listener sees IPv4 clients as mapped addresses.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

Response Plain(int status, std::string body) {
  Response res;
  res.status = status;
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(body);
  return res;
}

}  // namespace

HttpSession::HttpSession(HttpServer::Impl& server, tcp::socket sock)
    : server_(server), stream_(std::move(sock)), source_(SourceOf(stream_.socket())), buf_(kHeaderLimit + kReadChunk) {}

void HttpSession::Start() {
  server_.loop.AssertOnLoop();
  ReadHeader();
}

void HttpSession::Close() {
  server_.loop.AssertOnLoop();
  if (closed_) return;
  closed_ = true;
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
  server_.Remove(this);
}

void HttpSession::ReadHeader() {
  phase_ = Phase::kReading;
  progress_ = std::chrono::steady_clock::now();
  header_done_ = false;
  parser_.emplace();
  parser_->header_limit(kHeaderLimit);
  // The route's limit is set once the header has named the route. (Not
  // boost::none: Boost 1.74 compares a declared length against an empty
  // optional as "over the limit".)
  parser_->body_limit(std::numeric_limits<uint64_t>::max());
  // Between answers a connection holds little; a large header's buffer goes.
  if (buf_.size() == 0 && buf_.capacity() > kReadChunk) buf_.shrink_to_fit();
  // From the end of the last answer (or the accept) to the end of the
  // request's body: an idle or slowly talking client cannot hold its slot
  // longer.
  stream_.expires_after(server_.request_timeout);
  OnInput({});
}

void HttpSession::ReadSome() {
  const size_t room = buf_.max_size() - buf_.size();
  if (room == 0) return WriteRawAndClose(kBadRequest);  // cannot happen: the parser consumes or fails first
  stream_.async_read_some(buf_.prepare(std::min(room, kReadChunk)),
                          [self = shared_from_this()](beast::error_code ec, size_t n) {
                            if (self->closed_) return;
                            self->buf_.commit(n);
                            if (n > 0) self->progress_ = std::chrono::steady_clock::now();
                            // The client went away or its deadline passed:
                            // nobody to answer.
                            if (ec) return self->Close();
                            self->OnInput({});
                          });
}

// OnInput parses what has arrived: the header first (decided on before any
// body byte is taken), then the body up to the route's limit.
void HttpSession::OnInput(beast::error_code ec) {
  server_.loop.AssertOnLoop();
  while (!ec && buf_.size() > 0 && !parser_->is_done()) {
    const size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec == http::error::need_more) {
      ec = {};
      break;
    }
    if (!header_done_ && parser_->is_header_done()) {
      header_done_ = true;
      if (ec) break;
      return OnHeader();
    }
  }
  if (ec == http::error::body_limit) {
    return Refuse(Plain(413, "413 Payload Too Large: the body is over this path's limit\n"));
  }
  if (ec && !header_done_) return WriteRawAndClose(kBadRequest);
  if (ec) {
    req_.body_ok = false;  // malformed chunking
    keep_alive_ = false;
    return Respond();
  }
  if (header_done_ && parser_->is_done()) return Respond();
  ReadSome();
}

std::optional<uid_t> HttpSession::PeerUid() {
  if (!uid_known_) {
    uid_known_ = true;
    beast::error_code e1, e2;
    const tcp::endpoint self = stream_.socket().local_endpoint(e1);
    const tcp::endpoint peer = stream_.socket().remote_endpoint(e2);
    sockaddr_storage a{}, b{};
    uid_t uid;
    if (!e1 && !e2 && self.size() <= sizeof a && peer.size() <= sizeof b) {
      std::memcpy(&a, self.data(), self.size());
      std::memcpy(&b, peer.data(), peer.size());
      if (!peercred::TcpPeerUid(a, b, &uid)) uid_ = uid;
    }
  }
  return uid_;
}

void HttpSession::OnHeader() {
  req_ = Request();
  {
    const auto& h = parser_->get();
    req_.method = std::string(h.method_string());
    req_.target = std::string(h.target());
    for (const auto& f : h) req_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  if (!DecodePath(req_.target, req_.path)) return WriteRawAndClose(kBadRequest);
  if (server_.router.RestrictsUsers()) req_.peer_uid = PeerUid();
  Response refusal;
  uint64_t limit = 0;
  if (!server_.router.Admit(req_, refusal, &limit)) return Refuse(std::move(refusal));
  if (auto declared = parser_->content_length(); declared && *declared > limit) {
    return Refuse(Plain(413, "413 Payload Too Large: the body is over this path's limit\n"));
  }
  parser_->body_limit(limit);  // a chunked body is counted as it comes
  keep_alive_ = parser_->get().keep_alive();
  if (!parser_->is_done() && beast::iequals(req_.Header("Expect"), "100-continue")) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                      [self = shared_from_this()](beast::error_code wec, size_t) {
                        if (self->closed_) return;
                        if (wec) return self->Close();
                        self->OnInput({});
                      });
    return;
  }
  OnInput({});
}

// Refuse answers from the header alone and closes: the body stays unread.
void HttpSession::Refuse(Response res) {
  phase_ = Phase::kAnswering;
  req_.body_ok = false;
  keep_alive_ = false;
  Send(std::move(res));
}

void HttpSession::Respond() {
  // From here until the answer is written the connection is not evictable.
  phase_ = Phase::kAnswering;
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
  if (res.deferred) {
    // The answer comes from another thread; it is sent from this one.
    auto deferred = std::move(res.deferred);
    deferred([self = shared_from_this()](Response r) {
      asio::post(self->server_.io, [self, r = std::move(r)]() mutable {
        if (!self->closed_) self->Send(std::move(r));
      });
    });
    return;
  }
  Send(std::move(res));
}

void HttpSession::Send(Response res) {
  server_.loop.AssertOnLoop();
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
  server_.loop.AssertOnLoop();
  if (closed_) return;
  out_ = {};
  if (ec) return Close();
  if (!req_.body_ok) return Linger();
  if (!keep_alive_ || server_.stopping) return Close();
  ReadHeader();
}

void HttpSession::WriteRawAndClose(std::string_view bytes) {
  phase_ = Phase::kClosing;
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
    phase_ = Phase::kClosing;
    buf_ = beast::flat_buffer();
    parser_.reset();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLingerTime);
  }
  if (lingered_ >= kLingerBytes) return Close();
  stream_.async_read_some(asio::buffer(server_.discard), [self = shared_from_this()](beast::error_code ec, size_t n) {
    if (self->closed_) return;
    if (ec) return self->Close();
    self->lingered_ += n + 1;
    self->Linger();
  });
}

void HttpServer::Impl::Remove(HttpSession* s) {
  loop.AssertOnLoop();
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
  ended.NotifyAll();
}

void HttpServer::Impl::Stop(bool cut) {
  loop.AssertOnLoop();
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);
  if (retry) retry->cancel();
  // Close copies: Close removes from the list.
  std::vector<std::shared_ptr<HttpSession>> all(sessions.begin(), sessions.end());
  for (auto& s : all) {
    if (cut || s->Evictable()) s->Close();
  }
}

bool HttpServer::Impl::EvictOne(const asio::ip::address* source) {
  loop.AssertOnLoop();
  std::shared_ptr<HttpSession> victim;
  for (auto& s : sessions) {
    if (!s->Evictable() || (source != nullptr && s->source() != *source)) continue;
    if (!victim || s->progress() < victim->progress()) victim = s;
  }
  if (!victim) return false;
  victim->Close();
  return true;
}

void HttpServer::Impl::OnAccepted(tcp::socket sock) {
  loop.AssertOnLoop();
  const asio::ip::address source = SourceOf(sock);
  size_t from_source = 0;
  for (auto& s : sessions) from_source += s->source() == source;
  // With no room that can be made, the new connection goes.
  if ((from_source >= kMaxPerSource && !EvictOne(&source)) ||
      (sessions.size() >= kMaxConnections && !EvictOne(nullptr))) {
    beast::error_code cec;
    sock.close(cec);
    return;
  }
  {
    MutexLock l(mu);
    open++;
  }
  sessions.push_back(std::make_shared<HttpSession>(*this, std::move(sock)));
  sessions.back()->Start();
}

void HttpServer::Impl::StartAccept() {
  loop.AssertOnLoop();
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
    OnAccepted(std::move(sock));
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

void HttpServer::SetRequestTimeoutForTest(std::chrono::milliseconds d) { impl_->request_timeout = d; }

void HttpServer::Stop(bool cut) { impl_->Stop(cut); }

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
  s.loop.Enter();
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
  s.loop.Leave();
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
    asio::post(s.io, [this] { Stop(/*cut=*/false); });
  }
  while (s.open > 0 && std::chrono::steady_clock::now() < deadline) s.ended.WaitUntil(s.mu, deadline);
  if (s.open == 0) return Error();
  asio::post(s.io, [this] { Stop(/*cut=*/true); });
  return Error::New("context deadline exceeded");
}

}  // namespace tervane::api
