// The opening handshakes of a pipe connection: TLS, then the HTTP request
// and the WebSocket upgrade, or the refusing web server's answer. All Beast
// use of the pipe lives in this file: it is slow to compile.
#include <utility>  // before Asio: Boost 1.74 needs it with GCC 12

#include <openssl/mem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstring>

#include "base/format.h"
#include "engine/tls/pipe/connection.h"
#include "engine/tls/pipe/query.h"
#include "engine/tls/tunnel/log.h"
#include "engine/tls/tunnel/stream.h"

namespace tervane::pipe {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// TeeStream is the layer under a handshake's WebSocket stream: it forwards
// to TLS and, while `record` is set, keeps a copy of every byte read. The
// client uses the copy to see whether the server sent data right behind its
// handshake reply.
class TeeStream {
 public:
  using next_layer_type = TlsStream;
  using executor_type = next_layer_type::executor_type;

  explicit TeeStream(TlsStream& s) : s_(s) {}
  next_layer_type& next_layer() { return s_; }
  executor_type get_executor() { return s_.get_executor(); }

  // Reads from the TLS stream and, before passing on the result, appends the received bytes to
  // *record. The pointer is tested when the read completes, not when it starts, so clearing it
  // also stops the copying for a read already under way. The handlers capture this, so the
  // TeeStream must outlive its reads.
  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& b, Handler&& h) {
    return asio::async_initiate<Handler, void(error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          s_.async_read_some(b, [this, b, handler = std::move(handler)](error_code ec, size_t n) mutable {
            if (record != nullptr && n > 0) {
              // Only n bytes of the caller's buffers were filled, so n bounds both the growth and
              // the copy. With 100 bytes recorded and 30 received, record grows to 130 and the new
              // bytes land at offsets 100 to 129.
              const size_t old = record->size();
              record->resize(old + n);
              asio::buffer_copy(asio::buffer(record->data() + old, n), b, n);
            }
            std::move(handler)(ec, n);
          });
        },
        h, b);
  }

  // Writes are not recorded, so record holds only what the other end sent.
  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& b, Handler&& h) {
    return s_.async_write_some(b, std::forward<Handler>(h));
  }

  // Not owned; null turns the copying off. The string must stay alive until it is cleared here.
  std::string* record = nullptr;

 private:
  TlsStream& s_;
};

// Beast finds this overload by argument-dependent lookup when it tears down a WebSocket stream
// over a TeeStream.
template <typename Handler>
void async_teardown(beast::role_type role, TeeStream& s, Handler&& h) {
  using websocket::async_teardown;
  // The using declaration above adds Beast's own overloads to those that lookup finds for the TLS
  // stream's type, and the call goes to the layer beneath, so the copying layer takes no part in
  // the teardown.
  async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

using WsStream = websocket::stream<TeeStream>;

bool PasswordsEqual(const std::string& a, const std::string& b) {
  // Equal-length digests keep the comparison's time independent of where
  // and whether the texts differ.
  uint8_t da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const uint8_t*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

// The version is Beast's major times ten plus minor: 11 gives HTTP/1.1 and 10 gives HTTP/1.0. The
// page carries no Content-Length, so the client learns where the body ends from the connection
// closing, which has to follow the write.
std::string ForbiddenPage(unsigned version) {
  return fmt::format(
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
}

// ProbeRelay copies a refused connection (starting with the bytes already
// read) to the probe reverse proxy and back; when either direction ends
// both sockets are closed, so a kept-alive proxy connection cannot hold the
// prober's connection open.
struct ProbeRelay : std::enable_shared_from_this<ProbeRelay> {
  ProbeRelay(TlsStream& t, asio::io_context& io) : tls(t), proxy(io) {}
  // Refers to the connection's stream. The done callback that respondToProbe sets holds a shared
  // pointer to the connection, so the stream lives as long as the relay.
  TlsStream& tls;
  tcp::socket proxy;
  // One buffer for each direction is enough, because a pump reads again only after its previous
  // chunk has been written out.
  std::array<uint8_t, 16384> up{}, down{};
  bool ended = false;
  std::function<void()> done;

  // Reached from either pump, often from both: closing the proxy socket makes the other pump's
  // pending operation fail and come here too. The ended flag makes done run once.
  void End() {
    if (ended) return;
    ended = true;
    error_code ec;
    (void)proxy.close(ec);  // released either way
    done();
  }
  // Alternates one read with one full write, so a slow proxy also slows the reading from the
  // client. Each handler holds a shared pointer to the relay, which therefore lives until the last
  // handler has run.
  void PumpUp() {
    tls.async_read_some(asio::buffer(up), [self = shared_from_this()](const error_code& ec, size_t n) {
      // A read may have completed just before End ran, with its handler still queued. Testing
      // ended as well as ec keeps such a handler from writing to a closed socket.
      if (ec || self->ended) return self->End();
      asio::async_write(self->proxy, asio::buffer(self->up.data(), n),
                        [self](const error_code& ec2, size_t) { ec2 ? self->End() : self->PumpUp(); });
    });
  }
  // The mirror of PumpUp. The proxy's end of stream can only show up in a read issued after the
  // previous chunk was written, so nothing read from the proxy is still waiting when End runs.
  void PumpDown() {
    proxy.async_read_some(asio::buffer(down), [self = shared_from_this()](const error_code& ec, size_t n) {
      if (ec || self->ended) return self->End();
      asio::async_write(self->tls, asio::buffer(self->down.data(), n),
                        [self](const error_code& ec2, size_t) { ec2 ? self->End() : self->PumpDown(); });
    });
  }
};

}  // namespace

// Shared by the handlers of one upgrade: each captures the pointer, which keeps the read buffer
// and the parser alive while an operation uses them.
struct ServerUpgradeState {
  UpgradeParams params;
  std::function<void(Error, std::string)> done;
  std::string raw;  // every byte read: the request and what followed it
  // How much of raw the parser has taken. Bytes from here on are unparsed, and once the header is
  // complete they are what the client sent behind its request.
  size_t consumed = 0;
  http::request_parser<http::empty_body> parser;
  std::array<uint8_t, 4096> chunk{};
  // Made only for a request that passed the checks. It refers to the connection's TLS stream
  // without owning it, so destroying it leaves the stream usable.
  std::unique_ptr<WsStream> ws;
  bool finished = false;
  std::chrono::steady_clock::time_point deadline;  // of the whole upgrade
};

// Must be called on the loop. The chain is the TLS handshake, ReadRequest, then either the
// WebSocket accept or respondToProbe. Success and failure both end in FinishUpgrade, which hands
// done either an empty error with the bytes that followed the request, or an error with no bytes.
void Connection::ServerUpgrade(const UpgradeParams& params, std::function<void(Error, std::string)> done) {
  loop_.AssertOnLoop();
  auto st = std::make_shared<ServerUpgradeState>();
  st->params = params;
  st->done = std::move(done);
  Logf(LogLevel::kDebug, "Upgrading connection from {}", remote_);
  st->deadline = std::chrono::steady_clock::now() + params.timeout;
  ArmUpgradeTimer(st->deadline);
  // The TLS handshake is part of reading the request, under its deadline.
  stream_.async_handshake(asio::ssl::stream_base::server, [self = shared_from_this(), st](const error_code& ec) {
    if (ec) {
      Error e = ToError(ec);
      return self->FinishUpgrade(st, Wrapf(e, "cannot read HTTP request: {}", e), "");
    }
    // FinishUpgrade uses the stage to choose how to close after an error: from 1 on, the TLS
    // handshake is complete.
    self->stage_ = 1;
    self->progress_ = std::chrono::steady_clock::now();
    // Until the request starts, a shorter budget than the whole deadline.
    const auto budget = st->params.request_budget;
    // The budget may only shorten the wait. With a 10 s timeout, a 5 s budget and a handshake that
    // took 2 s, the timer moves to 7 s after the start; had the handshake taken 7 s, only 3 s
    // would remain and the timer would stay at the deadline.
    if (budget.count() > 0 && budget < st->deadline - self->progress_) {
      self->ArmUpgradeTimer(self->progress_ + st->params.request_budget);
    }
    self->ReadRequest(st);
  });
}

// Setting a new expiry cancels the wait already pending, whose handler then gets an error and does
// nothing, so a later call replaces the earlier time. On expiry only the socket is closed; the
// operation then pending fails and its handler reports the outcome.
void Connection::ArmUpgradeTimer(std::chrono::steady_clock::time_point at) {
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->CloseSocket();
  });
}

void Connection::ReadRequest(std::shared_ptr<ServerUpgradeState> st) {
  stream_.async_read_some(asio::buffer(st->chunk), [self = shared_from_this(), st](const error_code& rec,
                                                                                    size_t n) {
    if (n > 0) {
      // The client is sending: from its first byte the whole deadline holds.
      if (st->raw.empty() && st->params.request_budget.count() > 0) self->ArmUpgradeTimer(st->deadline);
      self->progress_ = std::chrono::steady_clock::now();
    }
    // The bytes are stored and parsed before rec is looked at, so a request completed by the last
    // bytes received is still answered.
    st->raw.append(reinterpret_cast<const char*>(st->chunk.data()), n);
    error_code ec;
    // The parser may take less than it is offered. The rest stays in raw and is offered again,
    // joined to the next chunk; need_more only means that the header is still incomplete.
    st->consumed += st->parser.put(asio::buffer(st->raw.data() + st->consumed, st->raw.size() - st->consumed), ec);
    if (ec && ec != http::error::need_more) {
      Error e = Error::New(ec.message());
      return self->FinishUpgrade(st, Wrapf(e, "cannot read HTTP request: {}", e), "");
    }
    if (!st->parser.is_header_done()) {
      if (rec) {
        Error e = ToError(rec);
        // An end of stream before the first byte stays a plain EOF; after part of a request it
        // becomes an unexpected one.
        if (e.Is(ErrEOF()) && !st->raw.empty()) e = ErrUnexpectedEOF();
        return self->FinishUpgrade(st, Wrapf(e, "cannot read HTTP request: {}", e), "");
      }
      return self->ReadRequest(st);
    }
    self->stage_ = 2;
    const auto& req = st->parser.get();
    // A missing Upgrade field reads as empty, so an ordinary web request takes this branch too.
    if (!beast::iequals(req[http::field::upgrade], "websocket")) {
      return self->respondToProbe(st, req.version(), "not a websocket");
    }
    const std::string client_password = QueryParam(std::string_view(req.target().data(), req.target().size()),
                                                  "password");
    // With no password configured, the check is skipped.
    if (!st->params.password.empty() && !PasswordsEqual(client_password, st->params.password)) {
      return self->respondToProbe(st, req.version(), "wrong password");
    }
    st->ws = std::make_unique<WsStream>(self->stream_);
    st->ws->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.erase(http::field::server); }));
    // The request is already parsed, so it is handed over instead of being read again. Whatever
    // came after it stays in raw, unknown to the WebSocket stream.
    st->ws->async_accept(req, [self, st](const error_code& ec) {
      if (ec) {
        Error e = ToError(ec);
        return self->FinishUpgrade(st, Wrapf(e, "failed to upgrade WebSocket: {}", e), "");
      }
      // With 250 bytes read and 240 taken by the parser, the last 10 go to the caller, who would
      // otherwise never see them.
      self->FinishUpgrade(st, Error(), st->raw.substr(st->consumed));
    });
  });
}

void Connection::respondToProbe(std::shared_ptr<ServerUpgradeState> st, unsigned version, std::string why) {
  const Error err = Error::New(std::move(why));
  if (!st->params.probe_addr.empty()) {
    Logf(LogLevel::kDebug, "Probe reverse proxy is configured, tunnel data to it");
    auto relay = std::make_shared<ProbeRelay>(stream_, io_);
    relay->done = [self = shared_from_this(), st, err] { self->FinishUpgrade(st, err, ""); };
    const size_t colon = st->params.probe_addr.rfind(':');
    error_code aec;
    const auto addr = asio::ip::make_address(st->params.probe_addr.substr(0, colon), aec);
    const tcp::endpoint ep(addr, static_cast<uint16_t>(std::stoi(st->params.probe_addr.substr(colon + 1))));
    relay->proxy.async_connect(ep, [self = shared_from_this(), st, relay](const error_code& ec) {
      if (ec) {
        Logf(LogLevel::kError, "Failed to connect to the probe reverse proxy: {}", ec.message());
        return relay->End();
      }
      // Replays everything read so far, so the proxy sees the request just as the client sent it.
      // The pumps start only once this write is done, or later client bytes could overtake it. The
      // relay's done callback holds st, which keeps raw alive meanwhile.
      asio::async_write(relay->proxy, asio::buffer(st->raw), [relay](const error_code& wec, size_t) {
        if (wec) return relay->End();
        relay->PumpUp();
        relay->PumpDown();
      });
    });
    return;
  }
  Logf(LogLevel::kDebug, "No probe reverse proxy configured, respond with a dummy 403 page");
  // The write does not copy the text, so the page is shared with the handler to live until the
  // write ends.
  auto page = std::make_shared<std::string>(ForbiddenPage(version));
  // The page's write result does not matter: the connection closes anyway.
  asio::async_write(stream_, asio::buffer(*page), [self = shared_from_this(), st, page, err](const error_code&, size_t) {
    self->FinishUpgrade(st, err, "");
  });
}

// The single exit of a server upgrade; calls after the first do nothing. Cancelling the timer
// matters on success, since the upgrade's deadline would otherwise close a working connection.
void Connection::FinishUpgrade(std::shared_ptr<ServerUpgradeState> st, Error err, std::string leftover) {
  if (st->finished) return;
  st->finished = true;
  st->ws.reset();
  timer_.cancel();
  if (err) {
    // A graceful close needs a completed handshake and an open socket; the timer may have closed
    // the socket already.
    if (stage_ >= 1 && stream_.next_layer().is_open()) {
      CloseGracefully();
    } else {
      closed_ = true;
      CloseSocket();
    }
  }
  // Moved to a local so that whatever the callback captured is freed after the call, even while
  // other handlers still hold st.
  auto done = std::move(st->done);
  done(std::move(err), std::move(leftover));
}

// Must be called on the loop. One timer covers both the TLS handshake and the WebSocket upgrade.
// The step given to done tells where a failure happened; success reports kUpgrade.
void Connection::ClientUpgrade(const std::string& server_name, bool verify, const std::string& password,
                               std::chrono::milliseconds timeout, std::function<void(Error, ClientStep)> done) {
  loop_.AssertOnLoop();
  SSL* ssl = stream_.native_handle();
  // The server name, the stapling request and the expected host name all shape the handshake, so
  // they are set before it starts.
  SSL_set_tlsext_host_name(ssl, server_name.c_str());
  SSL_enable_ocsp_stapling(ssl);
  if (verify) X509_VERIFY_PARAM_set1_host(SSL_get0_param(ssl), server_name.data(), server_name.size());
  timer_.expires_after(timeout);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->CloseSocket();
  });
  // finish is copied into several handlers; sharing the callback lets the copies use one object.
  auto cb = std::make_shared<std::function<void(Error, ClientStep)>>(std::move(done));
  auto finish = [self = shared_from_this(), cb](Error e, ClientStep step) {
    self->timer_.cancel();
    if (e) {
      self->closed_ = true;
      self->CloseSocket();
    }
    (*cb)(std::move(e), step);
  };
  stream_.async_handshake(asio::ssl::stream_base::client, [self = shared_from_this(), server_name, password,
                                                          finish](const error_code& ec) {
    if (ec) return finish(ToError(ec), ClientStep::kTls);
    Logf(LogLevel::kDebug, "Upgrading connection to {}", self->remote_);
    // Held by the handshake's handler, so the stream, the response and the recording outlive the
    // operation that fills them.
    struct Ws {
      explicit Ws(TlsStream& s) : ws(s) {}
      WsStream ws;
      std::string recorded;
      websocket::response_type res;
    };
    auto w = std::make_shared<Ws>(self->stream_);
    w->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(http::field::user_agent); }));
    // Set before the handshake starts, so the recording begins with the reply's first byte.
    w->ws.next_layer().record = &w->recorded;
    w->ws.async_handshake(w->res, server_name, "/?password=" + QueryEscape(password),
                          [w, finish](const error_code& hec) {
                            w->ws.next_layer().record = nullptr;
                            if (hec) {
                              Error e = ToError(hec);
                              return finish(Wrapf(e, "failed to upgrade: {}", e), ClientStep::kUpgrade);
                            }
                            // The reply's header ends at the first blank line, and anything beyond
                            // it was read ahead. With 180 bytes recorded and the blank line found
                            // at 150, the header ends at 154 and 26 bytes are left over. They
                            // would vanish with the WebSocket stream's buffers, so the upgrade
                            // fails instead.
                            const size_t end = w->recorded.find("\r\n\r\n");
                            const size_t after = end == std::string::npos ? 0 : w->recorded.size() - (end + 4);
                            if (after > 0) {
                              return finish(Errorf("received initial data len={} from the server", after),
                                            ClientStep::kUpgrade);
                            }
                            finish(Error(), ClientStep::kUpgrade);
                          });
  });
}

}  // namespace tervane::pipe
