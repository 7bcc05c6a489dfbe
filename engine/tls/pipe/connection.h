// Connection is one TLS connection of a pipe, from the accept or dial to
// its close: the opening handshakes (upgrade.cc) and then the relay of
// datagrams as WebSocket messages (connection.cc).
//
// Writing: Send frames a datagram into the write backlog; Flush starts one
// write of everything waiting unless a write is in flight, in which case
// the next write takes it. So datagrams that arrive while the socket is busy
// leave together, several frames per TLS record and per system call.
// Reading: every read takes what TLS has (up to a record); every complete
// message in it is parsed and the datagrams are handed over as one batch.
//
// Thread-safety: none. A connection lives on its server's event loop and
// every call and handler runs there (the loop is the connection's strand).
// Ownership: shared; pending operations hold a reference, so a closed
// connection goes away when its last operation has completed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/tls/pipe/asio.h"
#include "engine/tls/pipe/wsframe.h"
#include "engine/tls/tunnel/msg.h"

namespace tervane::pipe {

// Bytes the write backlog may hold; datagrams beyond it are dropped (or, for
// a server-side session, not read from UDP until the backlog drains).
inline constexpr size_t kMaxWriteBacklog = 1 << 20;

// ServerUpgrade settings, fixed per server.
struct UpgradeParams {
  std::chrono::milliseconds timeout;
  std::string password;   // empty: every upgrade is accepted
  std::string probeAddr;  // probe reverse proxy listener, empty for the 403 page
};

// What the client's handshake failed in, for the caller's log line.
enum class ClientStep { kTls, kUpgrade };

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Datagrams = std::span<const std::span<const uint8_t>>;
  struct Handlers {
    // A batch of received datagrams; the spans are valid during the call.
    std::function<void(Datagrams)> datagrams;
    // Once, when the relay ends (after Close too).
    std::function<void(const Error&)> closed;
    // After a write completed while WantWritable was set.
    std::function<void()> writable;
  };

  Connection(asio::io_context& io, asio::ssl::context& ctx, tcp::socket socket, bool server);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& remote() const { return remote_; }
  // How far the server-side handshake got: 0 accepted, 1 TLS done, 2 the
  // request has been read. The server drops the least advanced first.
  int stage() const { return stage_; }

  // ServerUpgrade runs the TLS handshake, reads the HTTP request and either
  // accepts the WebSocket upgrade (done with no error and the bytes read
  // beyond the request) or answers like a refusing web server (done with
  // the error to log; the connection is closed). The whole exchange is under
  // params.timeout.
  void ServerUpgrade(const UpgradeParams& params, std::function<void(Error, std::string)> done);
  // ClientUpgrade runs the TLS handshake (SNI serverName) and the WebSocket
  // opening handshake for "/?password=" and the encoded password, within
  // `timeout`.
  void ClientUpgrade(const std::string& serverName, bool verify, const std::string& password,
                     std::chrono::milliseconds timeout, std::function<void(Error, ClientStep)> done);

  // StartRelay begins reading WebSocket messages; `initial` holds bytes
  // already read behind the handshake.
  void StartRelay(std::span<const uint8_t> initial, Handlers handlers);
  // Send frames one datagram into the backlog; false when it was dropped
  // (backlog full or connection closed). Call Flush after a batch.
  bool Send(std::span<const uint8_t> datagram);
  void Flush();
  bool Backlogged() const { return out_.size() >= kMaxWriteBacklog; }
  void WantWritable() { wantWritable_ = true; }
  // Time of the last datagram in either direction.
  std::chrono::steady_clock::time_point lastActive() const { return lastActive_; }

  // Held for the owner's count of running work; released with the
  // connection.
  std::shared_ptr<void> token;

  // Close ends the connection at once; the closed handler runs with `why`.
  void Close(const Error& why);
  bool closed() const { return closed_; }

 private:
  void readMore();
  void onRead(const error_code& ec, size_t n);
  // Parses what the decoder holds; false when the connection was closed.
  bool processInput();
  bool parseMessage(std::span<const uint8_t> payload);
  void deliver();
  void onWritten(const error_code& ec);
  void closeSocket();
  // Server side of the upgrade (upgrade.cc).
  void readRequest(std::shared_ptr<struct ServerUpgradeState> st);
  void respondToProbe(std::shared_ptr<struct ServerUpgradeState> st, unsigned version, std::string why);
  void finishUpgrade(std::shared_ptr<struct ServerUpgradeState> st, Error err, std::string leftover);
  // Closes after a TLS close_notify, or after a second without answer.
  void closeGracefully();

  asio::io_context& io_;
  TlsStream stream_;
  asio::steady_timer timer_;
  const bool server_;
  std::string remote_;
  int stage_ = 0;
  bool closed_ = false;
  Handlers handlers_;

  // Reader.
  ws::Decoder dec_;
  std::vector<std::span<const uint8_t>> batch_;
  bool relaying_ = false;

  // Writer.
  RandomPool rnd_;
  std::vector<uint8_t> out_;   // frames waiting
  std::vector<uint8_t> wbuf_;  // frames being written
  bool writing_ = false;
  bool wantWritable_ = false;
  std::chrono::steady_clock::time_point lastActive_;
};

// EndpointString is the "%v" text of a TCP endpoint ("1.2.3.4:5", "[::1]:5").
std::string EndpointString(const tcp::endpoint& ep);
// ToError maps an Asio error to the pipe's errors (end of stream, closed).
Error ToError(const error_code& ec);

}  // namespace tervane::pipe
